#include "hearthpanel/internal/service/metrics.hpp"

#include <gtest/gtest.h>

#include "internal/metrics/reader.hpp"

namespace hearthpanel::service {
namespace {

using resource::minecraft_info::GameStatus;
using resource::minecraft_info::Info;

kit::metrics::Scrape written(const Info& info, bool fresh = true) {
  kit::metrics::Writer w;
  WriteUnitAndGame(w, "p_", info, fresh);
  auto [scrape, err] = kit::metrics::Read(w.Text());
  EXPECT_EQ(kit::TextOf(err), "") << w.Text();
  return scrape;
}

TEST(UnitAndGame, WhatTheReadingHolds) {
  Info full{.State = "active",
            .MemoryBytes = 2147483648,
            .CPUNanoseconds = 5500000000,
            .MainPID = 1234,
            .Game = GameStatus{.Version = "1.20.4", .PlayersOnline = 3, .PlayersMax = 20}};
  auto s = written(full);
  EXPECT_EQ(s.Value("p_unit_state", {{"state", "active"}}), 1);
  EXPECT_EQ(s.Sum("p_unit_state"), 1) << "one state word at a time";
  EXPECT_EQ(s.Value("p_unit_memory_bytes"), 2147483648.0);
  EXPECT_EQ(s.Value("p_unit_cpu_seconds_total"), 5.5);
  EXPECT_EQ(s.Value("p_game_up"), 1);
  EXPECT_EQ(s.Value("p_game_players_online"), 3);
  EXPECT_EQ(s.Value("p_game_players_max"), 20);
  EXPECT_EQ(s.Value("p_unit_reading_stale"), 0);
}

TEST(UnitAndGame, AReadingThatIsNotFreshIsMarkedStale) {
  auto s = written(Info{.State = "active"}, false);
  EXPECT_EQ(s.Value("p_unit_reading_stale"), 1);
  EXPECT_EQ(s.Value("p_unit_state", {{"state", "active"}}), 1) << "the last reading's figures stay";
}

TEST(UnitAndGame, WhatTheReadingLacksIsLeftOut) {
  struct {
    const char* name;
    Info info;
  } cases[] = {
      {"systemd said nothing", Info{}},
      {"a word the panel does not know", Info{.State = "exploding"}},
      {"a game without its players", Info{.State = "failed", .Game = GameStatus{.Version = "1.20.4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = written(c.info);
    // "failed" is the only word among these cases that is in the known list, so the others must
    // sum to 0.
    EXPECT_EQ(s.Sum("p_unit_state"), c.info.State == "failed" ? 1 : 0);
    // An absent family reads as an empty optional; a sample of 0 would hold a value and fail this
    // check.
    EXPECT_FALSE(s.Value("p_unit_memory_bytes"));
    EXPECT_FALSE(s.Value("p_unit_cpu_seconds_total"));
    EXPECT_EQ(s.Value("p_game_up"), c.info.Game ? 1 : 0);
    EXPECT_FALSE(s.Value("p_game_players_online"));
    EXPECT_FALSE(s.Value("p_game_players_max"));
  }
}

}  // namespace
}  // namespace hearthpanel::service
