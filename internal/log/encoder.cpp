#include <algorithm>
#include <charconv>
#include <climits>
#include <ctime>

#include "internal/json/json.hpp"
#include "internal/log/detail.hpp"

namespace kit::log::detail {

namespace {

// Writes v in decimal, zero-padded to width, at p; returns the end.
char* putDigits(char* p, unsigned long v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0 || n < width);
  while (n > 0) *p++ = tmp[--n];
  return p;
}

// Seconds since the epoch as a JSON number, e.g. 1700000000.123456.
void appendEpochSeconds(std::string& out, std::int64_t unixNanos) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, double(unixNanos) / 1e9);
  out.append(buf, ec == std::errc() ? end : buf);
}

std::string quoted(std::string_view s) {
  std::string out;
  json::AppendString(out, s, json::Escaping::Log);
  return out;
}

}  // namespace

void AppendISO8601(std::string& out, std::int64_t unixNanos) {
  // Floor division, so times before the epoch still truncate towards the past.
  std::int64_t secs = unixNanos / 1'000'000'000;
  std::int64_t rest = unixNanos % 1'000'000'000;
  if (rest < 0) rest += 1'000'000'000, --secs;

  // Entries come many to a second: the local date and zone are worked out once per second and
  // thread. The zone globals are part of the key because tzset() may change them.
  struct Cached {
    std::int64_t secs = INT64_MIN;
    long timezone = 0;
    const char* tzname = nullptr;
    char date[32];  // "YYYY-MM-DDThh:mm:ss."
    std::size_t dateLen = 0;
    char zone[8];  // "Z" or "+hhmm"
    std::size_t zoneLen = 0;
  };
  thread_local Cached c;
  if (c.secs != secs || c.timezone != ::timezone || c.tzname != ::tzname[0]) {
    std::time_t t = std::time_t(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    char* p = c.date;
    long year = long(tm.tm_year) + 1900;
    if (year < 0) *p++ = '-';
    p = putDigits(p, (unsigned long)(year < 0 ? -year : year), 4);
    *p++ = '-';
    p = putDigits(p, unsigned(tm.tm_mon + 1), 2);
    *p++ = '-';
    p = putDigits(p, unsigned(tm.tm_mday), 2);
    *p++ = 'T';
    p = putDigits(p, unsigned(tm.tm_hour), 2);
    *p++ = ':';
    p = putDigits(p, unsigned(tm.tm_min), 2);
    *p++ = ':';
    p = putDigits(p, unsigned(tm.tm_sec), 2);
    *p++ = '.';
    c.dateLen = std::size_t(p - c.date);
    long offset = tm.tm_gmtoff / 60;
    p = c.zone;
    if (offset == 0) {
      *p++ = 'Z';
    } else {
      *p++ = offset < 0 ? '-' : '+';
      if (offset < 0) offset = -offset;
      p = putDigits(p, (unsigned long)(offset / 60), 2);
      p = putDigits(p, (unsigned long)(offset % 60), 2);
    }
    c.zoneLen = std::size_t(p - c.zone);
    c.secs = secs;
    c.timezone = ::timezone;
    c.tzname = ::tzname[0];
  }
  char buf[48];
  char* p = std::copy_n(c.date, c.dateLen, buf);
  p = putDigits(p, (unsigned long)(rest / 1'000'000), 3);
  p = std::copy_n(c.zone, c.zoneLen, p);
  out.append(buf, p);
}

void AppendCaller(std::string& out, std::string_view file, std::uint_least32_t line) {
  auto last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  char buf[16];
  buf[0] = ':';
  char* end = putDigits(buf + 1, line, 1);
  out.append(file);
  out.append(buf, end);
}

Encoder::Encoder(const LoggingProfile& p)
    : messageKey_(p.MessageKey.empty() ? "" : quoted(p.MessageKey) + ":"),
      levelKey_(p.LevelKey.empty() ? "" : quoted(p.LevelKey) + ":"),
      timeKey_(p.TimeKey.empty() ? "" : quoted(p.TimeKey) + ":"),
      callerKey_(p.CallerKey.empty() ? "" : quoted(p.CallerKey) + ":"),
      stacktraceKey_(p.StacktraceKey.empty() ? "" : quoted(p.StacktraceKey) + ":"),
      lineEnding_(p.LineEnding),
      time_(p.Time) {}

void Encoder::key(std::string& out, std::string_view quotedKey) const {
  if (out.back() != '{') out += ',';
  out.append(quotedKey);
}

// A member whose key is empty in the profile is left out. The profile's keys are quoted once,
// when the encoder is made.
void Encoder::Encode(const Entry& e, std::string& out) const {
  out += '{';
  if (!levelKey_.empty()) {
    key(out, levelKey_);
    out.append("\"").append(LevelName(e.level)).append("\"");
  }
  if (!timeKey_.empty()) {
    key(out, timeKey_);
    if (time_ == LoggingProfile::TimeText::ISO8601) {
      out += '"';
      AppendISO8601(out, e.unixNanos);
      out += '"';
    } else {
      appendEpochSeconds(out, e.unixNanos);
    }
  }
  if (!callerKey_.empty() && e.caller && *e.caller->file_name()) {
    key(out, callerKey_);
    thread_local std::string caller;
    caller.clear();
    AppendCaller(caller, e.caller->file_name(), e.caller->line());
    json::AppendString(out, caller, json::Escaping::Log);
  }
  if (!messageKey_.empty()) {
    key(out, messageKey_);
    json::AppendString(out, e.message, json::Escaping::Log);
  }
  for (const Field& f : e.fields) {
    if (out.back() != '{') out += ',';
    json::AppendString(out, f.Key, json::Escaping::Log);
    out += ':';
    json::AppendString(out, f.Value, json::Escaping::Log);
  }
  if (!stacktraceKey_.empty() && !e.stacktrace.empty()) {
    key(out, stacktraceKey_);
    json::AppendString(out, e.stacktrace, json::Escaping::Log);
  }
  out += '}';
  out += lineEnding_;
}

}  // namespace kit::log::detail
