#pragma once
// The panel's service: its route table, built once from the settings.

#include <memory>
#include <string>
#include <utility>

#include "internal/config/config.hpp"
#include "internal/service/service.hpp"

namespace hearthpanel::service {

inline const kit::service::Program Program{.Name = "hearthpanel",
                                           .Summary = "the web panel of a Minecraft game server on this host",
                                           .Defaults = {.LogLevel = "debug", .Port = "8080"}};

// The panel over the game server's fixed log file.
std::pair<std::shared_ptr<kit::service::Service>, kit::Err> New(kit::config::Config& cfg);

// The same panel reading the game server's log from another file; for tests.
std::pair<std::shared_ptr<kit::service::Service>, kit::Err> NewWithLogPath(kit::config::Config& cfg,
                                                                           std::string logPath);

}  // namespace hearthpanel::service
