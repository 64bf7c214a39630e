// Restart pacing shared by every client of the process.
#include "plugins/ssh_tunnel/backoff.h"

#include <algorithm>

namespace fendrel_tunnel {

namespace {

constexpr std::chrono::milliseconds first_pause(1000);
constexpr std::chrono::milliseconds longest_pause(30000);
constexpr std::chrono::seconds stayed_up(60);

} // namespace

// Hands out the stored pause and stores the doubled one for the next call: 1, 2, 4, 8, 16, then 30
// s from there on.
std::chrono::milliseconds restart_pacing::take_pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto pause = next_pause_;
  next_pause_ = std::min(next_pause_ * 2, longest_pause);
  return pause;
}

void restart_pacing::forward_up() {
  std::lock_guard<std::mutex> lock(mutex_);
  up_ = true;
  up_since_ = now_();
}

// Clearing up_ makes a second call for the same run do nothing. A run whose forward never came up
// returns early, so its pauses keep growing.
void restart_pacing::run_ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!up_)
    return;
  up_ = false;
  if (now_() - up_since_ >= stayed_up)
    next_pause_ = first_pause;
}

restart_pacing& process_pacing() {
  static restart_pacing pacing;
  return pacing;
}

} // namespace fendrel_tunnel
