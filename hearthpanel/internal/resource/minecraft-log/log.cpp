#include "hearthpanel/internal/resource/minecraft-log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include "hearthpanel/internal/resource/minecraft-log/accept.hpp"
#include "hearthpanel/internal/resource/minecraft-log/file.hpp"
#include "hearthpanel/internal/resource/minecraft-log/search.hpp"
#include "internal/fileserver/fileserver.hpp"
#include "internal/json/json.hpp"
#include "internal/rest/rest.hpp"

namespace hearthpanel::resource::minecraft_log {

namespace {

constexpr const char* rawType = "text/plain; charset=utf-8";

// The log is read in blocks of this size and each block, escaped, is sent before the next is
// read, so a request holds one block and its escaped text (at most six times the block) whatever
// the size of the log. A reader that takes its reply slowly holds them while it waits, so the
// block stays small enough for a thousand such readers to cost little.
constexpr std::size_t blockSize = 32 * 1024;

// Reads into buf from `from` on until the block is full or the file ends; gives the bytes the
// block then holds, fewer than blockSize only at the end of the file.
std::pair<std::size_t, kit::Err> fillBlock(const LogFile& file, const std::string& path, char* buf,
                                           std::size_t from) {
  std::size_t used = from;
  while (used < blockSize) {
    ssize_t n = ::read(file.fd.Get(), buf + used, blockSize - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {used, FileError("read", path, errno)};
    if (n == 0) break;
    used += std::size_t(n);
  }
  return {used, nullptr};
}

// {"log":"<the file's bytes as a JSON string>"} and a line feed, written as the file is read. An
// error in the first block is still answered with its 500; after that the reply has begun, and
// it is aborted so that no client takes a cut log for the whole one.
void serveJSON(kit::http::ResponseWriter& w, const kit::http::Request& r, const LogFile& file,
               const std::string& path) {
  auto block = std::make_unique_for_overwrite<char[]>(blockSize);
  auto [held, err] = fillBlock(file, path, block.get(), 0);
  if (err) return ReplyText(w, 500, err->Text());
  kit::rest::BeginJSON(w, r);
  std::string reply = "{\"log\":\"";
  // Room for a block of log text and its usual escapes; a block that needs more grows it.
  reply.reserve(blockSize + blockSize / 4);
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

enum class form { json, raw, events };

// The form the Accept fields weigh highest: the event stream above both others, then the raw
// bytes above JSON. A tie, "*/*", no Accept at all or anything else keeps the JSON form.
form chosenForm(const kit::http::Request& r) {
  auto values = r.Headers.Values("Accept");
  if (values.empty()) return form::json;
  std::string accept;
  for (const auto& v : values) accept += (accept.empty() ? "" : ",") + v;
  const int json = AcceptWeight(accept, "application/json"), raw = AcceptWeight(accept, "text/plain");
  if (AcceptWeight(accept, "text/event-stream") > std::max(json, raw)) return form::events;
  return raw > json ? form::raw : form::json;
}

// The file's bytes as they are, with byte ranges, so a reader can ask for the tail and then for
// what follows the last byte it holds. It is bound by progress rather than by the server's write
// deadline: the whole of a large log over a slow link takes longer than any fixed bound.
void serveRaw(kit::http::ResponseWriter& w, const kit::http::Request& r, const LogFile& file) {
  w.BoundByProgress(IdleBound);
  kit::fileserver::ServeContent(w, r, file.fd.Get(), file.status, rawType);
}

}  // namespace

void Resource::Get(kit::http::ResponseWriter& w, kit::http::Request& r) {
  // Which form answers depends on Accept, so a cache must not give one form for the other.
  w.Headers().Set("Vary", "Accept");
  if (AsksForSearch(r)) return ServeSearch(w, r, Path);
  const form wanted = chosenForm(r);
  if (wanted == form::events) return streams_.Serve(w, r, Path);
  auto [file, err] = OpenLog(Path);
  if (err) return ReplyText(w, 500, err->Text());
  if (wanted == form::raw) return serveRaw(w, r, file);
  serveJSON(w, r, file, Path);
}

}  // namespace hearthpanel::resource::minecraft_log
