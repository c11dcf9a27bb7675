#include "hearthpanel/internal/rcon/rcon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "hearthpanel/internal/rcon/rcontest/rcontest.hpp"

namespace hearthpanel::rcon {
namespace {

using namespace std::chrono_literals;
using rcontest::Answer;
using rcontest::FakeServer;

kit::await::Deadline in(std::chrono::milliseconds d) { return kit::await::Clock::now() + d; }

std::string int32(std::int32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += char((std::uint32_t(v) >> (8 * i)) & 0xff);
  return out;
}

TEST(Packet, EncodesAsTheGameReadsIt) {
  EXPECT_EQ(Encode({7, TypeCommand, "list"}), int32(14) + int32(7) + int32(2) + "list" + std::string(2, '\0'));
  EXPECT_EQ(Encode({-1, TypeLoginReply, ""}), int32(10) + int32(-1) + int32(2) + std::string(2, '\0'));
}

TEST(PacketReader, TakesPacketsHoweverTheBytesCome) {
  const Packet a{1, TypeReply, "There are 0 of a max of 20 players online: "}, b{2, TypeReply, ""};
  const std::string bytes = Encode(a) + Encode(b);
  for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(13), bytes.size()}) {
    SCOPED_TRACE(piece);
    PacketReader reader;
    std::vector<Packet> got;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      reader.Append(std::string_view(bytes).substr(at, piece));
      for (;;) {
        auto [p, err] = reader.Next();
        ASSERT_FALSE(err) << err->Text();
        if (!p) break;
        got.push_back(*p);
      }
    }
    EXPECT_EQ(got, (std::vector<Packet>{a, b}));
    EXPECT_EQ(reader.Buffered(), 0u);
  }
}

TEST(PacketReader, RefusesWhatIsNoPacket) {
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"a length below the smallest packet", int32(9) + std::string(9, '\0'),
       "rcon: a packet length of 9 bytes, outside 10 to 4106"},
      {"a huge length", int32(0x7fffffff), "rcon: a packet length of 2147483647 bytes, outside 10 to 4106"},
      {"a negative length", int32(-20), "rcon: a packet length of -20 bytes, outside 10 to 4106"},
      {"one body byte over the bound", int32(4107), "rcon: a packet length of 4107 bytes, outside 10 to 4106"},
      {"no NULs at the end", int32(12) + int32(1) + int32(0) + "abcd", "rcon: a packet not ended by two NUL bytes"},
      {"text", "HTTP/1.1 400 Bad Request\r\n\r\n", "rcon: a packet length of 1347703880 bytes, outside 10 to 4106"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketReader reader;
    reader.Append(c.bytes);
    auto [p, err] = reader.Next();
    EXPECT_FALSE(p);
    EXPECT_EQ(KindOf(err), ErrProtocol);
    EXPECT_EQ(kit::TextOf(err), c.error);
    // Once out of step, the stream stays refused.
    reader.Append(Encode({1, TypeReply, "ok"}));
    EXPECT_EQ(KindOf(reader.Next().second), ErrProtocol);
  }
}

const std::string password = "correct horse battery staple";

TEST(Client, KeepsOneLoggedInConnectionForEveryCommand) {
  FakeServer game(password);
  Client client("127.0.0.1", game.Port(), password);
  for (std::string command : {"list", "say hello", "time query daytime"}) {
    auto [out, err] = client.Run(command, in(30s));
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(out, "ran " + command);
  }
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(game.Connections(), 1);
  EXPECT_EQ(game.Logins(), 1);
  EXPECT_EQ(game.Commands(), (std::vector<std::string>{"list", "say hello", "time query daytime"}));
}

TEST(Client, PutsTogetherRepliesOfManyPacketsHoweverTheyArrive) {
  // A character of two bytes that the game's split at 4,096 bytes cuts in half.
  const std::string split = std::string(4095, 'a') + "\xc3\xa9" + std::string(100, 'b');
  struct Case {
    std::string name, text;
    std::size_t pieces;
  } cases[] = {
      {"empty", "", 0},
      {"one packet", "Set the time to 1000", 0},
      {"exactly one full packet", std::string(4096, 'x'), 0},
      {"exactly two full packets", std::string(8192, 'y'), 0},
      {"a character across packets", split, 0},
      {"three packets in small writes", std::string(10000, 'z'), 97},
      {"cut within every field", "short reply", 3},
      {"at the cap", std::string(MaxReplyBytes, 'm'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer game(password, [&](const std::string&) { return rcontest::Reply(c.text, c.pieces); });
    Client client("127.0.0.1", game.Port(), password);
    auto [out, err] = client.Run("help", in(30s));
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(out.size(), c.text.size());
    EXPECT_EQ(out, c.text);
    // The connection is in step for the next command.
    EXPECT_EQ(client.Run("list", in(30s)).first, c.text);
  }
}

TEST(Client, ReconnectsOnceWhenTheGameClosedTheConnection) {
  FakeServer game(password);
  Client client("127.0.0.1", game.Port(), password);
  ASSERT_FALSE(client.Run("list", in(30s)).second);
  game.DropConnections();
  auto [out, err] = client.Run("say back", in(30s));
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(out, "ran say back");
  EXPECT_EQ(game.Connections(), 2);
  EXPECT_EQ(game.Logins(), 2);
  EXPECT_EQ(game.Commands(), (std::vector<std::string>{"list", "say back"}));
}

TEST(Client, ACloseBeforeTheAnswerOnAKeptConnectionIsTriedOnceMore) {
  // The close comes only once the command is on its way, as when it crosses it.
  std::atomic<int> closes{0};
  FakeServer game(password, [&](const std::string& command) {
    if (command.starts_with("close") && closes++ < (command == "close twice" ? 2 : 1)) return rcontest::Raw("", true);
    return rcontest::Echo(command);
  });
  Client client("127.0.0.1", game.Port(), password);
  ASSERT_FALSE(client.Run("list", in(30s)).second);
  auto [out, err] = client.Run("close once", in(30s));
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(out, "ran close once");
  EXPECT_EQ(game.Connections(), 2);
  // Only once: a new connection closed as well is the game's doing.
  closes = 0;
  EXPECT_EQ(KindOf(client.Run("close twice", in(30s)).second), ErrClosed);
  EXPECT_EQ(game.Connections(), 3);
  // A fresh connection closed before the answer is not tried again.
  closes = 0;
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(KindOf(client.Run("close once", in(30s)).second), ErrClosed);
}

TEST(Client, TakesTheReplyOfACommandThatEndsTheGame) {
  FakeServer game(password, [](const std::string&) {
    Answer a = rcontest::Reply("Stopping the server");
    a.Close = true;
    return a;
  });
  Client client("127.0.0.1", game.Port(), password);
  auto [out, err] = client.Run("stop", in(30s));
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(out, "Stopping the server");
  EXPECT_FALSE(client.Connected());
}

TEST(Client, AWrongPasswordIsRefusedWithoutSayingIt) {
  FakeServer game(password);
  Client client("127.0.0.1", game.Port(), "hunter2");
  auto [out, err] = client.Run("list", in(30s));
  EXPECT_EQ(KindOf(err), ErrLoginRefused);
  EXPECT_EQ(kit::TextOf(err).find("hunter2"), std::string::npos);
  EXPECT_FALSE(client.Connected());
  EXPECT_TRUE(game.Commands().empty());
}

TEST(Client, WhatTheGameMustNotSendClosesTheConnection) {
  const std::string half = Encode({1, TypeReply, "half of a reply"}).substr(0, 9);
  Answer slow = rcontest::Reply("late");
  slow.Delay = 3s;
  struct Case {
    std::string name;
    Answer answer;
    kit::Err kind;
    std::string error;
  } cases[] = {
      {"garbage", rcontest::Raw("HTTP/1.1 400 Bad Request\r\n\r\n"), ErrProtocol,
       "rcon: a packet length of 1347703880 bytes, outside 10 to 4106"},
      {"a huge length", rcontest::Raw(int32(0x40000000) + "more"), ErrProtocol,
       "rcon: a packet length of 1073741824 bytes, outside 10 to 4106"},
      {"a reply for another request", rcontest::Raw(Encode({99, TypeReply, "hi"})), ErrProtocol,
       "rcon: a packet of type 0 and id 99 that answers no request"},
      {"half a packet, then the end", rcontest::Raw(half, true), ErrProtocol,
       "rcon: the game closed the connection in the middle of a packet"},
      {"half a packet, then silence", rcontest::Raw(half), kit::await::ErrTimeout,
       "rcon: the rest of the game's packet did not come in time"},
      {"silence", rcontest::Raw(""), kit::await::ErrTimeout, "rcon: the game's answer did not come in time"},
      {"the end before a reply", rcontest::Raw("", true), ErrClosed, "rcon: the game closed the connection"},
      {"a slow reply", slow, kit::await::ErrTimeout, "rcon: the game's answer did not come in time"},
      {"a reply over the cap", rcontest::Reply(std::string(MaxReplyBytes + 1, 'x')), ErrProtocol, "rcon: a reply longer than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> first{true};
    FakeServer game(password, [&](const std::string&) { return first.exchange(false) ? c.answer : rcontest::Reply("fine"); });
    Client client("127.0.0.1", game.Port(), password);
    // Where waiting is not what a case is about, the deadline is far: a client that waited for
    // more (the bytes a huge length names, say) would end in a timeout, not the error wanted.
    const bool waits = c.kind == kit::await::ErrTimeout;
    auto [out, err] = client.Run("list", in(waits ? 1s : 30s));
    EXPECT_EQ(KindOf(err), c.kind);
    EXPECT_EQ(kit::TextOf(err), c.error);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(client.Connected());
    // The client starts afresh, on a new connection.
    auto [again, againErr] = client.Run("list", in(30s));
    EXPECT_FALSE(againErr) << kit::TextOf(againErr);
    EXPECT_EQ(again, "fine");
    EXPECT_EQ(game.Connections(), 2);
  }
}

TEST(Client, NothingThereOrNoAnswer) {
  // A port that was just free: nothing listens on it.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  {
    Client client("127.0.0.1", port, password);
    auto err = client.Run("list", in(30s)).second;
    EXPECT_EQ(KindOf(err), ErrUnreachable);
    EXPECT_EQ(kit::TextOf(err), "connect to 127.0.0.1:" + std::to_string(port) + ": connection refused");
  }
  // Listening, but never taking the connection: the login goes unanswered.
  ASSERT_EQ(::listen(probe, 4), 0);
  {
    Client client("127.0.0.1", port, password);
    EXPECT_EQ(KindOf(client.Run("list", in(300ms)).second), kit::await::ErrTimeout);
  }
  ::close(probe);
  Client named("localhost", port, password);
  EXPECT_EQ(kit::TextOf(named.Run("list", in(1s)).second), "\"localhost\" is not an IP address");
}

TEST(Client, RefusesCommandsTheProtocolCannotCarry) {
  FakeServer game(password);
  Client client("127.0.0.1", game.Port(), password);
  struct Case {
    std::string command, error;
  } cases[] = {
      {"", "rcon: an empty command"},
      {std::string(MaxCommandBytes + 1, 'a'), "rcon: a command of 1447 bytes, longer than the 1446 the game takes"},
      {std::string("say a\0b", 7), "rcon: a command holding a NUL byte"},
  };
  for (const auto& c : cases) {
    auto err = client.Run(c.command, in(1s)).second;
    EXPECT_EQ(KindOf(err), ErrCommand);
    EXPECT_EQ(kit::TextOf(err), c.error);
  }
  EXPECT_EQ(game.Connections(), 0);
  // The longest command fits the game's read.
  const std::string longest = "say " + std::string(MaxCommandBytes - 4, 'a');
  auto [out, err] = client.Run(longest, in(30s));
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(out, "ran " + longest);
}

}  // namespace
}  // namespace hearthpanel::rcon
