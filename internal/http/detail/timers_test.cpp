#include "internal/http/detail/timers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace kit::http {
namespace {

TEST(TimerHeap, GivesTimersInTheOrderTheyAreDueWhateverMovesAndRemovals) {
  std::mt19937 random(7);
  std::vector<timerNode> nodes(500);
  std::vector<millis> due(nodes.size(), never);  // what each timer should be, never: removed
  timerHeap heap;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    due[i] = millis(random() % 1000);
    heap.Set(&nodes[i], due[i]);
  }
  for (int step = 0; step < 2000; ++step) {
    std::size_t i = random() % nodes.size();
    if (random() % 4 == 0) {
      heap.Remove(&nodes[i]);
      due[i] = never;
    } else {
      due[i] = millis(random() % 1000);  // sooner or later than before
      heap.Set(&nodes[i], due[i]);
    }
  }
  std::vector<millis> expected;
  for (millis d : due)
    if (d != never) expected.push_back(d);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(heap.Size(), expected.size());
  EXPECT_EQ(heap.PopDue(expected.front() - 1), nullptr) << "none is due before the first";
  std::vector<millis> popped;
  while (timerNode* n = heap.PopDue(1000)) {
    EXPECT_FALSE(n->Armed());
    popped.push_back(due[std::size_t(n - nodes.data())]);
  }
  EXPECT_EQ(popped, expected);
  EXPECT_EQ(heap.Next(), never);
}

}  // namespace
}  // namespace kit::http
