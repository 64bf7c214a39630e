// The share password check and the slowdown of wrong guesses, without sockets.
#include "server/share_auth.h"
#include "server/access/guess_throttle.h"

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

// "u:nope" is wrong, "u:pass", "v:pass" and "w:pass" are right.
const std::string kWrong = "Basic dTpub3Bl";
const std::string kRight = "Basic dTpwYXNz";
const std::string kOtherRight = "Basic djpwYXNz";
const std::string kThirdRight = "Basic dzpwYXNz";
using verdict = guess_throttle::verdict;

guess_throttle::address address_of(unsigned char last) {
  guess_throttle::address a{};
  a[10] = a[11] = 0xFF;
  a[12] = 192;
  a[13] = 0;
  a[14] = 2;
  a[15] = last;
  return a;
}
const guess_throttle::address kHere = address_of(1);

bool refused(const guess_throttle::decision& d) { return d.what == verdict::refused; }

// The wait comes before the comparison: after two failures each guess waits
// for its turn, 0.5 s doubling up to 8 s, one at a time; the others are
// turned away uncompared, however many come.
TEST(GuessThrottle, RetryAfterRoundsTheWaitUp) {
  using std::chrono::milliseconds;
  const struct {
    long long ms, seconds;
  } cases[] = {{0, 1}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {1500, 2}, {8000, 8}};
  for (const auto& c : cases)
    EXPECT_EQ(http::server2::retry_after_seconds(milliseconds(c.ms)), c.seconds) << c.ms;
}

TEST(GuessThrottle, TurnsComeOneAtATimeAfterDoublingDelays) {
  guess_throttle throttle;
  auto now = guess_throttle::clock::time_point() + std::chrono::hours(1);
  EXPECT_EQ(throttle.offer(kHere, kWrong, "pass", now).what, verdict::refused);
  EXPECT_EQ(throttle.offer(kHere, kWrong, "pass", now).what, verdict::refused);
  for (long delay : {500, 1000, 2000, 4000, 8000, 8000}) {
    const auto turn = throttle.offer(kHere, kWrong, "pass", now);
    EXPECT_EQ(turn.what, verdict::wait) << delay;
    EXPECT_EQ(turn.wait.count(), delay);
    // The right password waits like a wrong one.
    const auto other = throttle.offer(kHere, kRight, "pass", now + milliseconds(delay / 2));
    EXPECT_EQ(other.what, verdict::busy) << delay;
    EXPECT_EQ(other.wait.count(), delay - delay / 2);
    now += milliseconds(delay);
    EXPECT_TRUE(refused(throttle.settle(kHere, kWrong, "pass", now)));
  }
  EXPECT_EQ(throttle.comparisons(), 8u);

  // A guess every millisecond for a minute: still about one comparison per 8 s.
  const auto minute_end = now + std::chrono::seconds(60);
  auto due = guess_throttle::clock::time_point::max();
  for (; now < minute_end; now += milliseconds(1)) {
    if (now >= due) {
      throttle.settle(kHere, kWrong, "pass", now);
      due = guess_throttle::clock::time_point::max();
    }
    const auto d = throttle.offer(kHere, kWrong, "pass", now);
    if (d.what == verdict::wait)
      due = now + d.wait;
  }
  EXPECT_LE(throttle.comparisons(), 8u + 8u);
}

// A right password compared in its turn starts over: the next wrong guess is
// compared at once. A value that succeeded before is admitted at once, even
// while a guess waits, and changes nothing for the guessers.
TEST(GuessThrottle, ARightPasswordStartsOverAndAKnownOneIsAdmittedAtOnce) {
  guess_throttle throttle;
  auto now = guess_throttle::clock::time_point() + std::chrono::hours(1);
  EXPECT_EQ(throttle.offer(kHere, kOtherRight, "pass", now).what, verdict::admitted);
  for (int i = 0; i < 4; ++i) {
    const auto d = throttle.offer(kHere, kWrong, "pass", now);
    if (d.what == verdict::wait) {
      now += d.wait;
      EXPECT_TRUE(refused(throttle.settle(kHere, kWrong, "pass", now)));
    }
  }
  // Four failures: the next turn is 2 s away.
  const auto turn = throttle.offer(kHere, kRight, "pass", now);
  ASSERT_EQ(turn.what, verdict::wait);
  EXPECT_EQ(turn.wait.count(), 2000);
  EXPECT_EQ(throttle.offer(kHere, kOtherRight, "pass", now).what, verdict::admitted);
  EXPECT_EQ(throttle.offer(kHere, kWrong, "pass", now).what, verdict::busy);
  now += turn.wait;
  EXPECT_EQ(throttle.settle(kHere, kRight, "pass", now).what, verdict::admitted);
  EXPECT_EQ(throttle.offer(kHere, kWrong, "pass", now).what, verdict::refused);
  EXPECT_EQ(throttle.offer(kHere, kWrong, "pass", now).what, verdict::refused);
  EXPECT_EQ(throttle.offer(kHere, kWrong, "pass", now).wait.count(), 500);
  // The known values do not start over for the guessers.
  EXPECT_EQ(throttle.offer(kHere, kRight, "pass", now).what, verdict::admitted);
  EXPECT_EQ(throttle.offer(kHere, kWrong, "pass", now).what, verdict::busy);
  now += milliseconds(500);
  EXPECT_TRUE(refused(throttle.settle(kHere, kWrong, "pass", now)));
  EXPECT_EQ(throttle.offer(kHere, kThirdRight, "pass", now).wait.count(), 1000);
  // A turn that never comes frees its slot; a quiet minute starts over.
  throttle.abandon(kHere);
  now += std::chrono::seconds(61);
  EXPECT_EQ(throttle.offer(kHere, kWrong, "pass", now).what, verdict::refused);
  EXPECT_EQ(throttle.offer(kHere, kWrong, "pass", now).what, verdict::refused);
  EXPECT_EQ(throttle.offer(kHere, kWrong, "pass", now).wait.count(), 500);
}

// Each address keeps its own pace: one that guesses waits, another one with
// the right password, or with a first wrong one, is compared at once.
TEST(GuessThrottle, AnAddressThatIsNotGuessingIsComparedAtOnce) {
  guess_throttle throttle;
  auto now = guess_throttle::clock::time_point() + std::chrono::hours(1);
  const auto attacker = address_of(66);
  for (int i = 0; i < 4; ++i) {
    const auto d = throttle.offer(attacker, kWrong, "pass", now);
    if (d.what == verdict::wait) {
      now += d.wait;
      EXPECT_TRUE(refused(throttle.settle(attacker, kWrong, "pass", now)));
    }
  }
  EXPECT_EQ(throttle.offer(attacker, kWrong, "pass", now).what, verdict::wait);
  EXPECT_EQ(throttle.offer(attacker, kRight, "pass", now).what, verdict::busy);
  EXPECT_EQ(throttle.offer(kHere, kWrong, "pass", now).what, verdict::refused);
  EXPECT_EQ(throttle.offer(address_of(7), kRight, "pass", now).what, verdict::admitted);
  // The attacker's pace is its own still.
  EXPECT_EQ(throttle.offer(attacker, kWrong, "pass", now).what, verdict::busy);
}

// Many addresses together get no more than the ceiling's comparisons a
// second, and the table keeps only so many addresses, the oldest going first.
TEST(GuessThrottle, ManyAddressesShareOneCeilingAndABoundedTable) {
  guess_throttle throttle(8, 4);
  auto now = guess_throttle::clock::time_point() + std::chrono::hours(1);
  for (unsigned char i = 10; i < 14; ++i)
    EXPECT_EQ(throttle.offer(address_of(i), kWrong, "pass", now).what, verdict::refused) << int(i);
  const auto over = throttle.offer(address_of(14), kWrong, "pass", now);
  EXPECT_EQ(over.what, verdict::busy);
  EXPECT_EQ(over.wait.count(), 250);
  // A value known to be right needs no comparison.
  EXPECT_EQ(throttle.offer(address_of(14), kOtherRight, "pass", now).what, verdict::busy);
  now += milliseconds(250);
  EXPECT_EQ(throttle.offer(address_of(14), kRight, "pass", now).what, verdict::admitted);
  EXPECT_EQ(throttle.offer(address_of(15), kRight, "pass", now).what, verdict::admitted);
  EXPECT_EQ(throttle.comparisons(), 5u);

  for (unsigned char i = 20; i < 40; ++i) {
    now += std::chrono::seconds(1);
    throttle.offer(address_of(i), kWrong, "pass", now);
  }
  EXPECT_EQ(throttle.addresses(), 8u);
  // Address 10 was pushed out: its failure is forgotten, but not the newest ones'.
  EXPECT_EQ(throttle.offer(address_of(10), kWrong, "pass", now).what, verdict::refused);
  EXPECT_EQ(throttle.offer(address_of(39), kWrong, "pass", now).what, verdict::refused);
  EXPECT_EQ(throttle.offer(address_of(39), kWrong, "pass", now).what, verdict::wait);
}

} // namespace
