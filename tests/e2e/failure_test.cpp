// What the panel does when the system will not give it what it asks for: a stack for a request,
// a thread, descriptors, memory. Each failure is made to happen (a preloaded shim, a lowered
// limit); every request is then answered, or refused with 503 and the reason, never left
// without a reply or answered as if all were well, and the panel goes on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

using testing::HasSubstr;

// The environment that preloads the fault shim with the given faults.
std::map<std::string, std::string> faults(std::map<std::string, std::string> env) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // A sanitized panel would otherwise refuse a library preloaded before its runtime.
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  env["LD_PRELOAD"] = FAULT_SHIM;
  return env;
}

const std::string getLogger = "GET /logger HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Once closing a shed connection could free it while its step went on with it: the panel then
// answered 503 and died. Now each request without a stack is told 503, and the next are served.
TEST(Failures, ARequestWithoutAStackIsShedAndThePanelGoesOn) {
  constexpr int failing = 30;
  TestPanel panel(faults({{"FAULT_STACKS", std::to_string(failing)}, {"LOG_LEVEL", "info"}}));
  ASSERT_TRUE(panel.ready);
  for (int i = 0; i < failing; ++i) {
    Response r = Send(panel.port, "GET", "/logger");
    ASSERT_EQ(r.status, 503) << "request " << i;
    EXPECT_EQ(r.Header("Retry-After"), "1");
    EXPECT_EQ(r.body, "503 Service Unavailable\n");
  }
  EXPECT_EQ(Send(panel.port, "GET", "/logger").status, 200) << "the panel did not go on once stacks could be had";
  EXPECT_TRUE(panel.process->WaitForStderr("out of memory, requests shed: a stack for a request"));
  EXPECT_EQ(panel.Stop(), 0);
}

// Threads that cannot start leave the panel serving with those that did: every request is
// answered, a child's start included (which then runs on the request's own thread).
TEST(Failures, ThreadsThatCannotStartLeaveTheOthersServing) {
  // The server's own task and one worker; no other thread of the panel's can start.
  TestPanel panel(faults({{"FAULT_THREADS", "2"}, {"LOG_LEVEL", "info"}}));
  ASSERT_TRUE(panel.ready);
  panel.fake.Answer("active\n");
  for (const Response& r : SendAtOnce(panel.port, getLogger, 9)) EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Send(panel.port, "GET", "/minecraft-status").body, "{\"status\":true}\n");
  EXPECT_TRUE(panel.process->WaitForStderr("http: serving with 1 of "));
  EXPECT_EQ(panel.Stop(), 0);
}

// With no worker at all the panel does not take connections it cannot serve: they are refused,
// and the log says why.
TEST(Failures, NoWorkerAtAllRefusesConnectionsAndSaysWhy) {
  TempDir work;
  FakeSystemctl fake;
  int port = FreePort();
  Process p({.binary = HEARTHPANEL_TEST_BIN,
             .env = faults({{"FAULT_THREADS", "1"}, {"PORT", std::to_string(port)}, {"PATH", fake.PathFirst()},
                            {"HEARTHPANEL_TEST_LOG_PATH", work.Write("latest.log", "")}}),
             .unset = {"LOG_LEVEL", "BASIC_AUTH_USER", "BASIC_AUTH_PASS"},
             .cwd = work.Path()});
  ASSERT_TRUE(p.WaitForStderr("Error while running service"));
  EXPECT_THAT(p.Stderr(), HasSubstr("cannot start a thread: resource temporarily unavailable"));
  EXPECT_EQ(Dial(port), -1) << "a connection was taken with no one to serve it";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// Out of descriptors, a route that needs a child, an eventfd or a socket says so with 503 and
// the reason; none answers as if the unit or the game had nothing to say. Once descriptors are
// free again, both answer in full.
TEST(Failures, OutOfDescriptorsTheRoutesSay503NeverAnEmptyAnswer) {
  constexpr int clients = 1000;
  RaiseFileLimit(2 * clients + 64);
  TestPanel panel({}, {"prlimit", "--nofile=300:300", "--"});
  ASSERT_TRUE(panel.ready);
  struct row {
    const char* path;
    std::string tool;     // what the fake systemctl prints
    std::string answer;   // the reply's body in full
  };
  for (const row& c : {row{"/minecraft-info", "ActiveState=active\nMainPID=1234\n", "{\"state\":\"active\",\"mainPid\":1234}\n"},
                       row{"/minecraft-status", "active\n", "{\"status\":true}\n"}}) {
    SCOPED_TRACE(c.path);
    panel.fake.Answer(c.tool);
    int full = 0, refused = 0;
    for (const Response& r : SendAtOnce(panel.port, "GET " + std::string(c.path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", clients)) {
      if (r.status == 200) {
        EXPECT_EQ(r.body, c.answer);
        ++full;
      } else {
        ASSERT_EQ(r.status, 503) << "unanswered, or answered otherwise";
        EXPECT_THAT(r.body, testing::AnyOf(HasSubstr("too many open files"), HasSubstr("Service Unavailable")));
        ++refused;
      }
    }
    EXPECT_EQ(full + refused, clients);
    EXPECT_GT(refused, 0) << "the limit was never reached: the test shows nothing";
    EXPECT_EQ(Send(panel.port, "GET", c.path).body, c.answer) << "not whole again once the load is gone";
  }
  EXPECT_EQ(panel.Stop(), 0);
}

}  // namespace
}  // namespace e2e
