#pragma once
// The structured logger: one JSON object per line on standard error, levels, sampling, caller
// and stack-trace annotation, and the plain-text bridge that turns text lines into entries.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/caller/caller.hpp"
#include "internal/errors/errors.hpp"

namespace kit::log {

enum class LogLevel : std::int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// The lower-case name: "debug" … "fatal".
std::string_view LevelName(LogLevel level);

// Parses a level name in any letter case; the empty text means info. Fails with
// "unrecognized level: %q"; the level returned with an error is info.
std::pair<LogLevel, Err> NewLevel(std::string_view text);

// The current minimum level: one atomic cell shared by the logger and the level endpoint.
class SharedLevel {
 public:
  LogLevel Level() const { return LogLevel(cell_.load(std::memory_order_relaxed)); }
  void SetLevel(LogLevel level) { cell_.store(std::int32_t(level), std::memory_order_relaxed); }
  bool Enabled(LogLevel level) const { return std::int32_t(level) >= cell_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int32_t> cell_{0};
};

// A field of an entry: a key and a string value (error fields carry the error's text).
struct Field {
  std::string_view Key;
  std::string Value;
};
inline Field String(std::string_view key, std::string_view value) { return {key, std::string(value)}; }
// The field "error" with the error's text.
Field ErrorField(const Err& err);

using Fields = std::initializer_list<Field>;

class Logger;

// The settings a logger is built from.
struct LoggingProfile {
  std::shared_ptr<SharedLevel> Level;
  bool Development = false;
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  // Sampling per one-second window and level and message: the first Initial entries, then every
  // Thereafter-th. Zero Initial turns sampling off.
  int SamplingInitial = 100;
  int SamplingThereafter = 100;
  std::string Encoding = "json";
  std::string MessageKey = "msg", LevelKey = "level", TimeKey = "ts", NameKey = "logger",
              CallerKey = "caller", StacktraceKey = "stacktrace", LineEnding = "\n";
  enum class TimeText { EpochSeconds, ISO8601 } Time = TimeText::EpochSeconds;
  std::vector<std::string> OutputPaths{"stderr"};
  std::vector<std::string> ErrorOutputPaths{"stderr"};

  // Builds a logger from these settings; fails only on an unknown encoding or output.
  std::pair<std::shared_ptr<Logger>, Err> Build() const;
};

// The production profile: info, caller on, stack traces from error up, sampling 100/100,
// JSON to standard error, ISO-8601 local time with milliseconds.
LoggingProfile NewProductionConfig();

namespace detail {
struct Core;
}  // namespace detail

class Logger {
 public:
  using Where = kit::Caller;
  // Loggers are made by LoggingProfile::Build.
  explicit Logger(std::unique_ptr<detail::Core> core);
  virtual ~Logger();

  void Debug(std::string_view msg, Fields fields = {}, Where where = Where::Here());
  void Info(std::string_view msg, Fields fields = {}, Where where = Where::Here());
  void Warn(std::string_view msg, Fields fields = {}, Where where = Where::Here());
  void Error(std::string_view msg, Fields fields = {}, Where where = Where::Here());
  // Like Error; in development mode it then throws like Panic.
  void DPanic(std::string_view msg, Fields fields = {}, Where where = Where::Here());
  // Writes the entry, then throws std::runtime_error with the message.
  void Panic(std::string_view msg, Fields fields = {}, Where where = Where::Here());
  // Writes and flushes the entry, then ends the process at once with status 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {}, Where where = Where::Here());

  void Log(LogLevel level, std::string_view msg, Fields fields, Where where);
  // Entries are written unbuffered; this pushes file outputs to their storage.
  Err Flush();

 private:
  void write(LogLevel level, std::string_view msg, Fields fields, const Where& where);

  std::unique_ptr<detail::Core> core_;
};

// A plain-text line logger: every line it prints becomes one entry.
class LineLogger {
 public:
  virtual ~LineLogger() = default;
  virtual void Print(std::string_view text, kit::Caller where = kit::Caller::Here()) = 0;
};

// The plain-text bridge: each line becomes one info entry of the logger, its message the text
// with white space trimmed at both ends, its caller the code that printed the line.
std::shared_ptr<LineLogger> NewStdLogger(std::shared_ptr<Logger> logger);

// The process-wide plain-text facility. Until redirected it writes each line to standard error
// with a "YYYY/MM/DD HH:MM:SS " local-time prefix.
LineLogger& StdLog();
// Sends the process-wide facility's lines into a bridge over the logger; the result undoes it.
std::function<void()> RedirectStdLog(std::shared_ptr<Logger> logger);

namespace detail {
// Reads the clock in nanoseconds since the Unix epoch.
using Clock = std::int64_t (*)();
// Builds a logger that reads the given clock and writes its entries to outFd and its reports
// about itself to errFd; lets tests see what a logger writes and when it thinks it is.
std::pair<std::shared_ptr<Logger>, Err> Build(const LoggingProfile& profile, Clock clock, int outFd, int errFd);
}  // namespace detail

}  // namespace kit::log
