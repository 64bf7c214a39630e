// File writes of a connection: bytes the page cache holds go to the socket by
// sendfile; the disk threads read ahead of them, so the loop never waits for the disk.
#include "server/httpd/session.h"

#include <boost/asio/post.hpp>

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>

namespace httpd {
namespace detail {

namespace asio = boost::asio;

namespace {

// Bytes one sendfile call offers: large enough that a big file costs few
// calls, small enough that one connection does not keep the loop long.
constexpr std::size_t kFileStep = 2 * 1024 * 1024;
// How far ahead of its socket a stream is read into the page cache; a new
// read starts once less than half of it is left.
constexpr std::uint64_t kReadAheadWindow = 4 * 1024 * 1024;

} // namespace

bool session::send_file_some(boost::system::error_code& ec) {
  write_op& op = ops_[first_op_];
  const std::size_t done = sent_ - op.head.size();
  const std::uint64_t from = op.offset + done;
  const std::uint64_t end = op.offset + op.size;
  if (disk_.serial != op.serial) {
    disk_ = disk_progress{};
    disk_.serial = op.serial;
    disk_.resident_end = from;
  }
  if (!disk_.unchecked && disk_.resident_end < std::min(end, from + kReadAheadWindow / 2)) {
    // What the page cache already holds goes out without a disk thread; the
    // rest of the window is read by one.
    const std::uint64_t look = std::max(disk_.resident_end, from);
    const std::uint64_t look_end = std::min(end, from + kReadAheadWindow);
    disk_.resident_end = look + disk_pool::resident_bytes(op.file, look, look_end - look);
    if (disk_.resident_end < look_end && !disk_.reading)
      read_ahead(op, disk_.resident_end, look_end);
  }
  const std::uint64_t ready = disk_.unchecked ? end : disk_.resident_end;
  if (ready <= from) {
    disk_.waiting = true;
    return false;
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
      {op.size - done, kFileStep, ready - from}));
  off_t at = static_cast<off_t>(from);
  ssize_t n;
  do {
    n = ::sendfile(fd_, op.file, &at, want);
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

void session::read_ahead(const write_op& op, std::uint64_t from, std::uint64_t to) {
  disk_.reading = true;
  const std::uint64_t serial = op.serial;
  const int file = op.file;
  // The owner keeps the descriptor open while the read runs, even when the
  // write is over by then; the session comes back to the loop, where it may end.
  host_.disk->post([self = shared_from_this(), owner = op.file_owner, file, serial, from,
                    to](bool stopping) mutable {
    bool failed = false;
    std::uint64_t reached = from;
    if (!stopping)
      reached += disk_pool::load(file, from, static_cast<std::size_t>(to - from), failed);
    const bool short_read = !stopping && reached < to;
    owner.reset();
    session& s = *self;
    asio::post(s.executor(), [self = std::move(self), serial, reached, short_read] {
      self->on_read_ahead(serial, reached, short_read);
    });
  });
}

void session::on_read_ahead(std::uint64_t serial, std::uint64_t reached, bool short_read) {
  if (disk_.serial != serial)
    return;
  disk_.reading = false;
  disk_.resident_end = std::max(disk_.resident_end, reached);
  if (short_read)
    disk_.unchecked = true;
  if (!disk_.waiting)
    return;
  disk_.waiting = false;
  if (state_ == state::closed || !pending() || running_writes_ || waiting_write_)
    return;
  // The disk was the wait, not the client.
  deadline_ = clock::now() + host_.options.write_timeout();
  run_writes();
}

} // namespace detail
} // namespace httpd
