#include "internal/http/server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include "internal/http/detail/engine.hpp"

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
    // Kept before the close, which may overwrite errno and so the reason reported.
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

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:8080" gives "[::1]" and "8080",
// and the brackets come off before the lookup. An empty host means every interface.
std::pair<int, Err> Listen(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {-1, listenErr(addr, "missing port in address")};
  std::string host(addr.substr(0, colon));
  std::string_view portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be digits: "80x" stops the parse early and "http" fails it. Port 0 passes,
  // and the kernel then picks a free one.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return {-1, listenErr(addr, "invalid port \"" + std::string(portText) + "\"")};

  if (host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 too, else IPv4 alone.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(std::uint16_t(port));
    any6.sin6_addr = in6addr_any;
    auto [fd, err] = bindAndListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true, addr);
    // Only a failure to make the IPv6 socket, told by the step's name in the error text, leads on
    // to IPv4. Any later failure, such as a port in use, is returned as it is.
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
  // The first address that can be bound wins. When none can, the caller gets the error of the last
  // one tried.
  for (addrinfo* a = found; a; a = a->ai_next) {
    result = bindAndListen(a->ai_addr, a->ai_addrlen, false, addr);
    if (result.first >= 0) break;
  }
  ::freeaddrinfo(found);
  return result;
}

Server::Server(std::string addr, Handler handler)
    : Addr(std::move(addr)), Handle(std::move(handler)), engine_(std::make_shared<engine>()) {}

Server::~Server() { engine_->Stop(); }

Err Server::ListenAndServe() {
  if (engine_->Closing()) return ErrServerClosed;
  auto [fd, err] = Listen(Addr);
  if (err) return err;
  return Serve(fd);
}

namespace {

// Threads for work that blocks its thread: a child's start takes a few of them at most.
constexpr std::size_t blockingThreads = 4;

int usableCPUs() {
  // The affinity mask counts the processors this process may run on, which can be fewer than the
  // machine has. The fallback may report 0, hence the minimum of one.
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

Err Server::Serve(int listener) {
  if (engine_->Closing()) {
    ::close(listener);
    return ErrServerClosed;
  }
  engineLimits limits{Workers > 0 ? Workers : std::max(2, usableCPUs()), blockingThreads, MaxHandlers,
                      MaxConnections, MaxUnfinishedHeaderBytes};
  if (Err err = engine_->Start(limits, ErrorLog)) {
    ::close(listener);
    return err;
  }
  auto settings = std::make_shared<serveSettings>(
      serveSettings{this, Handle, ReadTimeout, WriteTimeout, MaxHeaderBytes, MaxHeaderFields, ErrorLog});
  engine_->Accept(listener, std::move(settings));
  return ErrServerClosed;
}

Err Server::Shutdown(Clock::time_point deadline) { return engine_->Shutdown(deadline) ? nullptr : ErrDeadlineExceeded; }

Err Server::Close() {
  engine_->Close();
  return nullptr;
}

void Server::SetKeepAlivesEnabled(bool enabled) { engine_->SetKeepAlives(enabled); }

void Server::RegisterOnShutdown(std::function<void()> f) { engine_->OnShutdown(std::move(f)); }

std::string Server::BoundAddr() const { return engine_->BoundAddr(); }

ServerStats Server::Stats() const {
  const engineCounters& c = engine_->counters;
  auto get = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  ServerStats s;
  s.OpenConnections = engine_->OpenConnections();
  s.AcceptedConnections = get(c.accepted);
  s.WorkersBusy = engine_->Busy();
  s.WorkersStarted = get(c.workersStarted);
  s.HandlersRunning = engine_->Serving();
  s.HandlersWaiting = engine_->Waiting();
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
