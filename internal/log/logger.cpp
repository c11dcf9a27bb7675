#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "internal/env/env.hpp"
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

// A stream the process was given, which systemd may have connected to the journal.
std::unique_ptr<Output> givenOutput(int fd) {
  return std::make_unique<Output>(fd, false, IsJournal(fd, env::OS().GetOr("JOURNAL_STREAM", "")));
}

// The named output: standard error, standard output or a file to append to.
std::pair<std::unique_ptr<Output>, Err> openOutput(const std::string& path) {
  if (path == "stderr") return {givenOutput(STDERR_FILENO), nullptr};
  if (path == "stdout") return {givenOutput(STDOUT_FILENO), nullptr};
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

bool IsJournal(int fd, std::string_view journalStream) {
  auto colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view text, unsigned long long& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
  };
  unsigned long long dev = 0, ino = 0;
  if (!number(journalStream.substr(0, colon), dev) || !number(journalStream.substr(colon + 1), ino)) return false;
  struct stat st{};
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

int JournalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return 7;
    case LogLevel::Info: return 6;
    case LogLevel::Warn: return 4;
    case LogLevel::Error: return 3;
    default: return 2;
  }
}

Output::~Output() {
  if (owned_) ::close(fd_);
}

Err Output::Write(std::string_view line, LogLevel level) {
  char priority[] = {'<', char('0' + JournalPriority(level)), '>'};
  iovec parts[2] = {{priority, sizeof priority}, {const_cast<char*>(line.data()), line.size()}};
  int next = journal_ ? 0 : 1;
  std::lock_guard lock(mu_);
  // One call normally writes it all; a short write or a signal only continues it.
  while (next < 2) {
    // The line alone, as nearly always, goes by write(2): writev costs more for one part.
    ssize_t n = next == 1 ? ::write(fd_, parts[1].iov_base, parts[1].iov_len) : ::writev(fd_, parts, 2);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NewErr(std::strerror(errno));
    auto done = std::size_t(n);
    for (; next < 2 && done >= parts[next].iov_len; ++next) done -= parts[next].iov_len;
    if (next < 2) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + done;
      parts[next].iov_len -= done;
    }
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

std::pair<std::shared_ptr<Logger>, Err> Build(const LoggingProfile& profile, Clock clock, int outFd, int errFd) {
  if (auto err = checkEncoding(profile)) return {nullptr, err};
  auto core = newCore(profile, clock);
  core->outputs.push_back(givenOutput(outFd));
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
  if (c.sampler && !c.sampler->Keep(level, msg, now)) return;

  std::string stack;
  if (c.stacktrace && level >= LogLevel::Error) stack = detail::TakeStacktrace();
  // One buffer per thread, reused, so an entry allocates nothing in the common case.
  thread_local std::string line;
  line.clear();
  c.encoder.Encode({level, now, msg, c.caller ? &where : nullptr, fields, stack}, line);
  for (auto& out : c.outputs) {
    if (Err err = out->Write(line, level)) {
      std::string report;
      detail::AppendISO8601(report, c.now());
      report += " write error: " + err->Text() + "\n";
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
