// Range values for a file of any size: a range answered lies inside the file,
// and a value that is not one plain range of bytes means the whole file.
#include "fuzz_support.h"

#include "server/files/connection_handler.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using handler = http::server2::connection_handler;

bool digits(const std::string& text, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
  }
  return true;
}

// One range written "bytes=a-b", "bytes=a-" or "bytes=-n", blanks around,
// the unit in any case: the only values that may be answered with less than
// the whole file.
bool plain_single_range(const std::string& value) {
  std::size_t begin = value.find_first_not_of(" \t");
  std::size_t last = value.find_last_not_of(" \t");
  if (begin == std::string::npos)
    return false;
  const std::string text = value.substr(begin, last - begin + 1);
  if (text.size() < 7 || strncasecmp(text.c_str(), "bytes=", 6) != 0)
    return false;
  const std::size_t dash = text.find('-', 6);
  if (dash == std::string::npos)
    return false;
  const bool has_first = dash > 6, has_last = dash + 1 < text.size();
  return (has_first || has_last) && digits(text, 6, dash) && digits(text, dash + 1, text.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first eight bytes give the file size (small ones made likely), the rest the value.
  if (size < 8)
    return 0;
  std::uint64_t file_size = 0;
  std::memcpy(&file_size, data, 8);
  if (data[0] & 1)
    file_size %= 4096;
  if (file_size == 0)
    file_size = 1; // empty files are always answered whole, before any parsing
  const std::string value(reinterpret_cast<const char*>(data + 8), size - 8);

  handler::byte_range range;
  range.first = range.last = 0xDEADBEEF;
  const auto answer = handler::parse_range(value, file_size, range);
  if (answer == handler::range_answer::whole)
    return 0;
  FUZZ_CHECK(plain_single_range(value));
  if (answer == handler::range_answer::part) {
    FUZZ_CHECK(range.first <= range.last);
    FUZZ_CHECK(range.last < file_size);
  }
  return 0;
}
