#include "hearthpanel-backup/internal/store/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

#include "hearthpanel-backup/internal/durable/durable.hpp"
#include "internal/json/decode.hpp"

namespace hearthpanel_backup::store {

namespace {

struct kindNames {
  Kind kind;
  std::string_view text;  // in the metadata and the list
  std::string_view tag;   // in the name
};
constexpr std::array<kindNames, 3> kinds{{
    {Kind::Manual, "manual", "manual"},
    {Kind::Scheduled, "scheduled", "scheduled"},
    {Kind::BeforeRestore, "before-restore", "before_restore"},
}};

std::optional<Kind> kindOfText(std::string_view text) {
  for (const kindNames& k : kinds)
    if (k.text == text) return k.kind;
  return std::nullopt;
}

// A small file read whole; empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lock's whole file, for taking it or asking who holds it.
struct flock wholeFile(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

}  // namespace

std::string_view KindName(Kind kind) {
  for (const kindNames& k : kinds)
    if (k.kind == kind) return k.text;
  return "manual";
}

std::string NewName(std::chrono::system_clock::time_point when, Kind kind) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm;
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  for (const kindNames& k : kinds)
    if (k.kind == kind) return std::string(stamp) + "_" + std::string(k.tag);
  return stamp;
}

std::optional<Kind> KindOfName(std::string_view name) {
  // 8 digits, "T", 6 digits, "Z", "_", then the kind's tag.
  constexpr std::size_t stampSize = 16;
  if (name.size() <= stampSize + 1 || name[8] != 'T' || name[15] != 'Z' || name[16] != '_') return std::nullopt;
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && (name[i] < '0' || name[i] > '9')) return std::nullopt;
  std::string_view tag = name.substr(stampSize + 1);
  for (const kindNames& k : kinds)
    if (k.tag == tag) return k.kind;
  return std::nullopt;
}

std::string UTCText(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm;
  ::gmtime_r(&s, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string ArchiveFile(std::string_view name) { return std::string(name) + ".tar.zst"; }
std::string MetaFile(std::string_view name) { return std::string(name) + ".json"; }

void WriteJSON(kit::json::Writer& w, const Backup& b) {
  w.BeginObject().Key("name").String(b.Name).Key("bytes").Uint(b.Bytes).Key("created").String(b.Created);
  w.Key("kind").String(KindName(b.Kind)).Key("sha256").String(b.SHA256);
  if (!b.Version.empty()) w.Key("version").String(b.Version);
  w.Key("worldBytes").Uint(b.WorldBytes).EndObject();
}

std::pair<Backup, kit::Err> ParseBackup(std::string_view json) {
  Backup b;
  std::string kind;
  std::int64_t bytes = -1, worldBytes = 0;
  kit::json::Fields fields{{"name", &b.Name},   {"bytes", &bytes},     {"created", &b.Created}, {"kind", &kind},
                           {"sha256", &b.SHA256}, {"version", &b.Version}, {"worldBytes", &worldBytes}};
  if (kit::Err err = kit::json::DecodeFields(json, fields)) return {Backup(), err};
  auto k = kindOfText(kind);
  if (!k || bytes < 0 || worldBytes < 0 || b.SHA256.size() != 64 || KindOfName(b.Name) != k)
    return {Backup(), kit::NewErr("not a backup's metadata")};
  b.Kind = *k;
  b.Bytes = std::uint64_t(bytes);
  b.WorldBytes = std::uint64_t(worldBytes);
  return {b, nullptr};
}

std::pair<std::vector<Backup>, kit::Err> List(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {{}, durable::PathError("open", dir, errno)};
  std::vector<Backup> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view file = e->d_name;
    if (!file.ends_with(".json")) continue;
    std::string_view name = file.substr(0, file.size() - 5);
    if (!KindOfName(name)) continue;
    auto [b, err] = ParseBackup(readSmallFile(dir + "/" + std::string(file)));
    struct stat st;
    if (err || b.Name != name || ::fstatat(::dirfd(d), ArchiveFile(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    out.push_back(std::move(b));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.Name < b.Name; });
  return {std::move(out), nullptr};
}

std::vector<std::string> Expired(const std::vector<Backup>& oldestFirst, std::int64_t keep,
                                 std::optional<std::uint64_t> maxBytes, const std::set<std::string>& spared) {
  std::size_t left = oldestFirst.size();
  std::uint64_t bytes = 0;
  for (const Backup& b : oldestFirst) bytes += b.Bytes;
  const std::size_t keepAtMost = std::size_t(std::max<std::int64_t>(keep, 1));
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < oldestFirst.size(); ++i) {
    bool over = left > keepAtMost || (maxBytes && bytes > *maxBytes);
    if (!over) break;
    const Backup& b = oldestFirst[i];
    if (spared.contains(b.Name)) continue;
    out.push_back(b.Name);
    --left;
    bytes -= b.Bytes;
  }
  return out;
}

std::string StatusJSON(const Status& s) {
  kit::json::Writer w(kit::json::Escaping::Log);
  w.BeginObject().Key("job").String(s.Job).Key("name").String(s.Name).Key("state").String(s.State);
  w.Key("step").String(s.Step).Key("bytesDone").Uint(s.BytesDone).Key("bytesTotal").Uint(s.BytesTotal);
  w.Key("startedMs").Int(s.StartedMs).Key("stepStartedMs").Int(s.StepStartedMs).Key("endedMs").Int(s.EndedMs).Key("error").String(s.Error).EndObject();
  return std::move(w.Buffer());
}

std::optional<Status> ReadStatus(const std::string& dir) {
  Status s;
  std::int64_t done = 0, total = 0;
  kit::json::Fields fields{{"job", &s.Job},           {"name", &s.Name},         {"state", &s.State},
                           {"step", &s.Step},         {"bytesDone", &done},      {"bytesTotal", &total},
                           {"startedMs", &s.StartedMs}, {"stepStartedMs", &s.StepStartedMs},
                           {"endedMs", &s.EndedMs},     {"error", &s.Error}};
  if (kit::json::DecodeFields(readSmallFile(dir + "/" + std::string(StatusFile)), fields) || s.State.empty())
    return std::nullopt;
  s.BytesDone = std::uint64_t(std::max<std::int64_t>(done, 0));
  s.BytesTotal = std::uint64_t(std::max<std::int64_t>(total, 0));
  return s;
}

const kit::Err& ErrBusy = kit::NewSharedErr("another backup or restore is running");

std::pair<Lock, kit::Err> Lock::Take(const std::string& dir) {
  const std::string path = dir + "/" + std::string(LockFile);
  Lock lock;
  lock.fd_.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (lock.fd_.Get() < 0) return {Lock(), durable::PathError("open", path, errno)};
  struct flock l = wholeFile(F_WRLCK);
  if (::fcntl(lock.fd_.Get(), F_OFD_SETLK, &l) != 0) {
    if (errno == EAGAIN || errno == EACCES) return {Lock(), ErrBusy};
    return {Lock(), durable::PathError("lock", path, errno)};
  }
  return {std::move(lock), nullptr};
}

std::pair<Lock, kit::Err> Lock::Share(const std::string& dir) {
  const std::string path = dir + "/" + std::string(LockFile);
  Lock lock;
  lock.fd_.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (lock.fd_.Get() < 0) return {Lock(), durable::PathError("open", path, errno)};
  struct flock l = wholeFile(F_RDLCK);
  int rc;
  while ((rc = ::fcntl(lock.fd_.Get(), F_OFD_SETLKW, &l)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return {Lock(), durable::PathError("lock", path, errno)};
  return {std::move(lock), nullptr};
}

bool Held(const std::string& dir) {
  const std::string path = dir + "/" + std::string(LockFile);
  kit::fd::Unique fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.Get() < 0) return false;  // no job has ever run
  struct flock l = wholeFile(F_WRLCK);
  if (::fcntl(fd.Get(), F_OFD_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

}  // namespace hearthpanel_backup::store
