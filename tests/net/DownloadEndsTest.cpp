// How downloads end: at a stop whose callbacks call back into their result, and with lengths past 32 bits.
#include "net/NetWorkHelper.h"

#include "tests/net/LoopbackServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using nettest::LoopbackServer;
using nettest::read_request;
using nettest::send;
using nettest::wait_for_close;
using nettest::tcp;

std::string address_of(const LoopbackServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + "/file";
}

// A progress function that asks its own result for its code and message when
// the download ends, as a window refreshing its view would.
TEST(DownloadEnds, StopCompletesCallbacksThatCallBackIntoTheirResult) {
  LoopbackServer server([](tcp::socket& socket) {
    read_request(socket);
    wait_for_close(socket);
  });
  http2::NetWorkHelper helper;
  helper.initialize();
  auto holder = std::make_shared<boost::shared_ptr<http2::HttpResult>>();
  std::promise<int> seen;
  auto result = helper.async_download_file(
      address_of(server), "", [holder, &seen](std::uint64_t, std::uint64_t, int code) {
        if (code != -1 && *holder) {
          (*holder)->get_error_msg();
          seen.set_value((*holder)->wait(1));
        }
        return true;
      });
  *holder = result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.connections() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // Stopped on a thread of its own: a stop that deadlocked would hang only it.
  std::promise<void> stopped;
  std::thread([&helper, &stopped] {
    helper.destory();
    stopped.set_value();
  }).detach();
  auto stop = stopped.get_future();
  ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(static_cast<int>(boost::asio::error::operation_aborted), seen.get_future().get());
  holder->reset();
}

// Sizes of 4 GiB and more are reported whole, not cut to 32 bits.
TEST(DownloadEnds, LengthsPastFourGibibytesStayWhole) {
  const struct {
    const char* length;
    std::uint64_t expected;
  } cases[] = {
      {"4294967295", 4294967295ull},
      {"4294967296", 4294967296ull},
      {"5000000000", 5000000000ull},
  };
  for (const auto& c : cases) {
    const std::string head = std::string("HTTP/1.0 200 OK\r\nContent-Length: ") + c.length + "\r\n\r\nabc";
    LoopbackServer server([head](tcp::socket& socket) {
      if (!read_request(socket).empty())
        send(socket, head);
    });
    http2::NetWorkHelper helper;
    helper.initialize();
    std::uint64_t reported = 0;
    auto result = helper.async_download_file(address_of(server), "",
                                             [&reported](std::uint64_t length, std::uint64_t, int) {
                                               reported = length;
                                               return true;
                                             });
    // The body ends long before its announced length: an error, after the head.
    EXPECT_NE(0, result->wait(10)) << c.length;
    EXPECT_EQ(c.expected, result->content_length()) << c.length;
    EXPECT_EQ(c.expected, reported) << c.length;
    EXPECT_EQ(3u, result->readed_length()) << c.length;
    helper.destory();
  }
}

} // namespace
