// The console through the running program: commands to a fake game's RCON and their replies,
// the refusals an operator sees, the guards every write has, and the activity record of who did
// what, which no log level silences and which keeps every acknowledged record through a SIGKILL.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "hearthpanel/internal/rcon/rcontest/rcontest.hpp"
#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

using hearthpanel::rcon::rcontest::Answer;
using hearthpanel::rcon::rcontest::FakeServer;
using hearthpanel::rcon::rcontest::Reply;

const std::string password = "a long random rcon password";
const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string rconOn(std::uint16_t port, const std::string& pass = password) {
  return "enable-rcon=true\nrcon.port=" + std::to_string(port) + "\nrcon.password=" + pass + "\n";
}

// A panel whose game folder holds its log in logs/, so server.properties sits in the folder
// itself, with its activity record in activity.log there.
class Console : public ::testing::Test {
 protected:
  explicit Console(std::map<std::string, std::string> env = {}) : panel(withActivity(std::move(env)), {}, "logs/latest.log") {}
  void SetUp() override { ASSERT_TRUE(panel.ready); }
  Response command(const std::string& text, std::vector<std::pair<std::string, std::string>> headers = json) {
    return Send(panel.port, "POST", "/minecraft-command", R"({"command":")" + text + "\"}", headers);
  }
  std::string activityPath() const { return panel.work.Path() + "/activity.log"; }

  TestPanel panel;

 private:
  static std::map<std::string, std::string> withActivity(std::map<std::string, std::string> env) {
    if (!env.count("ACTIVITY_LOG")) env["ACTIVITY_LOG"] = "activity.log";  // relative to the working folder
    return env;
  }
};

TEST_F(Console, SendsACommandAndAnswersTheGamesReply) {
  FakeServer game(password, [](const std::string& command) {
    return Reply(command == "list" ? "There are 1 of a max of 20 players online: Alex" : "");
  });
  panel.work.Write("server.properties", rconOn(game.Port()));
  auto r = command("list");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, R"({"output":"There are 1 of a max of 20 players online: Alex"})" "\n");
  // An empty reply is a reply.
  r = command("say hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"output":""})" "\n");
  EXPECT_EQ(game.Connections(), 1);

  // The activity record, in the file and as the page reads it.
  auto recorded = lines(activityPath());
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(JSONMember(recorded[1], "action"), "command");
  EXPECT_EQ(JSONMember(recorded[1], "argument"), "say hello");
  EXPECT_EQ(JSONMember(recorded[1], "outcome"), "done");
  EXPECT_EQ(JSONMember(recorded[1], "client"), "127.0.0.1");
  auto shown = Send(panel.port, "GET", "/minecraft-activity");
  EXPECT_EQ(shown.status, 200);
  EXPECT_TRUE(shown.body.starts_with(R"({"activity":[{"time":")")) << shown.body;
  EXPECT_LT(shown.body.find("say hello"), shown.body.find("list"));
  EXPECT_EQ(Send(panel.port, "GET", "/minecraft-command").status, 405);
}

TEST_F(Console, RefusalsSayWhatToDo) {
  const std::string settings = panel.work.Path() + "/server.properties";
  FakeServer game(password);
  struct Case {
    std::string name, properties, command;
    std::string systemd;  // what is-active says
    int status;
    std::string body;
  } cases[] = {
      {"RCON off", "enable-rcon=false\n", "list", "active\n", 503,
       "RCON is not enabled in " + settings +
           ": set enable-rcon=true and a long random rcon.password there, then restart the game server"},
      {"a wrong password", rconOn(game.Port(), "not the password"), "list", "active\n", 502,
       "The game refused the RCON password: rcon.password in " + settings +
           " is not the one the game started with (it reads the file when it starts)"},
      {"the game stopped", rconOn(FreePort()), "list", "inactive\n", 503,
       "The game server is not running (systemd says inactive); start it, then try again"},
      {"a line break", rconOn(game.Port()), "say a\\nop mallory", "active\n", 400,
       "The command holds a line break or another control character: send one command, on one line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel.work.Write("server.properties", c.properties);
    panel.fake.Answer(c.systemd, c.systemd == "active\n" ? 0 : 3);
    auto r = command(c.command);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.body + "\n");
  }
  EXPECT_TRUE(game.Commands().empty());
  // Neither the log nor any record holds the password.
  std::ifstream record(activityPath());
  std::string all((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find(password), std::string::npos);
  EXPECT_EQ(panel.process->Stderr().find(password), std::string::npos);
  EXPECT_EQ(lines(activityPath()).size(), 4u);
}

TEST_F(Console, TooManyWaitingAreToldToComeBack) {
  std::atomic<bool> hold{true};
  FakeServer game(password, [&](const std::string&) {
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Reply("done");
  });
  panel.work.Write("server.properties", rconOn(game.Port()));
  std::jthread first([&] { EXPECT_EQ(command("first").status, 200); });
  for (auto until = std::chrono::steady_clock::now() + 10s; game.Commands().empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(game.Commands().size(), 1u);
  // While it runs, twenty more: sixteen wait their turn, four are told at once to come back.
  std::vector<Response> replies(20);
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> senders;
    for (auto& r : replies) {
      senders.emplace_back([&] {
        r = command("next");
        refused += r.status == 503;
      });
    }
    for (auto until = std::chrono::steady_clock::now() + 10s; refused < 4 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    hold = false;
  }
  int waited = 0;
  for (const auto& r : replies) {
    if (r.status == 503) {
      EXPECT_EQ(r.Header("Retry-After"), "1");
      EXPECT_EQ(r.body, "16 commands are waiting already; try again in a moment\n");
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      ++waited;
    }
  }
  EXPECT_EQ(waited, 16);
  EXPECT_EQ(game.Connections(), 1);
}

class ConsoleWithCredentials : public Console {
 protected:
  ConsoleWithCredentials() : Console({{"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASS", "s3cret"}, {"LOG_LEVEL", "error"}}) {}
};

TEST_F(ConsoleWithCredentials, GuardedLikeEveryWriteAndRecordedWhateverTheLevel) {
  FakeServer game(password);
  panel.work.Write("server.properties", rconOn(game.Port()));
  auto auth = json;
  auth.push_back({"Authorization", "Basic YWRtaW46czNjcmV0"});  // admin:s3cret
  EXPECT_EQ(command("list").status, 401);
  auto crossSite = auth;
  crossSite.push_back({"Origin", "https://elsewhere.example"});
  EXPECT_EQ(command("list", crossSite).status, 403);
  EXPECT_TRUE(game.Commands().empty());

  EXPECT_EQ(command("list", auth).status, 200);
  panel.fake.Answer("", 0);
  EXPECT_EQ(Send(panel.port, "POST", "/minecraft-status", R"({"status":true})", auth).status, 200);
  EXPECT_EQ(Send(panel.port, "PUT", "/logger", R"({"level":"warn"})", auth).status, 200);
  EXPECT_EQ(Send(panel.port, "PUT", "/logger", R"({"level":"loud"})", auth).status, 400);
  auto recorded = lines(activityPath());
  ASSERT_EQ(recorded.size(), 4u);
  const std::string actions[] = {"command", "start", "log-level", "log-level"};
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    SCOPED_TRACE(recorded[i]);
    EXPECT_EQ(JSONMember(recorded[i], "action"), actions[i]);
    EXPECT_EQ(JSONMember(recorded[i], "user"), "admin");
    EXPECT_EQ(JSONMember(recorded[i], "client"), "127.0.0.1");
  }
  EXPECT_EQ(JSONMember(recorded[2], "argument"), "warn");
  EXPECT_EQ(JSONMember(recorded[3], "outcome"), R"(Request body must be well-formed JSON: unrecognized level: "loud")");
  EXPECT_EQ(panel.process->Stderr().find("s3cret"), std::string::npos);
}

// Records acknowledged before a SIGKILL are all in the file, each a whole line.
TEST_F(Console, EveryAcknowledgedRecordSurvivesAKill) {
  FakeServer game(password);
  panel.work.Write("server.properties", rconOn(game.Port()));
  std::mutex mu;
  std::set<std::string> acknowledged;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> senders;
  for (int t = 0; t < 6; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const std::string text = "say " + std::to_string(t) + "-" + std::to_string(i);
        auto r = t % 2 ? command(text) : Send(panel.port, "PUT", "/logger", i % 2 ? R"({"level":"info"})" : R"({"level":"debug"})");
        if (r.status != 200 || !r.complete) return;  // the panel is gone
        std::lock_guard lock(mu);
        acknowledged.insert(t % 2 ? text : "level " + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(mu);
      if (acknowledged.size() >= 200) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  panel.process->Signal(SIGKILL);
  EXPECT_EQ(panel.process->Wait(), 128 + SIGKILL);
  stop = true;
  senders.clear();

  std::size_t commands = 0, levels = 0;
  std::set<std::string> recorded;
  for (const auto& line : lines(activityPath())) {
    SCOPED_TRACE(line);
    const std::string action = JSONMember(line, "action");
    ASSERT_TRUE(action == "command" || action == "log-level");
    ASSERT_EQ(JSONMember(line, "outcome"), "done");
    if (action == "command") recorded.insert(JSONMember(line, "argument"));
    (action == "command" ? commands : levels)++;
  }
  std::size_t acknowledgedCommands = 0, acknowledgedLevels = 0;
  for (const auto& a : acknowledged) {
    if (a.starts_with("say ")) {
      ++acknowledgedCommands;
      EXPECT_TRUE(recorded.count(a)) << a;
    } else {
      ++acknowledgedLevels;
    }
  }
  EXPECT_GE(acknowledged.size(), 200u);
  EXPECT_GE(commands, acknowledgedCommands);
  EXPECT_GE(levels, acknowledgedLevels);
}

}  // namespace
}  // namespace e2e
