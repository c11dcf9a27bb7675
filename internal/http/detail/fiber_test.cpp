#include "internal/http/detail/fiber.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kit::http {
namespace {

struct steps {
  std::vector<std::string> done;
  int depth = 0;
};

int recurse(int n) {
  volatile char frame[1024];
  frame[0] = char(n);
  return n == 0 ? frame[0] : recurse(n - 1) + 1;
}

TEST(Fiber, RunsATaskThatSuspendsUntilResumedAndIsReused) {
  steps s;
  fiber* f = fiber::Take();
  ASSERT_NE(f, nullptr);
  f->Start(
      [](void* arg) {
        auto& s = *static_cast<steps*>(arg);
        s.done.push_back("first");
        fiber* self = fiber::Current();
        self->Suspend();
        s.done.push_back(fiber::Current() == self ? "resumed" : "lost");
        s.depth = recurse(100);
      },
      &s);
  EXPECT_EQ(s.done, std::vector<std::string>{"first"});
  EXPECT_FALSE(f->Done());
  EXPECT_EQ(fiber::Current(), nullptr) << "back on the thread's own stack";
  f->Resume();
  EXPECT_TRUE(f->Done());
  EXPECT_EQ(s.done, (std::vector<std::string>{"first", "resumed"}));
  EXPECT_EQ(s.depth, 100);
  fiber::Give(f);

  // The next one comes from the thread's spares, and runs a new task from the start.
  fiber* again = fiber::Take();
  EXPECT_EQ(again, f);
  again->Start([](void* arg) { static_cast<steps*>(arg)->done.push_back("second"); }, &s);
  EXPECT_TRUE(again->Done());
  EXPECT_EQ(s.done.back(), "second");
  fiber::Give(again);
}

TEST(Fiber, ManyAtOnceEachKeepTheirOwnStack) {
  std::vector<fiber*> fibers;
  std::vector<int> seen(200, -1);
  for (int i = 0; i < 200; ++i) {
    fibers.push_back(fiber::Take());
    ASSERT_NE(fibers.back(), nullptr);
    struct arg {
      int i;
      std::vector<int>* seen;
    };
    auto* a = new arg{i, &seen};
    fibers.back()->Start(
        [](void* p) {
          std::unique_ptr<arg> a(static_cast<arg*>(p));
          int mine = a->i;  // on this fiber's stack, across the suspension
          fiber::Current()->Suspend();
          (*a->seen)[std::size_t(mine)] = mine;
        },
        a);
  }
  for (int i = 199; i >= 0; --i) fibers[std::size_t(i)]->Resume();
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(seen[std::size_t(i)], i);
    fiber::Give(fibers[std::size_t(i)]);
  }
}

}  // namespace
}  // namespace kit::http
