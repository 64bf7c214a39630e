// Reading header values: the blanks around them and a leading word compared without case.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace http {
namespace server2 {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Narrows [begin, end) of `value` to what lies between its leading and trailing blanks.
inline void trim_blanks(const std::string& value, std::size_t& begin, std::size_t& end) {
  while (begin < end && is_blank(value[begin]))
    ++begin;
  while (end > begin && is_blank(value[end - 1]))
    --end;
}

// True when value[begin, end) is longer than `lower` (lower case) and starts
// with it, letters compared without case.
inline bool starts_longer_nocase(const std::string& value, std::size_t begin, std::size_t end,
                                 const char* lower) {
  const std::size_t size = std::strlen(lower);
  if (end - begin <= size)
    return false;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = value[begin + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != lower[i])
      return false;
  }
  return true;
}

} // namespace server2
} // namespace http
