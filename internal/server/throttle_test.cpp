#include "internal/server/throttle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kit::server {
namespace {

using namespace std::chrono_literals;
using Clock = GuessThrottle::Clock;

IP ip(const std::string& text) { return *ParseIP(text); }

// Guesses made at a fixed pace for a while, each made only when the throttle lets it be
// checked; gives how many were checked.
int guessesChecked(GuessThrottle& t, const IP& client, Clock::time_point from, std::chrono::milliseconds every,
                   std::chrono::seconds during) {
  int checked = 0;
  for (auto now = from; now < from + during; now += every) {
    if (t.Wait(client, now) > 0s) continue;
    t.Fail(client, now);
    ++checked;
  }
  return checked;
}

TEST(GuessThrottle, ABurstThenAboutOneGuessASecond) {
  GuessThrottle t;
  const auto t0 = Clock::now();
  const IP guesser = ip("192.0.2.1");
  for (int i = 1; i <= 50; ++i) {
    ASSERT_EQ(t.Wait(guesser, t0), 0s) << "guess " << i;
    EXPECT_EQ(t.Fail(guesser, t0), i == 50) << "guess " << i;
  }
  EXPECT_EQ(t.Wait(guesser, t0), 1s);
  EXPECT_EQ(t.Wait(guesser, t0 + 999ms), 1s);
  ASSERT_EQ(t.Wait(guesser, t0 + 1s), 0s);
  EXPECT_FALSE(t.Fail(guesser, t0 + 1s));  // reached already: told once
  EXPECT_EQ(t.Wait(guesser, t0 + 1s), 1s);

  // A guesser that keeps trying every 10 ms gets one guess a second.
  EXPECT_NEAR(guessesChecked(t, guesser, t0 + 2s, 10ms, 60s), 60, 1);
  // Once its count is back at zero it starts afresh, and reaching the burst is told again.
  const auto later = t0 + 200s;
  for (int i = 1; i < 50; ++i) EXPECT_FALSE(t.Fail(guesser, later));
  EXPECT_TRUE(t.Fail(guesser, later));
}

TEST(GuessThrottle, MistakesAndOtherClientsAreNeverHeldBack) {
  GuessThrottle t;
  const auto t0 = Clock::now();
  // An operator who mistypes every few seconds for an hour, and a script that tests its wrong
  // path 20 times at once.
  EXPECT_EQ(guessesChecked(t, ip("192.0.2.10"), t0, 5s, 3600s), 720);
  for (int i = 0; i < 20; ++i) t.Fail(ip("192.0.2.12"), t0);
  EXPECT_EQ(t.Wait(ip("192.0.2.12"), t0), 0s);

  for (int i = 0; i < 100; ++i) t.Fail(ip("192.0.2.1"), t0);
  EXPECT_GT(t.Wait(ip("192.0.2.1"), t0), 0s);
  for (const char* other : {"192.0.2.2", "2001:db8::1", "::ffff:192.0.2.3"})
    EXPECT_EQ(t.Wait(ip(other), t0), 0s) << other;
}

TEST(GuessThrottle, CountsAnIPv6ClientByItsSlash64) {
  GuessThrottle t;
  const auto t0 = Clock::now();
  for (int i = 0; i < 50; ++i) t.Fail(ip("2001:db8:0:7::" + std::to_string(i + 1)), t0);
  EXPECT_EQ(t.Wait(ip("2001:db8:0:7:ffff:ffff:ffff:ffff"), t0), 1s);
  EXPECT_EQ(t.Wait(ip("2001:db8:0:8::1"), t0), 0s);
}

TEST(GuessThrottle, AFloodOfFreshAddressesDoesNotFreeAGuesser) {
  GuessThrottle t(64);
  const auto t0 = Clock::now();
  for (int i = 0; i < 50; ++i) t.Fail(ip("192.0.2.1"), t0);
  for (int i = 0; i < 100000; ++i)
    t.Fail(ip("10." + std::to_string(i >> 16) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255)),
           t0);
  EXPECT_EQ(t.Wait(ip("192.0.2.1"), t0), 1s);
}

}  // namespace
}  // namespace kit::server
