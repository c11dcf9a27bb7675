#include "hearthpanel/internal/resource/minecraft-log/file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <charconv>

namespace hearthpanel::resource::minecraft_log {

namespace {

kit::Err notRegular(const std::string& path) { return kit::NewErr("read " + path + ": not a regular file"); }

}  // namespace

std::optional<std::uint64_t> Decimal(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void ReplyText(kit::http::ResponseWriter& w, int status, const std::string& text) {
  w.WriteHeader(status);
  w.Write(text);
}

kit::Err FileError(const char* operation, const std::string& path, int errnum) {
  return kit::NewErr(std::string(operation) + " " + path + ": " + kit::ErrnoText(errnum));
}

std::pair<LogFile, kit::Err> OpenLog(const std::string& path) {
  struct stat st;
  // A failed stat and a directory pass on purpose: open and fstat below then give the error its
  // proper operation and reason.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return {LogFile(), notRegular(path)};
  }
  // Should a FIFO take the path's place after the check, O_NONBLOCK keeps this open from waiting
  // for a writer.
  LogFile file{kit::fd::Unique(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY))};
  if (file.fd.Get() < 0) return {LogFile(), FileError("open", path, errno)};
  if (::fstat(file.fd.Get(), &file.status) != 0) return {LogFile(), FileError("read", path, errno)};
  if (S_ISDIR(file.status.st_mode)) return {LogFile(), FileError("read", path, EISDIR)};
  if (!S_ISREG(file.status.st_mode)) return {LogFile(), notRegular(path)};
  return {std::move(file), nullptr};
}

}  // namespace hearthpanel::resource::minecraft_log
