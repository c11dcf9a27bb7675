#include "hearthpanel/internal/resource/minecraft-info/info.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "hearthpanel/internal/resource/minecraft-status/status.hpp"
#include "internal/fd/fd.hpp"
#include "internal/process/process.hpp"
#include "internal/json/encode.hpp"
#include "internal/rest/rest.hpp"

namespace hearthpanel::resource::minecraft_info {

namespace {

constexpr std::string_view properties = "--property=ActiveState,StateChangeTimestamp,MemoryCurrent,CPUUsageNSec,MainPID";

template <class T>
std::optional<T> decimal(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// systemd's state words are lower-case words joined by hyphens; anything else is not one.
std::optional<std::string> stateWord(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return std::nullopt;
  }
  return std::string(s);
}

// An accounting figure; systemd prints "[not set]" (or, in some versions, the largest value)
// when the figure is not kept.
std::optional<std::uint64_t> figure(std::string_view s) {
  auto v = decimal<std::uint64_t>(s);
  if (v == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return v;
}

bool sameClockTime(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// "Fri 2026-12-25 03:00:00 UTC": the local time of the zone named last. A local time read in
// this process's zone counts only when that zone calls it by the same abbreviation, which also
// tells the two readings of the hour that a change from summer time repeats.
std::optional<std::int64_t> timestamp(std::string_view s) {
  std::string text(s);
  char weekday[4], zone[16];
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%3s %d-%d-%d %d:%d:%d %15s%n", weekday, &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, zone, &consumed) != 8 ||
      std::size_t(consumed) != text.size()) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::tm asRead = tm;
  if (std::string_view(zone) == "UTC" || std::string_view(zone) == "GMT") {
    std::time_t t = ::timegm(&tm);
    if (t == -1 || !sameClockTime(tm, asRead)) return std::nullopt;
    return t;
  }
  for (int dst : {0, 1}) {
    std::tm probe = asRead;
    probe.tm_isdst = dst;
    std::time_t t = std::mktime(&probe);
    std::tm back{};
    if (t == -1 || !::localtime_r(&t, &back) || !back.tm_zone) continue;
    if (std::string_view(back.tm_zone) == zone && sameClockTime(back, asRead)) return t;
  }
  return std::nullopt;
}

std::string rfc3339(std::int64_t seconds) {
  std::time_t t = seconds;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The unit's figures, or the error when the service is out of what running the tool takes (a
// pipe, a descriptor, a process).
std::pair<Info, kit::Err> readShow() {
  // Only the output counts, as for the status route: what the tool could not say is left out.
  auto [out, err] =
      kit::process::Run(minecraft_status::Tool, {"show", std::string(minecraft_status::Unit), std::string(properties)});
  if (kit::IsResourceErr(err)) return {Info(), err};
  return {ParseShow(out), nullptr};
}

}  // namespace

void WriteJSON(kit::json::Writer& w, const Info& info) {
  w.BeginObject();
  if (info.State) w.Key("state").String(*info.State);
  if (info.Since) w.Key("since").String(rfc3339(*info.Since));
  if (info.MemoryBytes) w.Key("memoryBytes").Uint(*info.MemoryBytes);
  if (info.CPUNanoseconds) w.Key("cpuNanoseconds").Uint(*info.CPUNanoseconds);
  if (info.MainPID) w.Key("mainPid").Int(*info.MainPID);
  if (info.Game) {
    w.Key("game").BeginObject();
    if (info.Game->Version) w.Key("version").String(*info.Game->Version);
    if (info.Game->PlayersOnline) w.Key("playersOnline").Int(*info.Game->PlayersOnline);
    if (info.Game->PlayersMax) w.Key("playersMax").Int(*info.Game->PlayersMax);
    if (info.Game->Players) {
      w.Key("players");
      kit::json::WriteJSON(w, *info.Game->Players);
    }
    w.EndObject();
  }
  if (info.Console) {
    w.Key("console").BeginObject().Key("enabled").Bool(info.Console->Enabled);
    if (!info.Console->Enabled) w.Key("reason").String(info.Console->Reason);
    w.EndObject();
  }
  w.EndObject();
}

Info ParseShow(std::string_view out) {
  Info info;
  for (auto end = out.find('\n'); end != std::string_view::npos; end = out.find('\n')) {
    std::string_view line = out.substr(0, end);
    out.remove_prefix(end + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "ActiveState") {
      info.State = stateWord(value);
    } else if (key == "StateChangeTimestamp") {
      info.Since = timestamp(value);
    } else if (key == "MemoryCurrent") {
      info.MemoryBytes = figure(value);
    } else if (key == "CPUUsageNSec") {
      info.CPUNanoseconds = figure(value);
    } else if (key == "MainPID") {
      auto pid = decimal<std::int64_t>(value);
      info.MainPID = pid > 0 ? pid : std::nullopt;
    }
  }
  return info;
}

// A ping that got no answer in time, remembered so that the next readings do not wait for one.
class pingHang {
 public:
  // Whether a reading for the unit's main process should ping the game now.
  bool ShouldPing(const std::optional<std::int64_t>& mainPID) {
    std::lock_guard lock(mu_);
    return !since_ || mainPID != pid_ || kit::await::Clock::now() - *since_ >= PingRetryAfter;
  }
  void Note(kit::Err err, const std::optional<std::int64_t>& mainPID) {
    std::lock_guard lock(mu_);
    since_ = err == kit::await::ErrTimeout ? std::optional(kit::await::Clock::now()) : std::nullopt;
    pid_ = mainPID;
  }

 private:
  std::mutex mu_;
  std::optional<kit::await::Clock::time_point> since_;
  std::optional<std::int64_t> pid_;
};

// One reading at a time: the first caller starts it on a thread of its own, and every caller
// that comes while it runs waits on its eventfd for the same result, each until its own
// deadline.
struct Resource::flight {
  struct round {
    kit::fd::Unique done;  // an eventfd, readable once the result is in
    Info result;           // guarded by mu
    kit::Err err;          // guarded by mu
  };

  // Hands the reading, or its error, to those waiting for it; a reading to later late callers.
  void Finish(const std::shared_ptr<round>& r, std::pair<Info, kit::Err> reading) {
    {
      std::lock_guard lock(mu);
      r->result = reading.first;
      r->err = reading.second;
      if (!reading.second) last = std::move(reading.first);
      current.reset();
    }
    const std::uint64_t one = 1;
    (void)!::write(r->done.Get(), &one, sizeof one);  // an eventfd's counter cannot overflow here
  }

  std::mutex mu;
  std::shared_ptr<round> current;  // the reading under way, if any
  std::optional<Info> last;        // the last reading that finished
  std::thread reader;              // the current reading's thread, or the last one's
  pingHang hang;
};

Resource::Resource(std::shared_ptr<kit::log::Logger> logger, std::shared_ptr<properties::File> settings,
                   ConsoleReader console)
    : Logger(std::move(logger)), Settings(std::move(settings)), Console(std::move(console)),
      flight_(std::make_unique<flight>()) {}

Resource::~Resource() {
  if (flight_->reader.joinable()) flight_->reader.join();
}

// An answer with every figure left out would read as a unit and a game that say nothing: when
// the service is out of what a reading takes, that is the answer.
std::pair<Info, kit::Err> Resource::readNow() {
  auto [info, showErr] = readShow();
  if (showErr) return {Info(), showErr};
  // A file that cannot be read leaves the game's defaults, which it would use itself.
  auto [p, readErr] = Settings->Read();
  if (kit::IsResourceErr(readErr)) return {Info(), readErr};
  if (flight_->hang.ShouldPing(info.MainPID)) {
    auto [game, err] = Ping(p.Host(), p.ServerPort, kit::await::Clock::now() + PingTimeout);
    if (kit::IsResourceErr(err)) return {Info(), err};
    flight_->hang.Note(err, info.MainPID);
    if (!err) info.Game = game;
  }
  if (Console) {
    ConsoleReading reading = Console(kit::await::Clock::now() + PingTimeout);
    info.Console = ConsoleState{!reading.Unavailable, reading.Unavailable.value_or("")};
    if (info.Game && reading.Players) info.Game->Players = std::move(reading.Players);
  }
  return {info, nullptr};
}

std::pair<Info, kit::Err> Resource::Read() {
  Reading r = ReadBy(kit::await::NoDeadline);
  return {r.Figures, r.Err};
}

Resource::Reading Resource::ReadBy(kit::await::Deadline deadline) {
  std::shared_ptr<flight::round> round;
  {
    std::lock_guard lock(flight_->mu);
    if (!flight_->current) {
      kit::fd::Unique done(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
      // Without an eventfd no one could wait for this reading: those who come meanwhile would
      // each run their own, which is what the single flight is there to prevent.
      if (done.Get() < 0) return {Info(), false, kit::SystemErr("eventfd", errno)};
      auto next = std::make_shared<flight::round>(flight::round{std::move(done), Info(), nullptr});
      // The thread before has handed its result over and is only ending.
      if (flight_->reader.joinable()) flight_->reader.join();
      try {
        flight_->reader = std::thread([this, next] { flight_->Finish(next, readNow()); });
        flight_->current = std::move(next);
      } catch (const std::system_error&) {
      }
    }
    round = flight_->current;
  }
  // Without a thread to read on, this call reads on its own.
  if (!round) {
    auto [info, err] = readNow();
    return {info, !err, err};
  }
  // The wait is given up when this request's connection is closing, too; no one reads the
  // answer then. A service that cannot wait (out of descriptors) says so.
  if (kit::Err err = kit::await::Ready(round->done.Get(), kit::await::Readable, deadline)) {
    if (kit::IsResourceErr(err)) return {Info(), false, err};
    std::lock_guard lock(flight_->mu);
    return {flight_->last.value_or(Info()), false, nullptr};
  }
  std::lock_guard lock(flight_->mu);
  return {round->result, !round->err, round->err};
}

void Resource::Get(kit::http::ResponseWriter& w, kit::http::Request& r) {
  auto [info, err] = Read();
  if (err) {
    // Out of what a reading takes: said as such, never as an answer with nothing known.
    w.WriteHeader(503);
    w.Write(err->Text());
    return;
  }
  kit::rest::JSON(w, r, info);
}

}  // namespace hearthpanel::resource::minecraft_info
