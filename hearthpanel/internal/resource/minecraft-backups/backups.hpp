#pragma once
// The game's backups: the list with the job in progress, a new backup, a download, a delete and
// a restore. The panel never writes the backup folder or the world: it reads the folder (its
// group may, the game's user owns it) and asks systemd, through systemctl, to run the backup
// program's units as the game's user; the polkit rule lets the panel start those units and no
// others. A backup is named only as the list shows it, so no other text reaches systemctl.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hearthpanel-backup/internal/store/store.hpp"
#include "internal/http/handler.hpp"

namespace hearthpanel::activity {
class Log;
}

namespace hearthpanel::resource::minecraft_backups {

// Where the backup program keeps the backups unless BACKUP_DIR says otherwise.
inline constexpr std::string_view DefaultBackupDir = "/var/backups/hearthpanel";

// The units the panel starts: a backup; a restore and a delete of the backup their instance names.
inline constexpr std::string_view BackupUnit = "hearthpanel-backup.service";
inline constexpr std::string_view RestoreUnit = "hearthpanel-restore@";
inline constexpr std::string_view DeleteUnit = "hearthpanel-delete@";

// A job the panel started is taken to be on its way for this long before it shows in the backup
// folder; past it, one that never showed is told as not started.
inline constexpr std::chrono::seconds StartingBound{30};

struct Resource {
  Resource(std::string backupDir, std::shared_ptr<activity::Log> activity)
      : BackupDir(std::move(backupDir)), Activity(std::move(activity)) {}

  std::string BackupDir;
  std::shared_ptr<activity::Log> Activity;  // every write asked for is recorded there with its outcome

  // 200 {"backups":[oldest first: name, bytes, created, kind, sha256, version, worldBytes],
  // "job":{job, name, state ("starting", "running", "done", "failed"), step, bytesDone,
  // bytesTotal, secondsLeft, started, ended, error} or null when no job ever ran}; no backups
  // while the folder is missing, 500 when it cannot be read.
  void List(kit::http::ResponseWriter& w, kit::http::Request& r);
  // 202: a backup is started; 409 while a job runs or starts.
  void Create(kit::http::ResponseWriter& w, kit::http::Request& r);
  // The archive, with byte ranges and Content-Disposition; 404 for a name the list does not show.
  void Download(kit::http::ResponseWriter& w, kit::http::Request& r);
  // 204 once the backup is gone; 404, 409 as above; 500 with systemctl's error.
  void Delete(kit::http::ResponseWriter& w, kit::http::Request& r);
  // 202: the restore is started (the game stops and starts again); 404, 409 as above.
  void Restore(kit::http::ResponseWriter& w, kit::http::Request& r);

 private:
  struct starting {
    std::chrono::steady_clock::time_point at;
    std::string job, name, unit;
    std::int64_t lastStartedMs;  // of the status file when it was started: a new job changes it
  };

  // The job in progress or the last one: the status file, read against the lock, with the job
  // the panel itself started and that has not shown yet.
  std::optional<hearthpanel_backup::store::Status> job();
  bool busy();
  // Starts the unit without waiting for it, unless a job runs or starts; the HTTP status to answer.
  int start(kit::http::ResponseWriter& w, kit::http::Request& r, std::string_view action, std::string job,
            std::string name, std::string unit);
  // The backup the request names, when the list shows it; answers 404 otherwise.
  std::optional<std::string> named(kit::http::ResponseWriter& w, kit::http::Request& r, std::string_view action);
  void record(const kit::http::Request& r, std::string_view action, std::string_view argument,
              std::string_view outcome, std::chrono::steady_clock::time_point began);

  std::mutex mu_;
  std::optional<starting> starting_;
};

}  // namespace hearthpanel::resource::minecraft_backups
