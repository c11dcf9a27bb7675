#include "hearthpanel/internal/service/service.hpp"

#include "hearthpanel/internal/service/metrics.hpp"

#include "hearthpanel/internal/activity/activity.hpp"
#include "hearthpanel/internal/resource/minecraft-backups/backups.hpp"
#include "hearthpanel/internal/resource/minecraft-info/info.hpp"
#include "hearthpanel/internal/resource/minecraft-log/log.hpp"
#include "hearthpanel/internal/resource/minecraft-status/status.hpp"
#include "internal/env/env.hpp"
#include "internal/fileserver/fileserver.hpp"
#include "internal/router/router.hpp"
#include "internal/server/headers.hpp"

namespace hearthpanel::service {

namespace minecraft_backups = resource::minecraft_backups;
namespace minecraft_info = resource::minecraft_info;
namespace minecraft_log = resource::minecraft_log;
namespace minecraft_status = resource::minecraft_status;
using kit::router::Router;

std::pair<std::shared_ptr<kit::service::Service>, kit::Err> New(kit::config::Config& cfg) {
  return NewWithLogPath(cfg, minecraft_log::LogPath);
}

std::pair<std::shared_ptr<kit::service::Service>, kit::Err> NewWithLogPath(kit::config::Config& cfg,
                                                                           std::string logPath) {
  auto infoResource = std::make_shared<minecraft_info::Resource>(cfg.Logger, logPath);
  auto logResource = std::make_shared<minecraft_log::Resource>(cfg.Logger, std::move(logPath));
  auto metrics = std::make_shared<kit::metrics::Registry>("hearthpanel");
  auto statusResource = std::make_shared<minecraft_status::Resource>(cfg.Logger, minecraft_status::NewRuns(*metrics));
  auto activityLog = std::make_shared<activity::Log>(cfg.TrustedProxies);
  // The backup program's folder, which the panel only reads: the same BACKUP_DIR as the program's.
  auto backupsResource = std::make_shared<minecraft_backups::Resource>(
      kit::env::OS().GetOr("BACKUP_DIR", minecraft_backups::DefaultBackupDir), activityLog);

  auto root = kit::service::NewRootRouter(cfg, kit::router::MethodNotAllowedReply::StatusOnly, metrics);
  kit::fileserver::FileServer(*root, "/ui", "etc/static");

  auto sub = std::make_shared<Router>(kit::router::MethodNotAllowedReply::StatusOnly);
  sub->Use(kit::router::StripSlashes());
  // The game server's status and log are live: a cache that kept them would tell a stale story.
  sub->Use(kit::server::NoStore());
  sub->Get("/minecraft-log", [logResource](auto& w, auto& r) { logResource->Get(w, r); });
  sub->Get("/minecraft-status", [statusResource](auto& w, auto& r) { statusResource->Get(w, r); });
  sub->Post("/minecraft-status", [statusResource](auto& w, auto& r) { statusResource->Post(w, r); });
  sub->Get("/minecraft-info", [infoResource](auto& w, auto& r) { infoResource->Get(w, r); });
  sub->Get("/minecraft-backups", [backupsResource](auto& w, auto& r) { backupsResource->List(w, r); });
  sub->Post("/minecraft-backups", [backupsResource](auto& w, auto& r) { backupsResource->Create(w, r); });
  sub->Get("/minecraft-backups/{name}", [backupsResource](auto& w, auto& r) { backupsResource->Download(w, r); });
  sub->Method("DELETE", "/minecraft-backups/{name}", [backupsResource](auto& w, auto& r) { backupsResource->Delete(w, r); });
  sub->Post("/minecraft-backups/{name}/restore", [backupsResource](auto& w, auto& r) { backupsResource->Restore(w, r); });
  root->Mount("/", sub);
  metrics->Add(UnitAndGame(metrics->Name(""), infoResource));

  auto svc = kit::service::NewService(cfg, *root, *metrics);
  svc->RegisterOnShutdown([logResource] { logResource->StopStreams(); });
  return {svc, nullptr};
}

}  // namespace hearthpanel::service
