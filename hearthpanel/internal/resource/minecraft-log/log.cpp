#include "hearthpanel/internal/resource/minecraft-log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "hearthpanel/internal/resource/minecraft-log/accept.hpp"
#include "internal/fileserver/fileserver.hpp"
#include "internal/rest/rest.hpp"

namespace hearthpanel::resource::minecraft_log {

namespace {

constexpr const char* rawType = "text/plain; charset=utf-8";

// The log file, open for reading, with its status.
struct logFile {
  explicit logFile(int fd = -1) : fd(fd) {}
  logFile(logFile&& other) noexcept : fd(std::exchange(other.fd, -1)), status(other.status) {}
  logFile& operator=(logFile&&) = delete;
  ~logFile() {
    if (fd >= 0) ::close(fd);
  }

  int fd;
  struct stat status {};
};

kit::Err fileError(const char* operation, const std::string& path, int errnum) {
  return kit::NewErr(std::string(operation) + " " + path + ": " + kit::ErrnoText(errnum));
}

kit::Err notRegular(const std::string& path) { return kit::NewErr("read " + path + ": not a regular file"); }

// Opens the log as both forms read it. Only a regular file is read: a FIFO would block and a
// device might never end, so anything else is refused and never opened (the status is looked at
// before opening and again after, should the path change between). Errors are the platform's
// file-error texts, "<operation> <path>: <reason>".
std::pair<logFile, kit::Err> openLog(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return {logFile(), notRegular(path)};
  }
  logFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.fd < 0) return {logFile(), fileError("open", path, errno)};
  if (::fstat(file.fd, &file.status) != 0) return {logFile(), fileError("read", path, errno)};
  if (S_ISDIR(file.status.st_mode)) return {logFile(), fileError("read", path, EISDIR)};
  if (!S_ISREG(file.status.st_mode)) return {logFile(), notRegular(path)};
  return {std::move(file), nullptr};
}

// Reads the whole file into one buffer sized from its status, so that a large log is not copied
// as the buffer grows; one byte more than the size shows the end without growing it, and when
// the game server appends while we read, the buffer grows.
std::pair<std::string, kit::Err> readAll(const logFile& file, const std::string& path) {
  bool sized = file.status.st_size > 0;
  std::string data(sized ? std::size_t(file.status.st_size) + 1 : 65536, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(2 * data.size());
    ssize_t n = ::read(file.fd, data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, fileError("read", path, errno)};
    if (n == 0) break;
    used += std::size_t(n);
  }
  data.resize(used);
  return {std::move(data), nullptr};
}

struct jsonReply {
  const std::string& log;
};

void WriteJSON(kit::json::Writer& w, const jsonReply& r) {
  // Room for the whole document up front: growing a buffer the size of the file would briefly
  // hold it twice. Only the pages written become resident, so a loose bound costs nothing.
  w.Buffer().reserve(w.Buffer().size() + kit::json::EscapedSizeBound(r.log) + 16);
  w.BeginObject().Key("log").String(r.log).EndObject();
}

// A tie, "*/*", no Accept at all or anything else keeps the JSON form.
bool prefersRaw(const kit::http::Request& r) {
  auto values = r.Headers.Values("Accept");
  if (values.empty()) return false;
  std::string accept;
  for (const auto& v : values) accept += (accept.empty() ? "" : ",") + v;
  return AcceptWeight(accept, "text/plain") > AcceptWeight(accept, "application/json");
}

// The file's bytes as they are, with byte ranges, so a reader can ask for the tail and then for
// what follows the last byte it holds.
void serveRaw(kit::http::ResponseWriter& w, const kit::http::Request& r, const logFile& file) {
  w.Headers().Set("Vary", "Accept");
  kit::fileserver::ServeContent(w, r, file.fd, file.status, rawType);
}

// No Content-Type: the server labels the text by sniffing it.
void replyFileError(kit::http::ResponseWriter& w, const kit::Err& err) {
  w.WriteHeader(500);
  w.Write(err->Text());
}

}  // namespace

void Resource::Get(kit::http::ResponseWriter& w, kit::http::Request& r) {
  auto [file, err] = openLog(Path);
  if (err) return replyFileError(w, err);
  if (prefersRaw(r)) return serveRaw(w, r, file);
  auto [data, readErr] = readAll(file, Path);
  if (readErr) return replyFileError(w, readErr);
  kit::rest::JSON(w, r, jsonReply{data});
}

}  // namespace hearthpanel::resource::minecraft_log
