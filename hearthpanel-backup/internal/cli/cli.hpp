#pragma once
// The backup program's command line:
//   hearthpanel-backup create          a backup (kind "scheduled" when a timer started the unit)
//   hearthpanel-backup restore NAME    the backup NAME put in place of the world
//   hearthpanel-backup delete NAME     the backup NAME removed
//   hearthpanel-backup recover         a restore cut short finished (before the game starts)
//   hearthpanel-backup save-on         the game's saving turned back on (after a backup job)
// Settings come from the environment (job::ReadSettings); the log goes to standard error as
// JSON lines, as the panel's does. Exit status 0 on success, 1 on failure, 2 for a wrong
// command line.

#include "hearthpanel-backup/internal/job/job.hpp"

namespace hearthpanel_backup::cli {

int Run(int argc, char** argv, const job::Hooks& hooks = {});

}  // namespace hearthpanel_backup::cli
