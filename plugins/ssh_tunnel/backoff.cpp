// Restart pacing shared by every client of the process.
#include "plugins/ssh_tunnel/backoff.h"

#include <algorithm>
#include <mutex>

namespace fendrel_tunnel {

namespace {

constexpr std::chrono::milliseconds first_pause(1000);
constexpr std::chrono::milliseconds longest_pause(30000);
constexpr std::chrono::seconds stayed_up(60);

std::mutex pause_mutex;
std::chrono::milliseconds next_pause = first_pause;

} // namespace

std::chrono::milliseconds take_backoff() {
  std::lock_guard<std::mutex> lock(pause_mutex);
  const auto pause = next_pause;
  next_pause = std::min(next_pause * 2, longest_pause);
  return pause;
}

void note_run_ended(std::chrono::steady_clock::duration connected) {
  if (connected < stayed_up)
    return;
  std::lock_guard<std::mutex> lock(pause_mutex);
  next_pause = first_pause;
}

} // namespace fendrel_tunnel
