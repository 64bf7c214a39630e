// The share password: checking one Authorization value, and slowing down wrong guesses.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>

namespace http {
namespace server2 {

// True only when `authorization_value` is "Basic" followed by the Base64 of
// "user:password" whose password part is exactly `password`; any user name
// is accepted. The password comparison takes the same time whatever was
// offered (equal-length digests). Never throws.
bool share_password_matches(const std::string& authorization_value,
                            const std::string& password) noexcept;

// The whole seconds of a Retry-After that covers `wait`, at least one: a
// client that obeys it never comes back too early.
long long retry_after_seconds(std::chrono::milliseconds wait) noexcept;

// Slows down guesses at the share password, for the whole server rather than
// per address: visitors through a tunnel all come from loopback. The wait
// comes before the comparison: while the throttle is active, an offered value
// is compared only when the throttle allows it, at most one value waits for
// its turn, and the others are turned away uncompared. After the first
// failure the next comparison may follow at once, then after 0.5 s doubling
// up to 8 s; a success, or a minute without failures, starts over. A value
// that already succeeded is admitted at once: it is kept as a keyed digest,
// never in the clear.
class guess_throttle {
public:
  using clock = std::chrono::steady_clock;

  enum class verdict {
    admitted, // already known, or compared now and right
    refused,  // compared now and wrong
    wait,     // holds the one waiting slot: call settle() after `wait`
    busy,     // not compared: ask again after `wait`
  };
  struct decision {
    verdict what;
    std::chrono::milliseconds wait{0};
  };

  guess_throttle();
  ~guess_throttle();
  guess_throttle(const guess_throttle&) = delete;
  guess_throttle& operator=(const guess_throttle&) = delete;

  // An Authorization value offered at `now` for `password`.
  decision offer(const std::string& authorization, const std::string& password,
                 clock::time_point now);
  // The waiting value's turn: compares it and frees the slot.
  bool settle(const std::string& authorization, const std::string& password,
              clock::time_point now);
  // Frees the slot of a waiting value that will never be settled.
  void abandon();
  // Comparisons made so far.
  std::size_t comparisons();

private:
  using digest = std::array<unsigned char, 32>;

  // Under mutex_: compares, and records the outcome.
  bool compare_locked(const std::string& authorization, const std::string& password,
                      clock::time_point now);
  digest digest_of(const std::string& authorization) const;

  std::mutex mutex_;
  unsigned failures_ = 0;
  clock::time_point last_failure_{};
  clock::time_point next_check_{};
  bool waiting_ = false;
  std::size_t comparisons_ = 0;
  unsigned char key_[32];
  std::set<digest> known_;
  std::deque<digest> known_order_;
};

} // namespace server2
} // namespace http
