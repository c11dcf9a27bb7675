#include <charconv>
#include <ctime>

#include "internal/json/json.hpp"
#include "internal/log/detail.hpp"

namespace kit::log::detail {

namespace {

void appendDigits(std::string& out, long v, int width) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  bool neg = v < 0;
  unsigned long u = neg ? 0UL - (unsigned long)v : (unsigned long)v;
  do {
    *--p = char('0' + u % 10);
    u /= 10;
  } while (u != 0 || end - p < width);
  if (neg) *--p = '-';
  out.append(p, end);
}

// Seconds since the epoch as a JSON number, e.g. 1700000000.123456.
void appendEpochSeconds(std::string& out, std::int64_t unixNanos) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, double(unixNanos) / 1e9);
  out.append(buf, ec == std::errc() ? end : buf);
}

}  // namespace

void AppendISO8601(std::string& out, std::int64_t unixNanos) {
  // Floor division, so times before the epoch still truncate towards the past.
  std::int64_t secs = unixNanos / 1'000'000'000;
  std::int64_t rest = unixNanos % 1'000'000'000;
  if (rest < 0) rest += 1'000'000'000, --secs;
  std::time_t t = std::time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  appendDigits(out, long(tm.tm_year) + 1900, 4);
  out += '-';
  appendDigits(out, tm.tm_mon + 1, 2);
  out += '-';
  appendDigits(out, tm.tm_mday, 2);
  out += 'T';
  appendDigits(out, tm.tm_hour, 2);
  out += ':';
  appendDigits(out, tm.tm_min, 2);
  out += ':';
  appendDigits(out, tm.tm_sec, 2);
  out += '.';
  appendDigits(out, long(rest / 1'000'000), 3);
  long offset = tm.tm_gmtoff / 60;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  appendDigits(out, offset / 60, 2);
  appendDigits(out, offset % 60, 2);
}

void AppendCaller(std::string& out, std::string_view file, std::uint_least32_t line) {
  auto last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  out += file;
  out += ':';
  appendDigits(out, long(line), 1);
}

Encoder::Encoder(const LoggingProfile& p)
    : messageKey_(p.MessageKey),
      levelKey_(p.LevelKey),
      timeKey_(p.TimeKey),
      callerKey_(p.CallerKey),
      stacktraceKey_(p.StacktraceKey),
      lineEnding_(p.LineEnding),
      time_(p.Time) {}

void Encoder::key(std::string& out, std::string_view k) const {
  if (out.back() != '{') out += ',';
  json::AppendString(out, k, json::Escaping::Log);
  out += ':';
}

// A member whose key is empty in the profile is left out.
void Encoder::Encode(const Entry& e, std::string& out) const {
  out += '{';
  if (!levelKey_.empty()) {
    key(out, levelKey_);
    out += '"';
    out += LevelName(e.level);
    out += '"';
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
    key(out, f.Key);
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
