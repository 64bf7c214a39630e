// Moves bytes between one forwarded SSH channel and the local web server.
#include "plugins/ssh_tunnel/channel_bridge.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace fendrel_tunnel {

namespace {

// Size of the stack buffer in each direction's pump. With four rounds, one pump call reads at most
// 256 KiB per direction.
constexpr std::size_t chunk = 64 * 1024;
// Per pump and direction, so one busy download does not starve the others.
constexpr int rounds_per_pump = 4;

// An interrupted call counts as "not now" too; the next pump tries it again.
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

} // namespace

// The preface starts out as unsent data in to_local_. pump_to_local empties that string before it
// reads the channel, so the preface goes first. When a step here fails, the object still owns the
// channel, finished() is true and the destructor cleans up.
channel_bridge::channel_bridge(ssh_channel channel, const sockaddr_storage& address,
                               socklen_t length, std::string preface)
    : channel_(channel), to_local_(std::move(preface)) {
  fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    fail();
    return;
  }
  // A non-blocking connect normally reports EINPROGRESS; connecting_ then stays true until pump()
  // learns the outcome.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0)
    connecting_ = false;
  else if (errno != EINPROGRESS)
    fail();
}

channel_bridge::~channel_bridge() {
  if (channel_) {
    if (!ssh_channel_is_closed(channel_))
      ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  }
  if (fd_ >= 0)
    ::close(fd_);
}

bool channel_bridge::finished() const {
  if (failed_ || ssh_channel_is_closed(channel_))
    return true;
  // Both sides have said all; nothing of either is still on its way.
  return local_eof_ && channel_eof_ && to_local_sent_ == to_local_.size() &&
         to_channel_sent_ == to_channel_.size();
}

// Asks for POLLIN only under the conditions in which pump_to_channel would read. Otherwise waiting
// data that nobody takes would make the caller's poll return at once, over and over.
short channel_bridge::local_events(ssh_session session) const {
  if (failed_)
    return 0;
  if (connecting_)
    return POLLOUT;
  short events = 0;
  if (to_local_sent_ < to_local_.size())
    events |= POLLOUT;
  const bool session_busy = (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0;
  if (!local_eof_ && to_channel_sent_ == to_channel_.size() && !session_busy &&
      ssh_channel_window_size(channel_) > 0)
    events |= POLLIN;
  return events;
}

bool channel_bridge::pump(ssh_session session) {
  if (failed_)
    return false;
  if (connecting_) {
    // A zero timeout only asks whether the connect has ended. Writability comes with failure as
    // well as success, so SO_ERROR has to tell which it was.
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0)
      return false;
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      // The web server is not there: the visitor's connection ends at once.
      fail();
      return true;
    }
    connecting_ = false;
  }
  bool moved = pump_to_local();
  // The call stands left of the || so that it runs even when the first direction has already moved
  // something.
  moved = pump_to_channel(session) || moved;
  return moved;
}

bool channel_bridge::pump_to_local() {
  bool moved = false;
  char buffer[chunk];
  // Each round first sends what is left over and only then reads the next chunk, so to_local_
  // holds at most one chunk, or the preface. What the last round reads waits for the next pump.
  for (int round = 0; round < rounds_per_pump && !failed_; ++round) {
    if (to_local_sent_ < to_local_.size()) {
      const ssize_t n = ::send(fd_, to_local_.data() + to_local_sent_,
                               to_local_.size() - to_local_sent_, MSG_NOSIGNAL);
      if (n < 0) {
        if (!would_block())
          fail();
        break;
      }
      to_local_sent_ += static_cast<std::size_t>(n);
      moved = true;
      // A partial send means the socket takes no more for now; the offset remembers where to go
      // on.
      if (to_local_sent_ < to_local_.size())
        break;
      to_local_.clear();
      to_local_sent_ = 0;
    }
    if (channel_eof_)
      break;
    const int n = ssh_channel_read_nonblocking(channel_, buffer, sizeof(buffer), 0);
    if (n > 0) {
      to_local_.assign(buffer, static_cast<std::size_t>(n));
      moved = true;
      continue;
    }
    // A read of 0 can mean "nothing yet" or "ended", so the channel is asked which. The change
    // counts as movement because finished() and the shutdown below depend on it.
    if (n == SSH_EOF || (n == 0 && ssh_channel_is_eof(channel_))) {
      channel_eof_ = true;
      moved = true;
    } else if (n < 0) {
      fail();
    }
    break;
  }
  // Shuts down only the sending half, and only after the last buffered byte has gone out, so the
  // answer can still be read from fd_.
  if (!failed_ && channel_eof_ && !local_shut_ && to_local_sent_ == to_local_.size()) {
    // The visitor has sent all; the web server may still be answering.
    ::shutdown(fd_, SHUT_WR);
    local_shut_ = true;
    moved = true;
  }
  return moved;
}

bool channel_bridge::pump_to_channel(ssh_session session) {
  bool moved = false;
  char buffer[chunk];
  for (int round = 0; round < rounds_per_pump && !failed_ && !local_eof_; ++round) {
    if (to_channel_sent_ < to_channel_.size()) {
      // The write may take fewer bytes than offered, even none. The rest stays in to_channel_, and
      // no new data is read until it has gone.
      const int n = ssh_channel_write(channel_, to_channel_.data() + to_channel_sent_,
                                      static_cast<uint32_t>(to_channel_.size() - to_channel_sent_));
      if (n < 0) {
        fail();
        break;
      }
      to_channel_sent_ += static_cast<std::size_t>(n);
      if (n > 0)
        moved = true;
      if (to_channel_sent_ < to_channel_.size())
        break;
      to_channel_.clear();
      to_channel_sent_ = 0;
    }
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING)
      break;
    const uint32_t window = ssh_channel_window_size(channel_);
    if (window == 0)
      break;
    // Reads no more than the channel may send now: with a window of 10000 at most 10000 bytes are
    // taken, and the rest waits in the socket.
    const std::size_t want = window < sizeof(buffer) ? window : sizeof(buffer);
    const ssize_t n = ::recv(fd_, buffer, want, 0);
    if (n > 0) {
      to_channel_.assign(buffer, static_cast<std::size_t>(n));
      moved = true;
      continue;
    }
    // to_channel_ is empty whenever the code gets here, so the EOF follows the last byte of the
    // answer. The other direction may still be running.
    if (n == 0) {
      local_eof_ = true;
      if (ssh_channel_send_eof(channel_) == SSH_ERROR)
        fail();
      moved = true;
    } else if (!would_block()) {
      fail();
    }
    break;
  }
  return moved;
}

} // namespace fendrel_tunnel
