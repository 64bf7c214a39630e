// The HTTP client's response head: status line and header block read from a
// buffer, and a wrapped status number refused by the real client on loopback.
#include "net/StreamHttpClient.h"

#include "LoopbackServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/streambuf.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using nettest::LoopbackServer;

// The tests hand raw bytes to the static parsers of StreamHttpClient and compare the code they
// return. fill loads a buffer and returns that same buffer, so it can sit inside the parser call,
// and rest shows what the parser left unread, which is the start of the body. The last test takes
// the whole path instead: a loopback server sends a bad status line, and the client reports its
// error through the callback while the io_context runs.
boost::asio::streambuf& fill(boost::asio::streambuf& buffer, const std::string& bytes) {
  buffer.sputn(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return buffer;
}

std::string rest(const boost::asio::streambuf& buffer) {
  // Copies the unread bytes without consuming them; the buffer keeps them in one contiguous piece,
  // so one pointer and the size are enough.
  return std::string(static_cast<const char*>(buffer.data().data()), buffer.size());
}

TEST(ResponseHead, StatusIsReadFromTheFirstLineDigitByDigit) {
  const struct {
    const char* line;
    int code;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n", 0},
      {"HTTP/1.1 200\r\n", 0},
      {"HTTP/1.1\t200\tOK\r\n", 0},
      {"HTTP/1.1 404 Not Found\r\n", stream_http::not_200_response},
      {"HTTP/1.0 2000 OK\r\n", stream_http::bad_http_response},
      {"HTTP/1.0 20 OK\r\n", stream_http::bad_http_response},
      // Once read as 200: a number on the next line, a sign, a wrapped value.
      {"HTTP/1.0\r\n200 OK\r\n", stream_http::bad_http_response},
      {"HTTP/1.0 +200 OK\r\n", stream_http::bad_http_response},
      {"HTTP/1.0 -4294967096 OK\r\n", stream_http::bad_http_response},
      {"HTTP/1.0 0200 OK\r\n", stream_http::bad_http_response},
      {"ICY 200 OK\r\n", stream_http::bad_http_response},
  };
  for (const auto& c : cases) {
    // A fresh buffer for each case, so bytes left over from one line cannot be read as the start
    // of the next.
    boost::asio::streambuf head;
    EXPECT_EQ(c.code, StreamHttpClient::read_status_line(fill(head, c.line))) << c.line;
  }
}

TEST(ResponseHead, HeaderBlockEndsAtTheBlankLineTheReadWaitedFor) {
  const struct {
    const char* name;
    std::string block;
    int code;
    unsigned int length;
    std::string body;
  } cases[] = {
      {"plain", "Content-Length: 3\r\nServer: x\r\n\r\nabc", 0, 3, "abc"},
      {"line without colon", "Junk\r\nContent-Length: 2\r\n\r\nhi", 0, 2, "hi"},
      // Skipped, this line made "\r\n" of the blank line count as body.
      {"bare line feed without colon", "A:b\n\r\n\r\n", stream_http::bad_http_response, 0, ""},
      {"bare line feed with colon", "A: b\nContent-Length: 1\r\n\r\nx", stream_http::bad_http_response, 0,
       ""},
  };
  for (const auto& c : cases) {
    boost::asio::streambuf head;
    StreamHttpClient::header_map headers;
    // No case expects 77, so a length the parser never wrote shows up as a mismatch.
    unsigned int length = 77;
    EXPECT_EQ(c.code, StreamHttpClient::read_header_lines(fill(head, c.block), headers, length)) << c.name;
    // For a refused block only the code is compared; the length and body in those rows are
    // fillers.
    if (c.code == 0) {
      EXPECT_EQ(c.length, length) << c.name;
      EXPECT_EQ(c.body, rest(head)) << c.name;
    }
  }
}

// -4294967096 plus 2^32 (4294967296) is 200, so a status kept in 32 bits without a range check
// would look like success.
TEST(ResponseHead, ClientRefusesAStatusThatOnlyWrapsTo200) {
  LoopbackServer server([](boost::asio::ip::tcp::socket& socket) {
    if (!nettest::read_request(socket).empty())
      nettest::send(socket, "HTTP/1.0 -4294967096 OK\r\nContent-Length: 4\r\n\r\nbody");
  });
  boost::asio::io_context io;
  StreamHttpClient client(io);
  // A start value that is neither success nor the expected error: if the callback never runs, the
  // comparison fails.
  boost::system::error_code result = boost::asio::error::would_block;
  client.async_open("http://127.0.0.1:" + std::to_string(server.port()) + "/f",
                    [&](const std::string&, const boost::system::error_code& ec) { result = ec; });
  // Returns as soon as no work is left, so 20 seconds is the longest wait, not the usual one.
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(stream_http::make_error_code(stream_http::bad_http_response), result);
}

} // namespace
