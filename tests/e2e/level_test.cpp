// The level endpoint through a running program: every row of its protocol, and the level's
// effect on the log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

// One request and what must follow: reply is the exact body, and levelAfter is the level a
// separate GET reports afterwards, which shows whether the request changed anything.
struct Row {
  const char* method;
  std::string body;
  int status;
  std::string reply;
  const char* levelAfter;
};

TEST(LevelEndpoint, EveryRowOfItsProtocol) {
  int port = FreePort();
  Process p({.binary = HEARTHPANEL_BIN, .env = {{"PORT", std::to_string(port)}}, .unset = {"LOG_LEVEL"}});
  ASSERT_TRUE(WaitForPort(port));
  // Left open on purpose: the JSON string and object are closed by what each row appends. In the
  // raw strings \" is a backslash and a quote, the escaped form expected on the wire.
  const std::string prefix = R"({"error":"Request body must be well-formed JSON: )";
  // The order matters, because all rows run against one process and each starts from the level the
  // row before it left. The first expects debug with LOG_LEVEL unset. The row with trailing
  // garbage sets debug again, so the refused requests after it, such as POST with "error", must
  // still find debug.
  const Row rows[] = {
      {"GET", "", 200, "{\"level\":\"debug\"}\n", "debug"},
      {"GET", "{\"level\":\"error\"}", 200, "{\"level\":\"debug\"}\n", "debug"},
      {"PUT", R"({"level":"ERROR"})", 200, "{\"level\":\"error\"}\n", "error"},
      {"PUT", R"({"LEVEL":"Warn","other":1})", 200, "{\"level\":\"warn\"}\n", "warn"},
      {"PUT", R"({"level":""})", 200, "{\"level\":\"info\"}\n", "info"},
      {"PUT", R"({"level":"debug"} trailing garbage)", 200, "{\"level\":\"debug\"}\n", "debug"},
      {"PUT", "{}", 400, "{\"error\":\"Must specify a logging level.\"}\n", "debug"},
      {"PUT", R"({"level":null})", 400, "{\"error\":\"Must specify a logging level.\"}\n", "debug"},
      {"PUT", R"({"level":"verbose"})", 400, prefix + R"(unrecognized level: \"verbose\""})" "\n", "debug"},
      {"PUT", R"({"level":"<b>"})", 400, prefix + R"(unrecognized level: \"\u003cb\u003e\""})" "\n", "debug"},
      {"POST", R"({"level":"error"})", 405, "{\"error\":\"Only GET and PUT are supported.\"}\n", "debug"},
      {"DELETE", "", 405, "{\"error\":\"Only GET and PUT are supported.\"}\n", "debug"},
      {"PATCH", "", 405, "{\"error\":\"Only GET and PUT are supported.\"}\n", "debug"},
      {"OPTIONS", "", 405, "{\"error\":\"Only GET and PUT are supported.\"}\n", "debug"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.body);
    auto r = Send(port, row.method, "/logger", row.body);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.reply);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.Has("Allow"));
    EXPECT_EQ(Send(port, "GET", "/logger").body, std::string("{\"level\":\"") + row.levelAfter + "\"}\n");
  }

  // Malformed and empty bodies: the prefix, then the reader's own words.
  for (const char* body : {"", "{\"level\":", "not json", "{\"level\":5}"}) {
    auto r = Send(port, "PUT", "/logger", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_THAT(r.body, ::testing::StartsWith(prefix)) << body;
  }
  auto head = Send(port, "HEAD", "/logger");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(LevelEndpoint, ARaisedLevelSilencesInfoLines) {
  int port = FreePort();
  Process p({.binary = TIDEWATCH_BIN, .env = {{"PORT", std::to_string(port)}}, .unset = {"LOG_LEVEL"}});
  ASSERT_TRUE(WaitForPort(port));
  // The level may only be raised once this info line is out. Raised earlier, it could suppress the
  // line, and the exact list at the end would not match.
  ASSERT_TRUE(p.WaitForStderr("Starting service"));
  EXPECT_EQ(Send(port, "PUT", "/logger", R"({"level":"ERROR"})").body, "{\"level\":\"error\"}\n");
  EXPECT_EQ(Send(port, "GET", "/logger").body, "{\"level\":\"error\"}\n");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  // The whole list is compared, so an info line logged after the change, for instance during
  // shutdown, would show up as a third message and fail.
  EXPECT_EQ(Messages(p.Stderr()), (std::vector<std::string>{"Instantiating service", "Starting service"}));
}

}  // namespace
}  // namespace e2e
