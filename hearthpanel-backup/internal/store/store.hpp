#pragma once
// The backup folder as the job writes it and the panel reads it. Each backup is two files: the
// archive, NAME.tar.zst, and beside it NAME.json with what the list shows (its size, SHA-256,
// creation time, kind and the game's version). The job in progress holds .lock and tells how
// it goes in .job.json; the panel only reads them, so it needs no more than read access.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/fd/fd.hpp"
#include "internal/json/json.hpp"

namespace hearthpanel_backup::store {

enum class Kind { Manual, Scheduled, BeforeRestore };

// "manual", "scheduled", "before-restore".
std::string_view KindName(Kind kind);

// A backup's name: the UTC second it was started and its kind, "20260103T120352Z_manual"
// ("_scheduled", "_before_restore"). Letters, digits and "_" only, so it stands as a systemd
// unit's instance and in a URL as it is; names sort by time.
std::string NewName(std::chrono::system_clock::time_point when, Kind kind);
// The kind a name of that form tells, or none for any other text.
std::optional<Kind> KindOfName(std::string_view name);

// A time as the folder's files write it: RFC 3339 in UTC, to the second.
std::string UTCText(std::chrono::system_clock::time_point t);

std::string ArchiveFile(std::string_view name);  // NAME.tar.zst
std::string MetaFile(std::string_view name);     // NAME.json

struct Backup {
  std::string Name;
  std::uint64_t Bytes = 0;       // the archive's size
  std::string Created;           // RFC 3339, UTC: "2026-01-03T12:03:52Z"
  store::Kind Kind = store::Kind::Manual;
  std::string SHA256;            // of the archive, in lower-case hex
  std::string Version;           // the game's, as the world last saved it; empty when unknown
  std::uint64_t WorldBytes = 0;  // what the archived files hold, holes left out
  bool operator==(const Backup&) const = default;
};

// {"name":..,"bytes":..,"created":..,"kind":..,"sha256":..,"version":..,"worldBytes":..},
// version only when known: the metadata file, and an item of the panel's list.
void WriteJSON(kit::json::Writer& w, const Backup& b);
// Reads what WriteJSON wrote.
std::pair<Backup, kit::Err> ParseBackup(std::string_view json);

// The backups in dir, oldest first: every name of the form above whose metadata reads and whose
// archive is there. Files of any other name (a ".partial" being written) are not backups.
std::pair<std::vector<Backup>, kit::Err> List(const std::string& dir);

// The backups that retention removes, oldest first, so that at most keep remain (keep < 1
// counts as 1) and, when maxBytes is set, their archives hold at most that many bytes. The
// newest is never removed, nor are those in spared.
std::vector<std::string> Expired(const std::vector<Backup>& oldestFirst, std::int64_t keep,
                                 std::optional<std::uint64_t> maxBytes, const std::set<std::string>& spared = {});

// How the last or current job goes: written by the job as it runs and when it ends.
struct Status {
  std::string Job;              // "create" or "restore"
  std::string Name;             // the backup made, restored or deleted
  std::string State;            // "running", "done" or "failed"
  std::string Step;             // what a running job is doing: "saving", "archiving", ...
  std::uint64_t BytesDone = 0;  // of the step's BytesTotal, an estimate
  std::uint64_t BytesTotal = 0;
  std::int64_t StartedMs = 0;   // milliseconds since 1970
  std::int64_t StepStartedMs = 0;
  std::int64_t EndedMs = 0;     // when it ended, for a job that has
  std::string Error;            // why it failed
  bool operator==(const Status&) const = default;
};

inline constexpr std::string_view StatusFile = ".job.json";
inline constexpr std::string_view LockFile = ".lock";

std::string StatusJSON(const Status& s);
// The status in dir, or none when no job has written one (or what it holds does not read).
std::optional<Status> ReadStatus(const std::string& dir);

// The one job at a time: an open-file lock on dir/.lock, let go when the job's process ends
// however it ends, so no kill leaves it held.
class Lock {
 public:
  // Takes the lock, or fails with ErrBusy while another job holds it.
  static std::pair<Lock, kit::Err> Take(const std::string& dir);
  // Waits for the job that holds the lock to end, and holds it shared, so that no job starts
  // meanwhile: for the game's start, whose own sandbox may let it only read the folder.
  static std::pair<Lock, kit::Err> Share(const std::string& dir);

 private:
  kit::fd::Unique fd_;
};

// Another backup or restore holds the lock.
extern const kit::Err& ErrBusy;

// Whether a job holds the lock of dir now; asks without taking it, so a reader with read access
// alone may ask.
bool Held(const std::string& dir);

}  // namespace hearthpanel_backup::store
