// Loopback TCP servers for the HTTP client tests: each connection is handled
// by a script on its own thread, so a server can misbehave on purpose.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

using boost::asio::ip::tcp;

// Reads up to the end of the request head; empty when the peer closed first.
inline std::string read_request(tcp::socket& socket) {
  std::string request;
  char c;
  boost::system::error_code ec;
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    if (boost::asio::read(socket, boost::asio::buffer(&c, 1), ec) != 1)
      return std::string();
    request.push_back(c);
  }
  return request;
}

// False once the peer is gone.
inline bool send(tcp::socket& socket, const std::string& bytes) {
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(bytes), ec);
  return !ec;
}

// Blocks until the peer closes (or the server is torn down).
inline void wait_for_close(tcp::socket& socket) {
  char c[256];
  boost::system::error_code ec;
  while (!ec)
    socket.read_some(boost::asio::buffer(c), ec);
}

class LoopbackServer {
public:
  typedef std::function<void(tcp::socket&)> script;

  explicit LoopbackServer(script handler, const char* address = "127.0.0.1")
      : handler_(std::move(handler)), acceptor_(io_) {
    tcp::endpoint endpoint(boost::asio::ip::make_address(address), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    // Wake the blocking accept with one last connection, and every script
    // blocked on its peer.
    {
      boost::system::error_code ignored;
      tcp::socket waker(io_);
      waker.connect(acceptor_.local_endpoint(), ignored);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& socket : sockets_)
        ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    accept_thread_.join();
    for (auto& t : threads_)
      t.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_; }
  // Request heads received so far, in order.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void record_request(const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  // Scripts that finished (their socket closed by the server).
  int finished() const { return finished_; }

private:
  void accept_loop() {
    while (!stopping_) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_)
        return;
      ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      sockets_.push_back(socket);
      threads_.emplace_back([this, socket] {
        handler_(*socket);
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        ++finished_;
      });
    }
  }

  script handler_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> finished_{0};
};

// Polls `done` until it holds or about ten seconds passed.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

} // namespace nettest
