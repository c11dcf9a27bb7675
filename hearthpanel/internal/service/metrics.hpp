#pragma once
// The game server in the panel's metrics: the unit's state, memory and CPU time as systemd
// tells them, the game's players when it answers its ping, and the streams of its log.

#include <memory>
#include <string>

#include "hearthpanel/internal/resource/minecraft-info/info.hpp"
#include "hearthpanel/internal/resource/minecraft-log/log.hpp"
#include "internal/metrics/metrics.hpp"

namespace hearthpanel::service {

// Writes the figures of one reading as families whose names begin with prefix
// ("hearthpanel_"); a figure the reading lacks is left out, and the state is 0 for every word
// when systemd gave none.
void WriteUnitAndGame(kit::metrics::Writer& w, const std::string& prefix, const resource::minecraft_info::Info& info);

// A collector that reads the info resource when a scrape asks, so that scrapes and pages share
// its one `systemctl show` at a time.
kit::metrics::Registry::Collector UnitAndGame(std::string prefix, std::shared_ptr<resource::minecraft_info::Resource> info);

// A collector of the log's event streams open now.
kit::metrics::Registry::Collector LogStreams(std::string prefix, std::shared_ptr<resource::minecraft_log::Resource> log);

}  // namespace hearthpanel::service
