#include "hearthpanel-backup/internal/job/job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>

#include "hearthpanel-backup/internal/archive/archive.hpp"
#include "hearthpanel-backup/internal/durable/durable.hpp"
#include "hearthpanel-backup/internal/leveldat/leveldat.hpp"
#include "hearthpanel/internal/properties/properties.hpp"
#include "hearthpanel/internal/rcon/rcon.hpp"
#include "internal/fd/fd.hpp"
#include "internal/log/log.hpp"
#include "internal/process/process.hpp"

namespace hearthpanel_backup::job {

const kit::Err& ErrConsoleOff = kit::NewSharedErr(
    "the game server is running and its remote console is off: set enable-rcon=true and rcon.password in "
    "server.properties (and restart the game), or stop the game, to back it up");

namespace {

using Clock = std::chrono::system_clock;
using kit::log::String;

constexpr std::string_view systemctl = "systemctl";
constexpr std::string_view unit = "minecraft";
// The game may take long to save a large world, or to stop.
constexpr std::chrono::minutes flushLimit{5}, stopLimit{5};
constexpr std::chrono::seconds commandLimit{10};
// How often a running job rewrites its progress.
constexpr std::chrono::milliseconds progressEvery{250};

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Whether the game is running, so that a backup needs its saving held, or a restore needs it
// stopped. A unit on its way up or down may be writing, yet cannot be asked to hold: none of
// the two.
std::pair<bool, kit::Err> gameRuns(const Context& ctx, bool steadyOnly) {
  auto [state, err] = ctx.game.State();
  if (err) return {false, err};
  if (state == "active" || state == "reloading") return {true, nullptr};
  if (steadyOnly && (state == "activating" || state == "deactivating"))
    return {false, kit::NewErr("the game server is " + state + ": try again once it is running or stopped")};
  return {state != "inactive" && state != "failed", nullptr};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The job's status file, rewritten as it goes: progress at most every progressEvery and
// without waiting for the disk (a lost one costs nothing), the end durably.
class reporter {
 public:
  reporter(const Context& ctx, std::string job, std::string name) : ctx_(ctx) {
    s_.Job = std::move(job);
    s_.Name = std::move(name);
    s_.State = "running";
    s_.StartedMs = nowMs();
  }
  void Name(std::string name) { s_.Name = std::move(name); }
  const std::string& NameOf() const { return s_.Name; }
  void Step(std::string step, std::uint64_t total = 0) {
    s_.Step = std::move(step);
    s_.StepStartedMs = nowMs();
    s_.BytesDone = 0;
    s_.BytesTotal = total;
    write(false);
  }
  // For the archive's progress: false once SIGTERM came.
  bool Progress(std::uint64_t done) {
    s_.BytesDone = done;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ >= progressEvery) write(false);
    return !ctx_.stopping();
  }
  void End(const kit::Err& err) {
    s_.State = err ? "failed" : "done";
    s_.Error = kit::TextOf(err);
    s_.EndedMs = nowMs();
    write(true);
  }

 private:
  void write(bool durable) {
    last_ = std::chrono::steady_clock::now();
    // A status that cannot be written leaves the panel without news, not the job without its work.
    durable::WriteFile(ctx_.settings.BackupDir, std::string(store::StatusFile), store::StatusJSON(s_), durable);
  }

  const Context& ctx_;
  store::Status s_;
  std::chrono::steady_clock::time_point last_{};
};

// What neither an archive takes nor a restore replaces, by the name at the server folder's top:
// the logs, the crash reports, the restore's own staging and the backup folder when it lies
// inside. A backup folder deeper inside would be swapped away with the folder above it.
std::pair<std::set<std::string>, kit::Err> keptNames(const Settings& s) {
  std::set<std::string> kept{"logs", "crash-reports", std::string(swap::StagingName)};
  namespace fs = std::filesystem;
  fs::path rel = fs::path(s.BackupDir).lexically_normal().lexically_relative(fs::path(s.ServerDir).lexically_normal());
  if (!rel.empty() && *rel.begin() != ".." && rel != ".") {
    if (std::distance(rel.begin(), rel.end()) != 1)
      return {kept, kit::NewErr("BACKUP_DIR " + s.BackupDir + " lies deep inside SERVER_DIR " + s.ServerDir +
                                ": put it at its top or outside")};
    kept.insert(rel.string());
  }
  return {kept, nullptr};
}

archive::Source sourceOf(const Settings& s, const std::set<std::string>& kept) {
  return {s.ServerDir, {kept.begin(), kept.end()}};
}

std::uint64_t freeBytes(const std::string& dir) {
  struct statvfs v;
  if (::statvfs(dir.c_str(), &v) != 0) return 0;
  return std::uint64_t(v.f_bavail) * v.f_frsize;
}

kit::Err enoughRoom(const std::string& dir, std::uint64_t needed, std::string_view what) {
  std::uint64_t free = freeBytes(dir);
  if (free >= needed) return nullptr;
  return kit::NewErr("not enough free space in " + dir + " for " + std::string(what) + ": " + std::to_string(free) +
                     " bytes free, " + std::to_string(needed) + " needed");
}

// Leftovers of a job that was killed: written beside, never renamed into place.
void dropPartials(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".partial")) ::unlink(e.path().c_str());
  }
}

// save-on on every way out once save-off went through.
class savingOff {
 public:
  explicit savingOff(const Context& ctx) : ctx_(ctx) {}
  ~savingOff() { End(); }
  savingOff(const savingOff&) = delete;
  savingOff& operator=(const savingOff&) = delete;

  kit::Err Begin() {
    if (auto [reply, err] = ctx_.game.Command("save-off"); err)
      return err == ErrConsoleOff ? err : kit::NewErr("save-off: " + err->Text());
    on_ = true;
    if (auto [reply, err] = ctx_.game.Command("save-all flush"); err) return kit::NewErr("save-all flush: " + err->Text());
    return nullptr;
  }
  void End() {
    if (!on_) return;
    on_ = false;
    if (auto [reply, err] = ctx_.game.Command("save-on"); err)
      ctx_.logger.Error("Could not turn saving back on", {String("error", err->Text())});
  }

 private:
  const Context& ctx_;
  bool on_ = false;
};

// The backup itself, under the lock: the archive beside its place, renamed in once whole and on
// the disk, then its metadata, which makes it one of the list; then retention, sparing what
// the caller names.
std::pair<std::string, kit::Err> createLocked(const Context& ctx, store::Kind kind, reporter& report,
                                              const std::set<std::string>& spared) {
  const Settings& s = ctx.settings;
  auto [kept, keptErr] = keptNames(s);
  if (keptErr) return {"", keptErr};
  const archive::Source src = sourceOf(s, kept);
  auto [active, stateErr] = gameRuns(ctx, true);
  if (stateErr) return {"", stateErr};
  savingOff saving(ctx);
  if (active) {
    report.Step("saving");
    if (kit::Err err = saving.Begin()) return {"", err};
  }
  report.Step("measuring");
  auto [worldBytes, measureErr] = archive::Measure(src);
  if (measureErr) return {"", measureErr};
  if (kit::Err err = enoughRoom(s.BackupDir, worldBytes, "a backup of the world")) return {"", err};

  // One backup a second, whatever its kind, so that names sort as the backups were made.
  auto when = Clock::now();
  std::string name = store::NewName(when, kind);
  auto listed = store::List(s.BackupDir);
  if (listed.second) return {"", listed.second};
  const std::vector<store::Backup>& existing = listed.first;
  auto taken = [&](const std::string& n) {
    return std::any_of(existing.begin(), existing.end(),
                       [&](const store::Backup& b) { return b.Name.compare(0, 16, n, 0, 16) == 0; });
  };
  while (taken(name) || exists(s.BackupDir + "/" + store::ArchiveFile(name)))
    name = store::NewName(when += std::chrono::seconds(1), kind);
  if (kind != store::Kind::BeforeRestore) report.Name(name);
  const std::string partial = s.BackupDir + "/." + store::ArchiveFile(name) + ".partial";
  kit::fd::Unique out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
  if (out.Get() < 0) return {"", durable::PathError("open", partial, errno)};
  auto fail = [&](kit::Err err) {
    ::unlink(partial.c_str());
    return std::pair<std::string, kit::Err>{"", std::move(err)};
  };

  report.Step("archiving", worldBytes);
  if (ctx.hooks.Step) ctx.hooks.Step("archiving");
  auto [written, err] = archive::Create(src, out.Get(), partial, [&](std::uint64_t n) { return report.Progress(n); });
  if (err) return fail(err);
  if (::fsync(out.Get()) != 0) return fail(durable::PathError("sync", partial, errno));
  out.Close();
  // The world is copied: the game may save again while the rest is done.
  saving.End();
  const std::string archivePath = s.BackupDir + "/" + store::ArchiveFile(name);
  if (::rename(partial.c_str(), archivePath.c_str()) != 0) return fail(durable::PathError("rename", partial, errno));

  store::Backup b{name, written.Bytes, store::UTCText(when), kind, written.SHA256, leveldat::ServerVersion(s.ServerDir), worldBytes};
  kit::json::Writer meta(kit::json::Escaping::Log);
  store::WriteJSON(meta, b);
  if (kit::Err metaErr = durable::WriteFile(s.BackupDir, store::MetaFile(name), meta.Buffer())) {
    ::unlink(archivePath.c_str());
    return {"", metaErr};
  }
  ctx.logger.Info("Backup created", {String("name", name), String("bytes", std::to_string(b.Bytes)),
                                     String("sha256", b.SHA256)});

  // Retention: a backup leaves the list with its metadata first, so it is never half there.
  auto [all, allErr] = store::List(s.BackupDir);
  if (allErr) return {name, nullptr};
  std::set<std::string> keep = spared;
  keep.insert(name);
  for (const std::string& old : store::Expired(all, s.Keep, s.MaxBytes, keep)) {
    ::unlink((s.BackupDir + "/" + store::MetaFile(old)).c_str());
    ::unlink((s.BackupDir + "/" + store::ArchiveFile(old)).c_str());
    ctx.logger.Info("Backup removed by retention", {String("name", old)});
  }
  durable::SyncDir(s.BackupDir);
  return {name, nullptr};
}

// Takes the lock and clears what a killed job left: partial files, and a restore cut short,
// finished now; its plan tells whether that restore had stopped the game.
std::pair<store::Lock, kit::Err> begin(const Context& ctx, const std::set<std::string>& kept,
                                       std::optional<swap::Plan>& finished) {
  auto [lock, err] = store::Lock::Take(ctx.settings.BackupDir);
  if (err) return {store::Lock(), err};
  dropPartials(ctx.settings.BackupDir);
  auto [plan, recoverErr] = swap::Recover(ctx.settings.ServerDir, kept);
  if (recoverErr) return {store::Lock(), kit::NewErr("finishing a restore cut short: " + recoverErr->Text())};
  if (plan) ctx.logger.Info("Finished a restore cut short", {String("name", plan->Name)});
  finished = plan;
  return {std::move(lock), nullptr};
}

std::optional<store::Backup> find(const std::string& dir, const std::string& name) {
  if (!store::KindOfName(name)) return std::nullopt;
  for (store::Backup& b : store::List(dir).first)
    if (b.Name == name) return std::move(b);
  return std::nullopt;
}

kit::Err noSuch(const std::string& name) {
  return kit::NewErr("no backup named \"" + name + "\"");
}

}  // namespace

std::pair<Settings, kit::Err> ReadSettings(const kit::env::Client& env) {
  Settings s;
  s.ServerDir = env.GetOr("SERVER_DIR", s.ServerDir);
  s.BackupDir = env.GetOr("BACKUP_DIR", s.BackupDir);
  auto number = [&](std::string_view key, std::optional<std::int64_t>& into) -> kit::Err {
    if (env.Get(key).first.empty()) return nullptr;
    auto [n, err] = env.Int(key);
    if (err) return err;
    if (n < 1) return kit::NewErr(std::string(key) + ": must be 1 or more");
    into = n;
    return nullptr;
  };
  std::optional<std::int64_t> keep, maxBytes;
  if (kit::Err err = number("BACKUP_KEEP", keep)) return {s, err};
  if (kit::Err err = number("BACKUP_MAX_BYTES", maxBytes)) return {s, err};
  if (keep) s.Keep = *keep;
  if (maxBytes) s.MaxBytes = std::uint64_t(*maxBytes);
  return {s, nullptr};
}

Game SystemGame(const std::string& serverDir) {
  auto props = std::make_shared<hearthpanel::properties::File>(serverDir + "/server.properties");
  auto client = std::make_shared<std::unique_ptr<hearthpanel::rcon::Client>>();
  Game g;
  g.State = []() -> std::pair<std::string, kit::Err> {
    // is-active exits non-zero for every state but active; only no answer at all is a failure.
    auto [out, err] = kit::process::Run(systemctl, {"is-active", std::string(unit)});
    if (out.ends_with('\n')) out.pop_back();
    if (out.empty()) return {"", kit::NewErr("systemctl is-active minecraft: " + kit::TextOf(err))};
    return {out, nullptr};
  };
  g.Stop = [] { return kit::process::Run(systemctl, {"stop", std::string(unit)}, {.Timeout = stopLimit}).second; };
  g.Start = [] { return kit::process::Run(systemctl, {"start", "--no-block", std::string(unit)}).second; };
  g.Command = [props, client](std::string_view command) -> std::pair<std::string, kit::Err> {
    if (!*client) {
      auto [p, err] = props->Read();
      if (err) return {"", err};
      if (!p.EnableRcon) return {"", ErrConsoleOff};
      *client = std::make_unique<hearthpanel::rcon::Client>(p.Host(), p.RconPort, p.RconPassword);
    }
    auto limit = command == "save-all flush" ? std::chrono::seconds(flushLimit) : commandLimit;
    return (*client)->Run(command, kit::await::Clock::now() + limit);
  };
  return g;
}

std::pair<std::string, kit::Err> Create(const Context& ctx, store::Kind kind) {
  auto [kept, keptErr] = keptNames(ctx.settings);
  if (keptErr) return {"", keptErr};
  std::optional<swap::Plan> finished;
  auto [lock, err] = begin(ctx, kept, finished);
  if (err) return {"", err};
  if (finished && finished->GameWasActive) ctx.game.Start();
  reporter report(ctx, "create", "");
  ctx.logger.Info("Backup started", {String("kind", store::KindName(kind))});
  auto [name, createErr] = createLocked(ctx, kind, report, {});
  report.End(createErr);
  if (createErr) ctx.logger.Error("Backup failed", {String("error", createErr->Text())});
  return {name, createErr};
}

kit::Err Restore(const Context& ctx, const std::string& name) {
  const Settings& s = ctx.settings;
  auto keptOrErr = keptNames(s);
  if (keptOrErr.second) return keptOrErr.second;
  const std::set<std::string>& kept = keptOrErr.first;
  std::optional<swap::Plan> finished;
  auto [lock, err] = begin(ctx, kept, finished);
  if (err) return err;
  // A restart of this very restore after a kill: finishing it was the rest of the work.
  if (finished && finished->Name == name) {
    if (finished->GameWasActive) ctx.game.Start();
    return nullptr;
  }

  reporter report(ctx, "restore", name);
  ctx.logger.Info("Restore started", {String("name", name)});
  bool gameWasActive = finished && finished->GameWasActive;
  auto run = [&]() -> kit::Err {
    auto b = find(s.BackupDir, name);
    if (!b) return noSuch(name);
    // A damaged archive is found before the game is stopped for it.
    report.Step("verifying", b->Bytes);
    kit::fd::Unique in(::open((s.BackupDir + "/" + store::ArchiveFile(name)).c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0) return durable::PathError("open", s.BackupDir + "/" + store::ArchiveFile(name), errno);
    auto [sum, sumErr] = archive::SHA256Of(in.Get(), [&](std::uint64_t n) { return report.Progress(n); });
    if (sumErr) return kit::NewErr("read " + store::ArchiveFile(name) + ": " + sumErr->Text());
    if (sum != b->SHA256)
      return kit::NewErr("backup " + name + " is damaged: its SHA-256 is " + sum + ", not " + b->SHA256);
    if (kit::Err roomErr = enoughRoom(s.ServerDir, b->WorldBytes, "the restored world")) return roomErr;

    auto [runs, stateErr] = gameRuns(ctx, false);
    if (stateErr) return stateErr;
    if (runs) {
      report.Step("stopping");
      gameWasActive = true;
      if (kit::Err stopErr = ctx.game.Stop()) return kit::NewErr("systemctl stop minecraft: " + stopErr->Text());
    }
    auto [before, beforeErr] = createLocked(ctx, store::Kind::BeforeRestore, report, {name});
    if (beforeErr) return kit::NewErr("before-restore backup: " + beforeErr->Text());
    if (ctx.stopping()) return archive::ErrStopped;

    if (kit::Err prepErr = swap::Prepare(s.ServerDir)) return prepErr;
    report.Step("extracting", b->WorldBytes);
    // The verification read with pread: the archive's offset is still at its start.
    bool told = false;
    kit::Err extractErr = archive::Extract(in.Get(), swap::NewTree(s.ServerDir), [&](std::uint64_t n) {
      if (!told && ctx.hooks.Step) ctx.hooks.Step("extracting");
      told = true;
      return report.Progress(n);
    });
    if (extractErr) {
      durable::RemoveTree(s.ServerDir + "/" + std::string(swap::StagingName));
      return extractErr;
    }
    report.Step("swapping");
    return swap::Commit(s.ServerDir, kept, {name, gameWasActive}, ctx.hooks.Step);
  };
  kit::Err runErr = run();
  if (gameWasActive) {
    // The old world or the restored one is whole in place either way: the game goes on.
    if (kit::Err startErr = ctx.game.Start())
      ctx.logger.Error("Could not start the game again", {String("error", startErr->Text())});
  }
  report.End(runErr);
  if (runErr) {
    ctx.logger.Error("Restore failed", {String("name", name), String("error", runErr->Text())});
  } else {
    ctx.logger.Info("Restored", {String("name", name)});
  }
  return runErr;
}

kit::Err Delete(const Context& ctx, const std::string& name) {
  auto [lock, err] = store::Lock::Take(ctx.settings.BackupDir);
  if (err) return err;
  if (!find(ctx.settings.BackupDir, name)) return noSuch(name);
  const std::string meta = ctx.settings.BackupDir + "/" + store::MetaFile(name);
  if (::unlink(meta.c_str()) != 0) return durable::PathError("remove", meta, errno);
  ::unlink((ctx.settings.BackupDir + "/" + store::ArchiveFile(name)).c_str());
  durable::SyncDir(ctx.settings.BackupDir);
  ctx.logger.Info("Backup deleted", {String("name", name)});
  return nullptr;
}

kit::Err Recover(const Context& ctx) {
  auto [kept, keptErr] = keptNames(ctx.settings);
  if (keptErr) return keptErr;
  // Nothing to finish, and no backup folder to lock: the common case at every start of the game.
  if (!exists(ctx.settings.ServerDir + "/" + std::string(swap::StagingName))) return nullptr;
  auto [lock, err] = store::Lock::Share(ctx.settings.BackupDir);
  if (err) return err;
  auto [plan, recoverErr] = swap::Recover(ctx.settings.ServerDir, kept);
  if (plan) ctx.logger.Info("Finished a restore cut short", {String("name", plan->Name)});
  return recoverErr;
}

kit::Err SaveOn(const Context& ctx) {
  auto [runs, stateErr] = gameRuns(ctx, false);
  if (stateErr || !runs) return stateErr;
  auto [reply, err] = ctx.game.Command("save-on");
  return err == ErrConsoleOff ? nullptr : err;
}

}  // namespace hearthpanel_backup::job
