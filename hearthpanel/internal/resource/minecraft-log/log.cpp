#include "hearthpanel/internal/resource/minecraft-log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/rest/rest.hpp"

namespace hearthpanel::resource::minecraft_log {

namespace {

// Reads the whole file into one buffer sized from the file, so that a large log is not copied
// as the buffer grows. Errors read "<operation> <path>: <reason>".
std::pair<std::string, kit::Err> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, kit::NewErr("open " + path + ": " + kit::ErrnoText(errno))};
  // One byte more than the size, so that the end is seen without growing the buffer; when the
  // game server appends while we read, the buffer grows.
  struct stat st;
  bool sized = ::fstat(fd, &st) == 0 && st.st_size > 0;
  std::string data(sized ? std::size_t(st.st_size) + 1 : 65536, '\0');
  std::size_t used = 0;
  kit::Err err;
  for (;;) {
    if (used == data.size()) data.resize(2 * data.size());
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = kit::NewErr("read " + path + ": " + kit::ErrnoText(errno));
    if (n <= 0) break;
    used += std::size_t(n);
  }
  data.resize(used);
  ::close(fd);
  if (err) return {{}, err};
  return {std::move(data), nullptr};
}

}  // namespace

void WriteJSON(kit::json::Writer& w, const Response& r) {
  // Room for the whole document up front: growing a buffer the size of the file would briefly
  // hold it twice. Only the pages written become resident, so a loose bound costs nothing.
  w.Buffer().reserve(w.Buffer().size() + kit::json::EscapedSizeBound(r.Log) + 16);
  w.BeginObject().Key("log").String(r.Log).EndObject();
}

void Resource::Get(kit::http::ResponseWriter& w, kit::http::Request& r) {
  auto [data, err] = readFile(Path);
  if (err) {
    w.WriteHeader(500);
    w.Write(err->Text());
    return;
  }
  kit::rest::JSON(w, r, Response{.Log = std::move(data)});
}

}  // namespace hearthpanel::resource::minecraft_log
