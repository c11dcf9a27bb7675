#pragma once
// The logger's inner pieces, shared by its sources, tests and benchmarks; not for other units.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/log/log.hpp"

namespace kit::log::detail {

// The text in double quotes with backslash escapes for quotes, backslashes, non-printable
// characters and bytes outside well-formed UTF-8.
std::string Quote(std::string_view text);

// The ISO-8601 local time with milliseconds and a Z or ±hhmm zone.
void AppendISO8601(std::string& out, std::int64_t unixNanos);
// The last directory, the file name and the line: "service/run.cpp:57".
void AppendCaller(std::string& out, std::string_view file, std::uint_least32_t line);

// What one line is made of.
struct Entry {
  LogLevel level;
  std::int64_t unixNanos;
  std::string_view message;
  const kit::Caller* caller;  // null when not annotated
  Fields fields;
  std::string_view stacktrace;  // empty when none
};

// Encodes entries as JSON lines with the profile's keys and time form.
class Encoder {
 public:
  explicit Encoder(const LoggingProfile& profile);
  // Appends the entry's line, line ending included.
  void Encode(const Entry& entry, std::string& out) const;

 private:
  void key(std::string& out, std::string_view quotedKey) const;

  // Each key quoted and followed by its colon; empty when the member is left out.
  std::string messageKey_, levelKey_, timeKey_, callerKey_, stacktraceKey_, lineEnding_;
  LoggingProfile::TimeText time_;
};

// Per level and message hash: the first `initial` entries of each one-second window are kept,
// then every `thereafter`-th. Lock-free; the table never grows.
class Sampler {
 public:
  Sampler(int initial, int thereafter);
  bool Keep(LogLevel level, std::string_view message, std::int64_t unixNanos);

 private:
  struct Counter {
    std::atomic<std::int64_t> windowEnd{0};
    std::atomic<std::uint64_t> count{0};
  };
  static constexpr std::size_t kLevels = 7, kColumns = 4096;

  std::uint64_t initial_, thereafter_;
  std::unique_ptr<Counter[]> counters_;
};

// One frame of a stack trace, as far as it is known.
struct Frame {
  const void* Address;
  std::string Function;  // empty when no symbol names the code
  std::string File;      // empty when no source line is known
  std::size_t Line;      // 0 when unknown
  std::string Object;    // the path of the executable or shared object holding the code
  const void* ObjectBase = nullptr;  // where that object is loaded
};

// Appends "function\n\tfile:line". A frame without a known source shows the object's path with
// its line 0, and one no symbol names its address: as "+0x…", its offset in the object, when
// the object is known, which `addr2line -fCe OBJECT 0x…` turns into a function and line once
// the debug symbols are installed; else in full.
void AppendFrame(std::string& out, const Frame& f);

// The call stack outside the logger: one AppendFrame text per frame, joined by "\n".
std::string TakeStacktrace();

// Whether fd is the journal's stream: journalStream, as systemd sets JOURNAL_STREAM, names
// its device and inode ("8:12345").
bool IsJournal(int fd, std::string_view journalStream);

// The syslog priority the journal gives a line of this level: debug 7, info 6, warn 4,
// error 3, and 2 (critical) for the levels that panic or end the process.
int JournalPriority(LogLevel level);

// One destination of whole lines, each written with a single write(2) (writev(2) with its
// priority) under its own lock.
class Output {
 public:
  // journal: the fd is the journal's stream, which takes a line's priority from a "<N>" before it.
  Output(int fd, bool owned, bool journal = false) : fd_(fd), owned_(owned), journal_(journal) {}
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The line as it is; to the journal with its level's priority in front.
  Err Write(std::string_view line, LogLevel level = LogLevel::Info);
  // Pushes a file to its storage; nothing to do for pipes and terminals.
  Err Sync();

 private:
  int fd_;
  bool owned_;
  bool journal_;
  std::mutex mu_;
};

// Everything a logger holds.
struct Core {
  std::shared_ptr<SharedLevel> level;
  Clock now;
  Encoder encoder;
  std::unique_ptr<Sampler> sampler;  // null when sampling is off
  bool caller, stacktrace, development;
  std::vector<std::unique_ptr<Output>> outputs;
  std::unique_ptr<Output> errorOutput;
};

}  // namespace kit::log::detail
