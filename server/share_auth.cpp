// Basic authorization for the share, compared through digests in constant time.
#include "server/share_auth.h"

#include "server/files/header_value.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace http {
namespace server2 {

namespace {

using digest = unsigned char[crypto_generichash_BYTES];

void digest_of(const char* data, std::size_t size, digest out) {
  crypto_generichash(out, crypto_generichash_BYTES, reinterpret_cast<const unsigned char*>(data),
                     size, nullptr, 0);
}

bool decode_base64(const char* text, std::size_t size, std::vector<unsigned char>& out) {
  out.assign(size / 4 * 3 + 3, 0);
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    std::size_t decoded = 0;
    if (sodium_base642bin(out.data(), out.size(), text, size, nullptr, &decoded, nullptr, variant) ==
        0) {
      out.resize(decoded);
      return true;
    }
  }
  return false;
}

bool matches(const std::string& value, const std::string& password) {
  static const bool ready = sodium_init() >= 0;
  if (!ready)
    return false;
  std::size_t begin = 0;
  std::size_t end = value.size();
  trim_blanks(value, begin, end);
  // The scheme name is case-insensitive and needs at least one blank after it.
  static const char kScheme[] = "basic";
  const std::size_t scheme_size = sizeof(kScheme) - 1;
  if (!starts_longer_nocase(value, begin, end, kScheme) || !is_blank(value[begin + scheme_size]))
    return false;
  begin += scheme_size;
  trim_blanks(value, begin, end);

  std::vector<unsigned char> credentials;
  if (begin == end || !decode_base64(value.data() + begin, end - begin, credentials))
    return false;
  const auto colon = std::find(credentials.begin(), credentials.end(), ':');
  const bool has_colon = colon != credentials.end();
  digest offered;
  digest expected;
  const std::size_t at = static_cast<std::size_t>(colon - credentials.begin());
  digest_of(has_colon ? reinterpret_cast<const char*>(credentials.data()) + at + 1 : "",
            has_colon ? credentials.size() - at - 1 : 0, offered);
  digest_of(password.data(), password.size(), expected);
  const bool same = sodium_memcmp(offered, expected, sizeof(digest)) == 0;
  sodium_memzero(credentials.data(), credentials.size());
  sodium_memzero(offered, sizeof(digest));
  sodium_memzero(expected, sizeof(digest));
  return has_colon && same;
}

} // namespace

long long retry_after_seconds(std::chrono::milliseconds wait) noexcept {
  return std::max<long long>(1, (wait.count() + 999) / 1000);
}

bool share_password_matches(const std::string& authorization_value,
                            const std::string& password) noexcept {
  try {
    return matches(authorization_value, password);
  } catch (...) {
    return false;
  }
}

namespace {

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

guess_throttle::guess_throttle() {
  static_assert(sizeof(digest) == crypto_generichash_BYTES, "one generic hash");
  static_assert(sizeof(key_) == crypto_generichash_KEYBYTES, "one generic hash key");
  if (sodium_init() < 0)
    throw std::runtime_error("libsodium cannot start");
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

guess_throttle::decision guess_throttle::offer(const std::string& authorization,
                                               const std::string& password, clock::time_point now) {
  const digest offered = digest_of(authorization);
  std::lock_guard<std::mutex> lock(mutex_);
  if (known_.count(offered))
    return {verdict::admitted};
  if (failures_ > 0 && !waiting_ && now - last_failure_ > kQuiet) {
    failures_ = 0;
    next_check_ = now;
  }
  if (!waiting_ && now >= next_check_)
    return {compare_locked(authorization, password, now) ? verdict::admitted : verdict::refused};
  if (!waiting_) {
    waiting_ = true;
    return {verdict::wait, until(now, next_check_)};
  }
  // The waiting value goes first; after it, at the soonest, this one's turn.
  return {verdict::busy, std::max(until(now, next_check_), std::chrono::milliseconds(1))};
}

bool guess_throttle::settle(const std::string& authorization, const std::string& password,
                            clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_ = false;
  return compare_locked(authorization, password, now);
}

void guess_throttle::abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_ = false;
}

std::size_t guess_throttle::comparisons() {
  std::lock_guard<std::mutex> lock(mutex_);
  return comparisons_;
}

bool guess_throttle::compare_locked(const std::string& authorization, const std::string& password,
                                    clock::time_point now) {
  ++comparisons_;
  if (share_password_matches(authorization, password)) {
    failures_ = 0;
    next_check_ = now;
    const digest offered = digest_of(authorization);
    if (known_.insert(offered).second) {
      known_order_.push_back(offered);
      if (known_order_.size() > kKnownValues) {
        known_.erase(known_order_.front());
        known_order_.pop_front();
      }
    }
    return true;
  }
  const unsigned earlier = failures_;
  if (failures_ < 16)
    ++failures_;
  last_failure_ = now;
  std::chrono::milliseconds delay(0);
  if (earlier > 0) {
    delay = kFirstDelay;
    for (unsigned i = 1; i < earlier && delay < kLongestDelay; ++i)
      delay *= 2;
  }
  next_check_ = now + std::min(delay, kLongestDelay);
  return false;
}

} // namespace server2
} // namespace http
