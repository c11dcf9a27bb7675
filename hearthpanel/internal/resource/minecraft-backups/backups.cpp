#include "hearthpanel/internal/resource/minecraft-backups/backups.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "hearthpanel/internal/activity/activity.hpp"
#include "hearthpanel/internal/resource/minecraft-status/status.hpp"
#include "internal/fd/fd.hpp"
#include "internal/fileserver/fileserver.hpp"
#include "internal/http/error.hpp"
#include "internal/process/process.hpp"
#include "internal/rest/rest.hpp"
#include "internal/router/router.hpp"

namespace hearthpanel::resource::minecraft_backups {

namespace store = hearthpanel_backup::store;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view busyText = "a backup or restore is running";
// A download of several gigabytes over a slow link takes what it takes; one whose client stops
// taking bytes is cut after the server's write deadline.
constexpr std::chrono::seconds downloadIdle{35};

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::string timeOfMs(std::int64_t ms) { return store::UTCText(Clock::time_point(std::chrono::milliseconds(ms))); }

// What the page shows of a job: its status, and for a running step the time left at the pace
// so far.
void writeJob(kit::json::Writer& w, const store::Status& s) {
  w.BeginObject().Key("job").String(s.Job).Key("name").String(s.Name).Key("state").String(s.State);
  w.Key("step").String(s.Step).Key("bytesDone").Uint(s.BytesDone).Key("bytesTotal").Uint(s.BytesTotal);
  if (s.State == "running" && s.BytesDone > 0 && s.BytesTotal > s.BytesDone && s.StepStartedMs > 0) {
    double elapsed = double(nowMs() - s.StepStartedMs) / 1000;
    w.Key("secondsLeft").Uint(std::uint64_t(elapsed * double(s.BytesTotal - s.BytesDone) / double(s.BytesDone)));
  }
  if (s.StartedMs > 0) w.Key("started").String(timeOfMs(s.StartedMs));
  if (s.EndedMs > 0) w.Key("ended").String(timeOfMs(s.EndedMs));
  if (!s.Error.empty()) w.Key("error").String(s.Error);
  w.EndObject();
}

struct listReply {
  const std::vector<store::Backup>& backups;
  const std::optional<store::Status>& job;
};

void WriteJSON(kit::json::Writer& w, const listReply& r) {
  w.BeginObject().Key("backups").BeginArray();
  for (const store::Backup& b : r.backups) store::WriteJSON(w, b);
  w.EndArray().Key("job");
  if (r.job) {
    writeJob(w, *r.job);
  } else {
    w.Null();
  }
  w.EndObject();
}

void replyText(kit::http::ResponseWriter& w, int status, std::string_view text) {
  w.WriteHeader(status);
  w.Write(text);
}

std::string outcomeOf(int status, std::string_view text) {
  return status < 300 ? std::string(status == 202 ? "started" : activity::Done) : std::string(text);
}

}  // namespace

std::optional<store::Status> Resource::job() {
  std::optional<store::Status> s = store::ReadStatus(BackupDir);
  if (store::Held(BackupDir)) {
    {
      std::lock_guard lock(mu_);
      starting_.reset();
    }
    // A job that has just taken the lock may not have told of itself yet (a delete never does).
    if (!s || s->State != "running") {
      s = store::Status();
      s->State = "running";
    }
    return s;
  }
  std::lock_guard lock(mu_);
  if (starting_) {
    bool shown = s && s->StartedMs != starting_->lastStartedMs;
    if (!shown) {
      store::Status pending;
      pending.Job = starting_->job;
      pending.Name = starting_->name;
      pending.State = "starting";
      if (std::chrono::steady_clock::now() - starting_->at >= StartingBound) {
        pending.State = "failed";
        pending.Error = "the job did not start: see journalctl -u " + starting_->unit;
      }
      return pending;
    }
    starting_.reset();
  }
  // A job that says it runs yet holds no lock was killed before it could say more.
  if (s && s->State == "running") {
    s->State = "failed";
    s->Error = "the job ended before it was done (killed?): see the journal of its unit";
  }
  return s;
}

bool Resource::busy() {
  auto s = job();
  return s && (s->State == "running" || s->State == "starting");
}

void Resource::record(const kit::http::Request& r, std::string_view action, std::string_view argument,
                      std::string_view outcome, std::chrono::steady_clock::time_point began) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  Activity->Add(r, action, argument, outcome, seconds);
}

int Resource::start(kit::http::ResponseWriter& w, kit::http::Request& r, std::string_view action, std::string job,
                    std::string name, std::string unit) {
  const auto began = std::chrono::steady_clock::now();
  auto finish = [&](int status, std::string_view text) {
    record(r, action, name, outcomeOf(status, text), began);
    replyText(w, status, text);
    return status;
  };
  if (busy()) return finish(409, busyText);
  {
    std::lock_guard lock(mu_);
    // Another request may have started one meanwhile.
    if (starting_) return finish(409, busyText);
    auto s = store::ReadStatus(BackupDir);
    starting_ = starting{began, job, name, unit, s ? s->StartedMs : 0};
  }
  auto [out, err] = kit::process::Run(minecraft_status::Tool, {"start", "--no-block", unit});
  if (err) {
    std::lock_guard lock(mu_);
    starting_.reset();
    return finish(500, err->Text());
  }
  return finish(202, "");
}

std::optional<std::string> Resource::named(kit::http::ResponseWriter& w, kit::http::Request& r, std::string_view action) {
  std::string name = kit::router::Param(r, "name");
  if (store::KindOfName(name)) {
    for (const store::Backup& b : store::List(BackupDir).first)
      if (b.Name == name) return name;
  }
  if (!action.empty()) record(r, action, name, "no such backup", std::chrono::steady_clock::now());
  kit::http::Error(w, "404 page not found", 404);
  return std::nullopt;
}

void Resource::List(kit::http::ResponseWriter& w, kit::http::Request& r) {
  // No folder yet is no backup yet: the backup units make none until the admin does.
  struct stat st;
  if (::stat(BackupDir.c_str(), &st) != 0 && errno == ENOENT) {
    kit::rest::JSON(w, r, listReply{{}, std::nullopt});
    return;
  }
  auto [backups, err] = store::List(BackupDir);
  if (err) {
    replyText(w, 500, err->Text());
    return;
  }
  std::optional<store::Status> s = job();
  kit::rest::JSON(w, r, listReply{backups, s});
}

void Resource::Create(kit::http::ResponseWriter& w, kit::http::Request& r) {
  start(w, r, "backup", "create", "", std::string(BackupUnit));
}

void Resource::Restore(kit::http::ResponseWriter& w, kit::http::Request& r) {
  auto name = named(w, r, "restore");
  if (!name) return;
  start(w, r, "restore", "restore", *name, std::string(RestoreUnit) + *name + ".service");
}

void Resource::Download(kit::http::ResponseWriter& w, kit::http::Request& r) {
  auto name = named(w, r, "");
  if (!name) return;
  const std::string file = store::ArchiveFile(*name);
  kit::fd::Unique fd(::open((BackupDir + "/" + file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    replyText(w, 500, "open " + BackupDir + "/" + file + ": " + kit::ErrnoText(fd.Get() < 0 ? errno : EISDIR));
    return;
  }
  w.Headers().Set("Content-Disposition", "attachment; filename=\"" + file + "\"");
  w.BoundByProgress(downloadIdle);
  kit::fileserver::ServeContent(w, r, fd.Get(), st, "application/zstd");
}

void Resource::Delete(kit::http::ResponseWriter& w, kit::http::Request& r) {
  const auto began = std::chrono::steady_clock::now();
  auto name = named(w, r, "delete-backup");
  if (!name) return;
  if (busy()) {
    record(r, "delete-backup", *name, busyText, began);
    replyText(w, 409, busyText);
    return;
  }
  // The unit is a oneshot: systemctl returns once the backup is gone, or the job failed.
  auto [out, err] = kit::process::Run(minecraft_status::Tool, {"start", std::string(DeleteUnit) + *name + ".service"});
  record(r, "delete-backup", *name, err ? err->Text() : std::string(activity::Done), began);
  if (err) {
    replyText(w, 500, err->Text());
    return;
  }
  w.WriteHeader(204);
}

}  // namespace hearthpanel::resource::minecraft_backups
