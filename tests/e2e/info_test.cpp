// What the game server is doing, through the running program: systemd's figures from a fake
// `systemctl show`, the game's own from a small fake game answering the Server List Ping, what
// is left out when either cannot say, and one systemctl at a time however many ask.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "hearthpanel/internal/rcon/rcontest/rcontest.hpp"
#include "internal/http/server.hpp"
#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

const std::string showCall =
    "show minecraft --property=ActiveState,StateChangeTimestamp,MemoryCurrent,CPUUsageNSec,MainPID";

std::string varInt(std::uint32_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    out += char(v ? b | 0x80 : b);
  } while (v);
  return out;
}

// A game server on a loopback port: to every connection it answers the status JSON once it has
// read the handshake and the status request, or, while silent, says nothing at all.
class FakeGame {
 public:
  explicit FakeGame(std::string status) : status_(std::move(status)) {
    listener_ = kit::http::Listen("127.0.0.1:0").first;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    Port = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int conn = ::accept(listener_, nullptr, nullptr);
        if (conn < 0) return;
        serve(conn);
        ::close(conn);
      }
    });
  }
  ~FakeGame() {
    thread_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::atomic<bool> Silent{false};
  std::atomic<int> Pings{0};
  int Port = 0;
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void serve(int conn) {
    // The handshake for 127.0.0.1 is 20 bytes and the status request 2.
    std::string in;
    char buf[512];
    pollfd p{conn, POLLIN, 0};
    while (in.size() < 22 && ::poll(&p, 1, 2000) > 0) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, std::size_t(n));
    }
    {
      std::lock_guard lock(mu_);
      last_ = in;
    }
    ++Pings;
    if (Silent) {
      ::poll(&p, 1, 3000);  // until the client gives up and closes
      return;
    }
    std::string body = varInt(0) + varInt(std::uint32_t(status_.size())) + status_;
    std::string reply = varInt(std::uint32_t(body.size())) + body;
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  std::string status_;
  int listener_;
  std::mutex mu_;
  std::string last_;
  std::jthread thread_;
};

const std::string gameStatus =
    R"({"version":{"name":"1.20.4","protocol":765},"players":{"max":20,"online":3},"description":{"text":"<b>hi</b>"}})";

// A panel whose log lies in logs/ of its folder, so server.properties sits in the folder itself.
class Info : public ::testing::Test {
 protected:
  explicit Info(std::map<std::string, std::string> env = {}) : panel(std::move(env), {}, "logs/latest.log") {}
  void SetUp() override { ASSERT_TRUE(panel.ready); }
  void gameOn(int port, const std::string& more = "") {
    panel.work.Write("server.properties", "motd=A world\nserver-port=" + std::to_string(port) + "\n" + more);
  }
  Response get() { return Send(panel.port, "GET", "/minecraft-info"); }
  // What the reply says of the console while server.properties leaves RCON off.
  std::string consoleOff() const {
    return R"("console":{"enabled":false,"reason":"RCON is not enabled in )" + panel.work.Path() +
           R"(/server.properties: set enable-rcon=true and a long random rcon.password there, then restart the game server"})";
  }

  TestPanel panel;
};

TEST_F(Info, SystemdsFiguresAndTheGames) {
  panel.fake.Answer(
      "ActiveState=active\nStateChangeTimestamp=Fri 2026-12-25 03:00:00 UTC\nMemoryCurrent=2147483648\n"
      "CPUUsageNSec=5000000000\nMainPID=1234\n");
  FakeGame game(gameStatus);
  gameOn(game.Port);
  auto r = get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"state":"active","since":"2026-12-25T03:00:00Z","memoryBytes":2147483648,"cpuNanoseconds":5000000000,)"
            R"("mainPid":1234,"game":{"version":"1.20.4","playersOnline":3,"playersMax":20},)" +
                consoleOff() + "}\n");
  EXPECT_EQ(panel.fake.Calls(), (std::vector<std::string>{showCall}));
  // The handshake names the address and port pinged, and asks for the status.
  std::string req = game.LastRequest();
  ASSERT_EQ(req.size(), 22u);
  EXPECT_EQ(req.substr(8, 9), "127.0.0.1");
  EXPECT_EQ((unsigned char)req[17] << 8 | (unsigned char)req[18], game.Port);
  EXPECT_EQ(req.substr(19), std::string("\x01\x01\x00", 3));
}

TEST_F(Info, WhatCannotBeReadIsLeftOut) {
  FakeGame silent(gameStatus);
  silent.Silent = true;
  const int nobody = FreePort();
  struct Case {
    std::string name, show;
    int exit;
    int gamePort;
    std::string body;
  } cases[] = {
      {"a stopped unit without accounting",
       "ActiveState=inactive\nStateChangeTimestamp=\nMemoryCurrent=[not set]\nCPUUsageNSec=[not set]\nMainPID=0\n", 0, nobody,
       R"({"state":"inactive",)"},
      {"systemctl fails", "", 1, nobody, "{"},
      {"a game that does not answer within its second", "ActiveState=activating\n", 0, silent.Port,
       R"({"state":"activating",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel.fake.Answer(c.show, c.exit);
    gameOn(c.gamePort);
    auto r = get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body + consoleOff() + "}\n");
  }
  EXPECT_EQ(silent.Pings, 1);
}

TEST_F(Info, AskedAtOnceItRunsOneSystemctl) {
  panel.fake.Answer("ActiveState=active\n");
  panel.fake.Delay(500ms);
  std::vector<Response> replies(5);
  {
    std::vector<std::jthread> askers;
    for (auto& r : replies) askers.emplace_back([&] { r = get(); });
  }
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with(R"({"state":"active",)")) << r.body;
  }
  EXPECT_EQ(panel.fake.Calls().size(), 1u);
}

TEST_F(Info, PlayersByNameFromTheConsoleElseFromThePing) {
  FakeGame game(R"({"version":{"name":"1.20.4"},"players":{"max":20,"online":2,"sample":[{"name":"Steve","id":"a"},{"name":"Alex","id":"b"}]}})");
  hearthpanel::rcon::rcontest::FakeServer console("pw", [](const std::string& command) {
    return hearthpanel::rcon::rcontest::Reply(command == "list" ? "There are 2 of a max of 20 players online: Alex, Notch" : "");
  });
  gameOn(game.Port, "enable-rcon=true\nrcon.port=" + std::to_string(console.Port()) + "\nrcon.password=pw\n");
  auto r = get();
  EXPECT_EQ(r.body, R"({"game":{"version":"1.20.4","playersOnline":2,"playersMax":20,"players":["Alex","Notch"]},"console":{"enabled":true}})" "\n");
  EXPECT_EQ(console.Commands(), (std::vector<std::string>{"list"}));
  gameOn(game.Port);
  r = get();
  EXPECT_EQ(r.body, R"({"game":{"version":"1.20.4","playersOnline":2,"playersMax":20,"players":["Steve","Alex"]},)" + consoleOff() + "}\n");
}

class InfoWithCredentials : public Info {
 protected:
  InfoWithCredentials() : Info({{"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASS", "s3cret"}}) {}
};

TEST_F(InfoWithCredentials, NeedsThemLikeEveryRoute) {
  panel.fake.Answer("ActiveState=active\n");
  EXPECT_EQ(get().status, 401);
  EXPECT_TRUE(panel.fake.Calls().empty());
  auto r = Send(panel.port, "GET", "/minecraft-info", "", {{"Authorization", "Basic YWRtaW46czNjcmV0"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with(R"({"state":"active",)")) << r.body;
  // Like the other routes: one trailing slash is taken off, and the route is GET only.
  EXPECT_EQ(Send(panel.port, "GET", "/minecraft-info/", "", {{"Authorization", "Basic YWRtaW46czNjcmV0"}}).status, 200);
  EXPECT_EQ(Send(panel.port, "POST", "/minecraft-info", "", {{"Authorization", "Basic YWRtaW46czNjcmV0"}}).status, 405);
}

}  // namespace
}  // namespace e2e
