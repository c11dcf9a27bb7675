// What clients hold has a bound that the panel keeps: a body that stops coming is cut at the
// read time-out however many of them there are, and a flood of connections at the shipped
// program's own connection cap waits in the kernel's backlog instead of running the panel out of
// file descriptors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct closed {
  std::string bytes;                             // what the server sent
  Clock::duration after = Clock::duration::max();  // from start; max when still open at the deadline
};

// Reads every connection until the server closes or resets it, or the deadline passes.
std::vector<closed> readUntilClosed(const std::vector<int>& fds, Clock::time_point start, Clock::time_point deadline) {
  std::vector<closed> out(fds.size());
  std::size_t open = fds.size();
  while (open > 0 && Clock::now() < deadline) {
    std::vector<pollfd> p;
    std::vector<std::size_t> who;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (out[i].after == Clock::duration::max()) p.push_back({fds[i], POLLIN, 0}), who.push_back(i);
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (::poll(p.data(), p.size(), std::max(left, 1)) <= 0) continue;
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (!p[k].revents) continue;
      char buf[4096];
      ssize_t n = ::recv(p[k].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) out[who[k]].bytes.append(buf, std::size_t(n));
      if (n == 0 || (n < 0 && errno != EAGAIN)) out[who[k]].after = Clock::now() - start, --open;
    }
  }
  return out;
}

// More clients than the panel has workers send their header and a tenth of their body, then
// nothing. Each is cut at the read time-out, counted from its first byte, and a client that
// comes meanwhile is answered.
TEST(Bounds, BodiesThatStopComingAreCutAtTheReadTimeOut) {
  constexpr int stalled = 70;
  RaiseFileLimit(4 * stalled);
  TestPanel panel;
  ASSERT_TRUE(panel.ready);
  panel.fake.Answer("active\n", 0);
  const std::string head = "POST /minecraft-status HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 100\r\n\r\n{\"status\":";
  std::vector<int> fds;
  const auto start = Clock::now();
  for (int i = 0; i < stalled; ++i) {
    int fd = Dial(panel.port);
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    fds.push_back(fd);
  }
  // Held by the panel: every stalled request is being served, its handler waiting for its body.
  EXPECT_TRUE(WaitForMetric(panel.port, "hearthpanel_http_handlers_running", stalled));
  Response bystander = Send(panel.port, "GET", "/minecraft-status");
  std::vector<Clock::duration> ended;
  for (const auto& c : readUntilClosed(fds, start, start + 10s)) ended.push_back(c.after);
  for (int fd : fds) ::close(fd);

  EXPECT_EQ(bystander.status, 200) << "a client was not answered while the stalled bodies were held";
  EXPECT_EQ(std::count(ended.begin(), ended.end(), Clock::duration::max()), 0) << "stalled bodies held after 10 s";
  auto [earliest, latest] = std::minmax_element(ended.begin(), ended.end());
  EXPECT_GE(*earliest, 2500ms) << "a stalled body was cut before its 3 s were up";
  EXPECT_LE(*latest, 6s) << "a stalled body outlived its 3 s by far";
  // The scrapes above read the unit's figures too; nothing started or stopped it.
  for (const std::string& call : panel.fake.Calls())
    EXPECT_THAT(call, ::testing::AnyOf("is-active minecraft", ::testing::StartsWith("show minecraft ")))
        << "a cut body reached the unit";
  EXPECT_EQ(Metric(panel.port, "hearthpanel_http_connections_cut_total", {{"reason", "body_deadline"}}), stalled)
      << "cut bodies not counted as such";
  EXPECT_EQ(panel.Stop(), 0);
}

// The shipped program derives its connection cap from its open-file limit. At the common limit
// of 1024, a flood of connections past the cap must wait in the kernel's backlog, each answered
// in turn, and never run the program out of descriptors: that would show as accept errors in
// its log and leave nothing for its own files and children.
TEST(Bounds, AFloodAtTheShippedConnectionCapWaitsInTheBacklog) {
  constexpr int flood = 1500;
  RaiseFileLimit(2 * flood + 64);
  TempDir work;
  FakeSystemctl fake;
  int port = FreePort();
  Process p({.binary = HEARTHPANEL_BIN,
             .wrapper = {"prlimit", "--nofile=1024:1024", "--"},
             .env = {{"PORT", std::to_string(port)}, {"PATH", fake.PathFirst()}},
             .unset = {"LOG_LEVEL", "BASIC_AUTH_USER", "BASIC_AUTH_PASS"},
             .cwd = work.Path()});
  ASSERT_TRUE(WaitForPort(port));

  std::vector<int> fds;
  for (int i = 0; i < flood; ++i) {
    int fd = Dial(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  // The panel has taken what its cap lets it.
  ASSERT_TRUE(p.WaitForStderr("connection limit reached, accepting paused"));
  const std::string request = "GET /logger HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int fd : fds) ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));

  auto replies = readUntilClosed(fds, Clock::now(), Clock::now() + 30s);
  for (int fd : fds) ::close(fd);

  int answered = 0;
  for (const auto& r : replies) answered += r.bytes.starts_with("HTTP/1.1 200 ");
  EXPECT_EQ(answered, flood) << "connections unanswered after 30 s";
  auto lines = p.StderrLines();
  auto acceptError = [](const std::string& l) { return l.find("Accept error") != std::string::npos; };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), acceptError), 0)
      << "the panel ran out of descriptors";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace e2e
