// Sockets for the SSH tunnel: a stop signal that ends every wait, and name
// lookups, connects and a reachability check that give up on a stop or a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <sys/socket.h>

namespace fendrel_tunnel {

using steady = std::chrono::steady_clock;

// A flag and an eventfd that stays readable once raised, so any poll that
// watches it ends at once, however many waits come after the raise.
class stop_signal {
public:
  stop_signal();
  ~stop_signal();
  stop_signal(const stop_signal&) = delete;
  stop_signal& operator=(const stop_signal&) = delete;

  bool valid() const { return fd_ >= 0; }
  // Any thread.
  void raise();
  bool raised() const { return raised_.load(); }
  int fd() const { return fd_; }

  // Waits until `fd` (when >= 0) shows one of `events`, the signal is raised
  // or `timeout` passes; the fd's revents, 0 when it did not fire.
  int wait(int fd, short events, std::chrono::milliseconds timeout) const;

private:
  std::atomic<bool> raised_{false};
  int fd_ = -1;
};

enum class net_result { ok, failed, stopped, timed_out };

struct connect_outcome {
  net_result result = net_result::failed;
  int fd = -1; // non-blocking, close-on-exec; owned by the caller
  std::string detail;
};

// Looks `host` up and connects to `port`, one address after another, until
// the deadline. Name lookups that are not literal addresses run without
// blocking this thread, so a stop ends them too.
connect_outcome connect_tcp(const std::string& host, int port, steady::time_point deadline,
                            const stop_signal& stop);

// The first address of `host` (a literal or a name) with `port`, looked up
// like connect_tcp does.
net_result lookup_address(const std::string& host, int port, steady::time_point deadline,
                          const stop_signal& stop, sockaddr_storage& address, socklen_t& length,
                          std::string& detail);

// "GET /" to host:port; ok when an HTTP status line comes back in time.
net_result http_answers(const std::string& host, int port, steady::time_point deadline,
                        const stop_signal& stop);

// Milliseconds left until `deadline`, at least 0.
std::chrono::milliseconds time_left(steady::time_point deadline);

} // namespace fendrel_tunnel
