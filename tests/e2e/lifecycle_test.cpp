// The life of a process: start-up, the signal-driven stop and its log lines, start-up failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <regex>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

using ::testing::ElementsAre;

const std::vector<std::string> lifecycle = {"Instantiating service", "Starting service", "Received signal",
                                            "Stopping service", "Stopped service"};

struct SignalCase {
  const char* binary;
  int sig;
  const char* description;
};

class SignalStop : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalStop, LogsTheFiveLifecycleLinesAndExitsZero) {
  int port = FreePort();
  Process p({.binary = GetParam().binary, .env = {{"PORT", std::to_string(port)}, {"LOG_LEVEL", "info"}}});
  ASSERT_TRUE(WaitForPort(port));
  ASSERT_TRUE(p.WaitForStderr("Starting service"));
  p.Signal(GetParam().sig);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(Messages(p.Stderr()), lifecycle);
  for (const auto& line : p.StderrLines()) {
    if (JSONMember(line, "msg") == "Received signal") {
      EXPECT_EQ(JSONMember(line, "signal"), GetParam().description);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, SignalStop,
                         ::testing::Values(SignalCase{HEARTHPANEL_BIN, SIGTERM, "terminated"},
                                           SignalCase{HEARTHPANEL_BIN, SIGINT, "interrupt"},
                                           SignalCase{TIDEWATCH_BIN, SIGTERM, "terminated"},
                                           SignalCase{TIDEWATCH_BIN, SIGINT, "interrupt"}));

TEST(Lifecycle, LinesCarryLevelTimeAndCaller) {
  int port = FreePort();
  Process p({.binary = HEARTHPANEL_BIN, .env = {{"PORT", std::to_string(port)}, {"TZ", "UTC"}}});
  ASSERT_TRUE(WaitForPort(port));
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0);
  auto lines = p.StderrLines();
  ASSERT_EQ(lines.size(), 5u);
  std::regex shape(R"(^\{"level":"info","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","caller":"[^/"]+/[^/"]+\.cpp:\d+","msg":"[^"]+"(,"signal":"terminated")?\}$)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(Lifecycle, UnparsableLevelGivesOnePlainLineAndStatusOne) {
  Process p({.binary = HEARTHPANEL_BIN, .env = {{"LOG_LEVEL", "verbose"}, {"PORT", std::to_string(FreePort())}}});
  EXPECT_EQ(p.Wait(), 1);
  std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to instantiate configuration: unrecognized level: "verbose"\n$)");
  EXPECT_TRUE(std::regex_match(p.Stderr(), line)) << p.Stderr();
  EXPECT_EQ(p.Stdout(), "");
}

TEST(Lifecycle, PortInUseIsReportedAndTheProcessStillStopsCleanly) {
  // Hold the port on all interfaces so the program's listen fails.
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin6_port);

  Process p({.binary = TIDEWATCH_BIN, .env = {{"PORT", std::to_string(port)}}});
  ASSERT_TRUE(p.WaitForStderr("Error while running service"));
  // A process that had ended after the error would not log the stop sequence checked below.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  ::close(holder);

  auto msgs = Messages(p.Stderr());
  EXPECT_THAT(msgs, ElementsAre("Instantiating service", "Starting service", "Error while running service",
                                "Received signal", "Stopping service", "Stopped service"));
  for (const auto& line : p.StderrLines())
    if (JSONMember(line, "msg") == "Error while running service") {
      EXPECT_EQ(JSONMember(line, "level"), "error");
      EXPECT_THAT(JSONMember(line, "error"), ::testing::HasSubstr("address already in use"));
      EXPECT_THAT(line, ::testing::HasSubstr("\"stacktrace\":"));
    }
}

// Every log line fails to be written; the service runs on and still stops normally.
TEST(Lifecycle, ABrokenStandardErrorDoesNotEndTheProcess) {
  int port = FreePort();
  Process p({.binary = HEARTHPANEL_BIN, .env = {{"PORT", std::to_string(port)}}, .brokenStderr = true});
  ASSERT_TRUE(WaitForPort(port));
  EXPECT_EQ(Send(port, "GET", "/logger").status, 200);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Lifecycle, ErrorLevelLogsNothingOnStartAndStop) {
  int port = FreePort();
  Process p({.binary = HEARTHPANEL_BIN, .env = {{"PORT", std::to_string(port)}, {"LOG_LEVEL", "error"}}});
  ASSERT_TRUE(WaitForPort(port));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stderr(), "");
}

// A request in flight when the stop begins is finished and fully answered; a second signal
// during the stop changes nothing.
TEST(Lifecycle, StopLetsARunningRequestFinishAndIgnoresASecondSignal) {
  FakeSystemctl fake;
  fake.Answer("", 0);
  fake.Delay(1500ms);
  int port = FreePort();
  Process p({.binary = HEARTHPANEL_BIN, .env = {{"PORT", std::to_string(port)}, {"PATH", fake.PathFirst()}}});
  ASSERT_TRUE(WaitForPort(port));

  Response reply;
  std::jthread client([&] { reply = Send(port, "POST", "/minecraft-status", R"({"status":true})"); });
  // The handler is running once its systemctl has been called.
  ASSERT_TRUE(fake.WaitForCalls(1));
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitForStderr("Stopping service"));
  p.Signal(SIGINT);
  client.join();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.complete);
  auto msgs = Messages(p.Stderr());
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Received signal"), 1);
  EXPECT_EQ(msgs.back(), "Stopped service");
}

// A request still running at the shutdown deadline: the stop reports it and the process still
// ends normally.
TEST(Lifecycle, RequestOutlivingTheDeadlineGivesFailedToStop) {
  FakeSystemctl fake;
  fake.Answer("", 0);
  fake.Delay(14s);
  int port = FreePort();
  Process p({.binary = HEARTHPANEL_BIN, .env = {{"PORT", std::to_string(port)}, {"PATH", fake.PathFirst()}}});
  ASSERT_TRUE(WaitForPort(port));
  std::jthread client([&] { Send(port, "POST", "/minecraft-status", R"({"status":true})"); });
  ASSERT_TRUE(fake.WaitForCalls(1));
  auto began = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 18s);
  client.join();
  auto msgs = Messages(p.Stderr());
  // The start is in the log too, as asked and as cut at the deadline, at a moment of its own.
  std::erase_if(msgs, [](const std::string& m) { return m.starts_with("Game server action"); });
  EXPECT_THAT(msgs, ElementsAre("Instantiating service", "Starting service", "Received signal", "Stopping service",
                                "Failed to stop service", "Stopped service"));
}

}  // namespace
}  // namespace e2e
