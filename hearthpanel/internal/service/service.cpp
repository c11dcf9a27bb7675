#include "hearthpanel/internal/service/service.hpp"

#include "hearthpanel/internal/service/metrics.hpp"

#include "hearthpanel/internal/activity/activity.hpp"
#include "hearthpanel/internal/properties/properties.hpp"
#include "hearthpanel/internal/resource/minecraft-backups/backups.hpp"
#include "hearthpanel/internal/resource/minecraft-command/command.hpp"
#include "hearthpanel/internal/resource/minecraft-info/info.hpp"
#include "hearthpanel/internal/resource/minecraft-log/log.hpp"
#include "hearthpanel/internal/resource/minecraft-status/status.hpp"
#include "internal/env/env.hpp"
#include "internal/fileserver/fileserver.hpp"
#include "internal/router/router.hpp"
#include "internal/server/headers.hpp"

namespace hearthpanel::service {

namespace minecraft_backups = resource::minecraft_backups;
namespace minecraft_command = resource::minecraft_command;
namespace minecraft_info = resource::minecraft_info;
namespace minecraft_log = resource::minecraft_log;
namespace minecraft_status = resource::minecraft_status;
using kit::router::Router;

namespace {

// The record of who did what: appended to the file ACTIVITY_LOG names, else kept in memory only.
std::pair<std::shared_ptr<activity::Log>, kit::Err> newActivity(const kit::config::Config& cfg) {
  const std::string path = kit::env::OS().GetOr("ACTIVITY_LOG", "");
  if (path.empty()) return {std::make_shared<activity::Log>(cfg.TrustedProxies, cfg.Logger), nullptr};
  return activity::Log::Open(path, cfg.TrustedProxies, cfg.Logger);
}

}  // namespace

std::pair<std::shared_ptr<kit::service::Service>, kit::Err> New(kit::config::Config& cfg) {
  return NewWithLogPath(cfg, minecraft_log::LogPath);
}

std::pair<std::shared_ptr<kit::service::Service>, kit::Err> NewWithLogPath(kit::config::Config& cfg,
                                                                           std::string logPath) {
  // Named rather than bound in pieces, since lambdas capture it and clang 14 refuses a binding.
  auto opened = newActivity(cfg);
  if (opened.second) return {nullptr, opened.second};
  std::shared_ptr<activity::Log> activity = std::move(opened.first);
  auto settings = std::make_shared<properties::File>(properties::PathForLog(logPath));
  auto console = std::make_shared<minecraft_command::Console>(settings);
  auto infoResource = std::make_shared<minecraft_info::Resource>(cfg.Logger, settings, [console](kit::await::Deadline deadline) {
    return minecraft_info::ConsoleReading{console->Unavailable(), console->Players(deadline)};
  });
  auto logResource = std::make_shared<minecraft_log::Resource>(cfg.Logger, std::move(logPath));
  auto metrics = std::make_shared<kit::metrics::Registry>("hearthpanel");
  auto statusResource =
      std::make_shared<minecraft_status::Resource>(cfg.Logger, minecraft_status::NewRuns(*metrics), activity);
  auto commandResource = std::make_shared<minecraft_command::Resource>(cfg.Logger, console, activity);
  // The backup program's folder, which the panel only reads: the same BACKUP_DIR as the program's.
  auto backupsResource = std::make_shared<minecraft_backups::Resource>(
      kit::env::OS().GetOr("BACKUP_DIR", minecraft_backups::DefaultBackupDir), activity);

  auto root = kit::service::NewRootRouter(
      cfg, kit::router::MethodNotAllowedReply::StatusOnly, metrics,
      [activity](const kit::http::Request& r, std::string_view level, std::string_view refusal) {
        activity->Add(r, "log-level", level, refusal.empty() ? activity::Done : refusal, 0);
      });
  kit::fileserver::FileServer(*root, "/ui", "etc/static");

  auto sub = std::make_shared<Router>(kit::router::MethodNotAllowedReply::StatusOnly);
  sub->Use(kit::router::StripSlashes());
  // The game server's status and log are live: a cache that kept them would tell a stale story.
  sub->Use(kit::server::NoStore());
  sub->Get("/minecraft-log", [logResource](auto& w, auto& r) { logResource->Get(w, r); });
  sub->Get("/minecraft-status", [statusResource](auto& w, auto& r) { statusResource->Get(w, r); });
  sub->Post("/minecraft-status", [statusResource](auto& w, auto& r) { statusResource->Post(w, r); });
  sub->Get("/minecraft-info", [infoResource](auto& w, auto& r) { infoResource->Get(w, r); });
  sub->Post("/minecraft-command", [commandResource](auto& w, auto& r) { commandResource->Post(w, r); });
  sub->Get("/minecraft-activity", [activity](auto& w, auto& r) { activity->Get(w, r); });
  sub->Get("/minecraft-backups", [backupsResource](auto& w, auto& r) { backupsResource->List(w, r); });
  sub->Post("/minecraft-backups", [backupsResource](auto& w, auto& r) { backupsResource->Create(w, r); });
  sub->Get("/minecraft-backups/{name}", [backupsResource](auto& w, auto& r) { backupsResource->Download(w, r); });
  sub->Method("DELETE", "/minecraft-backups/{name}", [backupsResource](auto& w, auto& r) { backupsResource->Delete(w, r); });
  sub->Post("/minecraft-backups/{name}/restore", [backupsResource](auto& w, auto& r) { backupsResource->Restore(w, r); });
  root->Mount("/", sub);
  metrics->Add(UnitAndGame(metrics->Name(""), infoResource));
  metrics->Add(LogStreams(metrics->Name(""), logResource));

  auto svc = kit::service::NewService(cfg, *root, *metrics);
  svc->RegisterOnShutdown([logResource] { logResource->StopStreams(); });
  return {svc, nullptr};
}

}  // namespace hearthpanel::service
