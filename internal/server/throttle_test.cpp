#include "internal/server/throttle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kit::server {
namespace {

using namespace std::chrono_literals;
using Clock = GuessThrottle::Clock;
using Guesser = GuessThrottle::Guesser;

Guesser address(const std::string& text) { return Guesser::Address(*ParseIP(text)); }

// Guesses made in turn by the guessers at a fixed pace for a while, each made only when the
// throttle lets it be checked (with everyone's count too, when told); gives how many were checked.
int guessesChecked(GuessThrottle& t, const std::vector<Guesser>& guessers, Clock::time_point from,
                   std::chrono::microseconds every, std::chrono::milliseconds during, bool withAll = false) {
  int checked = 0;
  std::size_t next = 0;
  for (auto now = from; now < from + during; now += every) {
    const Guesser& g = guessers[next++ % guessers.size()];
    if (t.Wait(g, now) > 0s || (withAll && t.WaitAll(now) > 0s)) continue;
    t.Fail(g, now);
    ++checked;
  }
  return checked;
}

// Loopback addresses that the table's former hash, FNV-1a of the address unkeyed, put in one
// set of 256: anyone could work them out, and 17 of them used to push one another out.
std::vector<Guesser> collidingUnderTheUnkeyedHash(std::size_t n) {
  auto fnv = [](const IP& ip) {
    std::uint32_t h = 2166136261u;
    for (std::uint8_t b : ip) h = (h ^ b) * 16777619u;
    return h % 256;
  };
  const std::uint32_t wanted = fnv(*ParseIP("127.0.0.1"));
  std::vector<Guesser> out;
  for (int i = 1; out.size() < n && i < 1 << 16; ++i) {
    IP ip = *ParseIP("127.0." + std::to_string(i >> 8) + "." + std::to_string(i & 255));
    if (fnv(ip) == wanted) out.push_back(Guesser::Address(ip));
  }
  return out;
}

TEST(GuessThrottle, ABurstThenAboutOneGuessASecond) {
  GuessThrottle t;
  const auto t0 = Clock::now();
  const Guesser guesser = address("192.0.2.1");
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
  EXPECT_NEAR(guessesChecked(t, {guesser}, t0 + 2s, 10ms, 60s), 60, 1);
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
  EXPECT_EQ(guessesChecked(t, {address("192.0.2.10")}, t0, 5s, 3600s), 720);
  for (int i = 0; i < 20; ++i) t.Fail(address("192.0.2.12"), t0);
  EXPECT_EQ(t.Wait(address("192.0.2.12"), t0), 0s);

  for (int i = 0; i < 100; ++i) t.Fail(address("192.0.2.1"), t0);
  EXPECT_GT(t.Wait(address("192.0.2.1"), t0), 0s);
  for (const char* other : {"192.0.2.2", "2001:db8::1", "::ffff:192.0.2.3"})
    EXPECT_EQ(t.Wait(address(other), t0), 0s) << other;
}

TEST(GuessThrottle, CountsAnIPv6ClientByItsSlash64AndADeviceApartFromItsAddress) {
  GuessThrottle t;
  const auto t0 = Clock::now();
  for (int i = 0; i < 50; ++i) t.Fail(address("2001:db8:0:7::" + std::to_string(i + 1)), t0);
  EXPECT_EQ(t.Wait(address("2001:db8:0:7:ffff:ffff:ffff:ffff"), t0), 1s);
  EXPECT_EQ(t.Wait(address("2001:db8:0:8::1"), t0), 0s);

  // A device whose id spells the held /64 is still a guesser of its own.
  IP spelt = *ParseIP("2001:db8:0:7::");
  DeviceID id;
  std::copy(spelt.begin(), spelt.end(), id.begin());
  EXPECT_EQ(t.Wait(Guesser::Device(id), t0), 0s);
  for (int i = 0; i < 50; ++i) t.Fail(Guesser::Device(id), t0);
  EXPECT_EQ(t.Wait(Guesser::Device(id), t0), 1s);
}

TEST(GuessThrottle, AFloodOfFreshAddressesDoesNotFreeAGuesser) {
  GuessThrottle t(64);
  const auto t0 = Clock::now();
  for (int i = 0; i < 50; ++i) t.Fail(address("192.0.2.1"), t0);
  for (int i = 0; i < 100000; ++i)
    t.Fail(address("10." + std::to_string(i >> 16) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255)),
           t0);
  EXPECT_EQ(t.Wait(address("192.0.2.1"), t0), 1s);
}

// With one set of 16 slots every guesser shares it: 17 guessers in turn used to push one
// another out before any reached the burst, and so guessed without end.
TEST(GuessThrottle, AFullSetKeepsItsLiveCountsAndCountsNewcomersTogether) {
  GuessThrottle t(16);
  const auto t0 = Clock::now();
  std::vector<Guesser> guessers;
  for (int i = 1; i <= 17; ++i) guessers.push_back(address("192.0.2." + std::to_string(i)));
  // 17 guessers, a guess every 100 µs for 10 s: each gets its burst and one a second, the 17th
  // shares the overflow count with any other newcomer.
  EXPECT_LE(guessesChecked(t, guessers, t0, 100us, 10s), 17 * (50 + 10 + 1));
  for (const Guesser& g : guessers) EXPECT_GT(t.Wait(g, t0 + 10s), 0s);
  // A newcomer while every count is live is held back with the overflow...
  EXPECT_GT(t.Wait(address("198.51.100.1"), t0 + 10s), 0s);
  // ...and takes a slot of its own once a count is back at zero.
  EXPECT_EQ(t.Wait(address("198.51.100.1"), t0 + 200s), 0s);
}

// The attack of 68 loopback addresses that once got 204,000 guesses checked in 15.6 s: about
// 13,000 attempts a second, in turn. Held back, they get their bursts and about one a second.
TEST(GuessThrottle, AddressesChosenToCollideAreHeldBack) {
  const std::vector<Guesser> colliding = collidingUnderTheUnkeyedHash(68);
  ASSERT_EQ(colliding.size(), 68u);
  GuessThrottle t;
  EXPECT_LE(guessesChecked(t, colliding, Clock::now(), 76us, 15600ms), 68 * (50 + 16 + 1));
}

// Under a keyed hash such addresses fall into sets as any others do, so those that each stay
// below the burst are not held back together, as they would be if they all shared one set.
TEST(GuessThrottle, AddressesChosenToCollideDoNotShareACount) {
  const std::vector<Guesser> colliding = collidingUnderTheUnkeyedHash(68);
  GuessThrottle t;
  const auto t0 = Clock::now();
  for (const Guesser& g : colliding)
    for (int i = 0; i < 49; ++i) t.Fail(g, t0);
  for (const Guesser& g : colliding) EXPECT_EQ(t.Wait(g, t0), 0s);
}

TEST(GuessThrottle, WrongGuessesOfEveryoneTogetherHaveABound) {
  GuessThrottle t;
  const auto t0 = Clock::now();
  std::vector<Guesser> many;
  for (int i = 0; i < 1000; ++i) many.push_back(address("10.0." + std::to_string(i >> 8) + "." + std::to_string(i & 255)));
  for (int i = 0; i < 99; ++i) t.Fail(many[i], t0);
  EXPECT_EQ(t.WaitAll(t0), 0s);
  t.Fail(many[99], t0);
  EXPECT_EQ(t.WaitAll(t0), 1s);
  EXPECT_EQ(t.WaitAll(t0 + 10ms), 0s);
  EXPECT_EQ(t.Wait(many[0], t0), 0s) << "one guess of its own holds no address back";

  // A thousand addresses, each far below its own burst, that try 10,000 times a second in all
  // for 10 s: about 100 guesses a second are checked.
  EXPECT_NEAR(guessesChecked(t, many, t0 + 2s, 100us, 10s, true), 100 * 10 + 100, 20);

  // The line about it: at once, then at most once a second with how many were held back.
  EXPECT_EQ(t.HeldAll(t0), 1u);
  EXPECT_EQ(t.HeldAll(t0 + 500ms), std::nullopt);
  EXPECT_EQ(t.HeldAll(t0 + 999ms), std::nullopt);
  EXPECT_EQ(t.HeldAll(t0 + 1s), 3u);
}

}  // namespace
}  // namespace kit::server
