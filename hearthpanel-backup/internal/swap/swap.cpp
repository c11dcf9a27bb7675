#include "hearthpanel-backup/internal/swap/swap.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "hearthpanel-backup/internal/durable/durable.hpp"

namespace hearthpanel_backup::swap {

namespace {

constexpr std::string_view journalName = "journal";
constexpr std::string_view journalMagic = "hearthpanel-restore 1";

std::string staging(const std::string& server) { return server + "/" + std::string(StagingName); }
std::string oldTree(const std::string& server) { return staging(server) + "/old"; }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names a folder holds.
std::pair<std::vector<std::string>, kit::Err> namesIn(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {{}, durable::PathError("open", dir, errno)};
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return {std::move(out), nullptr};
}

// The journal: its magic line, then the plan and the restored entries' names, each ended by a
// NUL, since a file name may hold any other byte.
std::string journalText(const Plan& plan, const std::vector<std::string>& entries) {
  std::string out(journalMagic);
  out += '\n';
  out.append(plan.Name).push_back('\0');
  out.append(plan.GameWasActive ? "active" : "inactive").push_back('\0');
  for (const std::string& e : entries) out.append(e).push_back('\0');
  return out;
}

std::pair<std::optional<std::pair<Plan, std::vector<std::string>>>, kit::Err> readJournal(const std::string& server) {
  const std::string path = staging(server) + "/" + std::string(journalName);
  if (!exists(path)) return {std::nullopt, nullptr};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {std::nullopt, durable::PathError("open", path, errno)};
  std::ostringstream text;
  text << in.rdbuf();
  std::string_view rest = text.view();
  if (!rest.starts_with(std::string(journalMagic) + "\n")) return {std::nullopt, kit::NewErr(path + ": not a journal of a restore")};
  rest.remove_prefix(journalMagic.size() + 1);
  std::vector<std::string> fields;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) return {std::nullopt, kit::NewErr(path + ": cut short")};
    fields.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  if (fields.size() < 2) return {std::nullopt, kit::NewErr(path + ": cut short")};
  Plan plan{fields[0], fields[1] == "active"};
  return {std::make_pair(plan, std::vector<std::string>(fields.begin() + 2, fields.end())), nullptr};
}

kit::Err move(const std::string& from, const std::string& to) {
  // Never over something: a name taken at the target means the state is not one we made.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return durable::PathError("rename", from, errno);
  return nullptr;
}

// Brings each listed entry from NewTree into server (its old one first into the old tree), and
// moves what else server holds, but the kept names, into the old tree. Every move is one
// rename, and a move already made is seen as made, so this may run any number of times.
kit::Err finish(const std::string& server, const std::set<std::string>& kept, const std::vector<std::string>& restored,
                const StepHook& step) {
  const std::string newDir = NewTree(server), oldDir = oldTree(server);
  if (!exists(oldDir) && ::mkdir(oldDir.c_str(), 0700) != 0) return durable::PathError("mkdir", oldDir, errno);
  std::set<std::string> restoredSet(restored.begin(), restored.end());
  for (const std::string& e : restored) {
    const std::string from = newDir + "/" + e, to = server + "/" + e, aside = oldDir + "/" + e;
    if (!exists(from)) continue;  // in place already
    if (exists(to))
      if (kit::Err err = move(to, aside)) return err;
    if (kit::Err err = move(from, to)) return err;
    if (step) step("moved");
  }
  auto [present, err] = namesIn(server);
  if (err) return err;
  for (const std::string& e : present) {
    if (kept.contains(e) || restoredSet.contains(e) || e == StagingName) continue;
    if (kit::Err moveErr = move(server + "/" + e, oldDir + "/" + e)) return moveErr;
    if (step) step("moved");
  }
  for (const std::string& dir : {server, newDir, oldDir})
    if (kit::Err syncErr = durable::SyncDir(dir)) return syncErr;
  if (step) step("swapped");
  const std::string journal = staging(server) + "/" + std::string(journalName);
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return durable::PathError("remove", journal, errno);
  if (kit::Err syncErr = durable::SyncDir(staging(server))) return syncErr;
  return durable::RemoveTree(staging(server));
}

}  // namespace

std::string NewTree(const std::string& server) { return staging(server) + "/new"; }

kit::Err Prepare(const std::string& server) {
  if (exists(staging(server) + "/" + std::string(journalName)))
    return kit::NewErr("a restore cut short waits to be finished in " + staging(server));
  if (kit::Err err = durable::RemoveTree(staging(server))) return err;
  if (::mkdir(staging(server).c_str(), 0700) != 0) return durable::PathError("mkdir", staging(server), errno);
  if (::mkdir(NewTree(server).c_str(), 0700) != 0) return durable::PathError("mkdir", NewTree(server), errno);
  return nullptr;
}

kit::Err Commit(const std::string& server, const std::set<std::string>& kept, const Plan& plan, const StepHook& step) {
  auto [restored, err] = namesIn(NewTree(server));
  if (err) return err;
  // What was extracted must be on the disk before the journal points at it.
  if (kit::Err syncErr = durable::SyncFileSystem(NewTree(server))) return syncErr;
  if (kit::Err writeErr = durable::WriteFile(staging(server), std::string(journalName), journalText(plan, restored)))
    return writeErr;
  if (step) step("journal");
  return finish(server, kept, restored, step);
}

std::pair<std::optional<Plan>, kit::Err> Recover(const std::string& server, const std::set<std::string>& kept) {
  if (!exists(staging(server))) return {std::nullopt, nullptr};
  auto [journal, err] = readJournal(server);
  if (err) return {std::nullopt, err};
  if (!journal) return {std::nullopt, durable::RemoveTree(staging(server))};
  if (kit::Err finishErr = finish(server, kept, journal->second, nullptr)) return {std::nullopt, finishErr};
  return {journal->first, nullptr};
}

}  // namespace hearthpanel_backup::swap
