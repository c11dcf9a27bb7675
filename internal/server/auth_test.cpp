/*
 * Runs requests through the Basic credential check and compares the recorded replies. Two table
 * tests, built without a guard, cover which header values pass and which user name the handler
 * then sees. The Guarded fixture adds a throttle, one trusted proxy and a logger that writes to an
 * in-memory file, so its tests can also read what was logged. The refusal counters outlive a
 * single check, so the tests compare the difference around their own requests and not the totals.
 */
#include "internal/server/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/http/httptest.hpp"
#include "internal/server/refusals.hpp"

namespace kit::server {
namespace {

using http::httptest::NewRequest;
using http::httptest::ResponseRecorder;

TEST(RequireBasicAuthTest, Outcomes) {
  struct row {
    std::string user, pass;
    std::optional<std::string> authorization;  // none: no header at all
    bool passes;
  };
  const std::string good = "Basic YWRtaW46czNjcmV0";  // admin:s3cret
  // The valid text is 16 characters. A second blank after the scheme, a blank inside, one "=" too
  // many or a trailing 0xff byte each make it 17, which is no multiple of 4, so decoding stops at
  // the length check.
  for (const row& c : std::vector<row>{
           {"", "", std::nullopt, true},
           {"", "", "Basic garbage", true},
           {"admin", "s3cret", good, true},
           {"admin", "s3cret", "basic YWRtaW46czNjcmV0", true},
           {"admin", "s3cret", "BASIC YWRtaW46czNjcmV0", true},
           {"admin", "s3cret", std::nullopt, false},
           {"admin", "s3cret", "", false},
           {"admin", "s3cret", "Basic", false},
           {"admin", "s3cret", "Bearer YWRtaW46czNjcmV0", false},
           {"admin", "s3cret", "Basic  YWRtaW46czNjcmV0", false},
           {"admin", "s3cret", "Basic YWRtaW46czNjcmV0=", false},
           {"admin", "s3cret", "Basic YWRt aW46czNjcmV0", false},
           {"admin", "s3cret", "Basic YWRtaW46czNjcmV0\xff", false},
           {"admin", "s3cret", "Basic YWRtaW4=", false},                    // admin, no colon
           {"admin", "s3cret", "Basic YWRtbjpzM2NyZXQ=", false},            // wrong user
           {"admin", "s3cret", "Basic YWRtaW46d3Jvbmc=", false},            // wrong password
           {"admin", "s3cret", "Basic YWRtaW46czNjcmV0IA==", false},        // password + " "
           {"admin", "s3cret", "Basic YWRtaW46czNjcmV0OmV4dHJh", false},    // s3cret:extra
           {"", "s3cret", "Basic OnMzY3JldA==", true},                      // empty user
           {"", "s3cret", good, false},
           {"admin", "", "Basic YWRtaW46", true},
           {"x", "a:b:c", "Basic eDphOmI6Yw==", true},                      // split at first ":"
           {"", "a:b:c", "Basic OmE6Yjpj", true},
       }) {
    SCOPED_TRACE("user \"" + c.user + "\" pass \"" + c.pass + "\" header " +
                 c.authorization.value_or("(none)"));
    bool called = false;
    // Without a guard argument there is neither throttle nor logger, so the refused rows cannot
    // hold back the later ones.
    auto h = RequireBasicAuth(c.user, c.pass)([&](http::ResponseWriter& w, http::Request&) {
      called = true;
      w.Write("ok");
    });
    auto r = NewRequest("GET", "/anything");
    // None leaves the field out, while "" sends it empty. The check counts only the second as a
    // refused credential, but both must get the same 401.
    if (c.authorization) r.Headers.Set("Authorization", *c.authorization);
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(called, c.passes);
    if (c.passes) {
      EXPECT_EQ(w.Code, 200);
      continue;
    }
    EXPECT_EQ(w.Code, 401);
    EXPECT_EQ(w.Sent.Get("WWW-Authenticate"), "Basic realm=\"restricted\", charset=\"UTF-8\"");
    EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Body, "Unauthorized\n");
  }
}

TEST(RequireBasicAuthTest, TellsTheHandlerWhoWasLetThrough) {
  struct row {
    std::string user, pass, authorization;
    std::optional<std::string> seen;  // none: no user is known
  };
  for (const row& c : std::vector<row>{
           {"admin", "s3cret", "Basic YWRtaW46czNjcmV0", "admin"},
           {"", "s3cret", "Basic OnMzY3JldA==", ""},
           {"", "", "Basic YWRtaW46czNjcmV0", std::nullopt},  // nothing checked, nothing known
       }) {
    // Stays none when UserOf returns null, which keeps "no user known" apart from the empty user
    // name of a password-only setup.
    std::optional<std::string> seen;
    auto h = RequireBasicAuth(c.user, c.pass)([&](http::ResponseWriter&, http::Request& r) {
      if (const std::string* user = UserOf(r)) seen = *user;
    });
    auto r = NewRequest("GET", "/");
    r.Headers.Set("Authorization", c.authorization);
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(seen, c.seen) << c.authorization;
  }
}

// A credential check with a throttle and a logger whose lines the test reads.
class Guarded : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = ::memfd_create("log", 0);
    // Both descriptors given to the logger are out_, so logged() reads either output, and the
    // clock is fixed at 0.
    auto [logger, err] = log::detail::Build(log::NewProductionConfig(), [] { return std::int64_t(0); }, out_, out_);
    ASSERT_FALSE(err);
    GuessGuard guard{.Logger = logger,
                     .Throttle = std::make_shared<GuessThrottle>(),
                     .TrustedProxies = {*ParseIP("127.0.0.1")}};
    check_ = RequireBasicAuth("admin", "s3cret", guard)([this](http::ResponseWriter& w, http::Request&) {
      ++called_;
      w.Write("ok");
    });
  }
  void TearDown() override { ::close(out_); }

  // Sends one request from a peer given as "address:port". Calls within a test share check_ and
  // its throttle, so wrong guesses add up from call to call; gtest makes a new fixture for each
  // test, which starts the count again.
  ResponseRecorder send(const char* from, std::optional<std::string> authorization,
                        const char* forwardedFor = nullptr) {
    auto r = NewRequest("GET", "/minecraft-status");
    r.RemoteAddr = from;
    if (authorization) r.Headers.Set("Authorization", *authorization);
    if (forwardedFor) r.Headers.Set("X-Forwarded-For", forwardedFor);
    ResponseRecorder w;
    check_(w, r);
    return w;
  }

  // Reads from offset 0 with pread, which leaves the file offset of out_ alone, so later log
  // writes still land at the end. At most 65536 bytes are returned, and a failed read gives an
  // empty text.
  std::string logged() const {
    std::string text(1 << 16, '\0');
    ssize_t n = ::pread(out_, text.data(), text.size(), 0);
    text.resize(n > 0 ? std::size_t(n) : 0);
    return text;
  }

  const std::string right = "Basic YWRtaW46czNjcmV0";           // admin:s3cret
  const std::string wrong = "Basic YWRtaW46aHVudGVyMg==";       // admin:hunter2
  int out_ = -1;
  int called_ = 0;
  http::Handler check_;
};

TEST_F(Guarded, AWrongCredentialIsLoggedWithTheClientAndNeverThePassword) {
  auto before = Refusals().Credentials.load();
  EXPECT_EQ(send("192.0.2.7:4242", wrong).Code, 401);
  // "!!" has 2 characters and does not decode, yet it counts as a refused credential because the
  // header is present.
  EXPECT_EQ(send("192.0.2.7:4242", "Basic !!").Code, 401);
  EXPECT_EQ(send("127.0.0.1:5000", wrong, "203.0.113.9").Code, 401);
  EXPECT_EQ(send("192.0.2.7:4242", std::nullopt).Code, 401);  // how a browser asks first: not a guess
  EXPECT_EQ(Refusals().Credentials.load() - before, 3u);
  EXPECT_EQ(called_, 0);

  std::string text = logged();
  // MatchesRegex has to match the whole text, so an extra line, such as one for the request
  // without credentials, fails here too.
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        R"re(\{"level":"warn",[^}]*"msg":"Refused credentials","client":"192\.0\.2\.7"\}
\{"level":"warn",[^}]*"msg":"Refused credentials","client":"192\.0\.2\.7"\}
\{"level":"warn",[^}]*"msg":"Refused credentials","client":"203\.0\.113\.9"\}
)re"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("hunter2")));
  // "admin:" is 6 bytes and fills exactly 8 base64 characters, so the password is encoded on its
  // own and would show up in a logged header as this text.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("aHVudGVyMg")));
}

TEST_F(Guarded, AGuesserIsHeldBackUncheckedAndNoOneElseIs) {
  // The check asks the throttle before it counts a failure, so the 50th guess still gets 401 and
  // only the next request gets 429.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(send("192.0.2.7:4242", wrong).Code, 401) << "guess " << i + 1;
  auto before = Refusals().Throttled.load();
  // The right credentials are held back as well, since the throttle is asked before the header is
  // parsed. The new source port changes nothing, as guesses are counted by address.
  for (const auto& authorization : {wrong, right}) {
    auto w = send("192.0.2.7:5151", authorization);
    EXPECT_EQ(w.Code, 429);
    EXPECT_EQ(w.Sent.Get("Retry-After"), "1");
    EXPECT_EQ(w.Body, "Too Many Requests: too many wrong credentials from this address\n");
  }
  EXPECT_EQ(Refusals().Throttled.load() - before, 2u);
  EXPECT_EQ(called_, 0);

  // Another client, also one that a trusted proxy names, and one that names itself the guesser's
  // neighbour without being a proxy, are let through.
  EXPECT_EQ(send("192.0.2.8:4242", right).Code, 200);
  EXPECT_EQ(send("127.0.0.1:5000", right, "192.0.2.9").Code, 200);
  // The proxy names the guesser here, so the request is held back by the named address although
  // the proxy itself is not.
  EXPECT_EQ(send("127.0.0.1:5000", right, "192.0.2.7").Code, 429);
  EXPECT_EQ(called_, 2);

  std::string text = logged();
  // The three 429 replies add no line, because the check returns before it reaches the logging.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 51);  // the 50 refusals and one word of the throttle
  EXPECT_THAT(text, ::testing::HasSubstr(R"("msg":"Throttling credential guesses","client":"192.0.2.7"})"));
}

}  // namespace
}  // namespace kit::server
