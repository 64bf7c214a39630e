// File writes of a connection: the bytes of an open file go to the socket by sendfile.
#include "server/httpd/session.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>

namespace httpd {
namespace detail {

namespace {

// Bytes one sendfile call offers: large enough that a big file costs few
// calls, small enough that one connection does not keep the loop long.
constexpr std::size_t kFileStep = 2 * 1024 * 1024;

} // namespace

bool session::send_file_some(boost::system::error_code& ec) {
  write_op& op = ops_[first_op_];
  const std::size_t done = sent_ - op.head.size();
  const std::size_t want = std::min(op.size - done, kFileStep);
  off_t from = static_cast<off_t>(op.offset + done);
  ssize_t n;
  do {
    n = ::sendfile(fd_, op.file, &from, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      ec = boost::system::error_code(errno, boost::system::system_category());
    return false;
  }
  if (n == 0) {
    // The file ends before the length the head announced: it was cut short
    // after the answer began. What was sent stands; the connection ends
    // without a reset, so the client sees a body shorter than announced.
    fail_writes(boost::asio::error::make_error_code(boost::asio::error::eof), false);
    return false;
  }
  // A slow client that keeps taking bytes keeps its time.
  deadline_ = clock::now() + host_.options.write_timeout();
  sent_ += static_cast<std::size_t>(n);
  if (sent_ == op.total()) {
    sent_ = 0;
    complete_sent(1);
  }
  return static_cast<std::size_t>(n) == want;
}

} // namespace detail
} // namespace httpd
