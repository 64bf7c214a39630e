// Chunked and counted request bodies, decoded without a socket: whole, and a byte at a time.
#include "server/httpd/body_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using httpd::detail::body_decoder;

struct outcome {
  std::string body;
  std::size_t used = 0;
  bool done = false;
  bool failed = false;
};

// Feeds `input` in pieces of `piece` bytes, as a socket would hand them over.
outcome decode(body_decoder decoder, const std::string& input, std::size_t piece) {
  outcome out;
  for (std::size_t at = 0; at < input.size() && !decoder.done();) {
    std::string chunk = input.substr(at, piece);
    std::size_t used = 0;
    boost::system::error_code ec;
    const std::size_t n = decoder.decode(&chunk[0], chunk.size(), used, ec);
    out.body.append(chunk, 0, n);
    out.used += used;
    at += used;
    if (ec) {
      out.failed = true;
      return out;
    }
  }
  out.done = decoder.done();
  return out;
}

TEST(BodyDecoder, ChunkedFramingIsReadOrRefused) {
  const std::string body31(31, 'x');
  std::string many_trailers;
  for (int i = 0; i < 2000; ++i) // 2000 short lines, together over the trailer limit
    many_trailers += "X-T: 1\r\n";
  const struct {
    const char* name;
    std::string input;
    std::string body; // expected, when not refused
    bool refused;
  } cases[] = {
      {"lower-case hex f", "1f\r\n" + body31 + "\r\n0\r\n\r\n", body31, false},
      {"upper-case hex F", "1F\r\n" + body31 + "\r\n0\r\n\r\n", body31, false},
      {"extension after the size", "3;name=value\r\nabc\r\n0\r\n\r\n", "abc", false},
      {"trailer lines are not data", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", "abc", false},
      {"trailers together over the limit", "3\r\nabc\r\n0\r\n" + many_trailers + "\r\n", "", true},
      {"size line over the line limit", "3;" + std::string(5000, 'e') + "\r\nabc\r\n0\r\n\r\n", "", true},
      {"size of 2^60", "1000000000000000\r\n", "", true},
      {"size over 2^64", "100000000000000000\r\n", "", true},
      {"no size", ";x\r\nabc\r\n0\r\n\r\n", "", true},
      {"chunk longer than its size", "3\r\nabcd\r\n0\r\n\r\n", "", true},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t(1), std::size_t(1) << 20}) {
      const outcome out = decode(body_decoder::chunked(), c.input + "NEXT", piece);
      SCOPED_TRACE(std::string(c.name) + (piece == 1 ? ", a byte at a time" : ", whole"));
      EXPECT_EQ(out.failed, c.refused);
      if (c.refused)
        continue;
      EXPECT_TRUE(out.done);
      EXPECT_EQ(out.body, c.body);
      // The request ends where its framing ends: the next request is untouched.
      EXPECT_EQ(out.used, c.input.size());
    }
  }
}

TEST(BodyDecoder, CountedBodyStopsAtItsLength) {
  const outcome out = decode(body_decoder::counted(5), "hello, and the next request", 4);
  EXPECT_TRUE(out.done);
  EXPECT_EQ(out.body, "hello");
  EXPECT_EQ(out.used, 5u);
}

} // namespace
