// One connection: read the request head, hand it to the pool, write the response, close.
#include "server/httpd/session.h"

#include "common/Logger.h"
#include "server/httpd/body_reader.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>

namespace httpd {
namespace detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr char kBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\n"
    "Connection: close\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 11\r\n"
    "\r\n"
    "Bad Request";

// One send hands the kernel at most this much of consecutive queued writes.
constexpr std::size_t kGatherBytes = 256 * 1024;
constexpr int kGatherParts = 64;
// Sends of one connection in a turn of the loop, at most: a client that reads
// a large answer as fast as it comes must not keep the loop from the others
// (16 MB a turn held a small answer behind a large listing page).
constexpr int kSendsPerTurn = 4;

using parser_type = http::request_parser<http::empty_body>;

boost::system::error_code last_error() {
  return boost::system::error_code(errno, boost::system::system_category());
}

// Runs a write callback; an exception must not escape into the network loop.
void complete(const connection::write_callback& done, const boost::system::error_code& ec) {
  try {
    done(ec);
  } catch (const std::exception& e) {
    Logger::error("write completion failed,info:", e.what());
  } catch (...) {
    Logger::error("write completion failed");
  }
}

// Every line of one field, joined as a list.
template <class Message>
void copy_field(const Message& message, http::field name, std::string& out, bool& present) {
  out.clear();
  present = false;
  for (auto range = message.equal_range(name); range.first != range.second; ++range.first) {
    if (present)
      out += ", ";
    out.append(range.first->value().data(), range.first->value().size());
    present = true;
  }
}

// Fields only some handlers read, kept by name: "Content-Type" and the
// fields of resumable uploads.
template <class Message>
void copy_named_fields(const Message& message, std::vector<response_header>& out) {
  out.clear();
  for (const auto& f : message) {
    const auto name = f.name_string();
    if (f.name() == http::field::content_type || boost::beast::iequals(name.substr(0, 4), "tus-") ||
        boost::beast::iequals(name.substr(0, 7), "upload-"))
      out.push_back({std::string(name.data(), name.size()), std::string(f.value().data(), f.value().size())});
  }
}

} // namespace

void session::deliver(write_op op, bool release) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(deliveries_mutex_);
    first = deliveries_.empty();
    deliveries_.emplace_back(std::move(op), release);
  }
  // Later deliveries ride along with the first one's hand-over.
  if (!first)
    return;
  if (auto* batch = reply_batch::active(host_))
    batch->add(shared_from_this());
  else
    asio::post(executor(), [self = shared_from_this()] { self->take_deliveries(); });
}

void session::take_deliveries() {
  std::vector<std::pair<write_op, bool>> taken;
  {
    std::lock_guard<std::mutex> lock(deliveries_mutex_);
    taken.swap(deliveries_);
  }
  // All of them are queued before any goes out, so they leave together.
  const bool outer = running_writes_;
  running_writes_ = true;
  for (auto& d : taken) {
    if (d.second)
      release(std::move(d.first.head));
    else
      write(std::move(d.first), false);
  }
  running_writes_ = outer;
  if (outer)
    return;
  if (pending())
    run_writes();
  else if (released_)
    finish();
}

bool session::behind_deliveries(write_op& op, bool release) {
  std::lock_guard<std::mutex> lock(deliveries_mutex_);
  if (deliveries_.empty())
    return false;
  // Writes from another thread that have not been taken yet go first.
  deliveries_.emplace_back(std::move(op), release);
  return true;
}

void session::write_here(write_op op) {
  if (!behind_deliveries(op, false))
    write(std::move(op), false);
}

void session::release_here(std::string head) {
  write_op op;
  op.head = std::move(head);
  if (!behind_deliveries(op, true))
    release(std::move(op.head));
}

session::session(host& h, int fd, executor_type executor, const peer_address& peer, bool proxied)
    : host_(h), fd_(fd), socket_(std::move(executor)), peer_(peer), tunnel_(proxied),
      proxy_pending_(proxied) {}

session::~session() {
  host_.unlink(this);
  if (!socket_.is_open() && fd_ >= 0)
    ::close(fd_);
}

void session::start() {
  deadline_ = clock::now() + host_.options.read_timeout();
  read_head();
}

void session::read_head() {
  if (state_ != state::reading)
    return;
  const std::size_t limit = host_.options.request_head_limit();
  if (!host_.scratch)
    host_.scratch.reset(new char[limit + 1]);
  for (;;) {
    // Bytes land in a buffer of the loop. A head that arrives whole (the
    // usual case) is parsed there; only a head in pieces is kept with the
    // session until it is complete, in no more memory than it takes.
    char* into = host_.scratch.get();
    const std::size_t room = limit + 1 - partial_.size();
    ssize_t n;
    do {
      n = ::recv(fd_, into, room, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_readable(&session::read_head);
        return;
      }
      close();
      return;
    }
    if (n == 0) {
      // A peer that left before sending anything gets no answer; a head cut
      // short gets 400 (but a tunnel connection's header cut short, nothing).
      if (partial_.empty() || proxy_pending_)
        close();
      else
        reject();
      return;
    }
    const bool whole = partial_.empty() && !proxy_pending_;
    if (!whole)
      partial_.append(into, static_cast<std::size_t>(n));
    bool may_end;
    if (proxy_pending_) {
      if (!take_proxy_header())
        return;
      if (proxy_pending_ || partial_.empty())
        continue;
      may_end = std::memchr(partial_.data(), '\n', partial_.size()) != nullptr;
    } else {
      // A head ends with a line feed: a piece without one is not parsed, so a
      // head sent a byte at a time is not parsed again for every byte.
      may_end = std::memchr(into, '\n', static_cast<std::size_t>(n)) != nullptr;
    }
    const char* data = whole ? into : partial_.data();
    const std::size_t size = whole ? static_cast<std::size_t>(n) : partial_.size();
    boost::system::error_code ec;
    if (may_end && parse_head(data, size, ec))
      return;
    if (ec || size > limit) {
      reject();
      return;
    }
    if (whole)
      partial_.assign(data, size);
  }
}

bool read_request_head(const char* data, std::size_t size, std::size_t limit, request& out,
                       bool& more_input, boost::system::error_code& ec, std::size_t* head_bytes) {
  parser_type parser;
  parser.header_limit(static_cast<std::uint32_t>(limit));
  // Bodies are never read, so their announced size is no reason to refuse.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  const std::size_t used = parser.put(asio::buffer(data, size), ec);
  if (ec == http::error::need_more)
    ec = {};
  if (ec || !parser.is_header_done())
    return false;
  // The parser lets a head one byte longer than its limit through.
  if (used > limit) {
    ec = http::error::header_limit;
    return false;
  }
  const auto& message = parser.get();
  more_input = used < size || parser.chunked() || parser.content_length().value_or(0) > 0;
  out.method.assign(message.method_string().data(), message.method_string().size());
  out.destination.assign(message.target().data(), message.target().size());
  copy_field(message, http::field::range, out.range, out.has_range);
  copy_field(message, http::field::if_range, out.if_range, out.has_if_range);
  copy_field(message, http::field::if_none_match, out.if_none_match, out.has_if_none_match);
  copy_field(message, http::field::if_modified_since, out.if_modified_since,
             out.has_if_modified_since);
  copy_field(message, http::field::authorization, out.authorization, out.has_authorization);
  copy_field(message, http::field::host, out.host, out.has_host);
  out.chunked = parser.chunked();
  out.has_content_length = parser.content_length().has_value();
  out.content_length = parser.content_length().value_or(0);
  copy_named_fields(message, out.fields);
  const auto expect = message[http::field::expect];
  out.expect_continue = boost::beast::iequals(expect, "100-continue");
  if (head_bytes)
    *head_bytes = used;
  return true;
}

bool session::take_proxy_header() {
  bool named = false;
  peer_address visitor{};
  const long taken = read_proxy_header(reinterpret_cast<const unsigned char*>(partial_.data()),
                                       partial_.size(), visitor, named);
  // Only the tunnel knows this listener: anything else gets no answer.
  if (taken < 0) {
    close();
    return false;
  }
  if (taken == 0)
    return true;
  if (named)
    peer_ = visitor;
  partial_.erase(0, static_cast<std::size_t>(taken));
  proxy_pending_ = false;
  return true;
}

bool session::parse_head(const char* data, std::size_t size, boost::system::error_code& ec) {
  std::size_t used = 0;
  if (!read_request_head(data, size, host_.options.request_head_limit(), request_, more_input_, ec,
                         &used))
    return false;
  request_.peer = peer_;
  // Body bytes that came with the head are kept for the handler.
  if (request_.chunked || request_.content_length > 0)
    body_ = std::make_unique<body_reader>(request_, data + used, size - used, host_.body_buffers);
  // The head is no longer needed: idle memory per connection stays small.
  std::string().swap(partial_);
  state_ = state::handling;
  host_.dispatch_later(shared_from_this());
  return true;
}

void session::run_handler() {
  auto conn = std::make_shared<connection>(shared_from_this());
  try {
    host_.dispatch(request_, std::move(conn));
  } catch (const std::exception& e) {
    Logger::error("request handler failed,info:", e.what());
  } catch (...) {
    Logger::error("request handler failed");
  }
}

bool session::watch() {
  if (socket_.is_open())
    return true;
  boost::system::error_code ec;
  socket_.assign(tunnel_ ? asio::ip::tcp::v4() : host_.protocol, fd_, ec);
  if (ec) {
    close();
    return false;
  }
  return true;
}

void session::wait_readable(void (session::*next)()) {
  if (!watch())
    return;
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this(), next](const boost::system::error_code& ec) {
                       if (ec)
                         self->close();
                       else
                         ((*self).*next)();
                     });
}

void session::reject() {
  state_ = state::handling;
  std::string().swap(partial_);
  released_ = true;
  // Whatever follows a bad head is still on its way in.
  more_input_ = true;
  write_op op;
  op.data = kBadRequest;
  op.size = sizeof(kBadRequest) - 1;
  write(std::move(op), true);
}

void session::write(write_op op, bool may_send_now) {
  if (host_.tearing_down)
    return;
  if (state_ == state::closed || state_ == state::lingering || error_) {
    if (op.done) {
      auto ec = error_ ? error_ : asio::error::make_error_code(asio::error::operation_aborted);
      asio::post(executor(), [done = std::move(op.done), ec] { complete(done, ec); });
    }
    return;
  }
  const bool was_idle = !pending();
  if (op.file >= 0)
    op.serial = ++file_serial_;
  ops_.push_back(std::move(op));
  // Anything already queued is being sent or waits for the socket, and this
  // write goes along with it.
  if (!was_idle)
    return;
  deadline_ = clock::now() + host_.options.write_timeout();
  if (running_writes_ || in_completion_)
    return; // the loop on the stack sends it
  if (may_send_now)
    run_writes();
  else
    send_async();
}

bool session::send_some(boost::system::error_code& ec) {
  if (pending() && ops_[first_op_].file >= 0 && sent_ >= ops_[first_op_].head.size())
    return send_file_some(ec);
  iovec parts[kGatherParts];
  int count = 0;
  std::size_t offered = 0;
  std::size_t skip = sent_;
  bool file_next = false;
  for (std::size_t i = first_op_; i < ops_.size() && count < kGatherParts && offered < kGatherBytes; ++i) {
    const write_op& op = ops_[i];
    // A file write's head goes out with what is before it; its bytes follow by sendfile.
    const bool file = op.file >= 0;
    file_next = file;
    const std::pair<const char*, std::size_t> pieces[] = {{op.head.data(), op.head.size()},
                                                          {op.bytes(), file ? 0 : op.size}};
    for (const auto& piece : pieces) {
      std::size_t length = piece.second;
      const std::size_t from = std::min(skip, length);
      skip -= from;
      length -= from;
      if (length == 0 || count == kGatherParts || offered >= kGatherBytes)
        continue;
      length = std::min(length, kGatherBytes - offered);
      parts[count].iov_base = const_cast<char*>(piece.first + from);
      parts[count].iov_len = length;
      offered += length;
      ++count;
    }
    if (file)
      break;
  }
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<std::size_t>(count);
  ssize_t n;
  do {
    // With file bytes to follow, the head waits for them to fill a packet.
    n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL | (file_next ? MSG_MORE : 0));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      ec = last_error();
    return false;
  }
  // A slow client that keeps taking bytes keeps its time, also within one
  // large write.
  if (n > 0)
    deadline_ = clock::now() + host_.options.write_timeout();
  // Writes that went out whole complete in order; the rest stays queued.
  std::size_t done = 0;
  std::size_t left = sent_ + static_cast<std::size_t>(n);
  for (std::size_t i = first_op_; i < ops_.size() && left >= ops_[i].total(); ++i) {
    left -= ops_[i].total();
    ++done;
  }
  sent_ = left;
  complete_sent(done);
  return static_cast<std::size_t>(n) == offered;
}

void session::complete_sent(std::size_t count) {
  if (count == 0)
    return;
  in_completion_ = true;
  deadline_ = clock::now() + host_.options.write_timeout();
  for (std::size_t i = 0; i < count; ++i) {
    // Taken out first: the callback may queue more writes behind it.
    write_op done_op = std::move(ops_[first_op_]);
    ++first_op_;
    host_.writes.fetch_add(1, std::memory_order_relaxed);
    if (done_op.done)
      complete(done_op.done, {});
    // Dropping the callback may drop the last connection owner (release()).
  }
  if (!pending()) {
    ops_.clear();
    first_op_ = 0;
  }
  in_completion_ = false;
}

void session::send_async() {
  // Waits until the socket takes more; run_writes() then goes on from sent_.
  if (waiting_write_)
    return;
  if (!watch()) {
    fail_writes(asio::error::make_error_code(asio::error::bad_descriptor));
    return;
  }
  waiting_write_ = true;
  socket_.async_wait(asio::socket_base::wait_write,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->on_writable(ec);
                     });
}

void session::run_writes() {
  // Writes that the socket takes at once complete here, one batch after the
  // other, without a trip through the loop; the budget keeps other
  // connections served.
  running_writes_ = true;
  if (state_ == state::closed && pending())
    fail_writes(asio::error::make_error_code(asio::error::operation_aborted));
  for (int budget = kSendsPerTurn; pending() && state_ != state::closed; --budget) {
    boost::system::error_code ec;
    if (budget == 0) {
      // The socket still takes more, so no readiness will come: go on after
      // the other work of the loop.
      waiting_write_ = true;
      asio::post(executor(), [self = shared_from_this()] {
        self->waiting_write_ = false;
        self->run_writes();
      });
      break;
    }
    if (!send_some(ec)) {
      if (ec)
        fail_writes(ec);
      else if (pending() && !disk_.waiting)
        send_async();
      break;
    }
  }
  running_writes_ = false;
  if (!pending() && released_)
    finish();
}

void session::on_writable(const boost::system::error_code& ec) {
  waiting_write_ = false;
  if (!ec) {
    run_writes();
    return;
  }
  // Closed while waiting (time limit, stop): the writes fail.
  fail_writes(ec);
}

void session::fail_writes(const boost::system::error_code& ec, bool abortive) {
  if (!error_)
    error_ = ec;
  std::vector<write_op> failed;
  failed.swap(ops_);
  const std::size_t first = first_op_;
  first_op_ = 0;
  sent_ = 0;
  close(abortive);
  in_completion_ = true;
  for (std::size_t i = first; i < failed.size(); ++i) {
    host_.writes.fetch_add(1, std::memory_order_relaxed);
    if (!failed[i].done)
      continue;
    // The first one fails now, the others from the loop, so no callback
    // runs inside another.
    if (i == first)
      complete(failed[i].done, error_);
    else
      asio::post(executor(), [done = std::move(failed[i].done), e = error_] { complete(done, e); });
  }
  in_completion_ = false;
}

void session::release(std::string head) {
  if (host_.tearing_down)
    return;
  released_ = true;
  if (!head.empty()) {
    write_op op;
    op.head = std::move(head);
    write(std::move(op), true);
  }
  if (!pending() && !running_writes_ && !in_completion_)
    finish();
}

bool session::input_pending() {
  int bytes = 0;
  return ::ioctl(fd_, FIONREAD, &bytes) == 0 && bytes > 0;
}

void session::finish() {
  if (state_ == state::closed || state_ == state::lingering)
    return;
  if (!more_input_ && !input_pending()) {
    close();
    return;
  }
  // Closing with input unread makes the kernel reset the connection, which
  // drops the end of the response still queued for the client. Send the end
  // of the response instead, then read and drop input until the client
  // closes, within the write time limit.
  if (::shutdown(fd_, SHUT_WR) != 0) {
    close();
    return;
  }
  state_ = state::lingering;
  deadline_ = clock::now() + host_.options.write_timeout();
  drain();
}

void session::drain() {
  if (state_ != state::lingering)
    return;
  if (!host_.scratch)
    host_.scratch.reset(new char[host_.options.request_head_limit() + 1]);
  for (;;) {
    const ssize_t n = ::recv(fd_, host_.scratch.get(), host_.options.request_head_limit() + 1, MSG_DONTWAIT);
    if (n > 0)
      continue;
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      wait_readable(&session::drain);
    else
      close();
    return;
  }
}

void session::close(bool abortive) {
  if (state_ == state::closed)
    return;
  state_ = state::closed;
  // A time-out or an error resets the connection: the kernel drops what is
  // still queued instead of keeping it for a client that does not read.
  if (abortive && fd_ >= 0) {
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  }
  // With no input left unread, the close sends what is queued and then the end.
  if (socket_.is_open()) {
    boost::system::error_code ignored;
    socket_.close(ignored);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
  host_.unlink(this);
}

void session::check_deadline(clock::time_point now) {
  if (now < deadline_)
    return;
  // A read of the disk threads is the wait, not the client; its end restarts the time.
  if (state_ == state::handling && disk_.waiting)
    return;
  if (state_ == state::reading || state_ == state::lingering ||
      (state_ == state::handling && (pending() || body_waiting())))
    close(true);
}

void session::abandon() {
  close();
  ops_.clear();
  first_op_ = 0;
}

} // namespace detail
} // namespace httpd
