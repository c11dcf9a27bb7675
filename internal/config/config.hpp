#pragma once
// The settings of a program, read once from the environment at start.

#include <memory>
#include <string>
#include <utility>

#include "internal/env/env.hpp"
#include "internal/errors/errors.hpp"
#include "internal/log/log.hpp"

namespace kit::config {

// What a program uses when a variable is unset or empty. An empty LogLevel leaves the level at info.
struct Defaults {
  std::string LogLevel;
  std::string Port;
};

struct Config {
  kit::log::LoggingProfile LoggerConfig;  // its Level is the cell the logger reads
  std::shared_ptr<kit::log::Logger> Logger;
  std::shared_ptr<kit::log::LineLogger> StdLogger;  // every line becomes an info entry of Logger
  std::string Addr;                                 // ":" and the port
  std::string BasicAuthUser;
  std::string BasicAuthPass;
};

// Reads LOG_LEVEL, PORT, BASIC_AUTH_USER and BASIC_AUTH_PASS, builds the logger and sends the
// process-wide plain-text log into it. An unknown level fails before anything is built.
std::pair<std::shared_ptr<Config>, Err> New(const env::Client& client, const Defaults& defaults);

}  // namespace kit::config
