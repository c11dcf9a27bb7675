/*
 * Checks the two atomic state machines a connection carries: its phase, where a cut and the
 * connection's own step compete for one word, and its ownership, where a wake either takes a
 * resting connection or is kept for the owner. Each test walks the transitions on one thread, then
 * races threads over the same calls.
 */
#include "internal/http/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kit::http {
namespace {

using phase = connPhase::kind;

TEST(ConnPhase, ACutFromOutsideAndTheConnectionsOwnStepNeverBothWin) {
  connPhase p;
  EXPECT_TRUE(p.Advance(phase::fresh, phase::reading));
  EXPECT_FALSE(p.Advance(phase::fresh, phase::idle)) << "only from the phase it is in";
  EXPECT_FALSE(p.CutIn(connPhase::mask(phase::idle), connPhase::closed)) << "only in the phases named";
  EXPECT_TRUE(p.CutIn(connPhase::mask(phase::reading), connPhase::headerBudget));
  EXPECT_EQ(p.Phase(), phase::cut);
  EXPECT_EQ(p.Cause(), connPhase::headerBudget);
  EXPECT_FALSE(p.Advance(phase::reading, phase::serving));
  // The mask names every phase, but CutIn drops cut from it, so the first cause stays.
  EXPECT_FALSE(p.CutIn(~0u, connPhase::closed)) << "cut once";

  // Raced: one of them wins, every time.
  for (int round = 0; round < 1000; ++round) {
    connPhase raced;
    raced.Advance(phase::fresh, phase::reading);
    std::atomic<int> winners{0};
    std::jthread cutter([&] { winners += raced.CutIn(connPhase::mask(phase::reading), connPhase::closed); });
    // Whichever exchange comes first moves the phase out of reading, which the other one needs, so
    // the sum is 1 in either order.
    winners += raced.Advance(phase::reading, phase::serving);
    cutter.join();
    ASSERT_EQ(winners.load(), 1);
  }
}

struct idleConn : trackedConn {
  idleConn() : trackedConn(-1, 0) {}
  void Resume() override {}
};

TEST(TrackedConn, AWakeWhileOwnedIsKeptForTheOwner) {
  idleConn c;
  EXPECT_FALSE(c.Wake()) << "a new connection is owned by its maker";
  EXPECT_FALSE(c.Rest()) << "and the wake it got meanwhile makes it look again";
  EXPECT_TRUE(c.Rest());
  EXPECT_TRUE(c.Wake()) << "resting: the waker owns it now";
  EXPECT_FALSE(c.Wake()) << "one owner at a time";
  // Wakes do not add up: after two of them, one failed Rest clears the mark and the next succeeds.
  EXPECT_FALSE(c.Wake());
  EXPECT_FALSE(c.Rest());
  EXPECT_TRUE(c.Rest());

  // Woken from many threads at once, it is taken by exactly one of them each time it rests.
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> wakers;
  for (int i = 0; i < 4; ++i)
    wakers.emplace_back([&] {
      while (!stop)
        if (c.Wake()) {
          ++taken;
          // A failed Rest leaves this thread the owner; stopping there would make every later Wake
          // fail.
          while (!c.Rest()) {
          }
        }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  // Joins the wakers, so whoever took the connection has rested it before the last check.
  wakers.clear();
  EXPECT_GT(taken.load(), 0);
  EXPECT_TRUE(c.Wake()) << "left resting";
}

}  // namespace
}  // namespace kit::http
