#include "internal/http/detail/stats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kit::http {
namespace {

TEST(BoundReports, OneLineASecondForEachBoundWithTheCountSinceTheLast) {
  boundReports reports;
  std::vector<std::string> lines;
  logSink log = [&](std::string_view line, kit::Caller) { lines.emplace_back(line); };
  for (int i = 0; i < 50; ++i) reports.Reached(bound::connections, log, [] { return std::string("8 connections"); });
  reports.Reached(bound::handlers, log, [] { return std::string("2 requests being served"); });
  ASSERT_EQ(lines.size(), 2u) << "one line for each bound at once";
  EXPECT_EQ(lines[0], "http: connection limit reached, accepting paused: 8 connections (1 time since the last report)");
  EXPECT_EQ(lines[1], "http: every handler slot is taken, requests wait: 2 requests being served (1 time since the last report)");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  reports.Reached(bound::connections, log, [] { return std::string("9 connections"); });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "http: connection limit reached, accepting paused: 9 connections (50 times since the last report)");
}

}  // namespace
}  // namespace kit::http
