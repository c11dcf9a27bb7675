#include "hearthpanel-backup/internal/cli/cli.hpp"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/log/log.hpp"

namespace hearthpanel_backup::cli {

namespace {

volatile sig_atomic_t stopAsked = 0;

void onStop(int) { stopAsked = 1; }

// SIGTERM (systemctl stop) and SIGINT end the job at its next safe point, not at once.
void catchStops() {
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int usage() {
  std::fputs("usage: hearthpanel-backup create | restore NAME | delete NAME | recover | save-on\n", stderr);
  return 2;
}

// systemd tells a service started by a timer which one did.
store::Kind kindOfRun() {
  const char* trigger = std::getenv("TRIGGER_UNIT");
  return trigger && std::string_view(trigger).ends_with(".timer") ? store::Kind::Scheduled : store::Kind::Manual;
}

}  // namespace

int Run(int argc, char** argv, const job::Hooks& hooks) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  const bool named = command == "restore" || command == "delete";
  if (argc != (named ? 3 : 2)) return usage();

  kit::log::LoggingProfile profile = kit::log::NewProductionConfig();
  auto [logger, logErr] = profile.Build();
  if (logErr) {
    std::fprintf(stderr, "hearthpanel-backup: %s\n", logErr->Text().c_str());
    return 1;
  }
  auto [settings, err] = job::ReadSettings(kit::env::OS());
  if (err) {
    logger->Error("Failed to read the settings", {kit::log::ErrorField(err)});
    return 1;
  }
  catchStops();
  job::Context ctx{settings, *logger, job::SystemGame(settings.ServerDir), [] { return stopAsked != 0; }, hooks};

  kit::Err failed;
  if (command == "create") {
    failed = job::Create(ctx, kindOfRun()).second;
  } else if (command == "restore") {
    failed = job::Restore(ctx, argv[2]);
  } else if (command == "delete") {
    failed = job::Delete(ctx, argv[2]);
    if (failed) logger->Error("Delete failed", {kit::log::ErrorField(failed)});
  } else if (command == "recover") {
    failed = job::Recover(ctx);
    if (failed) logger->Error("Could not finish a restore cut short", {kit::log::ErrorField(failed)});
  } else if (command == "save-on") {
    failed = job::SaveOn(ctx);
    if (failed) logger->Error("Could not turn saving back on", {kit::log::ErrorField(failed)});
  } else {
    return usage();
  }
  logger->Flush();
  return failed ? 1 : 0;
}

}  // namespace hearthpanel_backup::cli
