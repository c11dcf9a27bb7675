#pragma once
// Wrong credentials counted per guesser and in all, so that guessing a password costs time.
//
// Each guesser has a count that every wrong credential raises by one and that decays by one a
// second. While it stands at Burst or more, the guesser's requests are refused before their
// credentials are checked, so after a burst of about Burst guesses it gets about one a second.
// An operator who mistypes, or a script that tries its wrong-password path, stays far below. A
// guesser is a client's address (an IPv6 client's /64, which one subscriber usually holds
// whole) or, for a browser that has logged in before, its device (see DeviceCookies).
//
// Wrong guesses from everyone together have one more count, which decays by AllPerSecond a
// second: while it stands at AllPerSecond or more, every address is held back (the devices are
// not), so that many addresses together get about AllPerSecond guesses a second.
//
// The table has a fixed number of slots, whatever the number of guessers, in sets chosen by a
// hash under a key made at start, so that no client can choose addresses that share a set. A
// newcomer takes a slot of its set whose count is back at zero; a live count is never pushed
// out. When every slot of the set holds a live count, the newcomer is counted in the set's
// overflow count, which all such newcomers share: held back with them, never not counted.
// Safe for concurrent use: each set has its own lock, and the count of all is one atomic.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/server/client.hpp"
#include "internal/server/device.hpp"
#include "internal/server/keyed.hpp"

namespace kit::server {

class GuessThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double Burst = 50;
  static constexpr double DecayPerSecond = 1;
  static constexpr double AllPerSecond = 100;

  // Whom a count is kept for.
  class Guesser {
   public:
    static Guesser Address(const IP& ip);
    static Guesser Device(const DeviceID& id);
    bool operator==(const Guesser&) const = default;

   private:
    friend class GuessThrottle;
    std::array<std::uint8_t, 17> bytes_{};  // the kind, then the address or the device's id
  };

  // A table of about this many slots (rounded up to whole sets).
  explicit GuessThrottle(std::size_t slots = 4096);

  // How long the guesser must wait before its next credential is checked; zero when it need not.
  std::chrono::seconds Wait(const Guesser& g, Clock::time_point now);
  // How long every address must wait while the wrong guesses of everyone together stand at
  // their bound; zero when they do not.
  std::chrono::seconds WaitAll(Clock::time_point now) const;

  // Counts a wrong credential of the guesser, and of everyone together; true when this one
  // makes Wait hold the guesser back, for the first time since its count was last back at zero.
  bool Fail(const Guesser& g, Clock::time_point now);

  // Notes a request that WaitAll held back. When a line about it is due (the first at once,
  // then at most one a second), gives how many were held back since the last line.
  std::optional<std::uint64_t> HeldAll(Clock::time_point now);

 private:
  struct slot {
    Guesser key;
    bool used = false;
    bool reached = false;  // held back since the count was last zero
    double count = 0;      // as of `at`
    Clock::time_point at{};
  };
  static constexpr std::size_t ways = 16;
  struct set {
    std::mutex mu;
    std::array<slot, ways> slots;
    slot overflow;  // the newcomers' that found every slot live
  };

  set& setOf(const Guesser& g);
  // The guesser's slot; null when it has none.
  static slot* own(set& s, const Guesser& g);
  // A slot whose count is back at zero, for a newcomer; null when every one is live.
  static slot* room(set& s, Clock::time_point now);

  std::size_t sets_;
  std::unique_ptr<set[]> table_;
  KeyedHash hash_{KeyedHash::Kind::SipHash};
  // The count of all as the time at which it is back at zero, in nanoseconds of Clock.
  std::atomic<std::int64_t> allZeroAt_{0};
  std::atomic<std::uint64_t> heldAll_{0};  // since the last line
  std::atomic<std::int64_t> heldAllToldAt_{INT64_MIN};
};

}  // namespace kit::server
