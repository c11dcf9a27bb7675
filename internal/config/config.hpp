#pragma once
// The settings of a program, read once from the environment at start.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/env/env.hpp"
#include "internal/errors/errors.hpp"
#include "internal/log/log.hpp"
#include "internal/server/client.hpp"
#include "internal/server/origin.hpp"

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
  std::string Addr;                                 // the listen address (all interfaces when empty), ":" and the port
  std::string BasicAuthUser;
  std::string BasicAuthPass;
  std::vector<std::string> AllowedHosts;              // the only host names answered; empty: any
  std::vector<kit::server::Origin> AllowedOrigins;    // writes allowed from these besides the Host's own
  std::vector<kit::server::IP> TrustedProxies;        // whose X-Forwarded-For names the client
};

// Reads LOG_LEVEL, PORT, LISTEN_ADDRESS, BASIC_AUTH_USER, BASIC_AUTH_PASS, ALLOWED_HOSTS,
// ALLOWED_ORIGINS and TRUSTED_PROXIES, builds the logger and sends the process-wide plain-text
// log into it. An unknown level, or an item of a list that is not what its list holds, fails
// before anything is built. Lists are separated by commas or blanks.
std::pair<std::shared_ptr<Config>, Err> New(const env::Client& client, const Defaults& defaults);

}  // namespace kit::config
