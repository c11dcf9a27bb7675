#include "hearthpanel/internal/resource/minecraft-log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include "hearthpanel/internal/resource/minecraft-log/accept.hpp"
#include "internal/fd/fd.hpp"
#include "internal/fileserver/fileserver.hpp"
#include "internal/json/json.hpp"
#include "internal/rest/rest.hpp"

namespace hearthpanel::resource::minecraft_log {

namespace {

constexpr const char* rawType = "text/plain; charset=utf-8";

// The log file, open for reading, with its status.
struct logFile {
  kit::fd::Unique fd;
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
  logFile file{kit::fd::Unique(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY))};
  if (file.fd.Get() < 0) return {logFile(), fileError("open", path, errno)};
  if (::fstat(file.fd.Get(), &file.status) != 0) return {logFile(), fileError("read", path, errno)};
  if (S_ISDIR(file.status.st_mode)) return {logFile(), fileError("read", path, EISDIR)};
  if (!S_ISREG(file.status.st_mode)) return {logFile(), notRegular(path)};
  return {std::move(file), nullptr};
}

// The log is read in blocks of this size and each block, escaped, is sent before the next is
// read, so a request holds one block and its escaped text (at most six times the block) whatever
// the size of the log.
constexpr std::size_t blockSize = 64 * 1024;

// Reads into buf from `from` on until the block is full or the file ends; gives the bytes the
// block then holds, fewer than blockSize only at the end of the file.
std::pair<std::size_t, kit::Err> fillBlock(const logFile& file, const std::string& path, char* buf,
                                           std::size_t from) {
  std::size_t used = from;
  while (used < blockSize) {
    ssize_t n = ::read(file.fd.Get(), buf + used, blockSize - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {used, fileError("read", path, errno)};
    if (n == 0) break;
    used += std::size_t(n);
  }
  return {used, nullptr};
}

// No Content-Type: the server labels the text by sniffing it.
void replyFileError(kit::http::ResponseWriter& w, const kit::Err& err) {
  w.WriteHeader(500);
  w.Write(err->Text());
}

// {"log":"<the file's bytes as a JSON string>"} and a line feed, written as the file is read. An
// error in the first block is still answered with its 500; after that the reply has begun, and
// it is aborted so that no client takes a cut log for the whole one.
void serveJSON(kit::http::ResponseWriter& w, const kit::http::Request& r, const logFile& file,
               const std::string& path) {
  auto block = std::make_unique_for_overwrite<char[]>(blockSize);
  auto [held, err] = fillBlock(file, path, block.get(), 0);
  if (err) return replyFileError(w, err);
  kit::rest::BeginJSON(w, r);
  std::string reply = "{\"log\":\"";
  reply.reserve(2 * blockSize);
  for (;;) {
    const bool end = held < blockSize;
    const std::size_t used = kit::json::AppendStringPart(reply, {block.get(), held}, kit::json::Escaping::Web, end);
    if (end) reply += "\"}\n";
    if (w.Write(reply)) return;  // the client is gone; no one is left to tell
    if (end) return;
    reply.clear();
    // A UTF-8 sequence cut by the block's end goes first into the next block.
    std::memmove(block.get(), block.get() + used, held - used);
    std::tie(held, err) = fillBlock(file, path, block.get(), held - used);
    if (err) return w.Abort();
  }
}

// A tie, "*/*", no Accept at all or anything else keeps the JSON form.
bool prefersRaw(const kit::http::Request& r) {
  auto values = r.Headers.Values("Accept");
  if (values.empty()) return false;
  std::string accept;
  for (const auto& v : values) accept += (accept.empty() ? "" : ",") + v;
  return AcceptWeight(accept, "text/plain") > AcceptWeight(accept, "application/json");
}

// A raw download is bound by progress rather than by the server's write deadline: the whole
// of a large log over a slow link takes longer than any fixed bound, so it goes on for as long
// as the client takes bytes, and is cut when it takes none for this long.
constexpr auto rawIdleBound = std::chrono::seconds(35);

// The file's bytes as they are, with byte ranges, so a reader can ask for the tail and then for
// what follows the last byte it holds.
void serveRaw(kit::http::ResponseWriter& w, const kit::http::Request& r, const logFile& file) {
  w.BoundByProgress(rawIdleBound);
  kit::fileserver::ServeContent(w, r, file.fd.Get(), file.status, rawType);
}

}  // namespace

void Resource::Get(kit::http::ResponseWriter& w, kit::http::Request& r) {
  // Which form answers depends on Accept, so a cache must not give one form for the other.
  w.Headers().Set("Vary", "Accept");
  auto [file, err] = openLog(Path);
  if (err) return replyFileError(w, err);
  if (prefersRaw(r)) return serveRaw(w, r, file);
  serveJSON(w, r, file, Path);
}

}  // namespace hearthpanel::resource::minecraft_log
