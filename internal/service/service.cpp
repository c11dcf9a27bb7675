#include "internal/service/service.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/env/env.hpp"
#include "internal/metrics/engine.hpp"
#include "internal/metrics/process.hpp"
#include "internal/metrics/requests.hpp"
#include "internal/server/auth.hpp"
#include "internal/server/headers.hpp"
#include "internal/server/hosts.hpp"
#include "internal/server/origin.hpp"
#include "internal/server/refusals.hpp"
#include "internal/service/notify.hpp"

namespace kit::service {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Other threads leave SIGTERM and SIGINT to the main thread; threads they start inherit this.
void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Takes SIGTERM and SIGINT over from their default effect and waits for the first one. They
// stay blocked afterwards, so a later one waits unread and a stop in progress runs to its end.
int awaitSignals() {
  blockStopSignals();
  sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

const char* describe(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

void writeBuildInfo(metrics::Writer& w, const std::string& name) {
  w.Family(name, metrics::Type::Gauge, "The program's version, in its label; always 1.");
  w.Sample(name, {{"version", KIT_VERSION}}, 1);
}

}  // namespace

std::shared_ptr<router::Router> NewRootRouter(const config::Config& cfg, router::MethodNotAllowedReply reply,
                                              std::shared_ptr<const metrics::Registry> registry,
                                              log::LevelPut onLevelPut) {
  auto root = std::make_shared<router::Router>(reply);
  // What a browser visiting another site could make of this service is settled before the
  // credentials are looked at: no reply it may reinterpret or frame, no answer under a name it
  // was not given, and no write from another origin.
  const server::RefusalLog refusals{.Logger = cfg.Logger, .TrustedProxies = cfg.TrustedProxies};
  root->Use(server::SetBrowserHeaders());
  root->Use(server::RequireKnownHost(cfg.AllowedHosts, refusals));
  root->Use(server::RefuseCrossOriginWrites(cfg.AllowedOrigins, refusals));
  root->Use(server::RequireBasicAuth(cfg.BasicAuthUser, cfg.BasicAuthPass,
                                     {.Logger = cfg.Logger,
                                      .Throttle = std::make_shared<server::GuessThrottle>(),
                                      .TrustedProxies = cfg.TrustedProxies}));
  root->Group([&](router::Router& group) {
    group.Handle("/logger", server::NoStore()(log::LevelHandler(cfg.LoggerConfig.Level, std::move(onLevelPut))));
  });
  root->Get("/metrics", server::NoStore()(metrics::Handler(std::move(registry))));
  return root;
}

std::shared_ptr<Service> NewService(const config::Config& cfg, const router::Router& root, metrics::Registry& registry) {
  registry.Add([name = registry.Name("build_info")](metrics::Writer& w) { writeBuildInfo(w, name); });
  registry.Add(metrics::WriteProcess);
  http::Handler counted = metrics::CountRequests(registry, root.Patterns(), router::KnownMethods, root.Handler());
  auto srv = server::New(cfg.Addr, router::WithBaseContext(std::move(counted)), {server::WithErrorLog(cfg.StdLogger)});
  // Held weakly: the registry lives inside the server's own handler.
  std::weak_ptr<const http::Server> engine = std::shared_ptr<const http::Server>(srv, &srv->HTTP());
  registry.Add([prefix = registry.Name(""), engine](metrics::Writer& w) {
    const server::RefusalCounts& checks = server::Refusals();
    auto count = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
    metrics::WriteEngine(w, prefix, engine,
                         {{"cross_origin", count(checks.CrossOrigin)},
                          {"unknown_host", count(checks.UnknownHost)},
                          {"credentials", count(checks.Credentials)},
                          {"throttled", count(checks.Throttled)},
                          {"guess_bound", count(checks.GuessBound)}});
  });
  return std::make_shared<Service>(cfg.Logger, srv);
}

namespace {

// Answers --help and --version, and refuses any other argument, before anything starts.
void answerArguments(int argc, const char* const* argv, const Program& program) {
  Asked asked = ReadArguments(argc, argv);
  switch (asked.What) {
    case Asked::Serve:
      return;
    case Asked::Help:
      std::fputs(Usage(program).c_str(), stdout);
      break;
    case Asked::Version:
      std::printf("%.*s %s\n", int(program.Name.size()), program.Name.data(), KIT_VERSION);
      break;
    case Asked::Misuse: {
      std::string text = std::string(program.Name) + ": unexpected argument '" + std::string(asked.Unexpected) +
                         "'\n\n" + Usage(program);
      std::fputs(text.c_str(), stderr);
      std::exit(2);
    }
  }
  std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

}  // namespace

void Run(int argc, const char* const* argv, const Program& program, const Builder& build) {
  answerArguments(argc, argv, program);
  // A write to a pipe or socket whose reader is gone fails with EPIPE instead of ending the
  // process: a closed standard error loses log lines, never the service. Children start with
  // the default back (internal/process).
  ::signal(SIGPIPE, SIG_IGN);
  const Manager manager(env::OS().GetOr("NOTIFY_SOCKET", ""));
  auto [cfg, err] = config::New(env::OS(), program.Defaults);
  if (err) {
    log::StdLog().Print("Failed to instantiate configuration: " + err->Text());
    std::_Exit(1);
  }
  auto logger = cfg->Logger;

  logger->Info("Instantiating service");
  auto [svc, buildErr] = build(*cfg);
  if (buildErr) logger->Fatal("Failed to instantiate service", {log::ErrorField(buildErr)});

  // Blocked before the server task starts, so a stop signal sent as soon as the server answers
  // waits for the wait below instead of ending the process without its graceful stop.
  blockStopSignals();
  auto tell = [&manager, logger](std::string_view state) {
    if (Err err = manager.Notify(state)) logger->Error("Failed to notify the service manager", {log::ErrorField(err)});
  };
  std::thread serverTask([logger, svc = svc, &manager, &tell] {
    logger->Info("Starting service");
    Err err = svc->Start([&] { tell("READY=1"); });
    if (!err) return;
    logger->Error("Error while running service", {log::ErrorField(err)});
    // A manager that sees the process still running would count it as serving, for good.
    if (manager.Watching()) {
      logger->Flush();
      std::_Exit(1);
    }
  });

  int sig = awaitSignals();
  logger->Info("Received signal", {log::String("signal", describe(sig))});
  tell("STOPPING=1");

  logger->Info("Stopping service");
  if (auto err = svc->Stop()) logger->Error("Failed to stop service", {log::ErrorField(err)});
  logger->Info("Stopped service");

  // Serving has ended with the stop; the server then waits for what the stop cut short and
  // joins every thread it started, so the process ends with nothing left running.
  serverTask.join();
  svc.reset();
  logger->Flush();
  std::exit(0);
}

}  // namespace kit::service
