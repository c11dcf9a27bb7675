#pragma once
// Wrong credentials counted per client, so that guessing a password costs time.
//
// Each client has a count that every wrong credential raises by one and that decays by one a
// second. While it stands at Burst or more, the client's requests are refused before their
// credentials are checked, so after a burst of about Burst guesses a client gets about one a
// second. An operator who mistypes, or a script that tries its wrong-password path, stays far
// below. An IPv6 client is counted by its /64, which one subscriber usually holds whole.
//
// The table has a fixed number of slots, whatever the number of clients: a new client takes a
// free slot of its set or the one whose count is lowest, so a flood of fresh addresses pushes
// out one another and not the guessers with high counts. Safe for concurrent use: each set of
// slots has its own lock.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "internal/server/client.hpp"

namespace kit::server {

class GuessThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double Burst = 50;
  static constexpr double DecayPerSecond = 1;

  // A table of about this many slots (rounded up to whole sets).
  explicit GuessThrottle(std::size_t slots = 4096);

  // How long the client must wait before its next credential is checked; zero when it need not.
  std::chrono::seconds Wait(const IP& client, Clock::time_point now);

  // Counts a wrong credential of the client; true when this one makes Wait hold it back, for
  // the first time since the client's count was last back at zero.
  bool Fail(const IP& client, Clock::time_point now);

 private:
  struct slot {
    IP key{};
    bool used = false;
    bool reached = false;  // held back since the count was last zero
    double count = 0;      // as of `at`
    Clock::time_point at{};
  };
  static constexpr std::size_t ways = 16;
  struct set {
    std::mutex mu;
    std::array<slot, ways> slots;
  };

  set& setOf(const IP& key);

  std::size_t sets_;
  std::unique_ptr<set[]> table_;
};

}  // namespace kit::server
