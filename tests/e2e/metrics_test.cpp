// Both programs' /metrics through the running program: after requests of each kind, a scrape
// that the strict reader takes whole, with counts that moved as those requests should move them.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <thread>
#include <tuple>

#include "internal/metrics/reader.hpp"
#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

using kit::metrics::Scrape;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers none;
const Headers authorized = {{"Authorization", "Basic YWRtaW46czNjcjpldA=="}};  // admin:s3cr:et

// A scrape that must be read whole; an unreadable one fails the test.
Scrape scrape(int port, const Headers& headers = {}) {
  Response r = Send(port, "GET", "/metrics", "", headers);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  auto [s, err] = kit::metrics::Read(r.body);
  EXPECT_EQ(kit::TextOf(err), "") << r.body;
  return s;
}

double requests(const Scrape& s, const std::string& program, const std::string& route, const std::string& method,
                const std::string& code) {
  return s.Value(program + "_http_requests_total", {{"route", route}, {"method", method}, {"code", code}}).value_or(0);
}

// What every scrape holds besides the requests: the engine's figures, the process and the
// version. The scrape itself is a connection open and a handler running; requests is how many
// came before it, each on a connection of its own.
void expectEngineProcessAndVersion(const Scrape& s, const std::string& program, double requests) {
  EXPECT_GE(s.Value(program + "_http_connections_open"), 1);
  // The harness's look for the port took a connection too.
  EXPECT_EQ(s.Value(program + "_http_connections_accepted_total"), requests + 2);
  EXPECT_GE(s.Value(program + "_http_handlers_running"), 1);
  EXPECT_GE(s.Value(program + "_http_workers_started_total"), 1);
  EXPECT_EQ(s.Value(program + "_http_requests_shed_total"), 0);
  EXPECT_EQ(s.Value(program + "_http_connections_cut_total", {{"reason", "read_deadline"}}), 0);
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds", "process_cpu_seconds_total"}) {
    EXPECT_GT(s.Value(name).value_or(0), 0) << name;
  }
  EXPECT_EQ(s.Value(program + "_build_info", {{"version", "0.1.0"}}), 1);
}

TEST(PanelMetrics, CountRequestsOfEachKindAndTheToolsRuns) {
  TestPanel panel(std::map<std::string, std::string>{{"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASS", "s3cr:et"}});
  ASSERT_TRUE(panel.ready);
  panel.work.Write("etc/static/index.html", "<!doctype html><title>panel</title>\n");
  panel.fake.Answer("active\n");
  Headers json = authorized;
  json.emplace_back("Content-Type", "application/json");
  struct {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    const Headers& headers;
    int status;
    std::string route, countedMethod, code;  // the series it counts in
  } cases[] = {
      {"status", "GET", "/minecraft-status", "", authorized, 200, "/minecraft-status", "GET", "2xx"},
      {"start", "POST", "/minecraft-status", R"({"status":true})", json, 200, "/minecraft-status", "POST", "2xx"},
      {"refused body", "POST", "/minecraft-status", std::string((1 << 20) + 1, '1'), json, 500, "/minecraft-status", "POST", "5xx"},
      {"log", "GET", "/minecraft-log", "", authorized, 200, "/minecraft-log", "GET", "2xx"},
      {"level", "GET", "/logger", "", authorized, 200, "/logger", "GET", "2xx"},
      {"page", "GET", "/ui/", "", authorized, 200, "/ui/*", "GET", "2xx"},
      {"redirect", "GET", "/ui", "", authorized, 301, "/ui", "GET", "3xx"},
      {"not found", "GET", "/nothing", "", authorized, 404, "unmatched", "GET", "4xx"},
      {"method not allowed", "PUT", "/minecraft-status", "", authorized, 405, "unmatched", "PUT", "4xx"},
      {"unknown method", "PROPFIND", "/", "", authorized, 405, "unmatched", "other", "4xx"},
      {"no credentials", "GET", "/minecraft-status", "", none, 401, "unmatched", "GET", "4xx"},
      {"no credentials for metrics", "GET", "/metrics", "", none, 401, "unmatched", "GET", "4xx"},
  };
  std::map<std::tuple<std::string, std::string, std::string>, double> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(panel.port, c.method, c.target, c.body, c.headers).status, c.status);
    want[{c.route, c.countedMethod, c.code}] += 1;
  }

  Scrape first = scrape(panel.port, authorized);
  for (const auto& [series, n] : want) {
    const auto& [route, method, code] = series;
    EXPECT_EQ(requests(first, "hearthpanel", route, method, code), n) << route << " " << method << " " << code;
  }
  EXPECT_EQ(first.Value("hearthpanel_http_request_duration_seconds_count", {{"route", "/minecraft-status"}}), 3);
  EXPECT_EQ(first.Value("hearthpanel_systemctl_runs_total", {{"verb", "is-active"}, {"outcome", "success"}}), 1);
  EXPECT_EQ(first.Value("hearthpanel_systemctl_runs_total", {{"verb", "start"}, {"outcome", "success"}}), 1);
  EXPECT_EQ(first.Value("hearthpanel_systemctl_runs_total", {{"verb", "stop"}, {"outcome", "failure"}}), 0);
  expectEngineProcessAndVersion(first, "hearthpanel", std::size(cases));
  EXPECT_EQ(first.Value("hearthpanel_http_requests_refused_total", {{"reason", "body"}}), 1);
  EXPECT_EQ(first.Value("hearthpanel_http_requests_refused_total", {{"reason", "header_block"}}), 0);

  // The first scrape is counted by the next, and nothing else moved.
  Scrape second = scrape(panel.port, authorized);
  EXPECT_EQ(requests(second, "hearthpanel", "/metrics", "GET", "2xx"), 1);
  EXPECT_EQ(second.Sum("hearthpanel_http_requests_total"), first.Sum("hearthpanel_http_requests_total") + 1);
  EXPECT_EQ(panel.Stop(), 0);
}

// The game server's unit as systemd tells it, read when the scrape asks, with one systemctl show
// for the scrape: its state word as the one 1 among 0s, its memory and CPU time.
TEST(PanelMetrics, TheUnitAsSystemdTellsIt) {
  TestPanel panel;
  ASSERT_TRUE(panel.ready);
  panel.fake.Answer("ActiveState=activating\nMemoryCurrent=2147483648\nCPUUsageNSec=5500000000\nMainPID=1234\n");
  Scrape s = scrape(panel.port);
  EXPECT_EQ(panel.fake.Calls().size(), 1u);
  EXPECT_EQ(s.Value("hearthpanel_unit_state", {{"state", "activating"}}), 1);
  EXPECT_EQ(s.Sum("hearthpanel_unit_state"), 1);
  EXPECT_EQ(s.Value("hearthpanel_unit_memory_bytes"), 2147483648.0);
  EXPECT_EQ(s.Value("hearthpanel_unit_cpu_seconds_total"), 5.5);
  EXPECT_EQ(s.Value("hearthpanel_game_up"), 0) << "no game answers";
  EXPECT_FALSE(s.Value("hearthpanel_game_players_online"));
  EXPECT_EQ(panel.Stop(), 0);
}

// A scrape does not wait for a systemd that is slow to answer: it gives the last reading's
// figures, marked stale, and a later scrape has the slow reading's once it is in.
TEST(PanelMetrics, ASlowSystemdIsAnsweredFromTheLastReading) {
  TestPanel panel;
  ASSERT_TRUE(panel.ready);
  panel.fake.Answer("ActiveState=active\n");
  Scrape fresh = scrape(panel.port);
  EXPECT_EQ(fresh.Value("hearthpanel_unit_reading_stale"), 0);
  panel.fake.Answer("ActiveState=failed\n");
  panel.fake.Delay(3s);
  Scrape late = scrape(panel.port);
  EXPECT_EQ(late.Value("hearthpanel_unit_reading_stale"), 1);
  EXPECT_EQ(late.Value("hearthpanel_unit_state", {{"state", "active"}}), 1);
  ASSERT_TRUE(panel.fake.WaitForCalls(2));
  panel.fake.Delay(0ms);
  Scrape after;
  for (int i = 0; i < 100 && after.Value("hearthpanel_unit_state", {{"state", "failed"}}) != 1; ++i) {
    std::this_thread::sleep_for(100ms);
    after = scrape(panel.port);
  }
  EXPECT_EQ(after.Value("hearthpanel_unit_state", {{"state", "failed"}}), 1);
  EXPECT_EQ(panel.Stop(), 0);
}

TEST(TidewatchMetrics, CountRequestsOfEachKind) {
  int port = FreePort();
  Process p({.binary = TIDEWATCH_BIN, .env = {{"PORT", std::to_string(port)}}, .unset = {"BASIC_AUTH_USER", "BASIC_AUTH_PASS"}});
  ASSERT_TRUE(WaitForPort(port));
  EXPECT_EQ(Send(port, "GET", "/").status, 200);
  EXPECT_EQ(Send(port, "GET", "/?q=1").status, 200);
  EXPECT_EQ(Send(port, "POST", "/fetch/", "anything").status, 200);
  EXPECT_EQ(Send(port, "GET", "/fetch").status, 405);
  EXPECT_EQ(Send(port, "GET", "/nothing").status, 404);
  EXPECT_EQ(Send(port, "POST", "/metrics").status, 405);

  Scrape s = scrape(port);
  EXPECT_EQ(requests(s, "tidewatch", "/", "GET", "2xx"), 2);
  EXPECT_EQ(requests(s, "tidewatch", "/fetch", "POST", "2xx"), 1);
  EXPECT_EQ(requests(s, "tidewatch", "unmatched", "GET", "4xx"), 2);
  EXPECT_EQ(requests(s, "tidewatch", "unmatched", "POST", "4xx"), 1);
  EXPECT_EQ(s.Sum("tidewatch_http_requests_total"), 6);
  EXPECT_EQ(s.Find("tidewatch_systemctl_runs_total"), nullptr);
  EXPECT_EQ(s.Find("tidewatch_unit_state"), nullptr);
  expectEngineProcessAndVersion(s, "tidewatch", 6);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(TidewatchMetrics, ACutAndAnOversizedHeaderBlockAreCounted) {
  int port = FreePort();
  Process p({.binary = TIDEWATCH_BIN, .env = {{"PORT", std::to_string(port)}}, .unset = {"BASIC_AUTH_USER", "BASIC_AUTH_PASS"}});
  ASSERT_TRUE(WaitForPort(port));
  // Half a request line, then nothing until the 3 s read deadline cuts it.
  EXPECT_EQ(Exchange(port, "GET / HT", 10s), "");
  auto big = ParseResponses(Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 16384, 'a') + "\r\n\r\n"));
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].status, 431);

  Scrape s = scrape(port);
  EXPECT_EQ(s.Value("tidewatch_http_connections_cut_total", {{"reason", "read_deadline"}}), 1);
  EXPECT_EQ(s.Value("tidewatch_http_requests_refused_total", {{"reason", "header_block"}}), 1);
  EXPECT_EQ(s.Sum("tidewatch_http_requests_total"), 0) << "no handler saw either";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// The checks ahead of the routes count what they turn away: a write from another origin, a
// name the stub was not given, wrong credentials, and a guesser throttled.
TEST(TidewatchMetrics, TheChecksRefusalsAreCounted) {
  int port = FreePort();
  Process p({.binary = TIDEWATCH_BIN,
             .env = {{"PORT", std::to_string(port)}, {"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASS", "s3cr:et"},
                     {"ALLOWED_HOSTS", "stub.example"}, {"TRUSTED_PROXIES", "127.0.0.1"}}});
  ASSERT_TRUE(WaitForPort(port));
  Headers crossOrigin = authorized;
  crossOrigin.emplace_back("Origin", "http://elsewhere.example");
  EXPECT_EQ(Send(port, "POST", "/fetch", "", crossOrigin).status, 403);
  Headers otherName = authorized;
  otherName.emplace_back("Host", "elsewhere.example");
  EXPECT_EQ(Send(port, "GET", "/", "", otherName).status, 421);
  // A guesser behind the trusted proxy, throttled by its own address, not the proxy's.
  const Headers guess = {{"Authorization", "Basic YWRtaW46d3Jvbmc="}, {"X-Forwarded-For", "192.0.2.7"}};
  double wrong = 0, throttled = 0;
  for (int i = 0; i < 200 && throttled < 2; ++i) {
    int status = Send(port, "GET", "/", "", guess).status;
    ASSERT_TRUE(status == 401 || status == 429) << status;
    (status == 401 ? wrong : throttled) += 1;
  }
  ASSERT_EQ(throttled, 2) << "no throttle after " << wrong << " wrong guesses";

  Scrape s = scrape(port, authorized);
  EXPECT_EQ(s.Value("tidewatch_http_requests_refused_total", {{"reason", "cross_origin"}}), 1);
  EXPECT_EQ(s.Value("tidewatch_http_requests_refused_total", {{"reason", "unknown_host"}}), 1);
  EXPECT_EQ(s.Value("tidewatch_http_requests_refused_total", {{"reason", "credentials"}}), wrong);
  EXPECT_EQ(s.Value("tidewatch_http_requests_refused_total", {{"reason", "throttled"}}), throttled);
  EXPECT_EQ(requests(s, "tidewatch", "unmatched", "GET", "4xx"), 1 + wrong + throttled) << "the checks run ahead of the routes";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace e2e
