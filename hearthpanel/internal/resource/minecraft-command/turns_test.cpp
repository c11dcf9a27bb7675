#include "hearthpanel/internal/resource/minecraft-command/turns.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hearthpanel::resource::minecraft_command {
namespace {

using namespace std::chrono_literals;

kit::await::Deadline in(std::chrono::milliseconds d) { return kit::await::Clock::now() + d; }

// Polls until the condition holds, for at most 10 s.
bool eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(Turns, WaitersGoInTheOrderTheyCame) {
  Turns turns(16);
  ASSERT_FALSE(turns.Take(in(1s)));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_FALSE(turns.Take(in(10s)));
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      turns.Give();
    });
    // The next comes only once this one waits.
    ASSERT_TRUE(eventually([&] { return turns.Waiting() == std::size_t(i + 1); }));
  }
  turns.Give();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // All given back: the next takes it at once.
  EXPECT_FALSE(turns.Take(in(0ms)));
}

TEST(Turns, AtMostTheBoundWaitAndAWaitEnds) {
  Turns turns(2);
  ASSERT_FALSE(turns.Take(in(1s)));
  std::atomic<int> timedOut{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] { timedOut += turns.Take(in(300ms)) == kit::await::ErrTimeout; });
  }
  ASSERT_TRUE(eventually([&] { return turns.Waiting() == 2; }));
  EXPECT_EQ(turns.Take(in(1s)), ErrFull);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(timedOut, 2);
  // Those that gave up left the line; the turn is still held.
  EXPECT_EQ(turns.Waiting(), 0u);
  EXPECT_EQ(turns.Take(in(10ms)), kit::await::ErrTimeout);
  turns.Give();
  EXPECT_FALSE(turns.Take(in(0ms)));
}

}  // namespace
}  // namespace hearthpanel::resource::minecraft_command
