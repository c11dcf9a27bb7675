#include "internal/service/service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "internal/env/env.hpp"
#include "internal/log/level_endpoint.hpp"
#include "internal/server/auth.hpp"

namespace kit::service {

namespace {

// The signal queue: a pipe that takes the first SIGTERM or SIGINT. Later signals find the slot
// taken and are dropped, so a stop in progress runs to its end.
int signalPipe[2] = {-1, -1};
std::atomic<bool> signalTaken{false};

void onSignal(int sig) {
  int saved = errno;
  if (!signalTaken.exchange(true)) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
  }
  errno = saved;
}

// Registers for SIGTERM and SIGINT (from here on they no longer end the process) and waits for
// the first one.
int awaitSignals() {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) std::abort();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  unsigned char b = 0;
  while (::read(signalPipe[0], &b, 1) != 1) {
  }
  return b;
}

const char* describe(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

}  // namespace

std::shared_ptr<router::Router> NewRootRouter(const config::Config& cfg, router::MethodNotAllowedReply reply) {
  auto root = std::make_shared<router::Router>(reply);
  root->Use(server::RequireBasicAuth(cfg.BasicAuthUser, cfg.BasicAuthPass));
  root->Group([&](router::Router& group) { group.Handle("/logger", log::LevelHandler(cfg.LoggerConfig.Level)); });
  return root;
}

std::shared_ptr<Service> NewService(const config::Config& cfg, const router::Router& root) {
  auto srv = server::New(cfg.Addr, router::WithBaseContext(root.Handler()), {server::WithErrorLog(cfg.StdLogger)});
  return std::make_shared<Service>(cfg.Logger, srv);
}

void Run(const config::Defaults& defaults, const Builder& build) {
  auto [cfg, err] = config::New(env::OS(), defaults);
  if (err) {
    log::StdLog().Print("Failed to instantiate configuration: " + err->Text());
    std::_Exit(1);
  }
  auto logger = cfg->Logger;

  logger->Info("Instantiating service");
  auto [svc, buildErr] = build(*cfg);
  if (buildErr) logger->Fatal("Failed to instantiate service", {log::ErrorField(buildErr)});

  std::thread([logger, svc = svc] {
    logger->Info("Starting service");
    if (auto err = svc->Start()) logger->Error("Error while running service", {log::ErrorField(err)});
  }).detach();

  int sig = awaitSignals();
  logger->Info("Received signal", {log::String("signal", describe(sig))});

  logger->Info("Stopping service");
  if (auto err = svc->Stop()) logger->Error("Failed to stop service", {log::ErrorField(err)});
  logger->Info("Stopped service");

  logger->Flush();
  // Requests that outlived the shutdown deadline may still be running on their threads; ending
  // here without static destructors keeps them from touching torn-down state.
  std::_Exit(0);
}

}  // namespace kit::service
