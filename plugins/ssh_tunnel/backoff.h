// The pause between restarts of the tunnel. Process-wide: the program sleeps
// on the client that ended and then makes a new one, and runs one tunnel.
#pragma once

#include <chrono>
#include <mutex>

namespace fendrel_tunnel {

class restart_pacing {
public:
  using clock_function = std::chrono::steady_clock::time_point (*)();

  explicit restart_pacing(clock_function now = &std::chrono::steady_clock::now) : now_(now) {}

  // The next pause: 1 s, doubled after each one, at most 30 s.
  std::chrono::milliseconds take_pause();
  // The forward is in place from now on.
  void forward_up();
  // The run ended now; one whose forward stayed up 60 s or more starts the
  // pauses again from 1 s.
  void run_ended();

private:
  clock_function now_;
  std::mutex mutex_;
  std::chrono::milliseconds next_pause_{1000};
  bool up_ = false;
  std::chrono::steady_clock::time_point up_since_{};
};

// The one the plugin's clients share.
restart_pacing& process_pacing();

} // namespace fendrel_tunnel
