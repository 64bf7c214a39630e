// One accepted connection inside the network loop (internal to the HTTP layer).
#pragma once

#include "server/httpd/connection.h"
#include "server/httpd/disk_pool.h"
#include "server/httpd/server_core.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace httpd {
namespace detail {

using executor_type = boost::asio::io_context::executor_type;
using socket_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;
using clock = std::chrono::steady_clock;

class session;
struct write_op;
struct body_reader;
struct host;

// Sessions with answers that workers of one batch hold for one hand-over to
// the network loop. The loop may take them itself: a worker held up by a
// slow handler must not hold the answers of the quick ones before it.
struct held_replies {
  std::mutex mutex;
  std::vector<std::shared_ptr<session>> sessions;
  void flush(host& h);
};

// What the sessions of one server share; lives as long as the server.
struct host {
  host(const listener_options& opts, server_core::dispatch_function fn)
      : options(opts), dispatch(std::move(fn)) {}

  listener_options options;
  server_core::dispatch_function dispatch;
  std::shared_ptr<thread_pool> pool;
  // Reads that may wait for the disk; the loop takes their results back.
  std::shared_ptr<disk_pool> disk;
  // Open sessions, linked through the sessions themselves; network thread only.
  session* first = nullptr;
  std::atomic<std::size_t> open{0};
  // Writes finished, for diagnostics and tests.
  std::atomic<std::size_t> writes{0};
  // Request body pieces in memory right now.
  std::atomic<std::size_t> body_buffers{0};
  // Set once the loop is gone for good: nothing may be queued on it any more.
  std::atomic<bool> tearing_down{false};
  // Protocol of the listener, for sessions that start waiting on their socket
  // (the tunnel listener's is IPv4).
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
  // Network thread only: received bytes of a head that came in one piece.
  std::unique_ptr<char[]> scratch;

  void link(session* s);
  void unlink(session* s);

  // Network thread: `s` has a request for the handler. Requests read in one
  // turn of the loop go to the pool together, one wake-up for the lot.
  void dispatch_later(std::shared_ptr<session> s);

  // Lets go of requests not handed to the pool; the loop has ended.
  void drop_waiting() {
    ready_.clear();
    outstanding_.clear();
  }
  // Network thread: when the handlers of a batch have been held up behind a
  // slow one, the answers its workers hold go out, and another worker helps
  // with the rest.
  void help_stalled(clock::time_point now);
  // Network thread: batches are still running or waiting for a worker.
  bool has_outstanding() const { return !outstanding_.empty(); }
  // Set by the loop's owner: makes help_stalled() run soon, and again while
  // batches are outstanding.
  std::function<void()> watch_stalls;

private:
  // Requests handed to the pool together; workers take them in order.
  struct batch {
    std::vector<std::shared_ptr<session>> sessions;
    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> began{0}; // steady clock ticks; 0 before a worker took it
    std::atomic<std::size_t> helpers{0};
    std::atomic<std::size_t> running{0}; // workers inside it right now
    held_replies held;
  };

  void dispatch_ready();
  void run_batch(std::shared_ptr<batch> work);

  std::vector<std::shared_ptr<session>> ready_;
  // Batches with requests not yet taken by a worker.
  std::vector<std::shared_ptr<batch>> outstanding_;
};

// Parses the head of a request from the bytes received so far, without a
// socket: true with the request in `out` once the head is whole; false with
// `ec` clear while more must come, or set for a head that is not valid (or
// longer than `limit`). `more_input`: the client sent or announced more.
// `head_bytes`, when given, gets the length of the head within `data`.
bool read_request_head(const char* data, std::size_t size, std::size_t limit, request& out,
                       bool& more_input, boost::system::error_code& ec,
                       std::size_t* head_bytes = nullptr);

struct write_op {
  std::string head;  // response head still to go out in front of the data
  std::string owned; // copied bytes; used when data is null and file < 0
  const void* data = nullptr;
  std::size_t size = 0;
  // A range of an open file instead of bytes in memory: `size` bytes from
  // `offset`, kept open by `file_owner`.
  int file = -1;
  std::uint64_t offset = 0;
  std::shared_ptr<const void> file_owner;
  // Tells the file writes of a session apart, for disk results that come late.
  std::uint64_t serial = 0;
  connection::write_callback done;

  const char* bytes() const { return data ? static_cast<const char*>(data) : owned.data(); }
  std::size_t total() const { return head.size() + size; }
};

// Sessions that got writes or releases from a pool thread while it runs a
// batch of handlers: the network loop takes them all in one hand-over when
// the batch ends, instead of one wake-up of the loop per request.
class reply_batch {
public:
  reply_batch(host& h, held_replies& held);
  ~reply_batch();
  reply_batch(const reply_batch&) = delete;
  reply_batch& operator=(const reply_batch&) = delete;

  // The batch this thread is collecting for `h`, or null.
  static reply_batch* active(const host& h);
  void add(std::shared_ptr<session> s);
  // Hands what was collected so far to the network loop.
  void flush() { held_.flush(host_); }

private:
  host& host_;
  held_replies& held_;
  reply_batch* outer_;
};

class session : public std::enable_shared_from_this<session> {
public:
  // Takes over `fd`, a connected non-blocking socket from `peer`.
  // `proxied`: it came through the tunnel listener and must open with a
  // PROXY header, which then names the visitor.
  session(host& h, int fd, executor_type executor, const peer_address& peer, bool proxied);
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  host& owner() { return host_; }
  executor_type executor() { return socket_.get_executor(); }

  // Everything below runs on the network thread, except run_handler.
  void start();
  // On a pool thread: calls the handler with this session's request.
  void run_handler();
  // From any thread but the network thread: a write (or, with `release`,
  // the release with op.head) for the network thread, in call order.
  void deliver(write_op op, bool release);
  // Network thread: carries out what deliver() queued.
  void take_deliveries();
  // `may_send_now`: nothing of the caller's is on the stack, so the bytes may
  // be sent and completions run before this returns.
  void write(write_op op, bool may_send_now);
  // write() and release() for a connection used on the network thread,
  // possibly inside a write callback.
  void write_here(write_op op);
  void release_here(std::string head);
  // The handler's last connection owner is gone; `head` is the response head
  // if no write took it.
  void release(std::string head);
  // The response is out: closes, or first waits for the client's end when it
  // sent more than its request head.
  void finish();
  // `abortive` (a time-out or an error): reset, so that nothing of the
  // response stays queued in the kernel.
  void close(bool abortive = false);
  // Closes the connection when its head read or its current write is overdue.
  void check_deadline(clock::time_point now);
  // After the loop has ended: drops queued writes and their callbacks.
  void abandon();
  // The request body (body_reader.cpp): reads and hands on the next piece.
  void read_body(connection::body_callback piece);

  session* prev = nullptr;
  session* next = nullptr;
  bool linked = false;

private:
  // Reads what has arrived of the head; waits for more, answers 400, or
  // hands the request on.
  void read_head();
  // True when the bytes hold a whole head (the request is then taken);
  // false with `ec` clear when more must come.
  bool parse_head(const char* data, std::size_t size, boost::system::error_code& ec);
  // Takes the PROXY header off the bytes received so far (kept in partial_);
  // false when the connection was closed for a header that is not valid.
  bool take_proxy_header();
  // Queues `op` behind deliveries not yet taken, if there are any.
  bool behind_deliveries(write_op& op, bool release);
  void reject();
  // Lets the network loop watch the socket; false when it cannot.
  bool watch();
  void wait_readable(void (session::*next)());
  bool pending() const { return first_op_ < ops_.size(); }
  // Sends as much of the queued writes as the socket takes in one call; false
  // when the socket took less than offered (or nothing, or failed: `ec`).
  bool send_some(boost::system::error_code& ec);
  // send_some() for a file write whose head is out: one sendfile step of
  // bytes in the page cache; false with `ec` clear and disk_.waiting set
  // while the disk threads still read them.
  bool send_file_some(boost::system::error_code& ec);
  // Network thread: has a disk thread read [from, to) of the current file
  // write into the page cache.
  void read_ahead(const write_op& op, std::uint64_t from, std::uint64_t to);
  // Network thread: a read of read_ahead() ended at `reached`; `short_read`
  // when the file ended or failed before the range did.
  void on_read_ahead(std::uint64_t serial, std::uint64_t reached, bool short_read);
  void send_async();
  void run_writes();
  void on_writable(const boost::system::error_code& ec);
  // Runs the callbacks of the first `count` queued writes, which are out.
  void complete_sent(std::size_t count);
  // `abortive`: see close().
  void fail_writes(const boost::system::error_code& ec, bool abortive = true);
  bool input_pending();
  void drain();
  // Body reading (body_reader.cpp).
  void wait_body(connection::body_callback piece);
  // Bytes (or the client's end) wait to be read.
  bool input_arrived();
  void deliver_body(connection::body_callback& piece, const boost::system::error_code& ec,
                    std::size_t size, bool last);
  bool body_waiting() const;

  host& host_;
  int fd_;
  socket_type socket_; // opened on fd_ only once the loop must wait on it
  std::string partial_; // head bytes received so far, when they came in pieces
  std::mutex deliveries_mutex_;
  std::vector<std::pair<write_op, bool>> deliveries_;
  request request_;
  peer_address peer_;
  const bool tunnel_;  // from the tunnel listener
  bool proxy_pending_; // and its header has not come yet // a tunnel connection whose header has not come yet
  std::unique_ptr<body_reader> body_; // for a request that announced a body

  enum class state { reading, handling, lingering, closed };
  state state_ = state::reading;
  bool released_ = false;
  bool in_completion_ = false;  // a write callback is running
  bool running_writes_ = false; // run_writes() is on the stack
  bool waiting_write_ = false;  // send_async() is waiting for the socket
  bool more_input_ = false;     // the client sent, or announced, more than the head
  std::size_t sent_ = 0;        // bytes of the first queued write already sent
  boost::system::error_code error_;
  clock::time_point deadline_;  // end of the head read, or of the current write's grace
  // Writes in order; the ones before first_op_ are done.
  std::vector<write_op> ops_;
  std::size_t first_op_ = 0;
  std::uint64_t file_serial_ = 0;
  // The disk side of the file write being sent: bytes from its start up to
  // `resident_end` (a file offset) are known to be in the page cache.
  struct disk_progress {
    std::uint64_t serial = 0;
    std::uint64_t resident_end = 0;
    bool reading = false; // a disk thread reads ahead for it
    bool waiting = false; // sending waits for that read
    bool unchecked = false; // the file ended or failed early: sendfile tells
  } disk_;
};

} // namespace detail
} // namespace httpd
