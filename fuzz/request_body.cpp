// The HTTP layer's request body framing (counted and chunked), fed in pieces
// of any size: the body bytes never depend on how the input was cut, a
// counted body never yields more than its length, and nothing is read past
// the body's end.
#include "fuzz_support.h"

#include "server/httpd/body_decoder.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

struct outcome {
  std::string body;
  std::size_t used = 0;
  bool done = false;
  bool failed = false;
};

outcome run(httpd::detail::body_decoder decoder, const std::string& input, std::size_t piece) {
  outcome out;
  std::size_t at = 0;
  while (at < input.size() && !decoder.done()) {
    std::string chunk = input.substr(at, piece);
    std::size_t used = 0;
    boost::system::error_code ec;
    const std::size_t n = decoder.decode(&chunk[0], chunk.size(), used, ec);
    FUZZ_CHECK(n <= used && used <= chunk.size());
    out.body.append(chunk, 0, n);
    at += used;
    if (ec) {
      out.failed = true;
      break;
    }
    FUZZ_CHECK(used == chunk.size() || decoder.done());
  }
  out.used = at;
  out.done = decoder.done();
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // First byte: the piece size; second: counted (its value the length) or
  // chunked (0xFF); then the client's bytes after the head.
  if (size < 2)
    return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const bool chunked = data[1] == 0xFF;
  const std::uint64_t length = data[1];
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  auto make = [&] {
    return chunked ? httpd::detail::body_decoder::chunked() : httpd::detail::body_decoder::counted(length);
  };
  const outcome whole = run(make(), input, input.size() + 1);
  const outcome pieces = run(make(), input, piece);
  FUZZ_CHECK(whole.failed == pieces.failed);
  if (!whole.failed) {
    FUZZ_CHECK(whole.body == pieces.body);
    FUZZ_CHECK(whole.done == pieces.done && whole.used == pieces.used);
  }
  if (!chunked) {
    FUZZ_CHECK(!whole.failed);
    FUZZ_CHECK(whole.body == input.substr(0, length));
    FUZZ_CHECK(whole.done == (input.size() >= length));
  }
  return 0;
}
