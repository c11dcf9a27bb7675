#include "hearthpanel/internal/resource/minecraft-info/info.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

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

Info readNow(properties::File& settings, const ConsoleReader& console) {
  // Only the output counts, as for the status route: what the tool could not say is left out.
  Info info = ParseShow(kit::process::Run(minecraft_status::Tool, {"show", std::string(minecraft_status::Unit), std::string(properties)}).first);
  // A file that cannot be read leaves the game's defaults, which it would use itself.
  const properties::Properties p = settings.Read().first;
  auto [game, err] = Ping(p.Host(), p.ServerPort, kit::await::Clock::now() + PingTimeout);
  if (!err) info.Game = game;
  if (console) {
    ConsoleReading reading = console(kit::await::Clock::now() + PingTimeout);
    info.Console = ConsoleState{!reading.Unavailable, reading.Unavailable.value_or("")};
    if (info.Game && reading.Players) info.Game->Players = std::move(reading.Players);
  }
  return info;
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

// One reading at a time: the first caller reads, and those that come meanwhile wait on its
// eventfd for the same result.
struct Resource::flight {
  struct round {
    kit::fd::Unique done;  // an eventfd, readable once the result is in
    Info result;           // guarded by mu
  };
  std::mutex mu;
  std::shared_ptr<round> current;  // the reading under way, if any
};

Resource::Resource(std::shared_ptr<kit::log::Logger> logger, std::shared_ptr<properties::File> settings,
                   ConsoleReader console)
    : Logger(std::move(logger)), Settings(std::move(settings)), Console(std::move(console)),
      flight_(std::make_unique<flight>()) {}

Resource::~Resource() = default;

Info Resource::Read() {
  std::shared_ptr<flight::round> round;
  bool leads = false;
  {
    std::lock_guard lock(flight_->mu);
    if (!flight_->current) {
      kit::fd::Unique done(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
      // Without an eventfd to wait on, this call reads on its own.
      if (done.Get() < 0) return readNow(*Settings, Console);
      flight_->current = std::make_shared<flight::round>(flight::round{std::move(done), Info()});
      leads = true;
    }
    round = flight_->current;
  }
  if (!leads) {
    // The wait is given up only when this request's connection is closing; no one reads the
    // answer then.
    if (kit::await::Ready(round->done.Get(), kit::await::Readable, kit::await::NoDeadline)) return Info();
    std::lock_guard lock(flight_->mu);
    return round->result;
  }
  Info info = readNow(*Settings, Console);
  {
    std::lock_guard lock(flight_->mu);
    round->result = info;
    flight_->current.reset();
  }
  const std::uint64_t one = 1;
  (void)!::write(round->done.Get(), &one, sizeof one);  // an eventfd's counter cannot overflow here
  return info;
}

void Resource::Get(kit::http::ResponseWriter& w, kit::http::Request& r) { kit::rest::JSON(w, r, Read()); }

}  // namespace hearthpanel::resource::minecraft_info
