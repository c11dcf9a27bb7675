// The stub's route table through the running program.

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "tests/e2e/harness.hpp"
#include "tests/e2e/netns.hpp"

namespace e2e {
namespace {

// One process serves the whole suite: it starts before the first test and stops after the last.
// Tests share it, so a test that changed its state, such as the log level, would affect the
// others.
class Tidewatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = FreePort();
    // LOG_LEVEL is removed from the environment so that the "default level" case sees the built-in
    // default, whatever the caller has set.
    process_ = new Process({.binary = TIDEWATCH_BIN, .env = {{"PORT", std::to_string(port_)}}, .unset = {"LOG_LEVEL"}});
    ASSERT_TRUE(WaitForPort(port_));
  }
  static void TearDownTestSuite() {
    process_->Signal(SIGTERM);
    // The exit status is part of the test: SIGTERM must lead to a normal exit with 0.
    EXPECT_EQ(process_->Wait(), 0);
    delete process_;
  }
  static int port_;
  static Process* process_;
};
int Tidewatch::port_;
Process* Tidewatch::process_;

struct Case {
  const char* name;
  const char* method;
  const char* target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  const char* contentType;  // nullptr: no Content-Type header
  const char* replyBody;
};

// The rows pin down exact bodies and types. One trailing slash is dropped, so /fetch/ reaches
// /fetch, while /fetch// still ends in a slash afterwards and gives 404. /logger/ gets no such
// treatment. An unusual method gives 405 even on a path with no route.
TEST_F(Tidewatch, RouteTable) {
  const char* json = "application/json";
  const char* text = "text/plain; charset=utf-8";
  const Case cases[] = {
      {"root", "GET", "/", "", {}, 200, json, "{}\n"},
      {"root with query", "GET", "/?a=1&b", "", {}, 200, json, "{}\n"},
      {"fetch without body", "POST", "/fetch", "", {}, 200, json, "{}\n"},
      {"fetch with JSON", "POST", "/fetch", R"({"url":"x"})", {{"Content-Type", "application/json"}}, 200, json, "{}\n"},
      {"fetch with non-JSON", "POST", "/fetch", "not json at all", {{"Content-Type", "text/plain"}}, 200, json, "{}\n"},
      {"fetch with odd type", "POST", "/fetch", "<x/>", {{"Content-Type", "APPLICATION/XML"}}, 200, json, "{}\n"},
      {"fetch trailing slash", "POST", "/fetch/", "", {}, 200, json, "{}\n"},
      {"fetch two trailing slashes", "POST", "/fetch//", "", {}, 404, text, "404 page not found\n"},
      {"GET fetch", "GET", "/fetch", "", {}, 405, text, ""},
      {"PUT fetch", "PUT", "/fetch", "", {}, 405, text, ""},
      {"POST root", "POST", "/", "", {}, 405, text, ""},
      {"HEAD root", "HEAD", "/", "", {}, 405, text, ""},
      {"logger with slash", "GET", "/logger/", "", {}, 404, text, "404 page not found\n"},
      {"PROPFIND root", "PROPFIND", "/", "", {}, 405, text, ""},
      {"PROPFIND logger", "PROPFIND", "/logger", "", {}, 405, text, ""},
      {"PROPFIND nothing", "PROPFIND", "/nothing", "", {}, 405, text, ""},
      {"nothing", "GET", "/nothing", "", {}, 404, text, "404 page not found\n"},
      {"default level", "GET", "/logger", "", {}, 200, text, "{\"level\":\"info\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(port_, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.contentType) {
      EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    } else {
      EXPECT_FALSE(r.Has("Content-Type"));
    }
    EXPECT_EQ(r.body, c.replyBody);
    // Checked for each row, so the 405 replies must come without an Allow header too.
    EXPECT_FALSE(r.Has("Allow"));
    EXPECT_TRUE(r.Has("Date"));
  }
}

TEST(TidewatchDefaults, ListensOn5003WhenPortIsUnset) {
  // Port 5003 is always free in a network namespace of the test's own; without one (not as
  // root) it must be free on the host.
  NetNamespace ns;
  // Entered only if the namespace could be made, and held until the test ends, so that the port
  // check and the request below run inside it as well.
  std::optional<NetNamespace::Inside> inside;
  if (ns.Made()) {
    inside.emplace(ns);
  } else if (WaitForPort(5003, 0ms)) {
    // A program already listening on the port could answer in the stub's place, so the test is
    // skipped.
    GTEST_SKIP() << "port 5003 is taken on this machine, and " << ns.Why();
  }
  // The wrapper starts the program inside the namespace; without a namespace it is empty and the
  // program runs on the host.
  Process p({.binary = TIDEWATCH_BIN, .wrapper = ns.Made() ? ns.Wrapper() : std::vector<std::string>{},
             .unset = {"PORT", "LOG_LEVEL"}});
  ASSERT_TRUE(WaitForPort(5003));
  EXPECT_EQ(Send(5003, "GET", "/").body, "{}\n");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace e2e
