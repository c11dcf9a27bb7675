// What the programs refuse to browsers of other sites, to names they were not given and to
// password guessers, and the replies that must stay as they are for curl and scripts.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Env = std::map<std::string, std::string>;

const std::string statusOff = R"({"status":false})";
const std::pair<std::string, std::string> rightAuth{"Authorization", "Basic YWRtaW46czNjcmV0"};  // admin:s3cret
const char* refusedText = "Forbidden: a write from another origin\n";

// The raw request: the headers as given, Host naming the panel unless given.
std::string request(int port, const std::string& method, const std::string& target, const Headers& headers,
                    const std::string& body = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [k, v] : headers) {
    out += k + ": " + v + "\r\n";
    hasHost = hasHost || k == "Host";
  }
  if (!hasHost) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  return out + "\r\n" + body;
}

TEST(CrossOrigin, WritesFromAnotherOriginAreRefusedAndTheUnitIsNotTouched) {
  TestPanel panel;
  ASSERT_TRUE(panel.ready);
  const std::string self = "http://127.0.0.1:" + std::to_string(panel.port);
  struct row {
    const char* what;
    Headers headers;
    const char* method = "POST";
    const char* target = "/minecraft-status";
    std::string body = statusOff;
  };
  const std::pair<std::string, std::string> evil{"Origin", "https://evil.example"};
  for (const row& c : std::vector<row>{
           {"a no-cors fetch or a beacon", {evil}},
           {"a form", {evil, {"Content-Type", "text/plain"}}, "POST", "/minecraft-status/"},
           {"a page on another port", {{"Origin", "http://127.0.0.1:1"}, {"Sec-Fetch-Site", "same-site"}}},
           {"a sandboxed frame", {{"Origin", "null"}}},
           {"a browser that names no origin", {{"Sec-Fetch-Site", "cross-site"}}},
           {"the level", {evil}, "PUT", "/logger", R"({"level":"fatal"})"},
           {"a path with no route", {evil}, "DELETE", "/nothing", ""},
       }) {
    SCOPED_TRACE(c.what);
    auto r = Send(panel.port, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, refusedText);
  }
  EXPECT_EQ(panel.fake.Calls().size(), 0u);
  EXPECT_EQ(Send(panel.port, "GET", "/logger").body, "{\"level\":\"debug\"}\n");

  // curl, a script and the page itself are answered as ever.
  panel.fake.Answer("");
  for (const Headers& h : {Headers{}, Headers{{"Content-Type", "application/json"}},
                           Headers{{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}}}) {
    auto r = Send(panel.port, "POST", "/minecraft-status", statusOff, h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(panel.fake.Calls(), std::vector<std::string>(3, "stop minecraft"));
  // Reads stay open to any page: it cannot see their replies.
  EXPECT_EQ(Send(panel.port, "GET", "/minecraft-status", "", {{"Origin", "https://evil.example"}}).status, 200);
  EXPECT_EQ(panel.Stop(), 0);
}

// A TLS front that passes only the name in Host ("proxy_set_header Host $host;"): the browser's
// origin is https on its default port, and so is a Host without a port. Each refusal is in the
// log with the client a trusted front names, what the browser sent and why.
TEST(CrossOrigin, ATLSFrontThatPassesTheNameAloneKeepsThePagesWritesAndTheLogTellsEachRefusal) {
  TestPanel panel(Env{{"TRUSTED_PROXIES", "127.0.0.1"}, {"LOG_LEVEL", "info"}});
  ASSERT_TRUE(panel.ready);
  panel.fake.Answer("");
  const Headers front{{"Host", "panel.example"}, {"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-Proto", "https"}};
  auto from = [&](const char* origin) {
    Headers h = front;
    h.emplace_back("Origin", origin);
    return h;
  };
  EXPECT_EQ(Send(panel.port, "POST", "/minecraft-status", statusOff, from("https://panel.example")).status, 200);
  EXPECT_EQ(Send(panel.port, "PUT", "/logger", R"({"level":"info"})", from("https://panel.example")).status, 200);
  EXPECT_EQ(Send(panel.port, "POST", "/minecraft-status", statusOff, from("https://evil.example")).status, 403);
  EXPECT_EQ(Send(panel.port, "POST", "/minecraft-status", statusOff, from("http://panel.example:443")).status, 403);
  EXPECT_EQ(panel.fake.Calls(), std::vector<std::string>{"stop minecraft"});

  ASSERT_TRUE(panel.process->WaitForStderr("http://panel.example:443"));
  std::vector<std::string> told;
  for (const std::string& line : panel.process->StderrLines()) {
    if (JSONMember(line, "msg") != "Refused a write from another origin") continue;
    EXPECT_EQ(JSONMember(line, "level"), "warn");
    EXPECT_EQ(JSONMember(line, "client"), "203.0.113.7");
    EXPECT_EQ(JSONMember(line, "reason"), "another host or port than the Host");
    told.push_back(JSONMember(line, "origin"));
  }
  EXPECT_EQ(told, (std::vector<std::string>{"https://evil.example", "http://panel.example:443"}));
  EXPECT_EQ(panel.Stop(), 0);
}

TEST(CrossOrigin, TheBodyOfARefusedWriteIsNeverAskedForNorWaitedFor) {
  TestPanel panel;
  ASSERT_TRUE(panel.ready);
  const Headers foreign{{"Origin", "https://evil.example"}, {"Content-Length", "10000000"}};
  struct row {
    const char* what;
    Headers extra;
    std::string sent;  // of the ten million bytes
  };
  for (const row& c : std::vector<row>{
           {"a client that waits to be invited", {{"Expect", "100-continue"}}, ""},
           {"a client that sends at once", {}, std::string(64 * 1024, 'x')},
       }) {
    SCOPED_TRACE(c.what);
    Headers h = foreign;
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    auto start = std::chrono::steady_clock::now();
    std::string bytes = Exchange(panel.port, request(panel.port, "POST", "/minecraft-status", h, c.sent), 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the server waited for the body";
    EXPECT_THAT(bytes, Not(HasSubstr("100 Continue")));
    auto replies = ParseResponses(bytes);
    ASSERT_EQ(replies.size(), 1u) << bytes;
    EXPECT_EQ(replies[0].status, 403);
    EXPECT_EQ(replies[0].Header("Connection"), "close");
  }
  EXPECT_EQ(panel.fake.Calls().size(), 0u);
  EXPECT_EQ(panel.Stop(), 0);
}

TEST(CrossOrigin, AnOriginNamedInTheSettingsMayWriteThroughAProxyThatRewritesHost) {
  TestPanel panel(Env{{"ALLOWED_ORIGINS", "https://panel.example.org"}});
  ASSERT_TRUE(panel.ready);
  panel.fake.Answer("");
  EXPECT_EQ(Send(panel.port, "POST", "/minecraft-status", statusOff, {{"Origin", "https://panel.example.org"}}).status,
            200);
  EXPECT_EQ(Send(panel.port, "POST", "/minecraft-status", statusOff, {{"Origin", "https://evil.example"}}).status, 403);
  EXPECT_EQ(panel.fake.Calls(), std::vector<std::string>{"stop minecraft"});
  EXPECT_EQ(panel.Stop(), 0);
}

TEST(HostNames, OnlyTheNamesSetAndIPLiteralsAreAnswered) {
  TestPanel panel(Env{{"ALLOWED_HOSTS", "panel.example.org"}});
  ASSERT_TRUE(panel.ready);
  panel.work.Write("latest.log", "secret line\n");
  struct row {
    std::string host;  // empty: none at all (HTTP/1.0)
    int status;
  };
  const std::string port = ":" + std::to_string(panel.port);
  for (const row& c : std::vector<row>{
           {"panel.example.org" + port, 200},
           {"PANEL.example.org", 200},
           {"127.0.0.1" + port, 200},
           {"[::1]" + port, 200},
           {"rebind.example" + port, 421},
           {"panel.example.org.rebind.example", 421},
           {"", 421},
       }) {
    SCOPED_TRACE(c.host);
    std::string bytes = c.host.empty()
                            ? "GET /minecraft-log HTTP/1.0\r\n\r\n"
                            : request(panel.port, "GET", "/minecraft-log", {{"Host", c.host}, {"Connection", "close"}});
    auto replies = ParseResponses(Exchange(panel.port, bytes));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, c.status);
    if (c.status == 421) {
      EXPECT_EQ(replies[0].body, "Misdirected Request: this server does not answer to that host name\n");
    }
  }
  // A rebound page cannot change anything either.
  EXPECT_EQ(Send(panel.port, "PUT", "/logger", R"({"level":"fatal"})", {{"Host", "rebind.example" + port}}).status,
            421);
  EXPECT_EQ(Send(panel.port, "GET", "/logger").body, "{\"level\":\"debug\"}\n");
  EXPECT_EQ(panel.Stop(), 0);

  // Unset, every name is answered as before.
  TestPanel open;
  ASSERT_TRUE(open.ready);
  EXPECT_EQ(Send(open.port, "GET", "/minecraft-log", "", {{"Host", "rebind.example"}}).status, 200);
  EXPECT_EQ(open.Stop(), 0);
}

// A target in absolute form names the host itself, and its authority wins over Host (RFC 9112
// §3.2.2), for the names answered and for the origin a write must come from.
TEST(HostNames, AnAbsoluteTargetsAuthorityIsTheHostChecked) {
  TestPanel panel(Env{{"ALLOWED_HOSTS", "panel.example.org"}, {"LOG_LEVEL", "info"}});
  ASSERT_TRUE(panel.ready);
  panel.fake.Answer("");
  const std::string port = ":" + std::to_string(panel.port);
  struct row {
    const char* what;
    std::string method, target;
    Headers headers;
    int status;
  };
  for (const row& c : std::vector<row>{
           {"another name in the target", "GET", "http://rebind.example" + port + "/logger",
            {{"Host", "panel.example.org"}}, 421},
           {"the name in the target", "GET", "http://panel.example.org" + port + "/logger",
            {{"Host", "rebind.example"}}, 200},
           {"a write from the target's origin", "POST", "http://127.0.0.1" + port + "/minecraft-status",
            {{"Host", "127.0.0.1:1"}, {"Origin", "http://127.0.0.1" + port}}, 200},
           {"a write from the Host's origin to another target", "POST", "http://127.0.0.1:1/minecraft-status",
            {{"Host", "127.0.0.1" + port}, {"Origin", "http://127.0.0.1" + port}}, 403},
       }) {
    SCOPED_TRACE(c.what);
    Headers h = c.headers;
    h.emplace_back("Connection", "close");
    std::string body = c.method == "POST" ? statusOff : "";
    h.emplace_back("Content-Length", std::to_string(body.size()));
    auto replies = ParseResponses(Exchange(panel.port, request(panel.port, c.method, c.target, h, body)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, c.status);
  }
  EXPECT_EQ(panel.fake.Calls(), std::vector<std::string>{"stop minecraft"});

  // The refused name is in the log, with the client and why.
  ASSERT_TRUE(panel.process->WaitForStderr("Refused an unknown host name"));
  for (const std::string& line : panel.process->StderrLines()) {
    if (JSONMember(line, "msg") != "Refused an unknown host name") continue;
    EXPECT_EQ(JSONMember(line, "level"), "warn");
    EXPECT_EQ(JSONMember(line, "client"), "127.0.0.1");
    EXPECT_EQ(JSONMember(line, "host"), "rebind.example" + port);
    EXPECT_EQ(JSONMember(line, "reason"), "a name not among the allowed hosts");
  }
  EXPECT_EQ(panel.Stop(), 0);
}

TEST(HostNames, TheStubAnswersOnlyItsNamesToo) {
  int port = FreePort();
  Process stub({.binary = TIDEWATCH_BIN,
                .env = {{"PORT", std::to_string(port)}, {"ALLOWED_HOSTS", "stub.example.org"}},
                .unset = {"LOG_LEVEL"}});
  ASSERT_TRUE(WaitForPort(port));
  EXPECT_EQ(Send(port, "GET", "/", "", {{"Host", "rebind.example"}}).status, 421);
  EXPECT_EQ(Send(port, "GET", "/", "", {{"Host", "stub.example.org"}}).body, "{}\n");
  EXPECT_EQ(Send(port, "POST", "/fetch", "", {{"Origin", "https://evil.example"}}).status, 403);
  EXPECT_EQ(Send(port, "POST", "/fetch", "", {}).body, "{}\n");
  stub.Signal(SIGTERM);
  EXPECT_EQ(stub.Wait(), 0);
}

TEST(ReplyHeaders, NoReplyIsSniffedOrFramedAndNoLiveStateIsCached) {
  TestPanel panel(Env{{"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASS", "s3cret"}});
  ASSERT_TRUE(panel.ready);
  panel.work.Write("etc/static/index.html", "<!doctype html><title>panel</title>\n");
  panel.work.Write("etc/static/panel.js", "'use strict';\n");
  auto with = [](Headers h) {
    h.push_back(rightAuth);
    return h;
  };
  struct row {
    const char* method;
    const char* target;
    Headers headers;
    int status;
    bool noStore;  // the status, the log, the level and the rest of the sub-router's paths
  };
  for (const row& c : std::vector<row>{
           {"GET", "/ui/", with({}), 200, false},
           {"GET", "/ui/panel.js", with({}), 200, false},
           {"GET", "/ui", with({}), 301, false},
           {"GET", "/ui/missing.js", with({}), 404, false},
           {"GET", "/minecraft-status", with({}), 200, true},
           {"POST", "/minecraft-status", with({}), 500, true},
           {"GET", "/minecraft-log", with({}), 200, true},
           {"GET", "/minecraft-log", with({{"Accept", "text/plain"}}), 200, true},
           {"GET", "/logger", with({}), 200, true},
           {"PUT", "/logger", with({}), 400, true},
           {"GET", "/nothing", with({}), 404, true},
           {"GET", "/minecraft-status", {}, 401, false},
           {"POST", "/minecraft-status", with({{"Origin", "https://evil.example"}}), 403, false},
       }) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = Send(panel.port, c.method, c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Content-Security-Policy"),
              "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; object-src 'none'");
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.Header("Cache-Control"), c.noStore ? "no-store" : "");
    if (std::string(c.target) == "/minecraft-log") {
      EXPECT_EQ(r.Header("Vary"), "Accept");
    }
  }
  EXPECT_EQ(panel.Stop(), 0);
}

// Wrong guesses for the panel's password from one client, each on its own connection as a
// guesser's would be; gives the statuses in order.
std::vector<int> guess(int port, int count, const Headers& extra = {}) {
  std::vector<int> statuses;
  Headers h = extra;
  for (int i = 0; i < count; ++i) {
    h.emplace_back("Authorization", "Basic YWRtaW46aHVudGVyMg==");  // admin:hunter2
    statuses.push_back(Send(port, "GET", "/minecraft-status", "", h).status);
    h.pop_back();
  }
  return statuses;
}

TEST(Guessing, IsSeenInTheLogAndSlowedPerClientBehindATrustedProxy) {
  TestPanel panel(Env{{"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASS", "s3cret"}, {"TRUSTED_PROXIES", "127.0.0.1"}});
  ASSERT_TRUE(panel.ready);
  const Headers guesser{{"X-Forwarded-For", "203.0.113.7"}};
  EXPECT_EQ(guess(panel.port, 50, guesser), std::vector<int>(50, 401));
  auto held = Send(panel.port, "GET", "/minecraft-status", "", {guesser[0], rightAuth});
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.Header("Retry-After"), "1");
  // The operator, elsewhere, is let in at once.
  EXPECT_EQ(Send(panel.port, "GET", "/minecraft-status", "", {{"X-Forwarded-For", "198.51.100.2"}, rightAuth}).status,
            200);

  ASSERT_TRUE(panel.process->WaitForStderr("Throttling credential guesses"));
  int refused = 0;
  for (const std::string& line : panel.process->StderrLines()) {
    if (JSONMember(line, "msg") != "Refused credentials") continue;
    ++refused;
    EXPECT_EQ(JSONMember(line, "level"), "warn");
    EXPECT_EQ(JSONMember(line, "client"), "203.0.113.7");
  }
  EXPECT_EQ(refused, 50);
  EXPECT_THAT(panel.process->Stderr(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(panel.process->Stderr(), Not(HasSubstr("aHVudGVyMg")));
  EXPECT_EQ(panel.Stop(), 0);
}

TEST(Guessing, AClientThatIsNoProxyCannotDodgeByNamingAnother) {
  TestPanel panel(Env{{"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASS", "s3cret"}});
  ASSERT_TRUE(panel.ready);
  std::vector<int> statuses;
  for (int i = 0; i < 51; ++i)
    statuses.push_back(guess(panel.port, 1, {{"X-Forwarded-For", "203.0.113." + std::to_string(i)}})[0]);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 50);
  EXPECT_EQ(statuses.back(), 429);
  EXPECT_EQ(Send(panel.port, "GET", "/minecraft-status").status, 429);
  EXPECT_EQ(panel.Stop(), 0);

  // A few mistakes, and a request that brings no credentials, as a browser's first does, are
  // answered 401 as ever.
  TestPanel other(Env{{"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASS", "s3cret"}});
  ASSERT_TRUE(other.ready);
  EXPECT_EQ(guess(other.port, 5), std::vector<int>(5, 401));
  EXPECT_EQ(Send(other.port, "GET", "/minecraft-status").status, 401);
  EXPECT_EQ(Send(other.port, "GET", "/minecraft-status", "", {rightAuth}).status, 200);
  EXPECT_EQ(other.Stop(), 0);
}

// The device cookie of a reply, as the browser sends it back; empty when it gave none.
std::string deviceCookie(const Response& r) {
  std::string set = r.Header("Set-Cookie");
  return set.substr(0, set.find(';'));
}

// Behind a front that names no clients every browser shares its address, and one guesser there
// used to lock the operator out. A browser that has logged in before is never held back.
TEST(Guessing, ABrowserThatLoggedInBeforeIsNeverLockedOutBehindASharedFront) {
  TestPanel panel(Env{{"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASS", "s3cret"}});
  ASSERT_TRUE(panel.ready);
  auto first = Send(panel.port, "GET", "/minecraft-status", "", {rightAuth});
  ASSERT_EQ(first.status, 200);
  EXPECT_THAT(first.Header("Set-Cookie"), ::testing::EndsWith("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict"));
  const std::string device = deviceCookie(first);
  ASSERT_THAT(device, ::testing::StartsWith("device="));

  int wrong = 0;
  while (wrong < 200 && guess(panel.port, 1)[0] == 401) ++wrong;
  ASSERT_GE(wrong, 50);
  EXPECT_EQ(Send(panel.port, "GET", "/logger", "", {rightAuth}).status, 429) << "a browser new here";
  EXPECT_EQ(Send(panel.port, "GET", "/logger", "", {rightAuth, {"Cookie", device + "0"}}).status, 429)
      << "a forged cookie is none";
  for (int i = 0; i < 60; ++i) {
    auto r = Send(panel.port, "GET", "/logger", "", {rightAuth, {"Cookie", device}});
    ASSERT_EQ(r.status, 200) << "try " << i + 1;
    EXPECT_EQ(r.Header("Set-Cookie"), "") << "its cookie has time left";
  }
  // Without credentials there is no cookie at all.
  TestPanel open;
  ASSERT_TRUE(open.ready);
  EXPECT_FALSE(Send(open.port, "GET", "/minecraft-status").Has("Set-Cookie"));
  EXPECT_EQ(open.Stop(), 0);
  EXPECT_EQ(panel.Stop(), 0);
}

// Guesses from many addresses, each far below its own burst, past about 100 a second in all:
// every address is held back but the browsers that logged in before, the log says so once a
// second, and the metrics count them.
TEST(Guessing, ManyAddressesTogetherAreHeldBackButNotABrowserThatLoggedIn) {
  TestPanel panel(Env{{"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASS", "s3cret"}, {"TRUSTED_PROXIES", "127.0.0.1"}});
  ASSERT_TRUE(panel.ready);
  auto login = Send(panel.port, "GET", "/minecraft-status", "",
                    {rightAuth, {"X-Forwarded-For", "198.51.100.2"}, {"X-Forwarded-Proto", "https"}});
  EXPECT_THAT(login.Header("Set-Cookie"), ::testing::EndsWith("; Secure"));
  const std::string device = deviceCookie(login);

  int newcomersHeld = 0;
  for (int i = 0; i < 20000 && newcomersHeld < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      const int n = 4 * i + j;
      guess(panel.port, 1, {{"X-Forwarded-For", "10.1." + std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255)}});
    }
    auto newcomer = Send(panel.port, "GET", "/logger", "", {rightAuth, {"X-Forwarded-For", "192.0.2.50"}});
    if (newcomer.status == 429) {
      ++newcomersHeld;
      EXPECT_EQ(newcomer.body, "Too Many Requests: too many wrong credentials from all addresses\n");
    }
    ASSERT_EQ(Send(panel.port, "GET", "/logger", "", {rightAuth, {"X-Forwarded-For", "198.51.100.2"}, {"Cookie", device}})
                  .status,
              200);
  }
  EXPECT_EQ(newcomersHeld, 3);
  ASSERT_TRUE(panel.process->WaitForStderr("Throttling credential guesses from every address"));
  for (const std::string& line : panel.process->StderrLines()) {
    if (JSONMember(line, "msg") != "Throttling credential guesses from every address") continue;
    EXPECT_EQ(JSONMember(line, "level"), "warn");
    EXPECT_EQ(JSONMember(line, "held"), "1");
    break;
  }
  EXPECT_THAT(Send(panel.port, "GET", "/metrics", "", {rightAuth, {"Cookie", device}}).body,
              ::testing::ContainsRegex("hearthpanel_http_requests_refused_total\\{reason=\"guess_bound\"\\} [1-9]"));
  EXPECT_EQ(panel.Stop(), 0);
}

// Whether something accepts connections at the loopback address (127.0.0.2 is one too, and
// only a server on every interface, or on it, answers there).
bool accepts(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(ListenAddress, ThePanelListensWhereItIsTold) {
  TestPanel everywhere;
  ASSERT_TRUE(everywhere.ready);
  EXPECT_TRUE(accepts("127.0.0.2", everywhere.port));
  EXPECT_EQ(everywhere.Stop(), 0);

  TestPanel loopback(Env{{"LISTEN_ADDRESS", "127.0.0.1"}});
  ASSERT_TRUE(loopback.ready);
  EXPECT_FALSE(accepts("127.0.0.2", loopback.port));
  EXPECT_EQ(Send(loopback.port, "GET", "/minecraft-status").status, 200);
  EXPECT_EQ(loopback.Stop(), 0);
}

TEST(Settings, AListItemThatIsNotWhatItHoldsStopsTheStart) {
  Process panel({.binary = HEARTHPANEL_BIN,
                 .env = {{"PORT", std::to_string(FreePort())}, {"ALLOWED_ORIGINS", "panel.example.org"}}});
  EXPECT_EQ(panel.Wait(), 1);
  EXPECT_THAT(panel.Stderr(), HasSubstr("Failed to instantiate configuration: ALLOWED_ORIGINS: not an origin such as "
                                        "https://panel.example.org: panel.example.org\n"));
}

}  // namespace
}  // namespace e2e
