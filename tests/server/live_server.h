// A file server on loopback over a fresh temporary shared folder, for the server tests.
#pragma once

#include "server/server.h"

#include "test_client.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace fendrel_test {

class LiveServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    namespace fs = boost::filesystem;
    base = fs::temp_directory_path() / fs::unique_path("fendrel-server-%%%%-%%%%-%%%%");
    fs::create_directories(base / "share");
    root = (base / "share").string();
  }

  // `send_buffer` > 0 keeps little of a response in the kernel, so the server
  // still needs a body's bytes long after the response began.
  void start_server(int threads, int send_buffer, std::chrono::milliseconds write_timeout) {
    cache = std::make_unique<http::server2::file_cache>(root);
    configure_cache(*cache);
    cache->add_internal_regions();
    handler = std::make_unique<http::server2::file_server>(*cache);
    configure_handler(*handler);
    http::server2::server_options options(*handler);
    options.address("127.0.0.1").port("0").reuse_address(true).thread_pool(
        std::make_shared<httpd::thread_pool>(threads));
    options.sending_buffer_size(send_buffer).write_timeout(write_timeout);
    configure_options(options);
    server = std::make_unique<http::server2::server>(options, *cache);
    loop = std::thread([this] { server->run(); });
    port = server->wait_until_listening(std::chrono::seconds(10));
    ASSERT_NE(port, 0);
  }

  // Called before the embedded resources are registered.
  virtual void configure_cache(http::server2::file_cache&) {}
  // Called before the server is made.
  virtual void configure_handler(http::server2::file_server&) {}
  virtual void configure_options(http::server2::server_options&) {}

  void TearDown() override {
    if (server) {
      server->stop();
      if (loop.joinable())
        loop.join();
      server.reset();
    }
    handler.reset();
    cache.reset();
    boost::system::error_code ec;
    boost::filesystem::remove_all(base, ec);
  }

  void write_file(const std::string& relative, const std::string& content) {
    const boost::filesystem::path path = boost::filesystem::path(root) / relative;
    boost::filesystem::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << content;
  }

  boost::filesystem::path base;
  std::string root;
  std::unique_ptr<http::server2::file_cache> cache;
  std::unique_ptr<http::server2::file_server> handler;
  std::unique_ptr<http::server2::server> server;
  std::thread loop;
  unsigned short port = 0;
};

} // namespace fendrel_test
