/*
 * Carries a log call from its level check to one encoded line on each output. The methods named
 * after levels go through write(), which filters, takes a stack trace, encodes and hands the line
 * to the outputs; a failed write goes to the error output, not to the caller. DPanic, Panic and
 * Fatal flush after writing and only then throw or end the process. Both Build functions share
 * checkEncoding and newCore and differ in where the outputs come from: paths they open, or
 * descriptors they borrow.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "internal/log/detail.hpp"

namespace kit::log {

namespace detail {

namespace {

std::int64_t systemClock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Err errnoErr(std::string_view what, int e) { return NewErr(std::string(what) + ": " + std::strerror(e)); }

// The named output: standard error, standard output or a file to append to.
std::pair<std::unique_ptr<Output>, Err> openOutput(const std::string& path) {
  // Not owned, so dropping a logger leaves the process's standard streams open.
  if (path == "stderr") return {std::make_unique<Output>(STDERR_FILENO, false), nullptr};
  if (path == "stdout") return {std::make_unique<Output>(STDOUT_FILENO, false), nullptr};
  // O_APPEND puts each write at the current end of the file, even when another process writes
  // there too, and O_CLOEXEC keeps the descriptor out of programs started by exec. The umask
  // narrows the mode 0666.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return {nullptr, errnoErr("open " + path, errno)};
  return {std::make_unique<Output>(fd, true), nullptr};
}

// Leaves the outputs empty and errorOutput null. The caller must set errorOutput before the core
// reaches a Logger, because write() uses it unchecked when an output fails.
std::unique_ptr<Core> newCore(const LoggingProfile& p, Clock clock) {
  // The profile's level is shared, not copied, so a later SetLevel reaches the logger.
  auto level = p.Level ? p.Level : std::make_shared<SharedLevel>();
  std::unique_ptr<Sampler> sampler;
  // With zero or less there is no sampler, and write() keeps each enabled entry.
  if (p.SamplingInitial > 0) sampler = std::make_unique<Sampler>(p.SamplingInitial, p.SamplingThereafter);
  return std::make_unique<Core>(Core{std::move(level), clock, Encoder(p), std::move(sampler), !p.DisableCaller,
                                     !p.DisableStacktrace, p.Development, {}, nullptr});
}

Err checkEncoding(const LoggingProfile& p) {
  return p.Encoding == "json" ? nullptr : NewErr("unknown encoding: " + Quote(p.Encoding));
}

}  // namespace

Output::~Output() {
  if (owned_) ::close(fd_);
}

Err Output::Write(std::string_view line) {
  // Held until the whole line is out, so a line continued after a short write is not split by
  // another thread. It covers this Output only, not a second one on the same descriptor.
  std::lock_guard lock(mu_);
  // One call normally writes it all; a short write or a signal only continues it.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    // Part of the line may already be written by now.
    if (n < 0) return NewErr(std::strerror(errno));
    line.remove_prefix(std::size_t(n));
  }
  return nullptr;
}

// Pipes, terminals and other non-regular files count as synced, since fsync would fail on many of
// them and Flush would report an error. A descriptor that fstat rejects is passed over as well.
Err Output::Sync() {
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::lock_guard lock(mu_);
  return ::fsync(fd_) == 0 ? nullptr : NewErr(std::strerror(errno));
}

// The descriptors stay the caller's: they are never closed here and must stay open as long as the
// logger writes.
std::pair<std::shared_ptr<Logger>, Err> Build(const LoggingProfile& profile, Clock clock, int outFd, int errFd) {
  if (auto err = checkEncoding(profile)) return {nullptr, err};
  auto core = newCore(profile, clock);
  core->outputs.push_back(std::make_unique<Output>(outFd, false));
  core->errorOutput = std::make_unique<Output>(errFd, false);
  return {std::make_shared<Logger>(std::move(core)), nullptr};
}

}  // namespace detail

std::pair<std::shared_ptr<Logger>, Err> LoggingProfile::Build() const {
  if (auto err = detail::checkEncoding(*this)) return {nullptr, err};
  auto core = detail::newCore(*this, detail::systemClock);
  for (const auto& path : OutputPaths) {
    auto [out, err] = detail::openOutput(path);
    // Returning early destroys the core, which closes the files already opened for earlier paths.
    if (err) return {nullptr, err};
    core->outputs.push_back(std::move(out));
  }
  // Reports about the logger go to the first error output; standard error when none is named.
  auto [errOut, err] = detail::openOutput(ErrorOutputPaths.empty() ? "stderr" : ErrorOutputPaths.front());
  if (err) return {nullptr, err};
  core->errorOutput = std::move(errOut);
  return {std::make_shared<Logger>(std::move(core)), nullptr};
}

// Each call makes a new level, so two profiles from here are independent, while copies of one
// profile share it.
LoggingProfile NewProductionConfig() {
  LoggingProfile p;
  p.Level = std::make_shared<SharedLevel>();
  p.Time = LoggingProfile::TimeText::ISO8601;
  return p;
}

Field ErrorField(const Err& err) { return {"error", TextOf(err)}; }

Logger::Logger(std::unique_ptr<detail::Core> core) : core_(std::move(core)) {}
Logger::~Logger() = default;

void Logger::write(LogLevel level, std::string_view msg, Fields fields, const Where& where) {
  detail::Core& c = *core_;
  // The level before anything else: a disabled entry costs one atomic load.
  if (!c.level->Enabled(level)) return;
  std::int64_t now = c.now();
  // Ahead of the stack trace and the encoding, so a dropped entry pays for neither. Entries below
  // the level never reach the sampler and do not use up its count.
  if (c.sampler && !c.sampler->Keep(level, msg, now)) return;

  std::string stack;
  if (c.stacktrace && level >= LogLevel::Error) stack = detail::TakeStacktrace();
  // One buffer per thread, reused, so an entry allocates nothing in the common case.
  thread_local std::string line;
  // Empties the text but keeps the capacity, which is what makes the reuse worthwhile.
  line.clear();
  c.encoder.Encode({level, now, msg, c.caller ? &where : nullptr, fields, stack}, line);
  for (auto& out : c.outputs) {
    // A failure does not stop the loop, so the remaining outputs still get the line.
    if (Err err = out->Write(line)) {
      std::string report;
      detail::AppendISO8601(report, c.now());
      report += " write error: " + err->Text() + "\n";
      // The result is ignored, as there is no further place to report it.
      c.errorOutput->Write(report);
      c.errorOutput->Sync();
    }
  }
  if (line.capacity() > (1 << 20)) std::string().swap(line);  // don't keep one huge entry's buffer
}

void Logger::Debug(std::string_view msg, Fields fields, Where where) { write(LogLevel::Debug, msg, fields, where); }
void Logger::Info(std::string_view msg, Fields fields, Where where) { write(LogLevel::Info, msg, fields, where); }
void Logger::Warn(std::string_view msg, Fields fields, Where where) { write(LogLevel::Warn, msg, fields, where); }
void Logger::Error(std::string_view msg, Fields fields, Where where) { write(LogLevel::Error, msg, fields, where); }

void Logger::DPanic(std::string_view msg, Fields fields, Where where) {
  write(LogLevel::DPanic, msg, fields, where);
  Flush();
  // Rests on the profile, not on whether the entry was written: a hidden or sampled entry still
  // throws in development.
  if (core_->development) throw std::runtime_error(std::string(msg));
}

void Logger::Panic(std::string_view msg, Fields fields, Where where) {
  write(LogLevel::Panic, msg, fields, where);
  Flush();
  // Reached even when the level or the sampler dropped the entry.
  throw std::runtime_error(std::string(msg));
}

void Logger::Fatal(std::string_view msg, Fields fields, Where where) {
  write(LogLevel::Fatal, msg, fields, where);
  // Needed before _exit, which runs neither destructors nor exit handlers.
  Flush();
  ::_exit(1);
}

// The three levels with an effect beyond writing go to their own methods, so Log throws or exits
// just as they do.
void Logger::Log(LogLevel level, std::string_view msg, Fields fields, Where where) {
  switch (level) {
    case LogLevel::DPanic: return DPanic(msg, fields, where);
    case LogLevel::Panic: return Panic(msg, fields, where);
    // Does not fall through to default, because Fatal ends the process.
    case LogLevel::Fatal: Fatal(msg, fields, where);
    default: return write(level, msg, fields, where);
  }
}

// Syncs each output even after one has failed and returns the first error. The error output is not
// included.
Err Logger::Flush() {
  Err first;
  for (auto& out : core_->outputs)
    if (Err err = out->Sync(); err && !first) first = err;
  return first;
}

}  // namespace kit::log
