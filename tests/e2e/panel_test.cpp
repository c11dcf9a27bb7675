// The panel through the running program: its route table, the game server's status, the browser
// files and the credential check (the log has its own file).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

const char* json = "application/json";
const char* text = "text/plain; charset=utf-8";

// A panel in a temporary working directory with a small etc/static, a fake systemctl first on
// PATH and the game server's log in a temporary file.
class Panel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    panel_ = new TestPanel;
    panel_->work.Write("etc/static/index.html", "<!doctype html><title>panel</title>\n");
    panel_->work.Write("etc/static/app.js", "console.log('panel');\n");
    panel_->work.Write("etc/static/assets/logo.txt", "logo\n");
    panel_->work.Write("secret.txt", "do not serve\n");
    panel_->work.Write("latest.log", "[12:00:00 INFO]: Done <ready> & waiting\n");
    ASSERT_TRUE(panel_->ready);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(panel_->Stop(), 0);
    delete panel_;
  }

  static Response send(const std::string& method, const std::string& target, const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Send(panel_->port, method, target, body, headers);
  }

  static TestPanel* panel_;
};
TestPanel* Panel::panel_;

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* body;  // nullptr: not checked
};

TEST_F(Panel, RoutingOutcomes) {
  panel_->fake.Answer("inactive\n", 3);
  const RouteCase cases[] = {
      {"GET", "/minecraft-status", 200, "{\"status\":false}\n"},
      {"GET", "/minecraft-status/", 200, "{\"status\":false}\n"},
      {"GET", "/minecraft-status//", 404, "404 page not found\n"},
      {"GET", "/MINECRAFT-STATUS", 404, "404 page not found\n"},
      {"GET", "/minecraft-log/", 200, nullptr},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/logger/", 404, "404 page not found\n"},
      {"GET", "/uix", 404, "404 page not found\n"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"POST", "/minecraft-log", 405, ""},
      {"PUT", "/minecraft-status", 405, ""},
      {"HEAD", "/minecraft-status", 405, ""},
      {"POST", "/ui", 405, ""},
      {"HEAD", "/ui", 405, ""},
      {"POST", "/ui/index.html", 405, ""},
      {"HEAD", "/ui/app.js", 405, ""},
      {"PROPFIND", "/", 405, ""},
      {"PROPFIND", "/logger", 405, ""},
      {"PROPFIND", "/minecraft-status", 405, ""},
      {"PROPFIND", "/ui/", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 405) {
      EXPECT_FALSE(r.Has("Content-Type"));
      EXPECT_FALSE(r.Has("Allow"));
      // A HEAD reply states no length when the handler wrote nothing.
      if (std::string(c.method) != "HEAD") {
        EXPECT_EQ(r.Header("Content-Length"), "0");
      }
    }
    if (c.status == 404) {
      EXPECT_EQ(r.Header("Content-Type"), text);
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(Panel, StatusReadsTheToolsOutput) {
  const std::pair<std::string, bool> cases[] = {
      {"active\n", true}, {"active", true},     {"inactive\n", false}, {"Active\n", false},
      {"active \n", false}, {"active\n\n", false}, {"", false},
  };
  for (const auto& [out, running] : cases) {
    SCOPED_TRACE(out);
    panel_->fake.Answer(out, running ? 0 : 3);
    auto r = send("GET", "/minecraft-status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), json);
    EXPECT_EQ(r.body, running ? "{\"status\":true}\n" : "{\"status\":false}\n");
  }
  EXPECT_EQ(panel_->fake.Calls().back(), "is-active minecraft");
}

struct PostCase {
  const char* name;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int toolExit;
  int status;
  std::string replyBody;
  const char* call;     // the call recorded by the fake, nullptr: none
  bool stdoutLine;      // the error text also went to standard output
};

TEST_F(Panel, StatusPostStartsAndStops) {
  const auto jsonType = std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}};
  const PostCase cases[] = {
      {"start", R"({"status":true})", jsonType, 0, 200, "", "start minecraft", false},
      {"stop", R"({"status":false})", jsonType, 0, 200, "", "stop minecraft", false},
      {"empty object stops", "{}", jsonType, 0, 200, "", "stop minecraft", false},
      {"no content type", R"({"status":true})", {}, 0, 200, "", "start minecraft", false},
      {"bad UTF-8 in another member", "{\"note\":\"\xff\xfe\",\"status\":true}", jsonType, 0, 200, "",
       "start minecraft", false},
      {"deep nesting in another member",
       "{\"note\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"status\":true}", jsonType, 0, 200, "",
       "start minecraft", false},
      {"tool fails", R"({"status":true})", jsonType, 5, 500, "exit status 5", "start minecraft", false},
      {"string status", R"({"status":"true"})", jsonType, 0, 500, "", nullptr, true},
      {"empty body", "", jsonType, 0, 500, "400 malformed_payload: EOF: []", nullptr, true},
      {"text/plain", R"({"status":true})", {{"Content-Type", "text/plain"}}, 0, 500,
       "415 unsupported_media_type: : []", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel_->fake.Answer("", c.toolExit);
    auto callsBefore = panel_->fake.Calls().size();
    auto stdoutBefore = panel_->process->Stdout().size();
    auto r = send("POST", "/minecraft-status", c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (!c.replyBody.empty() || c.status == 200) {
      EXPECT_EQ(r.body, c.replyBody);
    }
    if (c.status == 200) {
      EXPECT_FALSE(r.Has("Content-Type"));
      EXPECT_EQ(r.Header("Content-Length"), "0");
    } else {
      EXPECT_EQ(r.Header("Content-Type"), text);
      EXPECT_EQ(r.body.find('\n'), std::string::npos);
    }
    auto calls = panel_->fake.Calls();
    if (c.call) {
      ASSERT_EQ(calls.size(), callsBefore + 1);
      EXPECT_EQ(calls.back(), c.call);
    } else {
      EXPECT_EQ(calls.size(), callsBefore);
    }
    // The line reaches standard output through a pipe, possibly after the reply.
    if (c.stdoutLine) {
      EXPECT_TRUE(panel_->process->WaitForStdout(r.body + "\n", stdoutBefore));
    }
    EXPECT_EQ(panel_->process->Stdout().substr(stdoutBefore), c.stdoutLine ? r.body + "\n" : "");
  }
}

// What a client that floods a request body gets back: the bytes up to the end of the
// connection, how much of the body went out, and whether the server ended the connection.
struct Flooded {
  std::string reply;
  std::size_t sent = 0;
  bool ended = false;
};

// Sends the head, then pieces of the body for as long as the server takes them and nothing
// has come back, at most `most` bytes; then reads until the server ends the connection.
Flooded flood(int port, const std::string& head, const std::string& piece, std::size_t most) {
  Flooded out;
  int fd = Dial(port);
  if (fd < 0) return out;
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const auto end = std::chrono::steady_clock::now() + 10s;
  char buf[65536];
  // Where the next send starts in the piece: a piece is sent whole before the next, so that a
  // chunked body keeps its framing when the socket takes only part of one.
  std::size_t at = 0;
  while (std::chrono::steady_clock::now() < end) {
    bool sending = out.reply.empty() && out.sent < most;
    pollfd p{fd, short(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.reply.append(buf, std::size_t(n));
        continue;
      }
      if (n == 0 || errno != EAGAIN) {
        out.ended = true;
        break;
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, piece.data() + at, piece.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) out.sent += std::size_t(n), at = (at + std::size_t(n)) % piece.size();
    }
  }
  ::close(fd);
  return out;
}

// Bodies far past the limit, with a length or chunked without end, are refused after the
// first MiB: the reply takes the road of every other body error and the connection is closed.
TEST_F(Panel, OversizedBodiesAreRefusedAndTheConnectionClosed) {
  const std::string numbers = [] {
    std::string s;
    while (s.size() < 65536) s += "1234567,";
    return s;
  }();
  const std::string framings[] = {"Content-Length: 1073741824\r\n", "Transfer-Encoding: chunked\r\n"};
  struct {
    const char* method;
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/minecraft-status", 500, "400 malformed_payload: http: request body too large: []"},
      {"PUT", "/logger", 400, "{\"error\":\"Request body must be well-formed JSON: http: request body too large\"}\n"},
  };
  for (const auto& c : cases) {
    for (const auto& framing : framings) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + ", " + framing);
      bool chunked = framing.starts_with("Transfer");
      std::string head = std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: x\r\n" +
                         "Content-Type: application/json\r\n" + framing + "\r\n";
      std::string piece = chunked ? "10000\r\n" + numbers + "\r\n" : numbers;
      auto callsBefore = panel_->fake.Calls().size();
      Flooded got = flood(panel_->port, head, piece, 256 << 20);
      EXPECT_TRUE(got.ended) << "the connection stayed open";
      EXPECT_LT(got.sent, std::size_t(256 << 20)) << "the server read on past the limit";
      auto replies = ParseResponses(got.reply);
      ASSERT_EQ(replies.size(), 1u) << got.reply.substr(0, 200);
      EXPECT_EQ(replies[0].status, c.status);
      EXPECT_EQ(replies[0].body, c.body);
      EXPECT_EQ(replies[0].Header("Connection"), "close");
      EXPECT_EQ(panel_->fake.Calls().size(), callsBefore);
    }
  }
  EXPECT_EQ(send("GET", "/logger").body, "{\"level\":\"debug\"}\n");
}

struct StaticCase {
  const char* target;
  int status;
  const char* location;  // nullptr: no Location
  const char* body;      // nullptr: not checked
};

TEST_F(Panel, BrowserFilesUnderUi) {
  const StaticCase cases[] = {
      {"/ui", 301, "/ui/", nullptr},
      {"/ui?x=1", 301, "/ui/", nullptr},
      {"/ui/", 200, nullptr, "<!doctype html><title>panel</title>\n"},
      {"/ui/index.html", 301, "./", nullptr},
      {"/ui/app.js", 200, nullptr, "console.log('panel');\n"},
      {"/ui/assets", 301, "assets/", nullptr},
      {"/ui/app.js/", 301, "../app.js", nullptr},
      {"/ui/missing.css", 404, nullptr, "404 page not found\n"},
      {"/ui/../secret.txt", 404, nullptr, "404 page not found\n"},
      {"/ui/%2e%2e/secret.txt", 404, nullptr, "404 page not found\n"},
      {"/ui/..%2fsecret.txt", 404, nullptr, "404 page not found\n"},
      {"/ui/assets/", 200, nullptr, "<pre>\n<a href=\"logo.txt\">logo.txt</a>\n</pre>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = send("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.location) {
      EXPECT_EQ(r.Header("Location"), c.location);
    } else {
      EXPECT_FALSE(r.Has("Location"));
    }
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.body.find("do not serve"), std::string::npos);
  }
  auto redirect = send("GET", "/ui");
  EXPECT_EQ(redirect.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(redirect.body, HasSubstr("Moved Permanently"));
  EXPECT_EQ(send("GET", "/ui/app.js").Header("Content-Type"), "text/javascript; charset=utf-8");
}

TEST(PanelElsewhere, AnotherWorkingDirectoryServesNoFiles) {
  TempDir empty;
  int port = FreePort();
  Process p({.binary = HEARTHPANEL_BIN, .env = {{"PORT", std::to_string(port)}}, .cwd = empty.Path()});
  ASSERT_TRUE(WaitForPort(port));
  EXPECT_EQ(Send(port, "GET", "/ui/").status, 404);
  EXPECT_EQ(Send(port, "GET", "/ui/index.html").status, 301);
  EXPECT_EQ(Send(port, "GET", "/ui/app.js").status, 404);
  EXPECT_EQ(Send(port, "GET", "/logger").body, "{\"level\":\"debug\"}\n");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

struct AuthCase {
  const char* name;
  const char* method;
  const char* target;
  const char* authorization;  // nullptr: none sent
  int status;
};

TEST(PanelCredentials, EveryRequestNeedsThem) {
  FakeSystemctl fake;
  int port = FreePort();
  Process p({.binary = HEARTHPANEL_BIN,
             .env = {{"PORT", std::to_string(port)}, {"PATH", fake.PathFirst()},
                     {"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASS", "s3cr:et"}}});
  ASSERT_TRUE(WaitForPort(port));
  // "admin:s3cr:et", "admin:wrong", "other:s3cr:et"
  const AuthCase cases[] = {
      {"none, unregistered path", "GET", "/nothing", nullptr, 401},
      {"none, registered path", "GET", "/minecraft-status", nullptr, 401},
      {"none, logger", "GET", "/logger", nullptr, 401},
      {"wrong password", "GET", "/minecraft-status", "Basic YWRtaW46d3Jvbmc=", 401},
      {"wrong user", "GET", "/minecraft-status", "Basic b3RoZXI6czNjcjpldA==", 401},
      {"malformed", "GET", "/minecraft-status", "Basic !!!", 401},
      {"other scheme", "GET", "/minecraft-status", "Bearer YWRtaW46czNjcjpldA==", 401},
      {"right", "GET", "/minecraft-status", "Basic YWRtaW46czNjcjpldA==", 200},
      {"right, unregistered path", "GET", "/nothing", "Basic YWRtaW46czNjcjpldA==", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.authorization) headers.emplace_back("Authorization", c.authorization);
    auto r = Send(port, c.method, c.target, "", headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_THAT(r.Header("WWW-Authenticate"), HasSubstr("Basic realm="));
    }
  }
  EXPECT_TRUE(fake.Calls().size() == 1u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stderr().find("s3cr"), std::string::npos);
  EXPECT_EQ(p.Stdout().find("s3cr"), std::string::npos);
}

}  // namespace
}  // namespace e2e
