#include "internal/http/burial.hpp"

#include <gtest/gtest.h>

namespace kit::http {
namespace {

struct counted : trackedConn {
  explicit counted(int& freed) : trackedConn(-1, 0), freed_(freed) {}
  ~counted() override { ++freed_; }
  void Resume() override {}
  int& freed_;
};

TEST(Burial, AConnectionIsFreedOnlyOnceTheRoundsThatMayHoldItHaveEnded) {
  int freed = 0;
  burial b;
  EXPECT_FALSE(b.Bury(new counted(freed))) << "no round runs: freed at once";
  EXPECT_EQ(freed, 1);

  b.BeginRound();
  b.BeginRound();  // a lender's round beside the worker's
  EXPECT_TRUE(b.Bury(new counted(freed)));
  b.EndRound();
  EXPECT_EQ(freed, 1) << "a round that may hold it still runs";
  b.EndRound();
  EXPECT_EQ(freed, 2);

  // Rounds that overlap: the connection waits for the last of them.
  b.BeginRound();
  EXPECT_TRUE(b.Bury(new counted(freed)));
  b.BeginRound();
  b.EndRound();
  EXPECT_EQ(freed, 2);
  b.EndRound();
  EXPECT_EQ(freed, 3);
}

}  // namespace
}  // namespace kit::http
