#pragma once
// What a handler sees of one HTTP exchange: the request with its lazily read body, and the
// response writer with its header map, explicit status write and body writes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.hpp"
#include "internal/http/context.hpp"
#include "internal/http/header.hpp"

namespace kit::http {

// The request body, read from the connection on demand. Read returns the number of bytes put
// into buf (at most n); at the end of the body it returns 0 and kit::ErrEOF.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual std::pair<std::size_t, Err> Read(char* buf, std::size_t n) = 0;
  // Says the rest of the body is unwanted: the server closes the connection after the reply
  // instead of reading on to the body's end.
  virtual void Abandon() {}
};

class Request {
 public:
  std::string Method;
  std::string Target;   // the request target exactly as sent
  std::string Path;     // the decoded path
  std::string RawPath;  // the path as sent, only when it differs from the standard escaping of Path
  std::string RawQuery;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  Header Headers;
  std::string Host;
  std::string RemoteAddr;
  Context Ctx;
  // The route pattern the router serves the request under, joined to the mounts it passed
  // ("/minecraft-status", "/ui/*"); set before the route's handler runs, empty when no route
  // matched.
  std::string Pattern;

  // The body; never null (an empty body reads as EOF at once).
  std::shared_ptr<BodyReader> Body;

  // The path as sent: RawPath when set, else Path escaped the standard way.
  std::string EscapedPath() const;
};

// Fills Target, Path, RawPath and RawQuery from a request target (origin form, absolute form or
// "*"). Fails on a target that is not a valid URI of those forms, such as a bad percent-escape.
Err ParseTarget(std::string_view target, Request& r);

// The standard escaping of a decoded path.
std::string EscapePath(std::string_view path);

// What writes return after Abort.
extern const Err& ErrAborted;
// What writes return after HandOver.
extern const Err& ErrHandedOver;

// The most a body read through the kit may hold.
inline constexpr std::size_t MaxBodyBytes = 1 << 20;
// A body longer than its reader allows.
extern const Err& ErrBodyTooLarge;

// Reads the body to its end. Past limit bytes it stops with ErrBodyTooLarge and abandons the
// rest, so a client cannot make the server hold more than the limit.
std::pair<std::string, Err> ReadAll(BodyReader& body, std::size_t limit = MaxBodyBytes);

// A connection its handler took over from the server (ResponseWriter::HandOver), with the
// reply's header sent. The server no longer reads, writes, times or closes it, but counts it
// among its connections until this is destroyed, which closes the socket. Server::Close shuts
// the socket down, and the holder then finds it hung up.
class HandedOver {
 public:
  virtual ~HandedOver() = default;
  // The socket, non-blocking: the holder's to write the body to and to wait on.
  virtual int Fd() const = 0;
  // Whether the body goes out in chunks (HTTP/1.1), which the holder then writes, the last
  // chunk included; else the body ends when the connection closes.
  virtual bool Chunked() const = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply's header map; changes after the status is written have no effect.
  virtual Header& Headers() = 0;
  // Sends the status line and headers. Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when no status was written.
  virtual Err Write(std::string_view data) = 0;
  // Writes length bytes of an open file from offset as body bytes. Writers that can hand a file
  // to the socket directly override it; the default reads and writes in pieces.
  virtual Err WriteFile(int fd, std::uint64_t offset, std::uint64_t length);
  // Ends the reply as failed, for a handler that cannot finish one it has begun: the server
  // resets the connection, so the client cannot take what arrived for the whole reply. Later
  // writes fail.
  virtual void Abort() = 0;
  // Sends what the reply holds so far, status and header included, so the client sees the
  // bytes written until now; a reply of no declared length goes out in chunks (or, to an
  // HTTP/1.0 client, until the connection closes). For streams such as server-sent events.
  virtual Err Flush() { return nullptr; }
  // For a reply that may rightly take long (a stream, a large file over a slow link): from now
  // on the write deadline bounds each wait for the client instead of the whole reply, so the
  // reply is cut only when the client takes no byte for idle.
  virtual void BoundByProgress(std::chrono::nanoseconds idle) { (void)idle; }
  // For a reply made piece by piece (a large file turned into JSON, say), in pieces of at most
  // `most` bytes: waits, within the reply's write bound, until the client has taken enough of
  // what was sent that more can go out at once, and gives how many bytes (at least one, at most
  // `most`) the connection takes now. A handler that makes its next piece only then, and no
  // larger, holds none while its client is slow, and what waits for the client is at most `most`
  // bytes in the system's buffer. The error of the wait, which cuts the reply. A writer that
  // cannot tell waits for nothing and gives `most`.
  virtual std::pair<std::size_t, Err> AwaitRoom(std::size_t most) { return {most, nullptr}; }
  // For a reply that lives long (a stream to many clients, say) and should hold no stack, slot
  // or deadline of the server's meanwhile: sends the status and header (with "Connection:
  // close", since nothing follows the reply on the connection) and gives the connection to the
  // caller, whose handler then returns. Later writes here fail with ErrHandedOver. Null, and
  // nothing sent, when the reply has no body to stream (a HEAD request, a declared length), was
  // cut, or no descriptor is left to hand over; also from writers that are no server's.
  virtual std::unique_ptr<HandedOver> HandOver() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace kit::http
