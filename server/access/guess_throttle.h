// Slowing down guesses at the share password, per visitor address, under a
// ceiling for the whole server.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace http {
namespace server2 {

// Each visitor address has its own pace: the wait comes before the
// comparison; while an address is held back, an offered value is compared
// only when its turn comes, at most one value per address waits for its
// turn, and the others are turned away uncompared. After an address's first
// failure its next comparison may follow at once, then after 0.5 s doubling
// up to 8 s; a success, or a minute without failures, starts it over. An
// address that is not guessing is compared at once, whatever others do.
// Addresses are kept in a bounded table, the least recently seen going
// first, and all addresses together get at most `ceiling` failed comparisons
// a second (once they are used up, nothing is compared until the next one is
// due), so many addresses cannot guess quickly either. A value that
// already succeeded is admitted at once from any address: it is kept as a
// keyed digest, never in the clear.
class guess_throttle {
public:
  using clock = std::chrono::steady_clock;
  // An IPv6 address, or an IPv4 one mapped into IPv6.
  using address = std::array<unsigned char, 16>;

  static constexpr std::size_t default_addresses = 4096;
  static constexpr unsigned default_ceiling = 32;

  enum class verdict {
    admitted, // already known, or compared now and right
    refused,  // compared now and wrong
    wait,     // holds its address's waiting slot: call settle() after `wait`
    busy,     // not compared: ask again after `wait`
  };
  struct decision {
    verdict what;
    std::chrono::milliseconds wait{0};
  };

  explicit guess_throttle(std::size_t addresses = default_addresses,
                          unsigned ceiling = default_ceiling);
  ~guess_throttle();
  guess_throttle(const guess_throttle&) = delete;
  guess_throttle& operator=(const guess_throttle&) = delete;

  // An Authorization value offered from `from` at `now` for `password`.
  decision offer(const address& from, const std::string& authorization, const std::string& password,
                 clock::time_point now);
  // The waiting value's turn: compares it (admitted or refused) unless the
  // ceiling is reached (busy), and frees the address's slot.
  decision settle(const address& from, const std::string& authorization,
                  const std::string& password, clock::time_point now);
  // Frees the slot of a waiting value that will never be settled.
  void abandon(const address& from);
  // Comparisons made so far, and addresses kept now.
  std::size_t comparisons();
  std::size_t addresses();

private:
  using digest = std::array<unsigned char, 32>;
  struct pace {
    unsigned failures = 0;
    clock::time_point last_failure{};
    clock::time_point next_check{};
    bool waiting = false;
    std::list<address>::iterator seen; // place in seen_order_
  };

  // Under mutex_: the address's pace, made (and the oldest dropped) when new.
  pace& pace_of(const address& from);
  // Under mutex_: whether the ceiling leaves room for a comparison now;
  // false, with the time until it does in `wait`, when it does not.
  bool turn_left(clock::time_point now, std::chrono::milliseconds& wait);
  // Under mutex_: compares, and records the outcome.
  bool compare_locked(pace& p, const std::string& authorization, const std::string& password,
                      clock::time_point now);
  digest digest_of(const std::string& authorization) const;

  std::mutex mutex_;
  const std::size_t capacity_;
  const unsigned ceiling_;
  std::map<address, pace> paces_;
  std::list<address> seen_order_; // least recently seen first
  // The ceiling as a bucket of failures, refilled continuously.
  double turns_;
  clock::time_point refilled_{};
  std::size_t comparisons_ = 0;
  unsigned char key_[32];
  std::set<digest> known_;
  std::deque<digest> known_order_;
};

} // namespace server2
} // namespace http
