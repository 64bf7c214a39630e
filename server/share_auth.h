// The share password: checking one Authorization value, and slowing down wrong guesses.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace http {
namespace server2 {

// True only when `authorization_value` is "Basic" followed by the Base64 of
// "user:password" whose password part is exactly `password`; any user name
// is accepted. The password comparison takes the same time whatever was
// offered (equal-length digests). Never throws.
bool share_password_matches(const std::string& authorization_value,
                            const std::string& password) noexcept;

// How long the answer to a wrong password waits. Counted for the whole
// server, not per address: visitors through a tunnel all come from loopback.
// The first failure is answered at once, the next ones after 0.5 s doubling
// up to 8 s; a success, or a minute without failures, starts over.
class guess_throttle {
public:
  using clock = std::chrono::steady_clock;

  // Records a failure at `now` and returns how long its answer waits.
  std::chrono::milliseconds failed(clock::time_point now);
  void succeeded();

private:
  std::mutex mutex_;
  unsigned failures_ = 0;
  clock::time_point last_failure_{};
};

} // namespace server2
} // namespace http
