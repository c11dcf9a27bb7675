#include "hearthpanel/internal/service/metrics.hpp"

#include <string_view>

namespace hearthpanel::service {

namespace {

// The words systemd gives a unit's ActiveState.
constexpr std::string_view stateWords[] = {"active",       "reloading",    "inactive",   "failed",
                                           "activating",   "deactivating", "maintenance", "refreshing"};

}  // namespace

void WriteUnitAndGame(kit::metrics::Writer& w, const std::string& prefix, const resource::minecraft_info::Info& info,
                      bool fresh) {
  using kit::metrics::Type;
  w.Single(prefix + "unit_reading_stale", Type::Gauge,
           "1 when systemd did not answer in time for this scrape, so the unit's and the game's figures are "
           "those of the last reading; else 0.",
           fresh ? 0 : 1);
  std::string state = prefix + "unit_state";
  w.Family(state, Type::Gauge, "Whether the game server's unit is in each state systemd names: 1 for its state, else 0.");
  for (std::string_view word : stateWords) w.Sample(state, {{"state", word}}, info.State == word ? 1 : 0);
  if (info.MemoryBytes)
    w.Single(prefix + "unit_memory_bytes", Type::Gauge, "Memory the game server's unit holds now, in bytes.",
             double(*info.MemoryBytes));
  if (info.CPUNanoseconds)
    w.Single(prefix + "unit_cpu_seconds_total", Type::Counter,
             "CPU time the game server's unit has used since it started, in seconds.", double(*info.CPUNanoseconds) / 1e9);
  w.Single(prefix + "game_up", Type::Gauge, "Whether the game answered its Server List Ping: 1 or 0.", info.Game ? 1 : 0);
  if (info.Game && info.Game->PlayersOnline)
    w.Single(prefix + "game_players_online", Type::Gauge, "Players in the game now.", double(*info.Game->PlayersOnline));
  if (info.Game && info.Game->PlayersMax)
    w.Single(prefix + "game_players_max", Type::Gauge, "The most players the game takes.", double(*info.Game->PlayersMax));
}

kit::metrics::Registry::Collector UnitAndGame(std::string prefix, std::shared_ptr<resource::minecraft_info::Resource> info) {
  return [prefix = std::move(prefix), info = std::move(info)](kit::metrics::Writer& w) {
    auto reading = info->ReadBy(kit::await::Clock::now() + ScrapeWait);
    // A reading that could not be had writes no figure, rather than a unit and a game that seem down.
    if (!reading.Err) WriteUnitAndGame(w, prefix, reading.Figures, reading.Fresh);
  };
}

kit::metrics::Registry::Collector LogStreams(std::string prefix, std::shared_ptr<resource::minecraft_log::Resource> log) {
  return [prefix = std::move(prefix), log = std::move(log)](kit::metrics::Writer& w) {
    w.Single(prefix + "log_streams_open", kit::metrics::Type::Gauge, "Event streams of the game server's log open now.",
             double(log->OpenStreams()));
  };
}

}  // namespace hearthpanel::service
