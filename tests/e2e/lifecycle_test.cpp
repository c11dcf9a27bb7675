// The life of a process: start-up, the signal-driven stop and its log lines, start-up failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <regex>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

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

// A port held on all interfaces, so that a program's listen on it fails.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
  }
  ~HeldPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(Lifecycle, PortInUseIsReportedAndTheProcessStillStopsCleanly) {
  HeldPort held;
  int port = held.Port();

  Process p({.binary = TIDEWATCH_BIN, .env = {{"PORT", std::to_string(port)}}});
  ASSERT_TRUE(p.WaitForStderr("Error while running service"));
  // A process that had ended after the error would not log the stop sequence checked below.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);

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

// An operator who types an argument asked for something else than an open panel: nothing
// starts, whatever the argument.
TEST(Lifecycle, ArgumentsAreAnsweredAndNothingStarts) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // what each stream starts with
  };
  for (auto [binary, name] : {std::pair{HEARTHPANEL_BIN, "hearthpanel"}, {TIDEWATCH_BIN, "tidewatch"}}) {
    std::string usage = std::string("Usage: ") + name + " [--help | --version]\n";
    for (const auto& [args, status, out, err] : std::vector<Case>{
             {{"--help"}, 0, usage, ""},
             {{"--version"}, 0, std::string(name) + " 0.1.0\n", ""},
             {{"-h"}, 2, "", std::string(name) + ": unexpected argument '-h'\n\n" + usage},
             {{"serve"}, 2, "", std::string(name) + ": unexpected argument 'serve'\n\n" + usage},
             {{"--help", "--version"}, 2, "", std::string(name) + ": unexpected argument '--version'\n\n" + usage},
             {{""}, 2, "", std::string(name) + ": unexpected argument ''\n\n" + usage}}) {
      int port = FreePort();
      Process p({.binary = binary, .env = {{"PORT", std::to_string(port)}}, .args = args});
      EXPECT_EQ(p.Wait(), status) << name << " " << args[0];
      EXPECT_THAT(p.Stdout(), ::testing::StartsWith(out)) << name << " " << args[0];
      EXPECT_THAT(p.Stderr(), ::testing::StartsWith(err)) << name << " " << args[0];
      EXPECT_EQ(p.Stderr().empty(), err.empty()) << name << " " << args[0];
      EXPECT_EQ(p.Stdout().empty(), out.empty()) << name << " " << args[0];
      EXPECT_LT(Dial(port), 0) << name << " " << args[0] << " listened";
    }
  }
  // The help names every setting and the manual page.
  Process help({.binary = HEARTHPANEL_BIN, .args = {"--help"}});
  ASSERT_EQ(help.Wait(), 0);
  for (const char* text : {"LOG_LEVEL", "(default debug)", "PORT", "(default 8080)", "LISTEN_ADDRESS", "BASIC_AUTH_USER",
                           "BASIC_AUTH_PASS", "ALLOWED_HOSTS", "ALLOWED_ORIGINS", "TRUSTED_PROXIES", "hearthpanel(8)"})
    EXPECT_THAT(help.Stdout(), HasSubstr(text));
}

// A datagram socket that stands in for systemd's: NOTIFY_SOCKET names it, by path or as an
// abstract name.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)), name_(name) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << name;
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& Name() const { return name_; }
  // The next datagram, or "" when none comes in time.
  std::string Next(std::chrono::milliseconds timeout = 10s) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) != 1) return "";
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, std::size_t(n)) : "";
  }

 private:
  int fd_;
  std::string name_;
};

TEST(Lifecycle, TheServiceManagerHearsReadyOnceThePortAnswersAndStoppingAtTheSignal) {
  TempDir dir;
  for (const std::string& name : {dir.Path() + "/notify", "@hearthpanel-test-" + std::to_string(::getpid())}) {
    NotifySocket manager(name);
    int port = FreePort();
    Process p({.binary = HEARTHPANEL_BIN, .env = {{"PORT", std::to_string(port)}, {"NOTIFY_SOCKET", name}}});
    ASSERT_EQ(manager.Next(), "READY=1") << name;
    // Told it is ready, the manager may send clients at once: the first connection is taken.
    int conn = Dial(port);
    EXPECT_GE(conn, 0) << name;
    ::close(conn);
    EXPECT_EQ(Send(port, "GET", "/logger").status, 200);
    p.Signal(SIGTERM);
    EXPECT_EQ(manager.Next(), "STOPPING=1") << name;
    EXPECT_EQ(p.Wait(), 0) << name;
    EXPECT_EQ(Messages(p.Stderr()), lifecycle) << name;
  }
}

// A manager that cannot be told is logged about; the service goes on serving.
TEST(Lifecycle, ANotifySocketThatIsGoneIsLoggedAndTheServiceRuns) {
  TempDir dir;
  int port = FreePort();
  Process p({.binary = TIDEWATCH_BIN, .env = {{"PORT", std::to_string(port)}, {"NOTIFY_SOCKET", dir.Path() + "/gone"}}});
  ASSERT_TRUE(p.WaitForStderr("Failed to notify the service manager"));
  EXPECT_EQ(Send(port, "GET", "/").status, 200);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  for (const auto& line : p.StderrLines()) {
    if (JSONMember(line, "msg") == "Failed to notify the service manager") {
      EXPECT_EQ(JSONMember(line, "error"), "notify " + dir.Path() + "/gone: send: no such file or directory");
    }
  }
}

// Under a service manager a listen that fails ends the process, so that the start fails and
// the manager can try again; by hand the process waits for a signal (the test above).
TEST(Lifecycle, APortInUseUnderAServiceManagerEndsTheProcessWithOne) {
  TempDir dir;
  NotifySocket manager(dir.Path() + "/notify");
  HeldPort held;
  Process p({.binary = HEARTHPANEL_BIN,
             .env = {{"PORT", std::to_string(held.Port())}, {"NOTIFY_SOCKET", manager.Name()}}});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(manager.Next(0ms), "");
  EXPECT_THAT(Messages(p.Stderr()), ElementsAre("Instantiating service", "Starting service", "Error while running service"));
}

// When standard error is the journal's stream, each line carries its syslog priority for the
// journal to take off; otherwise the lines start with their JSON, as the tests above see them.
TEST(Lifecycle, LinesToTheJournalCarryTheirPriority) {
  HeldPort held;
  // JOURNAL_STREAM names the device and inode of the program's standard error, as systemd sets it.
  Process p({.binary = TIDEWATCH_BIN,
             .wrapper = {"sh", "-c", R"(JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec "$0")"},
             .env = {{"PORT", std::to_string(held.Port())}, {"LOG_LEVEL", "info"}}});
  ASSERT_TRUE(p.WaitForStderr("Error while running service"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::vector<std::string> priorities;
  for (const auto& line : p.StderrLines()) {
    priorities.push_back(line.substr(0, 3));
    EXPECT_THAT(line.substr(3), ::testing::StartsWith(R"({"level":")")) << line;
  }
  EXPECT_THAT(priorities, ElementsAre("<6>", "<6>", "<3>", "<6>", "<6>", "<6>"));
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
