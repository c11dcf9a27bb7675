#pragma once
// The stub service: a JSON root endpoint and /fetch, which reports that nothing was started.

#include <memory>
#include <utility>

#include "internal/config/config.hpp"
#include "internal/service/service.hpp"

namespace tidewatch::service {

inline const kit::service::Program Program{.Name = "tidewatch",
                                           .Summary = "the stub service on the service kit",
                                           .Defaults = {.LogLevel = "", .Port = "5003"}};

std::pair<std::shared_ptr<kit::service::Service>, kit::Err> New(kit::config::Config& cfg);

}  // namespace tidewatch::service
