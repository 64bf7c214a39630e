// Whole numbers typed by the user or stored as text in the settings.
#include "gui/NumberText.h"

#include <limits>

bool IsWholeNumberText(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    ++i;
  if (i == text.size())
    return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9')
      return false;
  return true;
}

bool ParseWholeNumber(const std::string& text, long long* value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  if (i == text.size())
    return false;
  // Accumulate as a negative number: its range is one larger.
  long long result = 0;
  constexpr long long lowest = std::numeric_limits<long long>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9')
      return false;
    const int digit = c - '0';
    if (result < (lowest + digit) / 10)
      return false;
    result = result * 10 - digit;
  }
  if (!negative && result == lowest)
    return false;
  *value = negative ? result : -result;
  return true;
}
