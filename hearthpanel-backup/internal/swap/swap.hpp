#pragma once
// Putting a restored tree in place of the server folder's content, so that a kill or a power
// cut at any point ends in the old content or the restored one, whole. The restored tree is
// extracted into .hearthpanel-restore/new inside the server folder (the same file system, so
// entries move by rename); a journal listing its entries is made durable before the first
// rename, and each entry then moves by one rename: the old one into .hearthpanel-restore/old,
// the restored one into its place. Whoever finds the journal (the next job, or the game's own
// start) finishes the moves it lists; a staging folder without one is an extraction cut short,
// and is dropped.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.hpp"

namespace hearthpanel_backup::swap {

inline constexpr std::string_view StagingName = ".hearthpanel-restore";

// What the journal keeps of the restore it belongs to.
struct Plan {
  std::string Name;            // the backup restored
  bool GameWasActive = false;  // so that whoever finishes it knows to start the game again
  bool operator==(const Plan&) const = default;
};

// Called at each step, for tests that end the process there: "journal" (made durable), "moved"
// (after each entry), "swapped" (everything in place, the journal not yet gone).
using StepHook = std::function<void(std::string_view step)>;

// The folder below server the restored tree is to be extracted into.
std::string NewTree(const std::string& server);

// Drops what an extraction cut short left, and makes NewTree empty. Refuses while a journal
// waits to be finished (Recover first).
kit::Err Prepare(const std::string& server);

// Moves every entry of NewTree into server, and every other entry of server but those in kept
// (names of its top level: the logs, the backup folder) out of the way; then removes what
// is left of the old content, which the caller has a backup of.
kit::Err Commit(const std::string& server, const std::set<std::string>& kept, const Plan& plan,
                const StepHook& step = nullptr);

// Finishes a swap a kill cut short, or drops an extraction that was; the plan of a swap it
// finished, none when there was nothing to finish. kept as for Commit.
std::pair<std::optional<Plan>, kit::Err> Recover(const std::string& server, const std::set<std::string>& kept);

}  // namespace hearthpanel_backup::swap
