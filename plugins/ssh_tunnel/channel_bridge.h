// One forwarded connection: an SSH channel and its socket to the local web
// server, moved in both directions without blocking by the session's thread.
#pragma once

#include <libssh/libssh.h>

#include <string>
#include <sys/socket.h>

namespace fendrel_tunnel {

class channel_bridge {
public:
  // Takes the channel; starts connecting to the web server at `address`.
  // `preface` goes to the web server ahead of the visitor's bytes.
  channel_bridge(ssh_channel channel, const sockaddr_storage& address, socklen_t length,
                 std::string preface = std::string());
  // Closes and frees the channel and the socket.
  ~channel_bridge();
  channel_bridge(const channel_bridge&) = delete;
  channel_bridge& operator=(const channel_bridge&) = delete;

  // Moves what can move now; true when bytes moved or the state changed.
  // While the session has unsent output, nothing new is read from the local
  // side, so a slow SSH link holds the web server back instead of our memory.
  bool pump(ssh_session session);

  bool finished() const;

  // The local socket and what to wait for on it (0: nothing).
  int local_fd() const { return fd_; }
  short local_events(ssh_session session) const;

private:
  void fail() { failed_ = true; }
  bool pump_to_local();
  bool pump_to_channel(ssh_session session);

  ssh_channel channel_;
  int fd_ = -1;
  bool connecting_ = true;
  bool failed_ = false;
  bool channel_eof_ = false; // the visitor's side has ended
  bool local_shut_ = false;  // and we told the web server so
  bool local_eof_ = false;   // the web server has ended its answer
  std::string to_local_;
  std::size_t to_local_sent_ = 0;
  std::string to_channel_;
  std::size_t to_channel_sent_ = 0;
};

} // namespace fendrel_tunnel
