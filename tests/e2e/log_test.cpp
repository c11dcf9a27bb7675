// The game server's log through the running program: the JSON form, the raw form with byte
// ranges chosen by Accept, rotation, file errors, credentials, and the shipped program's own
// log path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using Headers = std::vector<std::pair<std::string, std::string>>;

const char* json = "application/json";
const char* text = "text/plain; charset=utf-8";

// A test panel reading its log from latest.log in a temporary folder.
class Log : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    panel_ = new TestPanel;
    ASSERT_TRUE(panel_->ready);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(panel_->Stop(), 0);
    delete panel_;
  }
  void TearDown() override {
    fs::remove_all(panel_->logPath);
    panel_->work.Write("latest.log", "");
  }

  static Response get(const Headers& headers = {}) { return Send(panel_->port, "GET", "/minecraft-log", "", headers); }
  static Response getRaw(Headers headers = {}) {
    headers.emplace_back("Accept", "text/plain");
    return get(headers);
  }

  static TestPanel* panel_;
};
TestPanel* Log::panel_;

TEST_F(Log, JSONFormIsTheWholeFile) {
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "[12:00:00] <Player" + std::to_string(i) + "> joined\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", "{\"log\":\"\"}\n"},
      {"a <b> & c\nline two\n", "{\"log\":\"a \\u003cb\\u003e \\u0026 c\\nline two\\n\"}\n"},
      {"\xff", "{\"log\":\"\\ufffd\"}\n"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "{\"log\":\"caf\xc3\xa9 \\u2028\"}\n"},
      {big, ""},
  };
  for (const auto& [content, reply] : cases) {
    SCOPED_TRACE(content.substr(0, 40));
    panel_->work.Write("latest.log", content);
    auto r = Send(panel_->port, "GET", "/minecraft-log?ignored=1", "ignored body");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.Header("Content-Type"), json);
    EXPECT_EQ(r.Header("Vary"), "Accept");  // both forms, so a cache keeps them apart
    if (!reply.empty()) {
      EXPECT_EQ(r.body, reply);
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(reply.size()));
    } else {
      EXPECT_EQ(JSONMember(r.body, "log"), content);
    }
  }
}

TEST_F(Log, AcceptChoosesTheForm) {
  panel_->work.Write("latest.log", "a <b> & c\n");
  struct Case {
    const char* accept;  // nullptr: none sent
    bool raw;
  } cases[] = {
      {nullptr, false},
      {"*/*", false},
      {"text/plain, application/json", false},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},
      {"text/plain", true},
      {"text/plain;q=0.9, application/json;q=0.5", true},
      {"application/json;q=0.9, text/plain;q=0.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept ? c.accept : "(none)");
    Headers h;
    if (c.accept) h.emplace_back("Accept", c.accept);
    auto r = get(h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.raw ? text : json);
    EXPECT_EQ(r.body, c.raw ? "a <b> & c\n" : "{\"log\":\"a \\u003cb\\u003e \\u0026 c\\n\"}\n");
    EXPECT_EQ(r.Header("Vary"), "Accept");
  }
  // The route stays GET only, whichever form is asked for.
  EXPECT_EQ(Send(panel_->port, "HEAD", "/minecraft-log", "", {{"Accept", "text/plain"}}).status, 405);
}

TEST_F(Log, RawFormServesByteRanges) {
  std::string content;
  for (int i = 0; content.size() < 400000; ++i) content += "[12:00:00] [Server thread/INFO]: line " + std::to_string(i) + "\n";
  panel_->work.Write("latest.log", content);
  const std::string total = std::to_string(content.size());
  const std::string lastModified = getRaw().Header("Last-Modified");
  ASSERT_FALSE(lastModified.empty());

  struct Case {
    const char* name;
    Headers headers;
    int status;
    std::string contentRange;
    std::string body;  // for a 206 or 200
  } cases[] = {
      {"whole", {}, 200, "", content},
      {"tail", {{"Range", "bytes=-262144"}}, 206,
       "bytes " + std::to_string(content.size() - 262144) + "-" + std::to_string(content.size() - 1) + "/" + total,
       content.substr(content.size() - 262144)},
      {"after byte N", {{"Range", "bytes=1000-"}}, 206,
       "bytes 1000-" + std::to_string(content.size() - 1) + "/" + total, content.substr(1000)},
      {"first bytes", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/" + total, content.substr(0, 10)},
      {"at the end", {{"Range", "bytes=" + total + "-"}}, 416, "bytes */" + total, ""},
      {"past the end", {{"Range", "bytes=9999999-"}}, 416, "bytes */" + total, ""},
      {"same version", {{"Range", "bytes=0-9"}, {"If-Range", lastModified}}, 206, "bytes 0-9/" + total,
       content.substr(0, 10)},
      {"other version", {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "", content},
      {"unchanged", {{"If-Modified-Since", lastModified}}, 304, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = getRaw(c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.Header("Vary"), "Accept");
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange);
    EXPECT_EQ(r.Header("Last-Modified"), lastModified);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.Header("Content-Type"), text);
      EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
      EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
    }
  }

  auto multi = getRaw({{"Range", "bytes=0-4,-5"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_THAT(multi.Header("Content-Type"), StartsWith("multipart/byteranges; boundary="));
  EXPECT_THAT(multi.body, ::testing::HasSubstr("Content-Range: bytes 0-4/" + total + "\r\nContent-Type: " +
                                                 text + "\r\n\r\n" + content.substr(0, 5) + "\r\n"));
  EXPECT_THAT(multi.body, ::testing::HasSubstr(content.substr(content.size() - 5) + "\r\n--"));
}

// What a page following the log sees: what was appended after the last byte it holds, and after
// a rotation a total below that byte.
TEST_F(Log, RawFormFollowsAppendsAndRotation) {
  panel_->work.Write("latest.log", "first line\n");
  auto atEnd = getRaw({{"Range", "bytes=11-"}});
  EXPECT_EQ(atEnd.status, 416);
  EXPECT_EQ(atEnd.Header("Content-Range"), "bytes */11");

  {
    std::FILE* f = std::fopen(panel_->logPath.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs("second line\n", f);
    std::fclose(f);
  }
  auto added = getRaw({{"Range", "bytes=11-"}});
  EXPECT_EQ(added.status, 206);
  EXPECT_EQ(added.Header("Content-Range"), "bytes 11-22/23");
  EXPECT_EQ(added.body, "second line\n");

  // The game server starts a new file under the same name.
  std::string fresh = panel_->work.Write("fresh.log", "new\n");
  fs::rename(fresh, panel_->logPath);
  auto rotated = getRaw({{"Range", "bytes=23-"}});
  EXPECT_EQ(rotated.status, 416);
  EXPECT_EQ(rotated.Header("Content-Range"), "bytes */4");
  EXPECT_EQ(getRaw({{"Range", "bytes=-262144"}}).body, "new\n");
}

// Both forms give the same 500 with the platform's file-error text, and a FIFO with no writer
// does not hold the request.
TEST_F(Log, FileErrorsAreTheFileErrorText) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string body;
  } cases[] = {
      {"missing", [] { fs::remove(panel_->logPath); }, "open " + panel_->logPath + ": no such file or directory"},
      {"directory",
       [] {
         fs::remove(panel_->logPath);
         fs::create_directory(panel_->logPath);
       },
       "read " + panel_->logPath + ": is a directory"},
      {"fifo",
       [] {
         fs::remove(panel_->logPath);
         ASSERT_EQ(::mkfifo(panel_->logPath.c_str(), 0600), 0);
       },
       "read " + panel_->logPath + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    for (const char* accept : {"application/json", "text/plain"}) {
      SCOPED_TRACE(accept);
      auto r = get({{"Accept", accept}});
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.Header("Content-Type"), text);
    }
  }
}

TEST(LogCredentials, RawFormNeedsThemToo) {
  TempDir work;
  std::string log = work.Write("latest.log", "0123456789");
  int port = FreePort();
  Process p({.binary = HEARTHPANEL_TEST_BIN,
             .env = {{"PORT", std::to_string(port)}, {"HEARTHPANEL_TEST_LOG_PATH", log},
                     {"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASS", "s3cr:et"}}});
  ASSERT_TRUE(WaitForPort(port));
  const Headers raw = {{"Accept", "text/plain"}, {"Range", "bytes=-3"}};
  auto refused = Send(port, "GET", "/minecraft-log", "", raw);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body.find("789"), std::string::npos);

  Headers authorized = raw;
  authorized.emplace_back("Authorization", "Basic YWRtaW46czNjcjpldA==");  // admin:s3cr:et
  auto served = Send(port, "GET", "/minecraft-log", "", authorized);
  EXPECT_EQ(served.status, 206);
  EXPECT_EQ(served.body, "789");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// The program as shipped reads the fixed path. Where the test may make a mount namespace, the
// program runs in one with the test's own folder over /srv, so the check never depends on what
// the host holds there: a missing log is the open error, and a log written there is what is
// served. Elsewhere (not as root) the host's own file decides what the reply must be.
TEST(ShippedLogPath, TheFixedPathIsRead) {
  const std::string path = "/srv/minecraft/logs/latest.log";
  TempDir srv;
  std::vector<std::string> wrapper;
  if (::geteuid() == 0 && fs::is_directory("/srv") && std::system("unshare --mount true >/dev/null 2>&1") == 0)
    wrapper = {"unshare", "--mount", "--propagation", "private", "sh", "-c", "mount --bind \"$SRV\" /srv && exec \"$0\""};
  int port = FreePort();
  Process p({.binary = HEARTHPANEL_BIN,
             .wrapper = wrapper,
             .env = {{"PORT", std::to_string(port)}, {"SRV", srv.Path()}},
             .unset = {"BASIC_AUTH_USER", "BASIC_AUTH_PASS"}});
  ASSERT_TRUE(WaitForPort(port));

  // What reading the path gives the test, as it must give the program.
  auto expectServed = [&](const std::string& what) {
    SCOPED_TRACE(what);
    std::ifstream in(wrapper.empty() ? path : srv.Path() + "/minecraft/logs/latest.log", std::ios::binary);
    std::optional<std::string> bytes;
    if (in) bytes = std::string(std::istreambuf_iterator<char>(in), {});
    for (const char* accept : {"application/json", "text/plain"}) {
      SCOPED_TRACE(accept);
      auto r = Send(port, "GET", "/minecraft-log", "", {{"Accept", accept}});
      if (!bytes) {
        EXPECT_EQ(r.status, 500);
        EXPECT_THAT(r.body, StartsWith("open " + path + ": "));
      } else {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(accept == std::string("text/plain") ? r.body : JSONMember(r.body, "log"), *bytes);
      }
    }
  };
  if (wrapper.empty()) {
    expectServed("the host's log");
  } else {
    expectServed("no log");
    srv.Write("minecraft/logs/latest.log", "[12:00:00 INFO]: Done (4.2s)!\n");
    expectServed("a log");
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace e2e
