// The HTTP client's response head fed from a buffer, the way the client reads
// it from the socket: an answer taken as a 200 has a true status line, its
// Content-Length is the one it sent, and the body bytes are left untouched.
#include "fuzz_support.h"

#include "net/StreamHttpClient.h"

#include <boost/asio/streambuf.hpp>

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

namespace {

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The first line (to its "\n") is "HTTP/", the rest of the version, blanks,
// then the status "200" not followed by another digit: a 200 answer.
bool true_200_line(const std::string& input) {
  const std::string line = input.substr(0, input.find('\n'));
  if (line.compare(0, 5, "HTTP/") != 0)
    return false;
  const std::size_t blank = line.find_first_of(" \t");
  if (blank == std::string::npos)
    return false;
  const std::size_t status = line.find_first_not_of(" \t", blank);
  return status != std::string::npos && line.compare(status, 3, "200") == 0 &&
         (line.size() == status + 3 || !std::isdigit(static_cast<unsigned char>(line[status + 3])));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  boost::asio::streambuf head;
  head.sputn(input.data(), static_cast<std::streamsize>(input.size()));

  // The status line is read once its "\r\n" has come.
  if (input.find("\r\n") == std::string::npos)
    return 0;
  if (StreamHttpClient::read_status_line(head) != 0)
    return 0;
  FUZZ_CHECK(true_200_line(input));

  // Then the header block: at once when the blank line follows, else once
  // "\r\n\r\n" has come.
  const std::size_t block = input.size() - head.size();
  if (head.size() < 2)
    return 0;
  std::size_t body = block + 2;
  if (input.compare(block, 2, "\r\n") != 0) {
    const std::size_t blank = input.find("\r\n\r\n", block);
    if (blank == std::string::npos)
      return 0;
    body = blank + 4;
  }
  StreamHttpClient::header_map headers;
  unsigned int length = 12345;
  if (StreamHttpClient::read_header_lines(head, headers, length) != 0)
    return 0;

  const std::string block_text = input.substr(block, body - block);
  bool has_length = false;
  for (const auto& header : headers) {
    FUZZ_CHECK(block_text.find(header.first + ": " + header.second + "\r\n") != std::string::npos);
    if (!iequals(header.first, "Content-Length"))
      continue;
    has_length = true;
    const std::size_t first = header.second.find_first_not_of(" \t");
    FUZZ_CHECK(first != std::string::npos);
    const std::string digits = header.second.substr(first, header.second.find_last_not_of(" \t") + 1 - first);
    FUZZ_CHECK(digits.find_first_not_of("0123456789") == std::string::npos);
    FUZZ_CHECK(std::stoull(digits) == length);
  }
  FUZZ_CHECK(has_length || length == 0);
  // The body starts right after the blank line.
  FUZZ_CHECK(head.size() == input.size() - body);
  FUZZ_CHECK(std::memcmp(static_cast<const char*>(head.data().data()), input.data() + body, head.size()) == 0);
  return 0;
}
