// Starts and stops in the panel's own log, through the running program: who asked, from where,
// and the outcome, told at once and again when systemctl is done; never the password.

#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

const std::string authorization = "Basic YWRtaW46czNjcmV0";  // admin:s3cret

// The log lines with the message, in order.
std::vector<std::string> linesWith(const Process& p, const std::string& msg) {
  std::vector<std::string> out;
  for (const auto& line : p.StderrLines())
    if (JSONMember(line, "msg") == msg) out.push_back(line);
  return out;
}

TEST(ActionLog, TellsWhoAskedAndTheOutcome) {
  TestPanel panel(std::map<std::string, std::string>{
      {"LOG_LEVEL", "info"}, {"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASS", "s3cret"}});
  ASSERT_TRUE(panel.ready);
  struct Case {
    std::string body, action;
    int exit;
    std::string outcome;
  } cases[] = {
      {R"({"status":true})", "start", 0, "done"},
      {R"({"status":false})", "stop", 5, "exit status 5"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    ++n;
    panel.fake.Answer("", c.exit);
    panel.fake.Delay(300ms);
    Response reply;
    std::jthread post([&] {
      reply = Send(panel.port, "POST", "/minecraft-status", c.body,
                   {{"Authorization", authorization}, {"Content-Type", "application/json"}});
    });
    // Told while systemctl still runs.
    ASSERT_TRUE(panel.fake.WaitForCalls(n));
    ASSERT_TRUE(panel.process->WaitForStderr("\"action\":\"" + c.action + "\""));
    EXPECT_EQ(linesWith(*panel.process, "Game server action ended").size(), n - 1);
    post.join();
    EXPECT_EQ(reply.status, c.exit == 0 ? 200 : 500);

    ASSERT_TRUE(panel.process->WaitForStderr("\"outcome\":\"" + c.outcome + "\""));
    for (const auto& msg : {"Game server action asked", "Game server action ended"}) {
      auto lines = linesWith(*panel.process, msg);
      ASSERT_EQ(lines.size(), n) << msg;
      const std::string& line = lines.back();
      EXPECT_EQ(JSONMember(line, "level"), "info");
      EXPECT_EQ(JSONMember(line, "action"), c.action);
      EXPECT_EQ(JSONMember(line, "user"), "admin");
      EXPECT_EQ(JSONMember(line, "client"), "127.0.0.1") << line;
    }
    EXPECT_EQ(JSONMember(linesWith(*panel.process, "Game server action ended").back(), "outcome"), c.outcome);
  }
  EXPECT_EQ(panel.Stop(), 0);
  EXPECT_EQ(panel.process->Stderr().find("s3cret"), std::string::npos);
}

TEST(ActionLog, NoUserWithoutCredentials) {
  TestPanel panel(std::map<std::string, std::string>{{"LOG_LEVEL", "info"}});
  ASSERT_TRUE(panel.ready);
  panel.fake.Answer("", 0);
  EXPECT_EQ(Send(panel.port, "POST", "/minecraft-status", R"({"status":true})").status, 200);
  ASSERT_TRUE(panel.process->WaitForStderr("Game server action ended"));
  auto line = linesWith(*panel.process, "Game server action ended").at(0);
  EXPECT_EQ(line.find("\"user\""), std::string::npos) << line;
  EXPECT_EQ(JSONMember(line, "outcome"), "done");
}

}  // namespace
}  // namespace e2e
