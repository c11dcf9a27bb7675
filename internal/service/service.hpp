#pragma once
// The service shell both programs share and the entry sequence they run: settings from the
// environment, the program's builder, the server on a background task, the wait for SIGTERM or
// SIGINT, a graceful stop and a flushed log.

#include <functional>
#include <memory>
#include <utility>

#include "internal/config/config.hpp"
#include "internal/errors/errors.hpp"
#include "internal/log/level_endpoint.hpp"
#include "internal/log/log.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/router/router.hpp"
#include "internal/server/server.hpp"
#include "internal/service/arguments.hpp"

namespace kit::service {

class Service {
 public:
  Service(std::shared_ptr<log::Logger> logger, std::shared_ptr<server::Server> server)
      : logger(std::move(logger)), server(std::move(server)) {}

  // Serves until Stop; no error when ended by Stop. Neither Start nor Stop logs. listening, when
  // given, runs once the port is bound, before the first connection is taken.
  Err Start(const std::function<void()>& listening = {}) { return server->Start(listening); }
  Err Stop() { return server->Stop(); }
  // Runs f on a thread of its own when Stop begins: for handlers that wait until told to end,
  // such as event streams, which the graceful stop would otherwise wait for.
  void RegisterOnShutdown(std::function<void()> f) { server->RegisterOnShutdown(std::move(f)); }

 private:
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<server::Server> server;
};

// The root router both programs start from: the browser headers, the host-name and cross-origin
// checks and the credential check as its middleware, then the level endpoint at "/logger" in a
// route group, for every known method, whose replies no cache keeps, and the metrics' scrape at
// GET "/metrics". onLevelPut, when given, is told of every change of the level asked for.
std::shared_ptr<router::Router> NewRootRouter(const config::Config& cfg, router::MethodNotAllowedReply reply,
                                              std::shared_ptr<const metrics::Registry> registry,
                                              log::LevelPut onLevelPut = {});

// The service serving a finished root router: every request gets a fresh base context and is
// counted in the metrics, which also show the process and the program's version, and the
// server's own diagnostics go into the structured log.
std::shared_ptr<Service> NewService(const config::Config& cfg, const router::Router& root,
                                    metrics::Registry& registry);

// A program's service builder.
using Builder = std::function<std::pair<std::shared_ptr<Service>, Err>(config::Config&)>;

// Runs the whole life of the process and never returns: the process ends with status 0 after a
// signal-driven stop, or 1 when the settings or the service cannot be built. SIGPIPE is ignored
// throughout, so a write to a closed pipe or socket fails instead of ending the process.
// "--help" and "--version" print and end with 0; any other argument prints the usage to
// standard error and ends with 2, so nothing starts that the operator did not ask for.
// Under a service manager (NOTIFY_SOCKET), it hears "READY=1" once the port is bound, and a
// server that cannot serve ends the process with 1, for the manager to see and start again;
// run by hand, the process logs that and waits for a signal.
[[noreturn]] void Run(int argc, const char* const* argv, const Program& program, const Builder& build);

}  // namespace kit::service
