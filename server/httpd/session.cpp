// One connection: read the request head, hand it to the pool, write the response, close.
#include "server/httpd/session.h"

#include "common/Logger.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <array>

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
  request_.method.assign(message.method_string().data(), message.method_string().size());
  request_.destination.assign(message.target().data(), message.target().size());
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
  write_op op;
  op.data = kBadRequest;
  op.size = sizeof(kBadRequest) - 1;
  write(std::move(op));
}

void session::write(write_op op) {
  if (host_.tearing_down)
    return;
  if (state_ == state::closed || error_) {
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
}

void session::start_write(write_op op) {
  current_ = std::move(op);
  writing_ = true;
  deadline_ = clock::now() + host_.options.write_timeout();
  const void* data = current_.data ? current_.data : current_.owned.data();
  std::array<asio::const_buffer, 2> buffers{asio::buffer(current_.head),
                                            asio::buffer(data, current_.size)};
  asio::async_write(socket_, buffers,
                    [self = shared_from_this()](const boost::system::error_code& ec,
                                                std::size_t) { self->on_write(ec); });
}

void session::on_write(const boost::system::error_code& ec) {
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
  if (!writing_ && queued_.empty() && released_)
    close();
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
    write(std::move(op));
  }
  if (!writing_ && queued_.empty())
    close();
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
  if (state_ == state::reading || (state_ == state::handling && writing_))
    close();
}

void session::abandon() {
  close();
  current_ = write_op();
  queued_.clear();
}

} // namespace detail
} // namespace httpd
