#include "internal/tcp/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace kit::tcp {
namespace {

using namespace std::chrono_literals;

// A listening socket on the loopback address of the family, and its port.
std::pair<fd::Unique, std::uint16_t> listenOn(int family) {
  fd::Unique l(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    len = sizeof *v6;
  }
  if (::bind(l.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(l.Get(), 4) != 0) return {fd::Unique(), 0};
  ::getsockname(l.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  std::uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return {std::move(l), port};
}

await::Deadline in(std::chrono::milliseconds d) { return await::Clock::now() + d; }

TEST(HostPort, BracketsIPv6) {
  EXPECT_EQ(HostPort("192.0.2.7", 25575), "192.0.2.7:25575");
  EXPECT_EQ(HostPort("2001:db8::7", 25575), "[2001:db8::7]:25575");
}

TEST(Dial, ConnectsToEitherFamilyOrSaysWhyNot) {
  for (auto [family, host] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
    auto [listener, port] = listenOn(family);
    if (listener.Get() < 0) continue;  // no IPv6 on this host
    auto [conn, err] = Dial(host, port, in(2s));
    EXPECT_FALSE(err) << TextOf(err);
    EXPECT_GE(conn.Get(), 0);
    listener.Close();
    EXPECT_EQ(TextOf(Dial(host, port, in(2s)).second), "connect to " + HostPort(host, port) + ": connection refused");
  }
  EXPECT_EQ(TextOf(Dial("localhost", 1, in(1s)).second), "\"localhost\" is not an IP address");
}

TEST(SendAll, SendsEveryByteWhileThePeerReadsSlowly) {
  auto [listener, port] = listenOn(AF_INET);
  auto [conn, err] = Dial("127.0.0.1", port, in(2s));
  ASSERT_FALSE(err);
  fd::Unique peer(::accept(listener.Get(), nullptr, nullptr));
  const std::string data(8 << 20, 'x');
  std::size_t got = 0;
  std::thread reader([&] {
    char buf[65536];
    std::this_thread::sleep_for(50ms);  // the sender finds the socket full first
    for (ssize_t n; (n = ::recv(peer.Get(), buf, sizeof buf, 0)) > 0;) got += std::size_t(n);
  });
  EXPECT_FALSE(SendAll(conn.Get(), data, in(10s)));
  conn.Close();
  reader.join();
  EXPECT_EQ(got, data.size());
}

}  // namespace
}  // namespace kit::tcp
