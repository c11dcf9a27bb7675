#include "internal/server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace kit::server {
namespace {

using namespace std::chrono_literals;

// A free loopback port: bound, noted, released.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets bind pick a free one; getsockname then writes it back here.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The server logs from its own threads, so readers must hold mu too. Both lists grow together:
// entry i of files is where line i of got came from.
class lines final : public log::LineLogger {
 public:
  void Print(std::string_view text, kit::Caller where) override {
    std::lock_guard lock(mu);
    got.emplace_back(text);
    files.emplace_back(where.file_name());
  }
  std::mutex mu;
  std::vector<std::string> got, files;
};

// Sends one request and returns the reply, reading until the server closes.
std::string get(const std::string& addr, std::string_view path) {
  // Only the port is used, as the connection goes to loopback whatever the host.
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each recv to five seconds, so a silent server cannot hang the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(std::uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    // A close gives 0 and an error or timeout -1; either ends the loop with what has arrived so
    // far.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

// Waits until the server is listening, for at most a few seconds.
std::string boundAddr(Server& s) {
  // At most 500 waits of 10 ms, about five seconds; the address is still empty if the server never
  // listened.
  for (int i = 0; i < 500 && s.HTTP().BoundAddr().empty(); ++i) std::this_thread::sleep_for(10ms);
  return s.HTTP().BoundAddr();
}

TEST(Server, NewSetsTheTimeoutsAndOptionsComeLast) {
  // The option replaces the default of 3 s, which shows that options run after the defaults are
  // set.
  auto s = New(":0", nullptr, {[](Server& s) { s.HTTP().ReadTimeout = 1s; }});
  EXPECT_EQ(s->HTTP().ReadTimeout, 1s);
  EXPECT_EQ(s->HTTP().WriteTimeout, 35s);
  EXPECT_EQ(s->ShutdownTimeout, 10s);
  EXPECT_EQ(New(":0", nullptr)->HTTP().ReadTimeout, 3s);
}

TEST(Server, StartServesUntilStopAndThenReturnsNull) {
  auto log = std::make_shared<lines>();
  auto s = New("127.0.0.1:0", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    // A second status is ignored, but makes the engine log the one line expected below.
    w.WriteHeader(500);
  }, {WithErrorLog(log)});
  auto started = std::async(std::launch::async, [&] { return s->Start(); });
  std::string addr = boundAddr(*s);
  ASSERT_FALSE(addr.empty());
  EXPECT_THAT(get(addr, "/"), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s->Stop(), nullptr);
  // With no request active, Stop must not use up its ten-second allowance.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(started.get(), nullptr);
  std::lock_guard lock(log->mu);
  ASSERT_EQ(log->got.size(), 1u);
  EXPECT_EQ(log->got[0], "http: superfluous response.WriteHeader call");
  EXPECT_THAT(log->files[0], testing::HasSubstr("internal/http/"));
}

TEST(Server, StartReturnsTheListenError) {
  // Both servers need the same fixed port; with port 0 each would get its own and no clash would
  // arise.
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  auto first = New(addr, nullptr);
  auto serving = std::async(std::launch::async, [&] { return first->Start(); });
  // Waits until the first server holds the port, or the second could take it and start serving.
  ASSERT_FALSE(boundAddr(*first).empty());
  Err err = New(addr, nullptr)->Start();
  EXPECT_EQ(TextOf(err), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(first->Stop(), nullptr);
  EXPECT_EQ(serving.get(), nullptr);
}

// What a service manager is told is true: the port takes connections when listening runs,
// and a listen that fails never runs it.
TEST(Server, StartRunsListeningOnceThePortTakesConnections) {
  int port = freePort();
  auto s = New("127.0.0.1:" + std::to_string(port), nullptr);
  std::promise<bool> connected;
  auto serving = std::async(std::launch::async, [&] {
    return s->Start([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(std::uint16_t(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected.set_value(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0);
      ::close(fd);
    });
  });
  EXPECT_TRUE(connected.get_future().get());
  bool ranAgain = false;
  EXPECT_NE(New("127.0.0.1:" + std::to_string(port), nullptr)->Start([&] { ranAgain = true; }), nullptr);
  EXPECT_FALSE(ranAgain);
  EXPECT_EQ(s->Stop(), nullptr);
  EXPECT_EQ(serving.get(), nullptr);
}

TEST(Server, StopReportsTheDeadlineWhenARequestOutlastsIt) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto s = New("127.0.0.1:0", [&](http::ResponseWriter& w, http::Request&) {
    // Good for one request only, since setting the promise twice throws.
    entered.set_value();
    released.wait();
    w.Write("done");
  });
  s->ShutdownTimeout = 200ms;
  auto serving = std::async(std::launch::async, [&] { return s->Start(); });
  std::string addr = boundAddr(*s);
  auto reply = std::async(std::launch::async, [&] { return get(addr, "/"); });
  // Stop must find the handler already running, or it could succeed with nothing to wait for.
  entered.get_future().wait();
  EXPECT_EQ(TextOf(s->Stop()), "context deadline exceeded");
  // Released only after Stop has returned, so the request is certain to outlast the 200 ms.
  release.set_value();
  EXPECT_THAT(reply.get(), testing::HasSubstr("done"));
  EXPECT_EQ(serving.get(), nullptr);
}

TEST(Server, StopBeforeStartSucceedsAndStartThenReturnsNull) {
  auto s = New("127.0.0.1:0", nullptr);
  EXPECT_EQ(s->Stop(), nullptr);
  // Must return at once: a server already stopped does not begin to serve.
  EXPECT_EQ(s->Start(), nullptr);
}

}  // namespace
}  // namespace kit::server
