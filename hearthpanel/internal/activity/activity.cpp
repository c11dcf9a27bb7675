#include "hearthpanel/internal/activity/activity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "internal/json/decode.hpp"
#include "internal/rest/rest.hpp"
#include "internal/server/auth.hpp"

namespace hearthpanel::activity {

namespace {

// At start the newest records are read back from the end of the file, at most this much of it.
constexpr std::size_t tailBytes = 4 << 20;

std::string now() {
  const auto t = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const std::int64_t ms = t.time_since_epoch().count();
  std::time_t seconds = ms / 1000;
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", int(ms % 1000));
  return text;
}

// The text cut to at most max bytes on a character's boundary, with "…" when it was cut.
std::string cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\xe2\x80\xa6";
}

kit::Err fileError(const char* what, const std::string& path, int errnum) {
  return kit::NewErr(std::string("activity: ") + what + " " + path + ": " + kit::ErrnoText(errnum));
}

// The path opened for appending. A last line left unended (by a crash mid-write, say) gets its
// line feed first, so the next record stays a line of its own.
std::pair<kit::fd::Unique, kit::Err> openForAppending(const std::string& path) {
  kit::fd::Unique fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640));
  if (fd.Get() < 0) return {kit::fd::Unique(), fileError("open", path, errno)};
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return {kit::fd::Unique(), fileError("stat", path, errno)};
  if (!S_ISREG(st.st_mode)) return {kit::fd::Unique(), kit::NewErr("activity: " + path + " is not a regular file")};
  if (st.st_size > 0) {
    kit::fd::Unique reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    char last = '\n';
    if (reader.Get() >= 0 && ::pread(reader.Get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
      if (::write(fd.Get(), "\n", 1) != 1) return {kit::fd::Unique(), fileError("write", path, errno)};
    }
  }
  return {std::move(fd), nullptr};
}

// The records in the last tailBytes of the file, oldest first, at most Kept.
std::deque<Record> readTail(const std::string& path) {
  std::deque<Record> out;
  kit::fd::Unique fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0) return out;
  const off_t from = st.st_size > off_t(tailBytes) ? st.st_size - off_t(tailBytes) : 0;
  std::string text(std::size_t(st.st_size - from), '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    ssize_t n = ::pread(fd.Get(), text.data() + used, text.size() - used, from + off_t(used));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += std::size_t(n);
  }
  std::string_view rest(text.data(), used);
  // Read from the middle of the file, the first line is only the end of one.
  if (from > 0) rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
  while (!rest.empty()) {
    auto end = rest.find('\n');
    if (end == std::string_view::npos) break;  // unended: cut short
    if (auto record = ParseRecord(rest.substr(0, end))) {
      out.push_back(std::move(*record));
      if (out.size() > Kept) out.pop_front();
    }
    rest.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

void WriteJSON(kit::json::Writer& w, const Record& r) {
  w.BeginObject();
  w.Key("time").String(r.Time);
  w.Key("client").String(r.Client);
  if (r.User) w.Key("user").String(*r.User);
  w.Key("action").String(r.Action);
  if (!r.Argument.empty()) w.Key("argument").String(r.Argument);
  w.Key("outcome").String(r.Outcome);
  w.Key("seconds").Double(r.Seconds);
  w.EndObject();
}

std::optional<Record> ParseRecord(std::string_view line) {
  Record r;
  kit::json::Fields fields{
      {"time", &r.Time},
      {"client", &r.Client},
      {"user", kit::json::Decoder([&r](const kit::json::Value& v) -> kit::Err {
         if (!v.IsString()) return v.Mismatch("string");
         r.User = std::string(v.String());
         return nullptr;
       })},
      {"action", &r.Action},
      {"argument", &r.Argument},
      {"outcome", &r.Outcome},
      {"seconds", &r.Seconds},
  };
  if (kit::json::DecodeFields(line, fields) || r.Time.empty() || r.Action.empty()) return std::nullopt;
  return r;
}

Log::Log(std::vector<kit::server::IP> trustedProxies, std::shared_ptr<kit::log::Logger> logger)
    : proxies_(std::move(trustedProxies)),
      logger_(std::move(logger)),
      epoch_(std::to_string(std::chrono::system_clock::now().time_since_epoch().count())) {}

std::pair<std::shared_ptr<Log>, kit::Err> Log::Open(const std::string& path, std::vector<kit::server::IP> trustedProxies,
                                                    std::shared_ptr<kit::log::Logger> logger) {
  auto [fd, err] = openForAppending(path);
  if (err) return {nullptr, err};
  auto log = std::make_shared<Log>(std::move(trustedProxies), std::move(logger));
  log->path_ = path;
  log->file_ = std::move(fd);
  log->kept_ = readTail(path);
  return {log, nullptr};
}

Who Log::WhoOf(const kit::http::Request& r) const {
  Who who{kit::server::ClientOf(r, proxies_).Text, std::nullopt};
  if (const std::string* user = kit::server::UserOf(r)) who.User = *user;
  return who;
}

kit::Err Log::Add(const kit::http::Request& r, std::string_view action, std::string_view argument,
                  std::string_view outcome, double seconds) {
  Who who = WhoOf(r);
  return Add(Record{now(), std::move(who.Client), std::move(who.User), std::string(action), cut(argument, MaxArgumentBytes),
                    std::string(outcome), std::round(seconds * 1000) / 1000});
}

kit::Err Log::Add(Record record) {
  std::string line;
  if (!path_.empty()) {
    kit::json::Writer w(kit::json::Escaping::Log);
    WriteJSON(w, record);
    line = std::move(w.Buffer());
    line += '\n';
  }
  std::lock_guard lock(mu_);
  kept_.push_back(std::move(record));
  if (kept_.size() > Kept) kept_.pop_front();
  ++added_;
  if (line.empty()) return nullptr;
  kit::Err err = append(line);
  if (err && logger_) logger_->Error("Failed to write the activity record", {kit::log::ErrorField(err)});
  return err;
}

kit::Err Log::reopenIfMoved() {
  struct stat atPath {}, held {};
  if (::stat(path_.c_str(), &atPath) == 0 && ::fstat(file_.Get(), &held) == 0 && atPath.st_dev == held.st_dev &&
      atPath.st_ino == held.st_ino) {
    return nullptr;
  }
  auto [fd, err] = openForAppending(path_);
  if (err) return err;
  file_ = std::move(fd);
  return nullptr;
}

kit::Err Log::append(const std::string& line) {
  if (kit::Err err = reopenIfMoved()) return err;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(file_.Get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fileError("write", path_, n < 0 ? errno : EIO);
    rest.remove_prefix(std::size_t(n));
  }
  if (::fdatasync(file_.Get()) != 0) return fileError("sync", path_, errno);
  return nullptr;
}

namespace {

// What GET answers.
struct newest {
  std::vector<Record> Records;
};
void WriteJSON(kit::json::Writer& w, const newest& n) {
  w.BeginObject().Key("activity");
  kit::json::WriteJSON(w, n.Records);
  w.EndObject();
}

}  // namespace

std::vector<Record> Log::Newest(std::size_t n) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out(kept_.rbegin(), kept_.rbegin() + std::ptrdiff_t(std::min(n, kept_.size())));
  return out;
}

void Log::Get(kit::http::ResponseWriter& w, kit::http::Request& r) const {
  std::string tag;
  {
    std::lock_guard lock(mu_);
    tag = "\"" + epoch_ + "-" + std::to_string(added_) + "\"";
  }
  w.Headers().Set("ETag", tag);
  if (r.Headers.Get("If-None-Match") == tag) {
    w.WriteHeader(304);
    return;
  }
  // A record added meanwhile shows now and changes the tag for the next look.
  kit::rest::JSON(w, r, newest{Newest()});
}

}  // namespace hearthpanel::activity
