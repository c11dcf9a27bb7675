// The HTTP engine on arbitrary request bytes: a server on loopback in this process, one fresh
// connection per input, the input written whole and the sending side closed. The server must
// close the connection in bounded time, and what it sent must be a sequence of well-formed
// replies: a status line, valid header fields with a Date, and exactly the body length declared.
// A reply may be cut short only when the connection was reset, which tells the client so.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/http/server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what, std::string_view got) {
  std::fprintf(stderr, "http: %s; the server sent %zu bytes:\n%.*s\n", what, got.size(), int(got.size()), got.data());
  std::abort();
}

// Replies chosen by path, so that inputs reach the engine's different ways of framing a body.
void serve(kit::http::ResponseWriter& w, kit::http::Request& r) {
  if (r.Path == "/none") return;
  if (r.Path == "/not-modified") return w.WriteHeader(304);
  if (r.Path == "/length") {
    w.Headers().Set("Content-Length", "5");
    w.Write("hello");
    return;
  }
  if (r.Path == "/big") {
    std::string part(40000, 'b');
    w.Write(part);
    w.Write(part);
    return;
  }
  auto [body, err] = kit::http::ReadAll(*r.Body);
  w.Write("ok " + std::to_string(body.size()) + (err ? " " + kit::TextOf(err) : ""));
}

int serverPort() {
  static const int port = [] {
    auto* server = new kit::http::Server("127.0.0.1:0", serve);  // lives as long as the process
    server->ReadTimeout = 2s;
    server->WriteTimeout = 5s;
    // One client at a time: one worker serves it, warm, where many would each be woken cold.
    server->Workers = 1;
    auto [fd, err] = kit::http::Listen("127.0.0.1:0");
    if (err) fail("cannot listen", kit::TextOf(err));
    std::thread([server, fd = fd] { server->Serve(fd); }).detach();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return int(ntohs(a.sin_port));
  }();
  return port;
}

// Sends the input, closes the sending side and reads until the server closes. False when the
// connection was reset.
bool exchange(std::string_view input, std::string& got) {
  // Non-blocking throughout: libFuzzer's own timer signals interrupt blocking calls.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(serverPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = Clock::now() + 8s;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) fail("cannot connect", std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 100) <= 0)
      if (Clock::now() > deadline) fail("connecting took too long", "");
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) fail("cannot connect", std::strerror(soErr));
  }
  bool reset = false, sent = false;
  std::size_t off = 0;
  char buf[16384];
  for (;;) {
    if (Clock::now() > deadline) fail("the server did not close the connection in time", got);
    pollfd p{fd, short(POLLIN | (sent ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (!sent && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, input.data() + off, input.size() - off, MSG_NOSIGNAL);
      if (n > 0) off += std::size_t(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = true;  // the server closed early; read what it said
      if (off == input.size()) sent = true;
      if (sent) ::shutdown(fd, SHUT_WR);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, std::size_t(n));
      } else if (n == 0) {
        break;
      } else if (errno != EAGAIN && errno != EINTR) {
        reset = errno == ECONNRESET;
        break;
      }
    }
  }
  ::close(fd);
  return !reset;
}

bool tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Checks one reply at the front of s and returns what follows it; nullopt when s ends inside it.
std::optional<std::string_view> oneReply(std::string_view s, std::string_view all) {
  auto end = s.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = s.substr(0, end + 2), rest = s.substr(end + 4);
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  if (line.size() < 13 || !line.starts_with("HTTP/1.1 ") || line[12] != ' ') fail("bad status line", all);
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') fail("bad status code", all);
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100 || status > 599) fail("status out of range", all);
  int lengths = 0, dates = 0;
  bool chunked = false, closes = false;
  std::uint64_t length = 0;
  for (std::string_view h = head.substr(eol + 2); !h.empty();) {
    auto e = h.find("\r\n");
    std::string_view field = h.substr(0, e);
    h.remove_prefix(e + 2);
    auto colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos) fail("header line without a name", all);
    for (char c : field.substr(0, colon))
      if (!tchar(c)) fail("bad header name", all);
    std::string_view value = field.substr(colon + 1);
    for (char c : value)
      if (c == '\r' || c == '\n' || c == '\0') fail("control byte in a header value", all);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::string name(field.substr(0, colon));
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name == "date") ++dates;
    if (name == "connection" && value == "close") closes = true;
    if (name == "transfer-encoding") chunked = value == "chunked" ? true : (fail("unknown transfer coding", all), false);
    if (name == "content-length") {
      ++lengths;
      if (value.empty()) fail("empty Content-Length", all);
      for (char c : value) {
        if (c < '0' || c > '9') fail("bad Content-Length", all);
        length = length * 10 + std::uint64_t(c - '0');
      }
    }
  }
  if (lengths > 1 || (lengths == 1 && chunked)) fail("conflicting body lengths", all);
  if (status >= 200 && dates != 1) fail("a reply without exactly one Date", all);
  if (status < 200 || status == 204 || status == 304) {
    if (status < 200 && (lengths || chunked)) fail("an interim reply with a body", all);
    return rest;
  }
  // A reply to HEAD declares a length and sends no body; no body here starts like a reply.
  if (rest.empty() || rest.starts_with("HTTP/1.")) return rest;
  if (chunked) {
    for (;;) {
      auto e = rest.find("\r\n");
      if (e == std::string_view::npos) return std::nullopt;
      std::uint64_t size = 0;
      std::string_view hex = rest.substr(0, e);
      if (hex.empty() || hex.size() > 15) fail("bad chunk size", all);
      for (char c : hex) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 32) >= 'a' && (c | 32) <= 'f' ? (c | 32) - 'a' + 10 : -1;
        if (d < 0) fail("bad chunk size", all);
        size = size * 16 + std::uint64_t(d);
      }
      rest.remove_prefix(e + 2);
      if (size == 0) {
        if (rest.size() < 2) return std::nullopt;
        if (!rest.starts_with("\r\n")) fail("trailers or junk after the last chunk", all);
        return rest.substr(2);
      }
      if (rest.size() < size + 2) return std::nullopt;
      if (rest.substr(size, 2) != "\r\n") fail("chunk longer than declared", all);
      rest.remove_prefix(size + 2);
    }
  }
  if (lengths == 0) {
    // Only a reply that ends the connection may run to its close (an HTTP/1.0 client's).
    if (!closes) fail("a reply with a body but neither length, chunking nor Connection: close", all);
    return rest.substr(rest.size());
  }
  if (rest.size() < length) return std::nullopt;
  return rest.substr(length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string got;
  bool closedCleanly = exchange(std::string_view(reinterpret_cast<const char*>(data), size), got);
  std::string_view s = got;
  while (!s.empty()) {
    auto next = oneReply(s, got);
    if (!next) {
      if (closedCleanly) fail("a reply was cut short without a reset", got);
      break;
    }
    s = *next;
  }
  return 0;
}
