// One accepted connection inside the network loop (internal to the HTTP layer).
#pragma once

#include "server/httpd/connection.h"
#include "server/httpd/server_core.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace httpd {
namespace detail {

using executor_type = boost::asio::io_context::executor_type;
using socket_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;
using clock = std::chrono::steady_clock;

class session;

// What the sessions of one server share; lives as long as the server.
struct host {
  host(const listener_options& opts, server_core::dispatch_function fn)
      : options(opts), dispatch(std::move(fn)) {}

  listener_options options;
  server_core::dispatch_function dispatch;
  std::shared_ptr<thread_pool> pool;
  // Open sessions, linked through the sessions themselves; network thread only.
  session* first = nullptr;
  std::atomic<std::size_t> open{0};
  // Writes finished, for diagnostics and tests.
  std::atomic<std::size_t> writes{0};
  // Set once the loop is gone for good: nothing may be queued on it any more.
  std::atomic<bool> tearing_down{false};

  void link(session* s);
  void unlink(session* s);
};

struct write_op {
  std::string head;  // response head still to go out in front of the data
  std::string owned; // copied bytes; used when data is null
  const void* data = nullptr;
  std::size_t size = 0;
  connection::write_callback done;
};

class session : public std::enable_shared_from_this<session> {
public:
  session(host& h, socket_type socket);
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  host& owner() { return host_; }
  executor_type executor() { return socket_.get_executor(); }

  // Everything below runs on the network thread.
  void start();
  // `may_send_now`: nothing of the caller's is on the stack, so the bytes may
  // be sent and completions run before this returns.
  void write(write_op op, bool may_send_now);
  // The handler's last connection owner is gone; `head` is the response head
  // if no write took it.
  void release(std::string head);
  // The response is out: closes, or first waits for the client's end when it
  // sent more than its request head.
  void finish();
  void close();
  // Closes the connection when its head read or its current write is overdue.
  void check_deadline(clock::time_point now);
  // After the loop has ended: drops queued writes and their callbacks.
  void abandon();

  session* prev = nullptr;
  session* next = nullptr;
  bool linked = false;

private:
  using parser_type = boost::beast::http::request_parser<boost::beast::http::empty_body>;

  void on_read(const boost::system::error_code& ec);
  void reject();
  void start_write(write_op op);
  std::array<boost::asio::const_buffer, 2> unsent() const;
  // Sends what the socket takes without waiting; true when the write is
  // finished (or failed, with `ec` set).
  bool send_now(boost::system::error_code& ec);
  void send_async();
  void run_writes();
  void on_writable(const boost::system::error_code& ec);
  void finish_write(const boost::system::error_code& ec);
  void fail_queued();
  bool input_pending();
  void drain();

  host& host_;
  socket_type socket_;
  boost::beast::flat_buffer buffer_;
  std::optional<parser_type> parser_;
  request request_;

  enum class state { reading, handling, lingering, closed };
  state state_ = state::reading;
  bool writing_ = false;
  bool released_ = false;
  bool in_completion_ = false;  // a write callback is running
  bool running_writes_ = false; // run_writes() is on the stack
  bool send_pending_ = false;   // current_ waits for run_writes() to send it
  bool more_input_ = false;     // the client sent, or announced, more than the head
  std::unique_ptr<char[]> drain_buffer_;
  std::size_t sent_ = 0;        // bytes of current_ already sent
  boost::system::error_code error_;
  clock::time_point deadline_;  // end of the head read, or of the current write's grace
  write_op current_;
  std::deque<write_op> queued_;
};

} // namespace detail
} // namespace httpd
