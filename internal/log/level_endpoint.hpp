#pragma once
// The HTTP endpoint that reads and changes the minimum log level while the program runs.

#include <functional>
#include <memory>
#include <string_view>

#include "internal/http/handler.hpp"
#include "internal/log/log.hpp"

namespace kit::log {

// Told of every PUT before its reply goes out, for a program that keeps a record of changes:
// the level set (its name), or, when refused, an empty level and the reply's error text.
using LevelPut = std::function<void(const kit::http::Request& r, std::string_view level, std::string_view refusal)>;

// GET answers {"level":"<name>"}; PUT with a body such as {"level":"warn"} stores the level and
// echoes it; errors answer 400 or 405 with {"error":"..."} and leave the level as it was. Each PUT
// is told to onPut, when given.
kit::http::Handler LevelHandler(std::shared_ptr<SharedLevel> level, LevelPut onPut = {});

}  // namespace kit::log
