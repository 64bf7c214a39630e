// The share password check and the slowdown of wrong guesses, without sockets.
#include "server/share_auth.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::server2::guess_throttle;
using http::server2::share_password_matches;
using std::chrono::milliseconds;

TEST(SharePasswordMatches, AcceptsOnlyBasicWithThatPassword) {
  // "user:pass" YWJjOnBhc3M= is "abc:pass"; the password is "pass".
  struct {
    const char* name;
    std::string value;
    bool expected;
  } cases[] = {
      {"right password", "Basic YWJjOnBhc3M=", true},
      {"empty user name", "Basic OnBhc3M=", true},               // ":pass"
      {"scheme in any case", "bAsIc YWJjOnBhc3M=", true},
      {"blanks around", " Basic \t YWJjOnBhc3M=  ", true},
      {"padding left out", "Basic YWJjOnBhc3M", true},
      {"wrong password", "Basic YWJjOnBhc3g=", false},           // "abc:pasx"
      {"password prefix", "Basic YWJjOnBhcw==", false},          // "abc:pas"
      {"password longer", "Basic YWJjOnBhc3NY", false},          // "abc:passX"
      {"no colon", "Basic cGFzcw==", false},                     // "pass"
      {"password as user", "Basic cGFzczo=", false},             // "pass:"
      {"other scheme", "Bearer YWJjOnBhc3M=", false},
      {"scheme glued to token", "BasicYWJjOnBhc3M=", false},
      {"scheme alone", "Basic", false},
      {"scheme and blank", "Basic ", false},
      {"not base64", "Basic YWJj*25wYXNz", false},
      {"two values joined", "Basic YWJjOnBhc3M=, Basic YWJjOnBhc3M=", false},
      {"empty", "", false},
      {"zero byte inside", std::string("Basic YWJjOnBhc3M=\0", 19), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(share_password_matches(c.value, "pass"), c.expected) << c.name;
}

TEST(SharePasswordMatches, PasswordsWithColonsAndUtf8) {
  // "u:a:b" keeps everything after the first colon; "x:密码" in UTF-8.
  EXPECT_TRUE(share_password_matches("Basic dTphOmI=", "a:b"));
  EXPECT_FALSE(share_password_matches("Basic dTphOmI=", "b"));
  EXPECT_TRUE(share_password_matches("Basic eDrlr4bnoIE=", "密码"));
  // An empty password is matched by an empty password part only.
  EXPECT_TRUE(share_password_matches("Basic dTo=", ""));
  EXPECT_FALSE(share_password_matches("Basic dTphOmI=", ""));
}

TEST(GuessThrottle, DelaysDoubleUpToEightSecondsAndStartOver) {
  guess_throttle throttle;
  const auto start = guess_throttle::clock::time_point() + std::chrono::hours(1);
  const long expected[] = {0, 500, 1000, 2000, 4000, 8000, 8000, 8000};
  auto now = start;
  for (long delay : expected) {
    EXPECT_EQ(throttle.failed(now).count(), delay);
    now += std::chrono::seconds(59);
  }
  // Failures less than a minute apart kept counting; a quiet minute resets.
  now += std::chrono::seconds(2);
  EXPECT_EQ(throttle.failed(now).count(), 0);
  EXPECT_EQ(throttle.failed(now).count(), 500);
  throttle.succeeded();
  EXPECT_EQ(throttle.failed(now).count(), 0);
}

} // namespace
