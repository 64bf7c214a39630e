// Response head formatting and hand-over of writes to the network thread.
#include "server/httpd/connection.h"

#include "server/httpd/session.h"
#include "server/httpd/thread_pool.h"

#include "common/Logger.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace httpd {

namespace {

// Collects a handler's status and header text, then turns each write into a write_op for the
// session. The write() overloads and send_file() all end in queue(write_op), which attaches the
// head, so the first op carries it and later ones carry an empty string. On the session's own
// thread an op goes straight to write_here(), from elsewhere through deliver(). Status and headers
// must be set before the first write, because the head is formatted only once.
const char* reason_text(int status) {
  switch (status) {
  case 200: return "OK";
  case 201: return "Created";
  case 204: return "No Content";
  case 206: return "Partial Content";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 304: return "Not Modified";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Not Supported";
  case 408: return "Request Timeout";
  case 409: return "Conflict";
  case 411: return "Length Required";
  case 416: return "Range Not Satisfiable";
  case 421: return "Misdirected Request";
  case 429: return "Too Many Requests";
  case 500: return "Internal Server Error";
  case 503: return "Service Unavailable";
  case 507: return "Insufficient Storage";
  default: return "Unknown";
  }
}

// Header text must not break out of its line.
void append_clean(std::string& out, const std::string& text) {
  // Each CR or LF becomes one space, so "a\r\nb" turns into "a", two spaces and "b", still on a
  // single header line.
  for (char c : text)
    out += (c == '\r' || c == '\n') ? ' ' : c;
}

} // namespace

connection::connection(std::shared_ptr<detail::session> session) : session_(std::move(session)) {}

connection::~connection() {
  detail::host& host = session_->owner();
  // By now the loop no longer runs, so a posted op would never be carried out.
  if (host.tearing_down)
    return;
  // A handle dropped with no status, header or write sends no head at all; one that only called
  // set_status(404) still sends its head here.
  std::string head = touched_ ? take_head() : std::string();
  if (session_->executor().running_in_this_thread()) {
    session_->release_here(std::move(head));
    return;
  }
  // After any write this handle made from another thread, in order.
  detail::write_op op;
  op.head = std::move(head);
  session_->deliver(std::move(op), true);
}

void connection::set_status(int status) {
  status_ = status;
  touched_ = true;
}

void connection::append_header(const std::string& name, const std::string& value) {
  append_clean(header_lines_, name);
  header_lines_ += ": ";
  append_clean(header_lines_, value);
  header_lines_ += "\r\n";
  touched_ = true;
}

std::string connection::take_head() {
  if (head_sent_)
    return std::string();
  head_sent_ = true;
  std::string head;
  // 32 is an estimate for the status line and the blank line: 200 needs 19 bytes, 404 needs 26,
  // and a longer reason just makes the string grow.
  head.reserve(32 + header_lines_.size());
  head += "HTTP/1.1 ";
  head += std::to_string(status_);
  head += ' ';
  head += reason_text(status_);
  head += "\r\n";
  head += header_lines_;
  head += "\r\n";
  // Swapping with a temporary gives the memory back, which clear() need not do, while the handle
  // may live on through a long body.
  std::string().swap(header_lines_);
  return head;
}

void connection::write(const std::string& bytes) {
  queue(bytes, nullptr, bytes.size(), nullptr);
}

void connection::write(const char* data, std::size_t size) {
  queue(std::string(data, size), nullptr, size, nullptr);
}

void connection::write(const void* data, std::size_t size, write_callback done) {
  queue(std::string(), data, size, std::move(done));
}

void connection::send_file(int fd, std::uint64_t offset, std::size_t size,
                           std::shared_ptr<const void> owner, write_callback done) {
  detail::write_op op;
  // An empty range names no file and drops its owner on return, but the op is still queued with
  // the head and `done`.
  if (size > 0) {
    op.file = fd;
    op.offset = offset;
    op.file_owner = std::move(owner);
  }
  op.size = size;
  op.done = std::move(done);
  queue(std::move(op));
}

// Callers pass either `owned` bytes with null `data`, or empty `owned` with a pointer the caller
// keeps valid.
void connection::queue(std::string owned, const void* data, std::size_t size,
                       write_callback done) {
  detail::write_op op;
  op.owned = std::move(owned);
  op.data = data;
  op.size = size;
  op.done = std::move(done);
  queue(std::move(op));
}

void connection::queue(detail::write_op op) {
  op.head = take_head();
  // The op dies here, so its `done` is destroyed without being run.
  if (session_->owner().tearing_down)
    return;
  const auto executor = session_->executor();
  if (executor.running_in_this_thread()) {
    // A write callback (or other loop work) is on the stack: queue only.
    session_->write_here(std::move(op));
    return;
  }
  session_->deliver(std::move(op), false);
}

void connection::read_body(body_callback piece) {
  if (session_->owner().tearing_down)
    return;
  // Posted even from the network thread, so a `piece` callback that asks for the next piece does
  // not recurse.
  boost::asio::post(session_->executor(), [session = session_, piece = std::move(piece)]() mutable {
    session->read_body(std::move(piece));
  });
}

void connection::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (session_->owner().tearing_down)
    return;
  const auto executor = session_->executor();
  // Weak, so a pending delay does not keep the pool alive.
  std::weak_ptr<thread_pool> pool = session_->owner().pool;
  boost::asio::post(executor, [executor, delay, pool, fn = std::move(fn)]() mutable {
    // The wait's own handler holds the timer; if it were destroyed earlier, the wait would be
    // cancelled.
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, delay);
    timer->async_wait([timer, pool, fn = std::move(fn)](const boost::system::error_code& ec) mutable {
      const auto workers = pool.lock();
      if (ec || !workers)
        return;
      workers->post([fn = std::move(fn)] {
        // An exception must not escape into the pool.
        try {
          fn();
        } catch (const std::exception& e) {
          Logger::error("delayed answer failed,info:", e.what());
        }
      });
    });
  });
}

} // namespace httpd
