// One connection: read the request head, hand it to the pool, write the response, close.
#include "server/httpd/session.h"

#include "common/Logger.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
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

constexpr std::size_t kDrainBufferSize = 16 * 1024;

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

} // namespace

void host::link(session* s) {
  s->prev = nullptr;
  s->next = first;
  if (first)
    first->prev = s;
  first = s;
  s->linked = true;
  ++open;
}

void host::unlink(session* s) {
  if (!s->linked)
    return;
  if (s->prev)
    s->prev->next = s->next;
  else
    first = s->next;
  if (s->next)
    s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  s->linked = false;
  --open;
}

session::session(host& h, socket_type socket)
    : host_(h), socket_(std::move(socket)), buffer_(h.options.request_head_limit()) {}

session::~session() {
  host_.unlink(this);
}

void session::start() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(host_.options.request_head_limit()));
  // Bodies are never read, so their announced size is no reason to refuse.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  deadline_ = clock::now() + host_.options.read_timeout();
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      std::size_t) { self->on_read(ec); });
}

void session::on_read(const boost::system::error_code& ec) {
  if (state_ == state::closed)
    return;
  if (ec) {
    // A peer that left before sending anything gets no answer; anything it
    // sent that is not a valid head gets 400.
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream)
      reject();
    else
      close();
    return;
  }
  const auto& message = parser_->get();
  more_input_ = buffer_.size() > 0 || parser_->chunked() || parser_->content_length().value_or(0) > 0;
  request_.method.assign(message.method_string().data(), message.method_string().size());
  request_.destination.assign(message.target().data(), message.target().size());
  copy_field(message, http::field::range, request_.range, request_.has_range);
  copy_field(message, http::field::if_range, request_.if_range, request_.has_if_range);
  copy_field(message, http::field::authorization, request_.authorization, request_.has_authorization);
  // The head is no longer needed: idle memory per connection stays small.
  parser_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
  state_ = state::handling;

  auto conn = std::make_shared<connection>(shared_from_this());
  auto self = shared_from_this();
  host_.pool->post([self, conn = std::move(conn)]() mutable {
    try {
      self->host_.dispatch(self->request_, std::move(conn));
    } catch (const std::exception& e) {
      Logger::error("request handler failed,info:", e.what());
    } catch (...) {
      Logger::error("request handler failed");
    }
  });
}

void session::reject() {
  state_ = state::handling;
  parser_.reset();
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
      asio::post(socket_.get_executor(), [done = std::move(op.done), ec] { complete(done, ec); });
    }
    return;
  }
  if (writing_) {
    queued_.push_back(std::move(op));
    return;
  }
  start_write(std::move(op));
  if (in_completion_ || running_writes_)
    return; // the loop on the stack sends it
  send_pending_ = false;
  if (may_send_now)
    run_writes();
  else
    send_async();
}

void session::start_write(write_op op) {
  current_ = std::move(op);
  writing_ = true;
  sent_ = 0;
  deadline_ = clock::now() + host_.options.write_timeout();
  // Sent by the caller, or by the loop in run_writes() when a
  // completion queued it: completions never recurse into each other.
  send_pending_ = true;
}

std::array<asio::const_buffer, 2> session::unsent() const {
  const void* data = current_.data ? current_.data : current_.owned.data();
  const std::size_t head = current_.head.size();
  if (sent_ < head)
    return {asio::buffer(current_.head.data() + sent_, head - sent_), asio::buffer(data, current_.size)};
  const std::size_t body_sent = sent_ - head;
  return {asio::const_buffer(), asio::buffer(static_cast<const char*>(data) + body_sent,
                                             current_.size - body_sent)};
}

bool session::send_now(boost::system::error_code& ec) {
  const auto buffers = unsent();
  iovec parts[2];
  msghdr message{};
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    parts[i].iov_base = const_cast<void*>(buffers[i].data());
    parts[i].iov_len = buffers[i].size();
  }
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t n;
  do {
    n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return false;
    ec.assign(errno, boost::system::system_category());
    return true;
  }
  sent_ += static_cast<std::size_t>(n);
  return sent_ == current_.head.size() + current_.size;
}

void session::send_async() {
  // Waits until the socket takes more; run_writes() then goes on from sent_.
  socket_.async_wait(asio::socket_base::wait_write,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->on_writable(ec);
                     });
}

void session::run_writes() {
  // Writes that the socket takes at once complete here, one after the other,
  // without a trip through the loop; the budget keeps other connections served.
  running_writes_ = true;
  for (int budget = 64;; --budget) {
    boost::system::error_code ec;
    if (budget == 0 || !send_now(ec)) {
      send_async();
      break;
    }
    finish_write(ec);
    if (!send_pending_)
      break;
    send_pending_ = false;
  }
  running_writes_ = false;
}

void session::on_writable(const boost::system::error_code& ec) {
  if (!ec) {
    run_writes();
    return;
  }
  // Closed while waiting (time limit, stop): the write fails.
  finish_write(ec);
  if (send_pending_) {
    send_pending_ = false;
    run_writes();
  }
}

void session::finish_write(const boost::system::error_code& ec) {
  in_completion_ = true;
  writing_ = false;
  host_.writes.fetch_add(1, std::memory_order_relaxed);
  write_op done_op = std::move(current_);
  current_ = write_op();
  if (ec && !error_)
    error_ = ec;
  if (error_) {
    fail_queued();
    close();
  } else if (!queued_.empty()) {
    // Queued bytes go out before anything the callback below adds.
    write_op next_op = std::move(queued_.front());
    queued_.pop_front();
    start_write(std::move(next_op));
  }
  if (done_op.done)
    complete(done_op.done, ec);
  // Dropping the callback may drop the last connection owner (release()).
  done_op = write_op();
  in_completion_ = false;
  if (!writing_ && queued_.empty() && released_)
    finish();
}

void session::fail_queued() {
  while (!queued_.empty()) {
    write_op op = std::move(queued_.front());
    queued_.pop_front();
    if (op.done)
      asio::post(socket_.get_executor(),
                 [done = std::move(op.done), ec = error_] { complete(done, ec); });
  }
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
  if (!writing_ && queued_.empty())
    finish();
}

bool session::input_pending() {
  int bytes = 0;
  return ::ioctl(socket_.native_handle(), FIONREAD, &bytes) == 0 && bytes > 0;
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
  boost::system::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) {
    close();
    return;
  }
  state_ = state::lingering;
  deadline_ = clock::now() + host_.options.write_timeout();
  drain_buffer_.reset(new char[kDrainBufferSize]);
  drain();
}

void session::drain() {
  socket_.async_read_some(asio::buffer(drain_buffer_.get(), kDrainBufferSize),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      std::size_t) {
                            if (self->state_ != state::lingering)
                              return;
                            if (ec)
                              self->close();
                            else
                              self->drain();
                          });
}

void session::close() {
  if (state_ == state::closed)
    return;
  state_ = state::closed;
  boost::system::error_code ignored;
  // Shutting down the sending side first lets queued bytes reach the peer.
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  socket_.close(ignored);
  host_.unlink(this);
}

void session::check_deadline(clock::time_point now) {
  if (now < deadline_)
    return;
  if (state_ == state::reading || state_ == state::lingering ||
      (state_ == state::handling && writing_))
    close();
}

void session::abandon() {
  close();
  current_ = write_op();
  queued_.clear();
}

} // namespace detail
} // namespace httpd
