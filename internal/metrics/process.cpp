#include "internal/metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kit::metrics {

namespace {

// The resident set from /proc/self/statm, whose second figure counts pages.
std::optional<double> residentBytes() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  return double(resident) * double(::sysconf(_SC_PAGESIZE));
}

// Counts the entries of /proc/self/fd without the one the count itself holds open.
std::optional<double> openFiles() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n - 1;
}

std::optional<double> maxFiles() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return double(limit.rlim_cur);
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The boot time from /proc/stat plus the process's start in clock ticks after boot, the 22nd
// field of /proc/self/stat (counted after the command's closing parenthesis, which may itself
// hold blanks and parentheses).
std::optional<double> readStartTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  double boot = -1;
  for (std::string line; std::getline(stat, line);) {
    std::istringstream fields(line);
    if (fields >> key && key == "btime") fields >> boot;
  }
  std::ifstream self("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (boot < 0 || close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return boot + double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

// A family of one sample, when the kernel gave its value.
void single(Writer& w, const char* name, Type type, const char* help, std::optional<double> value) {
  if (value) w.Single(name, type, help, *value);
}

}  // namespace

void WriteProcess(Writer& w) {
  static const std::optional<double> startTime = readStartTime();
  single(w, "process_cpu_seconds_total", Type::Counter, "User and system CPU time spent, in seconds.", cpuSeconds());
  single(w, "process_open_fds", Type::Gauge, "Open file descriptors.", openFiles());
  single(w, "process_max_fds", Type::Gauge, "The most file descriptors the process may open.", maxFiles());
  single(w, "process_resident_memory_bytes", Type::Gauge, "Resident memory, in bytes.", residentBytes());
  single(w, "process_start_time_seconds", Type::Gauge, "When the process started, in seconds since the Unix epoch.",
         startTime);
}

}  // namespace kit::metrics
