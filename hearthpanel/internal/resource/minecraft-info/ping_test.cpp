#include "hearthpanel/internal/resource/minecraft-info/ping.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/http/server.hpp"

namespace hearthpanel::resource::minecraft_info {
namespace {

using namespace std::chrono_literals;

std::string varInt(std::int32_t v) {
  std::string out;
  AppendVarInt(out, v);
  return out;
}

// A status reply packet carrying the JSON text.
std::string statusPacket(const std::string& json) {
  // Two lengths are nested: the inner one counts the JSON alone, the outer one also the id and the
  // inner length.
  std::string body = varInt(0) + varInt(std::int32_t(json.size())) + json;
  return varInt(std::int32_t(body.size())) + body;
}

TEST(VarInt, EncodesAndReadsBack) {
  // The values sit at the edges of the encoding: 127 is the last to fit one byte and 128 the first
  // to need two, 2097151 is the last to fit three, and negative values take all five.
  struct Case {
    std::int32_t value;
    std::string bytes;
  } cases[] = {
      {0, std::string(1, '\0')},
      {1, "\x01"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {25565, "\xdd\xc7\x01"},
      {2097151, "\xff\xff\x7f"},
      {INT32_MAX, "\xff\xff\xff\xff\x07"},
      {-1, "\xff\xff\xff\xff\x0f"},
      {INT32_MIN, "\x80\x80\x80\x80\x08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(varInt(c.value), c.bytes);
    // The trailing text shows that reading removes the VarInt's own bytes and no more. The string
    // has a name because the view into it must not outlive it.
    const std::string bytes = c.bytes + "rest";
    std::string_view in = bytes;
    auto [v, err] = ReadVarInt(in);
    EXPECT_FALSE(err);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(in, "rest");
  }
}

TEST(VarInt, CutOrOverlongInput) {
  std::string_view cut = "\xdd\xc7";
  auto [v, err] = ReadVarInt(cut);
  EXPECT_EQ(v, std::nullopt);
  EXPECT_FALSE(err);
  EXPECT_EQ(cut.size(), 2u);  // nothing taken

  std::string_view overlong = "\xff\xff\xff\xff\xff\x01";
  EXPECT_EQ(kit::TextOf(ReadVarInt(overlong).second), "ping: VarInt longer than five bytes");
  // Five bytes that all announce another are already an error, not an input cut short.
  std::string_view fiveWithMore = "\x80\x80\x80\x80\x80";
  EXPECT_TRUE(ReadVarInt(fiveWithMore).second);
}

TEST(ParseStatus, TakesTheFiguresItFinds) {
  struct Case {
    std::string json;
    GameStatus want;
    bool fails;
  } cases[] = {
      {R"({"version":{"name":"1.20.4","protocol":765},"players":{"max":20,"online":3,"sample":[{"name":"Steve","id":"x"}]},"description":{"text":"A <b>world</b>"},"favicon":"data:image/png;base64,AAAA"})",
       {.Version = "1.20.4", .PlayersOnline = 3, .PlayersMax = 20}, false},
      {R"({"description":"no figures"})", {}, false},
      {R"({"players":{"online":0,"max":0}})", {.PlayersOnline = 0, .PlayersMax = 0, .Players = std::vector<std::string>{}}, false},
      {R"({"players":{"online":2,"max":20,"sample":[{"name":"Alex","id":"a"},{"name":"Steve","id":"b"}]}})",
       {.PlayersOnline = 2, .PlayersMax = 20, .Players = std::vector<std::string>{"Alex", "Steve"}}, false},
      // A sample of a few of many, or none at all, does not say who is online.
      {R"({"players":{"online":30,"max":50,"sample":[{"name":"Alex","id":"a"}]}})", {.PlayersOnline = 30, .PlayersMax = 50}, false},
      {R"({"players":{"online":2,"max":20,"sample":[]}})", {.PlayersOnline = 2, .PlayersMax = 20}, false},
      {R"({"players":{"online":2,"sample":{"name":"Alex"}}})", {}, true},
      {R"({"players":{"online":-1,"max":10}})", {.PlayersMax = 10}, false},
      {R"({"version":"1.20.4"})", {}, true},
      {R"({"players":{"online":"3"}})", {}, true},
      {"not json", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto [game, err] = ParseStatus(c.json);
    EXPECT_EQ(bool(err), c.fails) << kit::TextOf(err);
    if (!c.fails) {
      EXPECT_EQ(game, c.want);
    }
  }
}

// A game server on a loopback port that takes one connection and serves it as told.
class FakeGame {
 public:
  explicit FakeGame(std::function<void(int conn, std::string& received)> serve) {
    // Port 0 lets the kernel pick a free port, which getsockname then reads back, so tests do not
    // collide over a fixed number.
    listener_ = kit::http::Listen("127.0.0.1:0").first;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    Port = ntohs(addr.sin_port);
    // The thread uses the object through this, so it may start only once the listener is open, and
    // the destructor has to join it. serve is copied because the constructor's parameter is gone
    // by the time it runs.
    thread_ = std::thread([this, serve] {
      int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      serve(conn, received_);
      ::close(conn);
    });
  }
  ~FakeGame() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above wakes a thread still waiting in accept, without which this join would
    // hang when no client came. The listener is closed only afterwards, so its number cannot be
    // reused while the thread still holds it. After Received the thread is no longer joinable.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  // What the client sent; waits until the connection has been served.
  std::string Received() {
    // May be called once per object: joining a second time throws.
    thread_.join();
    return received_;
  }

  std::uint16_t Port = 0;

 private:
  int listener_;
  std::string received_;
  std::thread thread_;
};

// Reads what the client sends within a moment.
std::string readRequest(int conn) {
  std::string in;
  char buf[256];
  pollfd p{conn, POLLIN, 0};
  // A silence of 200 ms ends the reading, so a client that sends too little fails its test instead
  // of hanging it.
  while (::poll(&p, 1, 200) > 0) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, std::size_t(n));
    if (in.size() >= 19) break;  // the handshake for 127.0.0.1 and the status request
  }
  return in;
}

void sendAll(int conn, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(conn, data.data(), data.size(), MSG_NOSIGNAL);
    // An error just ends the sending, since the client may rightly have hung up on a reply it
    // refused.
    if (n <= 0) return;
    data.remove_prefix(std::size_t(n));
  }
}

const std::string status = R"({"version":{"name":"1.20.4","protocol":765},"players":{"max":20,"online":3}})";

TEST(Ping, SendsTheHandshakeAndReadsTheStatus) {
  FakeGame game([](int conn, std::string& received) {
    received = readRequest(conn);
    sendAll(conn, statusPacket(status));
  });
  auto [got, err] = Ping("127.0.0.1", game.Port, kit::await::Clock::now() + 1s);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(got, (GameStatus{.Version = "1.20.4", .PlayersOnline = 3, .PlayersMax = 20}));
  std::string handshake = varInt(0) + varInt(-1) + varInt(9) + "127.0.0.1" + char(game.Port >> 8) +
                          char(game.Port & 0xff) + varInt(1);
  EXPECT_EQ(game.Received(), varInt(std::int32_t(handshake.size())) + handshake + "\x01" + std::string(1, '\0'));
}

TEST(Ping, AReplyInPiecesIsReadWhole) {
  FakeGame game([](int conn, std::string&) {
    readRequest(conn);
    for (char c : statusPacket(status)) {
      sendAll(conn, std::string_view(&c, 1));
      std::this_thread::sleep_for(1ms);
    }
  });
  auto [got, err] = Ping("127.0.0.1", game.Port, kit::await::Clock::now() + 2s);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(got.PlayersOnline, 3);
}

TEST(Ping, FailsOnWhatIsNotAStatus) {
  struct Case {
    std::string name, reply, error;
  } cases[] = {
      {"closed at once", "", "ping: connection closed before the status"},
      {"closed inside the packet", statusPacket(status).substr(0, 20), "ping: connection closed before the status"},
      {"another packet id", varInt(3) + varInt(1) + varInt(0) + "x", "ping: not a status reply"},
      {"a string longer than its packet", varInt(3) + varInt(0) + varInt(90) + "x", "ping: status reply cut short"},
      {"a packet beyond the bound", varInt(std::int32_t(MaxStatusBytes) + 1), "ping: status reply too large"},
      {"a broken length", "\xff\xff\xff\xff\xff\x01", "ping: VarInt longer than five bytes"},
      {"not JSON", statusPacket("<html>"), "ping: status: json: syntax error at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGame game([&](int conn, std::string&) {
      readRequest(conn);
      sendAll(conn, c.reply);
    });
    auto [got, err] = Ping("127.0.0.1", game.Port, kit::await::Clock::now() + 1s);
    EXPECT_EQ(kit::TextOf(err), c.error);
  }
}

TEST(Ping, GivesUpAtTheDeadline) {
  FakeGame game([](int conn, std::string&) {
    readRequest(conn);
    std::this_thread::sleep_for(600ms);  // says nothing
  });
  // Without the deadline the ping would see the connection close instead.
  auto [got, err] = Ping("127.0.0.1", game.Port, kit::await::Clock::now() + 200ms);
  EXPECT_EQ(err, kit::await::ErrTimeout);
}

TEST(Ping, NoGameListening) {
  std::uint16_t port;
  {
    FakeGame closed([](int, std::string&) {});
    port = closed.Port;
  }
  EXPECT_EQ(kit::TextOf(Ping("127.0.0.1", port, kit::await::Clock::now() + 1s).second),
            "connect to 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

}  // namespace
}  // namespace hearthpanel::resource::minecraft_info
