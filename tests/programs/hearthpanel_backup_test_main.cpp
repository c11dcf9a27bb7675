// The backup program exactly as shipped, except that it kills itself with SIGKILL at the step
// named by HEARTHPANEL_BACKUP_TEST_KILL_AT, so process-level tests can cut a job short exactly
// there.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "hearthpanel-backup/internal/cli/cli.hpp"

int main(int argc, char** argv) {
  const char* at = std::getenv("HEARTHPANEL_BACKUP_TEST_KILL_AT");
  std::string killAt = at ? at : "";
  hearthpanel_backup::job::Hooks hooks;
  hooks.Step = [killAt](std::string_view step) {
    if (step == killAt) ::raise(SIGKILL);
  };
  return hearthpanel_backup::cli::Run(argc, argv, hooks);
}
