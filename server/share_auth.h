// The share password: checking one Authorization value (access/guess_throttle.h paces the guesses).
#pragma once

#include <chrono>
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

} // namespace server2
} // namespace http
