#pragma once
// The game server in the panel's metrics: the unit's state, memory and CPU time as systemd
// tells them, the game's players when it answers its ping, and the streams of its log.

#include <chrono>
#include <memory>
#include <string>

#include "hearthpanel/internal/resource/minecraft-info/info.hpp"
#include "hearthpanel/internal/resource/minecraft-log/log.hpp"
#include "internal/metrics/metrics.hpp"

namespace hearthpanel::service {

// Writes the figures of one reading as families whose names begin with prefix
// ("hearthpanel_"); a figure the reading lacks is left out, and the state is 0 for every word
// when systemd gave none. A reading that is not fresh is marked by <prefix>unit_reading_stale.
void WriteUnitAndGame(kit::metrics::Writer& w, const std::string& prefix, const resource::minecraft_info::Info& info,
                      bool fresh = true);

// How long a scrape waits for the reading under way before it answers with the last one: well
// within Prometheus' default timeout of 10 s, which a slow systemd would otherwise exceed.
inline constexpr std::chrono::milliseconds ScrapeWait{800};

// A collector that reads the info resource when a scrape asks, so that scrapes and pages share
// its one `systemctl show` at a time, waiting for it at most ScrapeWait.
kit::metrics::Registry::Collector UnitAndGame(std::string prefix, std::shared_ptr<resource::minecraft_info::Resource> info);

// A collector of the log's event streams open now.
kit::metrics::Registry::Collector LogStreams(std::string prefix, std::shared_ptr<resource::minecraft_log::Resource> log);

}  // namespace hearthpanel::service
