#include "hearthpanel/internal/resource/minecraft-log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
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

// The log is read in blocks of at most this size and each block, escaped, is sent before the
// next is read, so a request holds one block and its escaped text (at most six times the block)
// whatever the size of the log. Before it reads the next, it waits until its client has taken
// enough for more to go out at once, and reads no more than that, holding nothing meanwhile: a
// thousand slow readers cost little more than their sockets hold (at most twice a block each
// not yet sent), and the bytes on the wire are the same.
constexpr std::size_t blockSize = 32 * 1024;
// The least read at once, so a client on a small window does not take the log in crumbs.
constexpr std::size_t leastBlock = 4 * 1024;

struct filled {
  std::size_t held;  // bytes the block holds now
  bool end;          // the file ended
  kit::Err err;
};

// Reads into buf from `from` on until it holds `size` bytes or the file ends.
filled fillBlock(const LogFile& file, const std::string& path, char* buf, std::size_t from, std::size_t size) {
  std::size_t used = from;
  while (used < size) {
    ssize_t n = ::read(file.fd.Get(), buf + used, size - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {used, false, FileError("read", path, errno)};
    if (n == 0) return {used, true, nullptr};
    used += std::size_t(n);
  }
  return {used, false, nullptr};
}

// {"log":"<the file's bytes as a JSON string>"} and a line feed, written as the file is read. An
// error in the first block is still answered with its 500; after that the reply has begun, and
// it is aborted so that no client takes a cut log for the whole one.
void serveJSON(kit::http::ResponseWriter& w, const kit::http::Request& r, const LogFile& file,
               const std::string& path) {
  std::string reply = "{\"log\":\"";
  char carry[4];  // a UTF-8 sequence cut by a block's end, which goes first into the next
  std::size_t carried = 0;
  for (bool first = true;; first = false) {
    auto [room, waitErr] = w.AwaitRoom(2 * blockSize);
    if (waitErr) return;  // the reply is cut already
    // Half the room, so that the block fits once escaped unless it is mostly escapes.
    const std::size_t size = std::clamp(room / 2, leastBlock, blockSize);
    auto block = std::make_unique_for_overwrite<char[]>(size);
    std::memcpy(block.get(), carry, carried);
    filled got = fillBlock(file, path, block.get(), carried, size);
    if (got.err && first) return ReplyText(w, 500, got.err->Text());
    if (got.err) return w.Abort();
    if (first) kit::rest::BeginJSON(w, r);
    // Room for a block of log text and its usual escapes; a block that needs more grows it.
    reply.reserve(reply.size() + got.held + got.held / 4 + 4);
    const std::size_t used = kit::json::AppendStringPart(reply, {block.get(), got.held}, kit::json::Escaping::Web, got.end);
    carried = got.held - used;
    std::memcpy(carry, block.get() + used, carried);
    block.reset();
    if (got.end) reply += "\"}\n";
    if (w.Write(reply)) return;  // the client is gone; no one is left to tell
    if (got.end) return;
    std::string().swap(reply);  // its memory too, which assigning an empty string would keep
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
