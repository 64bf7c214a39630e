// The HTTP layer's request-head reading with its size limit, fed the way the
// socket delivers bytes (in pieces of any size, then the client's end): every
// input ends in a request or a 400, never a crash or a wait without end, and a
// request carries nothing that could end a line or a header.
#include "fuzz_support.h"

#include "server/httpd/session.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

bool clean(const std::string& text, bool blanks_allowed) {
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == '\0' || (!blanks_allowed && (c <= 0x20 || c == 0x7F)))
      return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // First byte: the piece size (0: everything at once); second: the head
  // limit (small ones reach it with short inputs); then the client's bytes.
  if (size < 2)
    return 0;
  const std::size_t piece = data[0] == 0 ? size : data[0] % 64 + 1;
  const std::size_t limit = data[1] < 128 ? 8192 : 16 + (data[1] - 128) * 4;
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

  // As the connection reads: at most limit + 1 bytes kept, parsed after
  // each piece; more than the limit without a whole head is a 400.
  std::string received;
  std::size_t offered = 0;
  enum { waiting, request, bad_request, closed } outcome = waiting;
  httpd::request parsed;
  bool more_input = false;
  for (int reads = 0; outcome == waiting; ++reads) {
    FUZZ_CHECK(reads <= 1 << 16); // every read takes a byte or ends the input
    if (offered == input.size()) {
      outcome = received.empty() ? closed : bad_request;
      break;
    }
    const std::size_t n = std::min({piece, input.size() - offered, limit + 1 - received.size()});
    received.append(input, offered, n);
    offered += n;
    boost::system::error_code ec;
    if (httpd::detail::read_request_head(received.data(), received.size(), limit, parsed, more_input, ec))
      outcome = request;
    else if (ec || received.size() > limit)
      outcome = bad_request;
  }
  if (outcome != request)
    return 0;

  const std::size_t end = received.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos && end + 4 <= limit);
  FUZZ_CHECK(!parsed.method.empty() && clean(parsed.method, false));
  FUZZ_CHECK(!parsed.destination.empty() && clean(parsed.destination, false));
  FUZZ_CHECK(clean(parsed.range, true) && clean(parsed.if_range, true) && clean(parsed.authorization, true));
  FUZZ_CHECK(parsed.has_range || parsed.range.empty());
  // Bytes after the head, sent or announced, are known about.
  FUZZ_CHECK(more_input || received.size() == end + 4);
  return 0;
}
