// Per-address pacing of password guesses under a server-wide ceiling.
#include "server/access/guess_throttle.h"

#include "server/share_auth.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace http {
namespace server2 {

namespace {

// Decides when an offered password may be compared, so that wrong guesses slow down per address
// and together. offer() looks the value's digest up in known_ first, then takes the address's pace
// and compares, hands out the waiting slot or turns the value away. A caller told to wait comes
// back through settle(), or abandon() if it gives up. Time is passed in by the caller, and mutex_
// guards the tables, the bucket and the counters.
constexpr std::chrono::milliseconds kFirstDelay(500);
constexpr std::chrono::milliseconds kLongestDelay(8000);
constexpr std::chrono::seconds kQuiet(60);
// Values that succeeded, kept at most; the oldest is forgotten first.
constexpr std::size_t kKnownValues = 256;

std::chrono::milliseconds until(guess_throttle::clock::time_point from,
                                guess_throttle::clock::time_point to) {
  if (to <= from)
    return std::chrono::milliseconds(0);
  // Rounded up: the turn never comes before the throttle allows it.
  return std::chrono::ceil<std::chrono::milliseconds>(to - from);
}

} // namespace

// Both limits are raised to at least 1: a capacity of 0 would make pace_of() drop an entry from an
// empty list, and a ceiling of 0 would make turn_left() divide by zero. The bucket starts full.
guess_throttle::guess_throttle(std::size_t addresses, unsigned ceiling)
    : capacity_(std::max<std::size_t>(1, addresses)), ceiling_(std::max(1u, ceiling)),
      turns_(ceiling_) {
  static_assert(sizeof(digest) == crypto_generichash_BYTES, "one generic hash");
  static_assert(sizeof(key_) == crypto_generichash_KEYBYTES, "one generic hash key");
  if (sodium_init() < 0)
    throw std::runtime_error("libsodium cannot start");
  // The key is random for each throttle and then stays fixed until destruction, so digests from
  // one throttle mean nothing to another.
  randombytes_buf(key_, sizeof(key_));
}

guess_throttle::~guess_throttle() {
  sodium_memzero(key_, sizeof(key_));
}

guess_throttle::digest guess_throttle::digest_of(const std::string& authorization) const {
  digest out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(authorization.data()),
                     authorization.size(), key_, sizeof(key_));
  return out;
}

guess_throttle::pace& guess_throttle::pace_of(const address& from) {
  const auto found = paces_.find(from);
  if (found != paces_.end()) {
    // splice moves the node itself, so the iterator stored in the pace stays valid. paces_ and
    // seen_order_ must hold the same addresses.
    seen_order_.splice(seen_order_.end(), seen_order_, found->second.seen);
    return found->second;
  }
  if (paces_.size() >= capacity_) {
    // A value of the dropped address still waiting settles as a fresh one.
    paces_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  pace& p = paces_[from];
  p.seen = seen_order_.insert(seen_order_.end(), from);
  return p;
}

bool guess_throttle::turn_left(clock::time_point now, std::chrono::milliseconds& wait) {
  // The default time point means the bucket was never drawn on, so the first call only sets the
  // clock. Later, with a ceiling of 32, a quarter of a second gives back 8 turns, never above 32
  // in all.
  if (refilled_ != clock::time_point{}) {
    const std::chrono::duration<double> passed = now - refilled_;
    if (passed.count() > 0)
      turns_ = std::min<double>(ceiling_, turns_ + passed.count() * ceiling_);
  }
  refilled_ = now;
  if (turns_ >= 1)
    return true;
  // An empty bucket with a ceiling of 32 needs 1/32 s, or 31.25 ms, which is rounded up to 32.
  const double seconds = (1 - turns_) / ceiling_;
  wait = std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
  return false;
}

guess_throttle::decision guess_throttle::offer(const address& from, const std::string& authorization,
                                               const std::string& password, clock::time_point now) {
  // Hashed before the lock is taken, which holds because key_ no longer changes after
  // construction.
  const digest offered = digest_of(authorization);
  std::lock_guard<std::mutex> lock(mutex_);
  if (known_.count(offered))
    return {verdict::admitted};
  pace& p = pace_of(from);
  // A pace with a waiting value is not started over, so the time already promised to that value
  // stands.
  if (p.failures > 0 && !p.waiting && now - p.last_failure > kQuiet) {
    p.failures = 0;
    p.next_check = now;
  }
  if (!p.waiting && now >= p.next_check) {
    std::chrono::milliseconds wait(0);
    // When the ceiling is reached, the pace is left as it was and no slot is taken.
    if (!turn_left(now, wait))
      return {verdict::busy, wait};
    return {compare_locked(p, authorization, password, now) ? verdict::admitted : verdict::refused};
  }
  if (!p.waiting) {
    p.waiting = true;
    return {verdict::wait, until(now, p.next_check)};
  }
  // The waiting value goes first; after it, at the soonest, this one's turn.
  return {verdict::busy, std::max(until(now, p.next_check), std::chrono::milliseconds(1))};
}

guess_throttle::decision guess_throttle::settle(const address& from, const std::string& authorization,
                                                const std::string& password, clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  pace& p = pace_of(from);
  // The slot is freed before the ceiling is asked, so after a busy answer the value has to go
  // through offer() again. next_check is not tested here: the caller must have let the wait pass.
  p.waiting = false;
  std::chrono::milliseconds wait(0);
  if (!turn_left(now, wait))
    return {verdict::busy, wait};
  return {compare_locked(p, authorization, password, now) ? verdict::admitted : verdict::refused};
}

void guess_throttle::abandon(const address& from) {
  std::lock_guard<std::mutex> lock(mutex_);
  // find() instead of pace_of(), so that giving up neither adds an address nor makes it look
  // recently seen.
  const auto found = paces_.find(from);
  if (found != paces_.end())
    found->second.waiting = false;
}

std::size_t guess_throttle::comparisons() {
  std::lock_guard<std::mutex> lock(mutex_);
  return comparisons_;
}

std::size_t guess_throttle::addresses() {
  std::lock_guard<std::mutex> lock(mutex_);
  return paces_.size();
}

bool guess_throttle::compare_locked(pace& p, const std::string& authorization,
                                    const std::string& password, clock::time_point now) {
  ++comparisons_;
  if (share_password_matches(authorization, password)) {
    p.failures = 0;
    p.next_check = now;
    const digest offered = digest_of(authorization);
    // settle() does not look in known_, so a value may succeed twice; only a new digest goes into
    // the queue, which keeps set and queue alike.
    if (known_.insert(offered).second) {
      known_order_.push_back(offered);
      if (known_order_.size() > kKnownValues) {
        known_.erase(known_order_.front());
        known_order_.pop_front();
      }
    }
    return true;
  }
  // Only failures use up the ceiling: visitors who know the password, however
  // many, never keep each other out.
  turns_ -= 1;
  // The delay follows the failures before this one: 0 after the first, then 500, 1000, 2000, 4000
  // and 8000 ms. The count stops at 16, well past the point where the delay stops growing.
  const unsigned earlier = p.failures;
  if (p.failures < 16)
    ++p.failures;
  p.last_failure = now;
  std::chrono::milliseconds delay(0);
  if (earlier > 0) {
    delay = kFirstDelay;
    for (unsigned i = 1; i < earlier && delay < kLongestDelay; ++i)
      delay *= 2;
  }
  p.next_check = now + std::min(delay, kLongestDelay);
  return false;
}

} // namespace server2
} // namespace http
