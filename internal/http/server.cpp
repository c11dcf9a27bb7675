#include "internal/http/server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include "internal/http/pool.hpp"
#include "internal/http/socket.hpp"
#include "internal/http/state.hpp"
#include "internal/http/slots.hpp"

namespace kit::http {

const Err& ErrServerClosed = NewSharedErr("http: server closed");
const Err& ErrDeadlineExceeded = NewSharedErr("context deadline exceeded");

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

Server::~Server() { state_->stop(); }

Err Server::ListenAndServe() {
  if (state_->closing.load()) return ErrServerClosed;
  auto [fd, err] = Listen(Addr);
  if (err) return err;
  return Serve(fd);
}

namespace {

using phase = connPhase::kind;

// Lets the process open as many files as it may: each connection is one.
rlim_t raiseFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 1024;
  if (l.rlim_cur < l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  return l.rlim_cur;
}

// Connections the open-file limit has room for, past what the rest of the process may need:
// listeners, logs, and for the requests being served a file, a child's pipes or a stream's
// watches each. A quarter of the files is kept for those.
std::size_t connectionCap(rlim_t files) {
  std::size_t reserve = 64 + std::size_t(files) / 4;
  return files > reserve + 16 ? std::size_t(files) - reserve : 16;
}

int usableCPUs() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

// Makes the workers, their shares and the bound on handlers when serving first starts.
Err Server::startEngine() {
  std::lock_guard lock(state_->mu);
  if (state_->pool) return nullptr;
  int shares = Workers > 0 ? Workers : std::max(2, usableCPUs());
  state_->errorLog = ErrorLog;
  auto pool = std::make_unique<workerPool>(shares, SpareWorkers, *state_, ErrorLog);
  if (!pool->Ok()) return NewErr("http: cannot make the waiting sets: " + ErrnoText(errno));
  state_->pool = std::move(pool);
  state_->slots = std::make_unique<handlerSlots>(std::max<std::size_t>(1, MaxHandlers),
                                                 [s = state_.get()](trackedConn* c) { s->pool->Wake(c); });
  rlim_t files = raiseFileLimit();
  state_->maxConns = MaxConnections > 0 ? MaxConnections : connectionCap(files);
  state_->maxUnfinishedBytes = MaxUnfinishedHeaderBytes;
  if (Err err = state_->pool->Start(); err && ErrorLog) ErrorLog("http: " + err->Text(), kit::Caller::Here());
  return nullptr;
}

Err Server::Serve(int listener) {
  auto settings = std::make_shared<serveSettings>(
      serveSettings{this, Handle, ReadTimeout, WriteTimeout, MaxHeaderBytes, MaxHeaderFields, ErrorLog});
  {
    std::lock_guard lock(state_->mu);
    if (state_->closing.load()) {
      ::close(listener);
      return ErrServerClosed;
    }
    state_->listeners.push_back(listener);
    if (state_->boundAddr.empty()) state_->boundAddr = localAddrText(listener);
    ++state_->serving;
  }
  Err err = startEngine();
  auto backoff = std::chrono::milliseconds(0);
  auto waitBeforeRetry = [&](const std::string& why) {
    // Out of descriptors or memory: wait for some to be freed rather than spin.
    backoff = std::min<std::chrono::milliseconds>(std::max(backoff * 2, std::chrono::milliseconds(5)),
                                                  std::chrono::seconds(1));
    settings->logLine(why + "; retrying in " + std::to_string(backoff.count()) + "ms");
    std::unique_lock lock(state_->mu);
    state_->connEnded.wait_for(lock, backoff, [&] { return state_->closing.load(); });
  };
  while (!err) {
    {
      // At the cap, new connections wait in the kernel's backlog until one here ends.
      std::unique_lock lock(state_->mu);
      if (!state_->closing.load() && state_->held() >= state_->maxConns) {
        engineCounters::Add(state_->counters.pausedAtCap);
        state_->reports.Reached(bound::connections, ErrorLog,
                                [&] { return std::to_string(state_->held()) + " connections"; });
      }
      state_->connEnded.wait(lock, [&] { return state_->closing.load() || state_->held() < state_->maxConns; });
      if (state_->closing.load()) break;
    }
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      backoff = backoff.zero();
      startConnection(*state_, settings, fd, socketAddrText(&peer));
      continue;
    }
    int e = errno;
    if (state_->closing.load()) break;
    if (e == EINTR || e == ECONNABORTED) continue;
    waitBeforeRetry("http: Accept error: " + ErrnoText(e));
  }
  ::close(listener);
  {
    std::lock_guard lock(state_->mu);
    std::erase(state_->listeners, listener);
    --state_->serving;
  }
  state_->connEnded.notify_all();
  return err ? err : ErrServerClosed;
}

Err Server::Shutdown(Clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  bool first = state_->stopAccepting();
  if (first)
    for (auto& hook : state_->onShutdown) state_->hooks.emplace_back(hook);
  state_->connEnded.notify_all();
  // Connections waiting for a request look once more for one that arrived, and end; the
  // others end after their reply, and those handed over when their holders let them go (the
  // shutdown functions tell them to).
  if (state_->pool) state_->wakeAll(connPhase::mask(phase::fresh) | connPhase::mask(phase::idle));
  if (!state_->connEnded.wait_until(lock, deadline, [&] { return state_->held() == 0; })) return ErrDeadlineExceeded;
  return nullptr;
}

Err Server::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->cutEverything();
  }
  state_->connEnded.notify_all();
  return nullptr;
}

void Server::SetKeepAlivesEnabled(bool enabled) {
  state_->keepAlives.store(enabled);
  if (enabled) return;
  // Idle connections would never carry another request now.
  std::lock_guard lock(state_->mu);
  if (state_->pool) state_->wakeAll(connPhase::mask(phase::idle));
}

void Server::RegisterOnShutdown(std::function<void()> f) {
  std::lock_guard lock(state_->mu);
  state_->onShutdown.push_back(std::move(f));
}

std::string Server::BoundAddr() const {
  std::lock_guard lock(state_->mu);
  return state_->boundAddr;
}

ServerStats Server::Stats() const {
  const engineCounters& c = state_->counters;
  auto get = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  ServerStats s;
  {
    std::lock_guard lock(state_->mu);
    s.OpenConnections = state_->held();
  }
  s.AcceptedConnections = get(c.accepted);
  s.WorkersBusy = state_->pool ? std::uint64_t(state_->pool->Busy()) : 0;
  s.WorkersStarted = get(c.workersStarted);
  s.HandlersRunning = state_->slots ? state_->slots->InUse() : 0;
  s.CutReading = get(c.cutReading);
  s.CutBody = get(c.cutBody);
  s.CutWriting = get(c.cutWriting);
  s.RefusedBody = get(c.refusedBody);
  s.RefusedHeaderBlock = get(c.refusedHeaderBlock);
  s.RefusedFields = get(c.refusedFields);
  s.RefusedMalformed = get(c.refusedMalformed);
  s.PausedAtConnectionCap = get(c.pausedAtCap);
  s.CutForHeaderBudget = get(c.cutForHeaderBudget);
  s.Shed = get(c.shed);
  return s;
}

}  // namespace kit::http
