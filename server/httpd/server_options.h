// Settings of an asynchronous server: where to listen, the handler pool and the limits.
#pragma once

#include "server/httpd/disk_pool.h"
#include "server/httpd/thread_pool.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace httpd {

// Everything but the handler, so the engine need not be a template.
class listener_options {
public:
  listener_options& address(const std::string& value) { address_ = value; return *this; }
  listener_options& port(const std::string& value) { port_ = value; return *this; }
  listener_options& reuse_address(bool value) { reuse_address_ = value; return *this; }
  // The pool that runs the handler; a one-thread pool is made when none is given.
  listener_options& thread_pool(std::shared_ptr<httpd::thread_pool> value) {
    thread_pool_ = std::move(value);
    return *this;
  }
  // Threads that wait for the disk on behalf of the network loop (reads
  // ahead of streamed files); fewer than one is raised to one.
  listener_options& disk_threads(int value) { disk_threads_ = value; return *this; }
  // Runs `work` on a disk thread every `period` while the server runs (upkeep
  // that may wait for the disk, such as checking kept files); a run still
  // going when the next is due makes that one wait for the one after.
  listener_options& housekeeping(std::function<void()> work, std::chrono::milliseconds period) {
    housekeeping_ = std::move(work);
    housekeeping_period_ = period;
    return *this;
  }
  // Longest request head (request line and header fields) accepted.
  listener_options& request_head_limit(std::size_t bytes) { head_limit_ = bytes; return *this; }
  // Time a client has from connecting until its request head is complete.
  listener_options& read_timeout(std::chrono::milliseconds value) { read_timeout_ = value; return *this; }
  // Time one write may go without progress before the connection is dropped.
  listener_options& write_timeout(std::chrono::milliseconds value) { write_timeout_ = value; return *this; }
  // Time a request body may go without a byte while the handler waits for it.
  listener_options& body_timeout(std::chrono::milliseconds value) { body_timeout_ = value; return *this; }
  // Connections beyond this many are closed as soon as they are accepted.
  listener_options& max_connections(std::size_t value) { max_connections_ = value; return *this; }
  // Also listens on a free loopback port for a local tunnel: each of its
  // connections opens with a PROXY protocol v2 header naming the visitor,
  // which becomes the request's peer. The ordinary listener never takes one.
  listener_options& proxied_listener(bool value) { proxied_listener_ = value; return *this; }
  // Send buffer of each connection in bytes (SO_SNDBUF); 0 keeps the system's.
  listener_options& sending_buffer_size(int bytes) { sending_buffer_size_ = bytes; return *this; }

  const std::string& address() const { return address_; }
  const std::string& port() const { return port_; }
  bool reuse_address() const { return reuse_address_; }
  const std::shared_ptr<httpd::thread_pool>& thread_pool() const { return thread_pool_; }
  int disk_threads() const { return disk_threads_; }
  const std::function<void()>& housekeeping() const { return housekeeping_; }
  std::chrono::milliseconds housekeeping_period() const { return housekeeping_period_; }
  std::size_t request_head_limit() const { return head_limit_; }
  std::chrono::milliseconds read_timeout() const { return read_timeout_; }
  std::chrono::milliseconds write_timeout() const { return write_timeout_; }
  std::chrono::milliseconds body_timeout() const { return body_timeout_; }
  std::size_t max_connections() const { return max_connections_; }
  int sending_buffer_size() const { return sending_buffer_size_; }
  bool proxied_listener() const { return proxied_listener_; }

private:
  std::string address_ = "0.0.0.0";
  std::string port_ = "80";
  bool reuse_address_ = false;
  std::shared_ptr<httpd::thread_pool> thread_pool_;
  int disk_threads_ = disk_pool::default_threads;
  std::function<void()> housekeeping_;
  std::chrono::milliseconds housekeeping_period_{0};
  std::size_t head_limit_ = 8192;
  std::chrono::milliseconds read_timeout_ = std::chrono::seconds(20);
  std::chrono::milliseconds write_timeout_ = std::chrono::seconds(30);
  std::chrono::milliseconds body_timeout_ = std::chrono::seconds(30);
  std::size_t max_connections_ = 10000;
  int sending_buffer_size_ = 0;
  bool proxied_listener_ = false;
};

// The option record of async_server<Handler>: the listener settings plus the
// handler object, which must outlive the server.
template <class Handler>
class server_options : public listener_options {
public:
  explicit server_options(Handler& handler) : handler_(&handler) {}
  Handler& handler() const { return *handler_; }

private:
  Handler* handler_;
};

} // namespace httpd
