// The file server against hostile and careless clients: odd bytes, early hang-ups, unread input.
#include "server/server.h"

#include "test_client.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace fs = boost::filesystem;
using fendrel_test::eventually;
using fendrel_test::raw_client;

namespace {

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return out;
}

class HostileClients : public ::testing::Test {
protected:
  void SetUp() override {
    base = fs::temp_directory_path() / fs::unique_path("fendrel-hostile-%%%%-%%%%");
    fs::create_directories(base / "share");
    root = (base / "share").string();
    put("a.txt", "hello");
  }

  // `send_buffer` > 0 keeps little of a response in the kernel.
  void start(int send_buffer = 0, std::chrono::milliseconds write_timeout = 30s) {
    cache = std::make_unique<http::server2::file_cache>(root);
    cache->add_internal_regions();
    handler = std::make_unique<http::server2::file_server>(*cache);
    http::server2::server_options options(*handler);
    options.address("127.0.0.1").port("0").thread_pool(std::make_shared<httpd::thread_pool>(2));
    options.sending_buffer_size(send_buffer).write_timeout(write_timeout);
    server = std::make_unique<http::server2::server>(options, *cache);
    loop = std::thread([this] { server->run(); });
    port = server->wait_until_listening(10s);
    ASSERT_NE(port, 0);
  }

  void TearDown() override {
    if (server) {
      server->stop();
      loop.join();
      server.reset();
    }
    handler.reset();
    cache.reset();
    boost::system::error_code ec;
    fs::remove_all(base, ec);
  }

  void put(const std::string& relative, const std::string& content) {
    const fs::path path = fs::path(root) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << content;
  }

  // The server still serves a plain request in full.
  void expect_alive() {
    const auto r = fendrel_test::get(port, "/a.txt");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body, "hello") << r.head;
  }

  fs::path base;
  std::string root;
  std::unique_ptr<http::server2::file_cache> cache;
  std::unique_ptr<http::server2::file_server> handler;
  std::unique_ptr<http::server2::server> server;
  std::thread loop;
  unsigned short port = 0;
};

// Input left unread when the server closes makes the kernel answer with a
// reset, which throws away the end of the response still waiting to go out.
TEST_F(HostileClients, InputAfterTheHeadDoesNotCutTheResponseShort) {
  const std::size_t size = 1024 * 1024;
  const std::size_t writes = size / 8192;
  const std::string bytes = pattern(size);
  put("big.bin", bytes);
  start(64 * 1024);
  const struct {
    const char* name;
    std::string head;
    std::string more; // sent once the response has begun
  } cases[] = {
      {"announced body", "GET /big.bin HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'), ""},
      {"second request", "GET /big.bin HTTP/1.1\r\n\r\n", "GET /a.txt HTTP/1.1\r\n\r\n"},
      {"stray line end", "GET /big.bin HTTP/1.1\r\n\r\n", "\r\n"},
  };
  for (const auto& c : cases) {
    const std::size_t before = server->writes_completed();
    raw_client client(port, 4096);
    client.send(c.head);
    std::string raw = client.read(1000);
    ASSERT_EQ(raw.size(), 1000u) << c.name;
    if (!c.more.empty())
      client.send(c.more);
    // Leave the last 32 KiB in the kernel until the server has written it all.
    const std::size_t head = raw.find("\r\n\r\n") + 4;
    raw += client.read(head + size - 32 * 1024 - raw.size());
    ASSERT_TRUE(eventually([&] { return server->writes_completed() - before == writes; })) << c.name;
    raw += client.read();
    const auto r = fendrel_test::split(raw, client.closed());
    EXPECT_TRUE(r.complete) << c.name;
    EXPECT_EQ(r.body.size(), size) << c.name;
    EXPECT_TRUE(r.body == bytes) << c.name;
  }
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
}

TEST_F(HostileClients, ClientThatNeverClosesIsDroppedAfterItsAnswer) {
  start(0, 300ms);
  raw_client client(port);
  client.send("GET /a.txt HTTP/1.1\r\nContent-Length: 1000000\r\n\r\nsome of the body");
  const std::string raw = client.read(std::string::npos, 10s);
  EXPECT_EQ(fendrel_test::split(raw, true).body, "hello");
  EXPECT_TRUE(client.closed()); // the end of the answer is seen at once
  // Input keeps coming, but the connection ends at the time limit.
  EXPECT_TRUE(eventually([&] {
    try {
      client.send("more");
    } catch (const std::runtime_error&) {
      // reset by the server's end
    }
    return server->open_connections() == 0;
  }));
  expect_alive();
}

} // namespace
