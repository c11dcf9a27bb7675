#pragma once
// The backup program's jobs, each run by systemd as the game's user: create a backup, restore
// one, delete one, finish what a kill cut short. One job at a time holds the backup folder's
// lock; each tells how it goes in the folder's status file, which the panel reads.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hearthpanel-backup/internal/store/store.hpp"
#include "hearthpanel-backup/internal/swap/swap.hpp"
#include "internal/env/env.hpp"
#include "internal/errors/errors.hpp"

namespace kit::log {
class Logger;
}

namespace hearthpanel_backup::job {

struct Settings {
  std::string ServerDir = "/srv/minecraft";          // SERVER_DIR: the game's folder, above its logs
  std::string BackupDir = "/var/backups/hearthpanel";  // BACKUP_DIR
  std::int64_t Keep = 10;                             // BACKUP_KEEP: how many backups stay
  std::optional<std::uint64_t> MaxBytes;              // BACKUP_MAX_BYTES: how much they may hold; none: no bound
};

// Reads SERVER_DIR, BACKUP_DIR, BACKUP_KEEP and BACKUP_MAX_BYTES, each its default when unset;
// a number that does not read, or is below 1, is an error naming the variable.
std::pair<Settings, kit::Err> ReadSettings(const kit::env::Client& env);

// The game as the jobs reach it: its systemd unit, and its remote console for save-off.
struct Game {
  // systemd's word on the unit: "active", "inactive", "activating", ...; an error when it
  // cannot be asked.
  std::function<std::pair<std::string, kit::Err>()> State;
  std::function<kit::Err()> Stop;      // stops it, waiting until it has
  std::function<kit::Err()> Start;     // asks for it to start, not waiting
  // Runs a console command, when the console is on: the reply, or the error; a caller that
  // finds it off gets ErrConsoleOff.
  std::function<std::pair<std::string, kit::Err>(std::string_view command)> Command;
};

// The game through `systemctl` on the unit minecraft and the RCON of server.properties in the
// server folder.
Game SystemGame(const std::string& serverDir);

// The game's unit runs and its console is off: a copy of a world being written is no backup.
extern const kit::Err& ErrConsoleOff;

// For tests that end the process, or fill the disk, at a step: "archiving" (before the archive
// is written), "extracting" (once extraction has begun), and the swap's "journal", "moved" and
// "swapped".
struct Hooks {
  swap::StepHook Step;
};

// Everything a job needs besides its own arguments. Stopping tells whether SIGTERM came: a job
// then ends as soon as it can leave everything whole, and save-on still runs.
struct Context {
  Settings settings;
  kit::log::Logger& logger;
  Game game;
  std::function<bool()> stopping;
  Hooks hooks;
};

// A backup of the server folder, of the kind: with the game running, save-off and save-all
// flush first, save-on after, on every way out. The name made, or the error.
std::pair<std::string, kit::Err> Create(const Context& ctx, store::Kind kind);
// Puts the backup in place of the server folder's content, the game stopped meanwhile and a
// before-restore backup taken of what was there.
kit::Err Restore(const Context& ctx, const std::string& name);
// Removes the backup.
kit::Err Delete(const Context& ctx, const std::string& name);
// Finishes a restore a kill cut short, waiting for a job that runs; for the game's own start.
kit::Err Recover(const Context& ctx);
// save-on, when the game runs and its console is on: after a backup job, however it ended.
kit::Err SaveOn(const Context& ctx);

}  // namespace hearthpanel_backup::job
