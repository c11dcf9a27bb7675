#include "hearthpanel/internal/resource/minecraft-command/console.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "hearthpanel/internal/rcon/rcontest/rcontest.hpp"
#include "tests/support/tempdir.hpp"

namespace hearthpanel::resource::minecraft_command {
namespace {

using namespace std::chrono_literals;
using rcon::rcontest::FakeServer;
using testsupport::TempDir;

const std::string password = "a long random password";

std::string settings(std::uint16_t port, const std::string& pass = password, const std::string& enable = "true") {
  return "enable-rcon=" + enable + "\nrcon.port=" + std::to_string(port) + "\nrcon.password=" + pass + "\n";
}

// A folder with the game's server.properties, and a fake systemctl first on PATH that says the
// unit is in the state it is told.
class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() {
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.Path() + ":" + oldPath_).c_str(), 1);
    UnitIs("active");
  }
  ~ConsoleTest() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  void UnitIs(const std::string& state) {
    ::chmod(dir.Write("systemctl", "#!/bin/sh\necho " + state + "\n").c_str(), 0755);
  }
  std::shared_ptr<properties::File> Properties(const std::string& text) {
    return std::make_shared<properties::File>(dir.Write("server.properties", text));
  }

  TempDir dir;

 private:
  std::string oldPath_;
};

TEST_F(ConsoleTest, RunsCommandsOnOneConnection) {
  FakeServer game(password);
  Console console(Properties(settings(game.Port())));
  for (std::string command : {"list", "say hello"}) {
    Outcome out = console.Run(command);
    EXPECT_EQ(out.Status, 200);
    EXPECT_EQ(out.Text, "ran " + command);
  }
  EXPECT_EQ(game.Connections(), 1);
  EXPECT_FALSE(console.Unavailable());
}

TEST_F(ConsoleTest, RefusesWithAReasonToActOn) {
  FakeServer game(password, [](const std::string& command) {
    rcon::rcontest::Answer a = rcon::rcontest::Reply("late");
    if (command == "slow") a.Delay = 3s;
    return a;
  });
  const std::string path = dir.Path("server.properties");
  struct Case {
    std::string name, properties, command;
    int status;
    std::string text;
  } cases[] = {
      {"RCON off", settings(game.Port(), password, "false"), "list", 503,
       "RCON is not enabled in " + path + ": set enable-rcon=true and a long random rcon.password there, then restart the game server"},
      {"no password", settings(game.Port(), ""), "list", 503,
       "rcon.password is empty in " + path +
           ": the game opens RCON only with a password; set a long random one, then restart the game server"},
      {"a wrong password", settings(game.Port(), "hunter2"), "list", 502,
       "The game refused the RCON password: rcon.password in " + path +
           " is not the one the game started with (it reads the file when it starts)"},
      {"a slow reply", settings(game.Port()), "slow", 504, "The game did not finish its reply within 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the slow reply is about the limit; the others have all the time they may need.
    Console console(Properties(c.properties), Limits{.Reply = c.command == "slow" ? 1s : 30s, .Turn = 30s});
    Outcome out = console.Run(c.command);
    EXPECT_EQ(out.Status, c.status);
    EXPECT_EQ(out.Text, c.text);
    EXPECT_EQ(out.Text.find("hunter2"), std::string::npos);
    EXPECT_FALSE(out.Busy);
  }
  Console unreadable(std::make_shared<properties::File>(dir.Path("missing.properties")));
  EXPECT_EQ(unreadable.Run("list").Text,
            "Cannot read the game's settings: stat " + dir.Path("missing.properties") + ": no such file or directory");
  EXPECT_EQ(unreadable.Unavailable(), unreadable.Run("list").Text);
}

TEST_F(ConsoleTest, SaysWhetherTheGameRunsWhenNothingAnswers) {
  std::uint16_t port;
  {
    FakeServer gone(password);
    port = gone.Port();
  }
  Console console(Properties(settings(port)));
  UnitIs("inactive");
  EXPECT_EQ(console.Run("list").Text, "The game server is not running (systemd says inactive); start it, then try again");
  UnitIs("active");
  Outcome out = console.Run("list");
  EXPECT_EQ(out.Status, 503);
  EXPECT_EQ(out.Text, "Nothing answers RCON as " + dir.Path("server.properties") +
                          " sets it (rcon.port, server-ip): connect to 127.0.0.1:" + std::to_string(port) +
                          ": connection refused");
}

TEST_F(ConsoleTest, FollowsTheSettingsWhenTheyChange) {
  FakeServer first(password), second("another password");
  auto file = Properties(settings(first.Port()));
  Console console(file);
  EXPECT_EQ(console.Run("list").Status, 200);
  // Another size, so the change is seen whatever the clock's grain.
  dir.Write("server.properties", settings(second.Port(), "another password") + "motd=moved\n");
  Outcome out = console.Run("list");
  EXPECT_EQ(out.Status, 200);
  EXPECT_EQ(second.Commands(), (std::vector<std::string>{"list"}));
}

TEST_F(ConsoleTest, TooManyWaitingAreToldToComeBack) {
  FakeServer game(password, [](const std::string& command) {
    rcon::rcontest::Answer a = rcon::rcontest::Reply("done " + command);
    if (command == "slow") a.Delay = 500ms;
    return a;
  });
  Console console(Properties(settings(game.Port())));
  std::vector<std::thread> running;
  running.emplace_back([&] { EXPECT_EQ(console.Run("slow").Status, 200); });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (game.Commands().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  for (std::size_t i = 0; i < MaxWaiting; ++i) {
    running.emplace_back([&] { EXPECT_EQ(console.Run("list").Status, 200); });
  }
  while (console.Waiting() < MaxWaiting && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(console.Waiting(), MaxWaiting);
  Outcome out = console.Run("list");
  EXPECT_EQ(out.Status, 503);
  EXPECT_TRUE(out.Busy);
  EXPECT_EQ(out.Text, "16 commands are waiting already; try again in a moment");
  for (auto& t : running) t.join();
  EXPECT_EQ(game.Commands().size(), 1 + MaxWaiting);
  EXPECT_EQ(game.Connections(), 1);
}

TEST_F(ConsoleTest, ListsThePlayers) {
  FakeServer game(password, [](const std::string&) {
    return rcon::rcontest::Reply("There are 2 of a max of 20 players online: Alex, Steve");
  });
  Console console(Properties(settings(game.Port())));
  EXPECT_EQ(console.Players(kit::await::Clock::now() + 30s), (std::vector<std::string>{"Alex", "Steve"}));
  Console off(Properties(settings(game.Port(), password, "false")));
  EXPECT_EQ(off.Players(kit::await::Clock::now() + 30s), std::nullopt);
}

TEST(ParseList, TheNamesOfTheGamesReply) {
  using names = std::vector<std::string>;
  struct Case {
    std::string reply;
    std::optional<names> want;
  } cases[] = {
      {"There are 2 of a max of 20 players online: Alex, Steve", names{"Alex", "Steve"}},
      {"There are 0 of a max of 20 players online: ", names{}},
      {"There are 1/20 players online:\nNotch", names{"Notch"}},
      {"There are 3 of a max of 10 players online: a_b, C9,  d ", names{"a_b", "C9", "d"}},
      {"Unknown or incomplete command, see below for error", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseList(c.reply), c.want) << c.reply;
}

}  // namespace
}  // namespace hearthpanel::resource::minecraft_command
