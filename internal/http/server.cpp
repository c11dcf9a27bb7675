#include "internal/http/server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include "internal/http/conn.hpp"
#include "internal/http/socket.hpp"

namespace kit::http {

const Err& ErrServerClosed = NewSharedErr("http: server closed");
const Err& ErrDeadlineExceeded = NewSharedErr("context deadline exceeded");

void serveSettings::logLine(std::string_view line, kit::Caller where) const {
  if (errorLog) errorLog(line, where);
}

bool Server::state::track(trackedConn* c) {
  std::lock_guard lock(mu);
  if (closing.load()) return false;
  conns.insert(c);
  return true;
}

void Server::state::untrack(trackedConn* c) {
  {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
  connEnded.notify_all();
}

namespace {

Err listenErr(std::string_view addr, const std::string& what) {
  return NewErr("listen tcp " + std::string(addr) + ": " + what);
}

// A socket bound and listening on the address, or the error of the step that failed.
std::pair<int, Err> bindAndListen(const sockaddr* sa, socklen_t len, bool dualStack, std::string_view addr) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, listenErr(addr, "socket: " + ErrnoText(errno))};
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, sa, len) != 0) {
    int e = errno;
    ::close(fd);
    return {-1, listenErr(addr, "bind: " + ErrnoText(e))};
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return {-1, listenErr(addr, "listen: " + ErrnoText(e))};
  }
  return {fd, nullptr};
}

}  // namespace

std::pair<int, Err> Listen(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {-1, listenErr(addr, "missing port in address")};
  std::string host(addr.substr(0, colon));
  std::string_view portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return {-1, listenErr(addr, "invalid port \"" + std::string(portText) + "\"")};

  if (host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 too, else IPv4 alone.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(std::uint16_t(port));
    any6.sin6_addr = in6addr_any;
    auto [fd, err] = bindAndListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true, addr);
    if (fd >= 0 || (err && err->Text().find("socket:") == std::string::npos)) return {fd, err};
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_port = htons(std::uint16_t(port));
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    return bindAndListen(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false, addr);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return {-1, listenErr(addr, "lookup " + host + ": " + gai_strerror(rc))};
  std::pair<int, Err> result{-1, listenErr(addr, "no address")};
  for (addrinfo* a = found; a; a = a->ai_next) {
    result = bindAndListen(a->ai_addr, a->ai_addrlen, false, addr);
    if (result.first >= 0) break;
  }
  ::freeaddrinfo(found);
  return result;
}

Server::Server(std::string addr, Handler handler)
    : Addr(std::move(addr)), Handle(std::move(handler)), state_(std::make_shared<state>()) {}

Server::~Server() { Close(); }

Err Server::ListenAndServe() {
  if (state_->closing.load()) return ErrServerClosed;
  auto [fd, err] = Listen(Addr);
  if (err) return err;
  return Serve(fd);
}

Err Server::Serve(int listener) {
  auto settings = std::make_shared<serveSettings>(
      serveSettings{this, Handle, ReadTimeout, WriteTimeout, MaxHeaderBytes, ErrorLog});
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing.load()) {
      ::close(listener);
      return ErrServerClosed;
    }
    state_->listeners.push_back(listener);
    if (state_->boundAddr.empty()) state_->boundAddr = localAddrText(listener);
  }
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff = backoff.zero();
      if (!startConnection(state_, settings, fd)) settings->logLine("http: cannot start a connection thread");
      continue;
    }
    int e = errno;
    if (state_->closing.load()) break;
    if (e == EINTR || e == ECONNABORTED) continue;
    // Out of descriptors or memory: wait for some to be freed rather than spin.
    backoff = std::min<std::chrono::milliseconds>(std::max(backoff * 2, std::chrono::milliseconds(5)),
                                                  std::chrono::seconds(1));
    settings->logLine("http: Accept error: " + ErrnoText(e) + "; retrying in " + std::to_string(backoff.count()) + "ms");
    std::this_thread::sleep_for(backoff);
  }
  {
    std::lock_guard lock(state_->mu);
    std::erase(state_->listeners, listener);
  }
  ::close(listener);
  return ErrServerClosed;
}

Err Server::Shutdown(Clock::time_point deadline) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(state_->mu);
    state_->closing.store(true);
    // Wakes the accepting threads, which close their listeners.
    for (int l : state_->listeners) ::shutdown(l, SHUT_RDWR);
    hooks = state_->onShutdown;
  }
  for (auto& hook : hooks) std::thread(hook).detach();
  std::unique_lock lock(state_->mu);
  for (;;) {
    for (trackedConn* c : state_->conns) {
      int expected = trackedConn::idle, fresh = trackedConn::fresh;
      if (c->phase.compare_exchange_strong(expected, trackedConn::cut) ||
          c->phase.compare_exchange_strong(fresh, trackedConn::cut))
        ::shutdown(c->fd, SHUT_RDWR);
    }
    if (state_->conns.empty()) return nullptr;
    if (Clock::now() >= deadline) return ErrDeadlineExceeded;
    // Connections going idle are seen on the next round; their own thread also checks.
    state_->connEnded.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
  }
}

Err Server::Close() {
  std::lock_guard lock(state_->mu);
  state_->closing.store(true);
  for (int l : state_->listeners) ::shutdown(l, SHUT_RDWR);
  for (trackedConn* c : state_->conns) {
    c->phase.store(trackedConn::cut);
    ::shutdown(c->fd, SHUT_RDWR);
  }
  return nullptr;
}

void Server::SetKeepAlivesEnabled(bool enabled) {
  state_->keepAlives.store(enabled);
  if (enabled) return;
  // Idle connections would never carry another request now.
  std::lock_guard lock(state_->mu);
  for (trackedConn* c : state_->conns) {
    int expected = trackedConn::idle;
    if (c->phase.compare_exchange_strong(expected, trackedConn::cut)) ::shutdown(c->fd, SHUT_RDWR);
  }
}

void Server::RegisterOnShutdown(std::function<void()> f) {
  std::lock_guard lock(state_->mu);
  state_->onShutdown.push_back(std::move(f));
}

std::string Server::BoundAddr() const {
  std::lock_guard lock(state_->mu);
  return state_->boundAddr;
}

}  // namespace kit::http
