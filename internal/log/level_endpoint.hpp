#pragma once
// The HTTP endpoint that reads and changes the minimum log level while the program runs.

#include <memory>

#include "internal/http/handler.hpp"
#include "internal/log/log.hpp"

namespace kit::log {

// GET answers {"level":"<name>"}; PUT with a body such as {"level":"warn"} stores the level and
// echoes it; errors answer 400 or 405 with {"error":"..."} and leave the level as it was.
kit::http::Handler LevelHandler(std::shared_ptr<SharedLevel> level);

}  // namespace kit::log
