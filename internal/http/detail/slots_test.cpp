#include "internal/http/detail/slots.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kit::http {
namespace {

struct idleConn : resident {
  void Run() override {}
};

TEST(HandlerSlots, WaitersGetFreedSlotsInTheirOrderUnlessTheyGiveUp) {
  std::vector<resident*> woken;
  handlerSlots slots(2, [&](resident* c) { woken.push_back(c); });
  idleConn a, b, c, d, e;
  EXPECT_TRUE(slots.Take(&a));
  EXPECT_TRUE(slots.Take(&b));
  EXPECT_FALSE(slots.Take(&c));
  EXPECT_FALSE(slots.Take(&d));
  EXPECT_FALSE(slots.Take(&e));
  EXPECT_TRUE(slots.Waiting(&c));
  EXPECT_FALSE(slots.Cancel(&d)) << "d gives up while it waits, holding nothing";
  slots.Give();
  EXPECT_EQ(woken, std::vector<resident*>{&c});
  EXPECT_FALSE(slots.Waiting(&c)) << "c holds the slot now";
  slots.Give();
  EXPECT_EQ(woken, (std::vector<resident*>{&c, &e}));
  EXPECT_TRUE(slots.Cancel(&e)) << "e was handed one as it gave up, and must give it back";
  slots.Give();
  EXPECT_EQ(slots.InUse(), 1u);
}

}  // namespace
}  // namespace kit::http
