// What the panel does when the system will not give it what it asks for: a stack for a request,
// a thread, descriptors, memory. Each failure is made to happen (a preloaded shim, a lowered
// limit); every request is then answered, or refused with 503 and the reason, never left
// without a reply or answered as if all were well, and the panel goes on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
// the reason; none answers as if the unit or the game had nothing to say. Once descriptors can
// be had again, both answer in full. Requests come many at once to a panel of two workers, with
// a reading of the unit that takes a while, so that most wait for another's reading and need a
// copy of its eventfd to wait on.
TEST(Failures, OutOfDescriptorsTheRoutesSay503NeverAnEmptyAnswer) {
  TempDir flags;
  const std::string outOfFiles = flags.Path() + "/out-of-files";
  TestPanel panel(faults({{"FAULT_DESCRIPTORS", outOfFiles}}), {"taskset", "-c", "0"});
  ASSERT_TRUE(panel.ready);
  panel.fake.Delay(300ms);
  struct row {
    const char* path;
    std::string tool;    // what the fake systemctl prints
    std::string answer;  // how the reply's body begins
    const char* fail;    // the calls that fail
    std::string reason;  // the 503's text, for some of the requests at least
  };
  // What follows the state (the console's) does not matter here.
  const std::string active = "{\"state\":\"active\"";
  for (const row& c : {
           // First, while no ping has run: one that timed out on a slow machine would leave the
           // game out of the next readings for 30 s, and with it the socket that is to fail.
           row{"/minecraft-info", "ActiveState=active\n", active, "socket", "socket: too many open files"},
           row{"/minecraft-info", "ActiveState=active\n", active, "eventfd", "eventfd: too many open files"},
           row{"/minecraft-info", "ActiveState=active\n", active, "pipe2", "pipe: too many open files"},
           row{"/minecraft-info", "ActiveState=active\n", active, "dup", "dup: too many open files"},
           row{"/minecraft-status", "active\n", "{\"status\":true}\n", "pipe2", "pipe: too many open files"},
       }) {
    SCOPED_TRACE(std::string(c.path) + " without " + c.fail);
    panel.fake.Answer(c.tool);
    flags.Write("out-of-files", c.fail);
    const std::string request = "GET " + std::string(c.path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    int told = 0;
    for (const Response& r : SendAtOnce(panel.port, request, 20)) {
      if (r.status == 200) {
        EXPECT_THAT(r.body, ::testing::StartsWith(c.answer));
        continue;
      }
      ASSERT_EQ(r.status, 503) << "unanswered, or answered otherwise: " << r.body;
      told += r.body == c.reason;
    }
    EXPECT_GT(told, 0) << "no request was told why";
    ::unlink(outOfFiles.c_str());
    EXPECT_THAT(Send(panel.port, "GET", c.path).body, ::testing::StartsWith(c.answer)) << "not whole again once descriptors can be had";
  }
  EXPECT_EQ(panel.Stop(), 0);
}

// Under a limit on its address space, the panel out of memory sheds what it cannot serve with
// 503 and goes on; it never ends on an allocation that failed. The sanitizers reserve far more
// address space than such a limit leaves, so only the plain build can be run under one.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(Failures, OutOfMemoryTheServerShedsAndGoesOn) {
  constexpr int bodies = 1000;
  RaiseFileLimit(2 * bodies + 64);
  // Two workers, so that the threads' own stacks leave room for the requests' under the limit.
  TestPanel panel({}, {"taskset", "-c", "0,1", "prlimit", "--as=" + std::to_string(200 << 20), "--"});
  ASSERT_TRUE(panel.ready);
  // Each slow body holds a request, and a stack for its handler, until its read deadline.
  const std::string head = "POST /minecraft-status HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 1000\r\n\r\n{\"status\":";
  std::vector<int> fds;
  for (int i = 0; i < bodies; ++i) {
    int fd = Dial(panel.port);
    if (fd >= 0 && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size())) fds.push_back(fd);
  }
  int shed = 0;
  for (int i = 0; i < 20; ++i) {
    Response r = Send(panel.port, "GET", "/logger");
    ASSERT_TRUE(r.status == 200 || r.status == 503) << "unanswered, or answered otherwise: " << r.status << " " << r.body << panel.process->Stderr().substr(0, 3000);
    shed += r.status == 503;
  }
  for (int fd : fds) ::close(fd);
  EXPECT_GT(shed, 0) << "the limit was never reached: the test shows nothing";
  EXPECT_TRUE(panel.process->Running()) << "the panel ended out of memory";
  bool served = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !served && std::chrono::steady_clock::now() < until;)
    served = Send(panel.port, "GET", "/logger").status == 200;
  EXPECT_TRUE(served) << "the panel did not go on once memory was free again";
  EXPECT_EQ(panel.Stop(), 0);
}
#endif

}  // namespace
}  // namespace e2e
