// Request bodies for the handler: "100 Continue", reading a piece at a time with a stall limit.
#include "server/httpd/body_reader.h"

#include "common/Logger.h"
#include "server/httpd/session.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace httpd {
namespace detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

boost::system::error_code last_error() {
  return boost::system::error_code(errno, boost::system::system_category());
}

} // namespace

bool session::input_arrived() {
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // The client's end or an error is news too, told by the read that follows.
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

body_reader::body_reader(const request& r, const char* early_data, std::size_t early_size,
                         std::atomic<std::size_t>& held_buffers)
    : decoder(r.chunked ? body_decoder::chunked() : body_decoder::counted(r.content_length)),
      early(early_data, early_size), held(held_buffers), expect_continue(r.expect_continue) {}

char* body_reader::take_buffer() {
  if (!buffer) {
    buffer.reset(new char[piece_size]);
    held.fetch_add(1, std::memory_order_relaxed);
  }
  return buffer.get();
}

void body_reader::drop_buffer() {
  if (!buffer)
    return;
  buffer.reset();
  held.fetch_sub(1, std::memory_order_relaxed);
}

void session::read_body(connection::body_callback piece) {
  if (!body_ || body_->decoder.done()) {
    deliver_body(piece, {}, 0, true);
    return;
  }
  if (state_ != state::handling || error_) {
    deliver_body(piece, asio::error::make_error_code(asio::error::operation_aborted), 0, false);
    return;
  }
  if (body_->expect_continue) {
    body_->expect_continue = false;
    write_op op;
    op.data = kContinue;
    op.size = sizeof(kContinue) - 1;
    write_here(std::move(op));
  }
  // A piece's memory is taken only once bytes are there to fill it: a client
  // that keeps its upload open without sending holds none.
  if (body_->early.empty() && !input_arrived()) {
    body_->drop_buffer();
    wait_body(std::move(piece));
    return;
  }
  char* const buffer = body_->take_buffer();
  std::size_t filled = 0;
  // Whatever the socket has, up to one piece; the handler gets it at once
  // rather than waiting for a full piece.
  while (filled < body_reader::piece_size && !body_->decoder.done()) {
    std::size_t n = 0;
    if (!body_->early.empty()) {
      n = std::min(body_->early.size(), body_reader::piece_size - filled);
      std::memcpy(buffer + filled, body_->early.data(), n);
      body_->early.erase(0, n);
      if (body_->early.empty())
        std::string().swap(body_->early);
    } else {
      ssize_t got;
      do {
        got = ::recv(fd_, buffer + filled, body_reader::piece_size - filled, MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (filled > 0)
          break;
        body_->drop_buffer();
        wait_body(std::move(piece));
        return;
      }
      if (got < 0) {
        deliver_body(piece, last_error(), 0, false);
        return;
      }
      if (got == 0) {
        deliver_body(piece, http::error::partial_message, 0, false);
        return;
      }
      n = static_cast<std::size_t>(got);
    }
    std::size_t used = 0;
    boost::system::error_code ec;
    filled += body_->decoder.decode(buffer + filled, n, used, ec);
    if (ec) {
      deliver_body(piece, ec, 0, false);
      return;
    }
    if (used < n)
      body_->trailing_input = true;
  }
  const bool last = body_->decoder.done();
  // Input after the body is what could still make the close reset.
  if (last)
    more_input_ = body_->trailing_input;
  deliver_body(piece, {}, filled, last);
}

void session::wait_body(connection::body_callback piece) {
  if (!watch()) {
    deliver_body(piece, asio::error::make_error_code(asio::error::bad_descriptor), 0, false);
    return;
  }
  body_->waiting = true;
  deadline_ = clock::now() + host_.options.body_timeout();
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this(), piece = std::move(piece)](
                         const boost::system::error_code& ec) mutable {
                       self->body_->waiting = false;
                       if (!ec) {
                         self->read_body(std::move(piece));
                         return;
                       }
                       // Closed by the deadline sweep: the client stalled.
                       const bool overdue = clock::now() >= self->deadline_;
                       self->deliver_body(piece,
                                          overdue ? asio::error::make_error_code(asio::error::timed_out)
                                                  : ec,
                                          0, false);
                     });
}

void session::deliver_body(connection::body_callback& piece, const boost::system::error_code& ec,
                           std::size_t size, bool last) {
  if (!piece)
    return;
  const char* data = body_ && body_->buffer ? body_->buffer.get() : nullptr;
  // An exception must not escape into the network loop.
  try {
    piece(ec, data, size, last);
  } catch (const std::exception& e) {
    Logger::error("request body handler failed,info:", e.what());
  } catch (...) {
    Logger::error("request body handler failed");
  }
}

bool session::body_waiting() const {
  return body_ && body_->waiting;
}

} // namespace detail
} // namespace httpd
