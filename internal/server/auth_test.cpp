#include "internal/server/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/http/httptest.hpp"
#include "internal/server/refusals.hpp"
#include "internal/server/servertest.hpp"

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

// A credential check with a throttle and a logger whose lines the test reads, behind a proxy
// on 127.0.0.1 that names its clients.
class Guarded : public ::testing::Test {
 protected:
  void SetUp() override {
    GuessGuard guard{.Logger = log_.Logger,
                     .Throttle = std::make_shared<GuessThrottle>(),
                     .TrustedProxies = {*ParseIP("127.0.0.1")}};
    check_ = RequireBasicAuth("admin", "s3cret", guard)([this](http::ResponseWriter& w, http::Request&) {
      ++called_;
      w.Write("ok");
    });
  }
  struct sent {
    std::optional<std::string> authorization;  // none: no header at all
    const char* forwardedFor = nullptr;
    std::string cookie = "";  // empty: none
    const char* forwardedProto = nullptr;
  };
  ResponseRecorder send(const char* from, const sent& what) {
    auto r = NewRequest("GET", "/minecraft-status");
    r.RemoteAddr = from;
    if (what.authorization) r.Headers.Set("Authorization", *what.authorization);
    if (what.forwardedFor) r.Headers.Set("X-Forwarded-For", what.forwardedFor);
    if (!what.cookie.empty()) r.Headers.Set("Cookie", what.cookie);
    if (what.forwardedProto) r.Headers.Set("X-Forwarded-Proto", what.forwardedProto);
    ResponseRecorder w;
    check_(w, r);
    return w;
  }
  ResponseRecorder send(const char* from, std::optional<std::string> authorization,
                        const char* forwardedFor = nullptr) {
    return send(from, sent{.authorization = std::move(authorization), .forwardedFor = forwardedFor});
  }

  // Logs in from the address and gives the device cookie as the browser sends it back.
  std::string logIn(const char* from) {
    auto w = send(from, right);
    EXPECT_EQ(w.Code, 200);
    std::string setCookie = w.Sent.Get("Set-Cookie");
    EXPECT_THAT(setCookie, ::testing::StartsWith("device="));
    return setCookie.substr(0, setCookie.find(';'));
  }

  std::string logged() const { return log_.Text(); }

  const std::string right = "Basic YWRtaW46czNjcmV0";           // admin:s3cret
  const std::string wrong = "Basic YWRtaW46aHVudGVyMg==";       // admin:hunter2
  servertest::LogCapture log_;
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
  for (int i = 0; i < 50; ++i) ASSERT_EQ(send("192.0.2.7:4242", wrong).Code, 401) << "guess " << i + 1;
  auto before = Refusals().Throttled.load();
  for (const auto& authorization : {wrong, right}) {
    auto w = send("192.0.2.7:5151", authorization);
    EXPECT_EQ(w.Code, 429);
    EXPECT_EQ(w.Sent.Get("Retry-After"), "1");
    EXPECT_EQ(w.Body, "Too Many Requests: too many wrong credentials from this address\n");
    EXPECT_EQ(w.Sent.Get("Set-Cookie"), "");
  }
  EXPECT_EQ(Refusals().Throttled.load() - before, 2u);
  EXPECT_EQ(called_, 0);

  // Another client, also one that a trusted proxy names, and one that names itself the guesser's
  // neighbour without being a proxy, are let through.
  EXPECT_EQ(send("192.0.2.8:4242", right).Code, 200);
  EXPECT_EQ(send("127.0.0.1:5000", right, "192.0.2.9").Code, 200);
  EXPECT_EQ(send("127.0.0.1:5000", right, "192.0.2.7").Code, 429);
  EXPECT_EQ(called_, 2);

  std::string text = logged();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 51);  // the 50 refusals and one word of the throttle
  EXPECT_THAT(text, ::testing::HasSubstr(R"("msg":"Throttling credential guesses","client":"192.0.2.7"})"));
}

// Right credentials are no guesses, however many come from one address.
TEST_F(Guarded, RightCredentialsAreNeverCounted) {
  for (int i = 0; i < 120; ++i) ASSERT_EQ(send("192.0.2.7:4242", right).Code, 200) << "login " << i + 1;
  EXPECT_EQ(called_, 120);
  EXPECT_EQ(logged(), "");
}

TEST_F(Guarded, ABrowserThatLoggedInIsGivenADeviceCookieOnce) {
  auto first = send("192.0.2.7:4242", right);
  EXPECT_THAT(first.Sent.Get("Set-Cookie"),
              ::testing::MatchesRegex("device=[0-9a-f.]+; Path=/; Max-Age=[0-9]+; HttpOnly; SameSite=Strict"));
  const std::string cookie = first.Sent.Get("Set-Cookie").substr(0, first.Sent.Get("Set-Cookie").find(';'));
  // Its cookie has its time still ahead: no new one.
  EXPECT_EQ(send("192.0.2.7:4242", {right, nullptr, cookie}).Sent.Get("Set-Cookie"), "");
  // Refused requests get none; one with a forged cookie gets a real one.
  EXPECT_EQ(send("192.0.2.7:4242", wrong).Sent.Get("Set-Cookie"), "");
  EXPECT_EQ(send("192.0.2.7:4242", std::nullopt).Sent.Get("Set-Cookie"), "");
  EXPECT_THAT(send("192.0.2.7:4242", {right, nullptr, "device=0.0.0"}).Sent.Get("Set-Cookie"),
              ::testing::StartsWith("device="));
  // Secure when the trusted proxy says its client came over TLS, and only then.
  EXPECT_THAT(send("127.0.0.1:5000", {right, "203.0.113.9", "", "https"}).Sent.Get("Set-Cookie"),
              ::testing::EndsWith("; Secure"));
  EXPECT_THAT(send("127.0.0.1:5000", {right, "203.0.113.9", "", "http"}).Sent.Get("Set-Cookie"),
              ::testing::EndsWith("SameSite=Strict"));
  EXPECT_THAT(send("192.0.2.7:4242", {right, nullptr, "", "https"}).Sent.Get("Set-Cookie"),
              ::testing::EndsWith("SameSite=Strict"));
}

// Behind a front that names no clients every browser shares its address: one guesser there
// must not lock the operator out.
TEST_F(Guarded, ADeviceIsNeverHeldBackForTheGuessesOfItsAddress) {
  const std::string device = logIn("192.0.2.7:4242");
  for (int i = 0; i < 60; ++i) send("192.0.2.7:5151", wrong);
  EXPECT_EQ(send("192.0.2.7:5151", right).Code, 429) << "a browser that never logged in";
  for (int i = 0; i < 60; ++i) ASSERT_EQ(send("192.0.2.7:4242", {right, nullptr, device}).Code, 200) << i;
}

// A device's own wrong guesses hold it back like any guesser's, so a cookie taken from a
// browser is no way round the throttle; its address stays free of them.
TEST_F(Guarded, ADeviceIsHeldBackForItsOwnGuesses) {
  const std::string device = logIn("192.0.2.7:4242");
  for (int i = 0; i < 50; ++i) ASSERT_EQ(send("192.0.2.7:4242", {wrong, nullptr, device}).Code, 401) << i;
  auto w = send("192.0.2.7:4242", {right, nullptr, device});
  EXPECT_EQ(w.Code, 429);
  EXPECT_EQ(w.Body, "Too Many Requests: too many wrong credentials from this browser\n");
  EXPECT_EQ(send("192.0.2.7:4242", right).Code, 200);
}

// Guesses from fresh addresses, each far below its own burst, until the bound of all holds one
// back: then every address is held back, and the browser that logged in before is not. Bounds
// are reckoned from the time the guesses took, so that a slow machine cannot fail it.
TEST_F(Guarded, EveryAddressButTheDevicesIsHeldBackPastTheBoundOfAll) {
  const std::string device = logIn("192.0.2.1:4242");
  const auto beforeBound = Refusals().GuessBound.load();
  auto fresh = [n = 0]() mutable {
    ++n;
    return "10." + std::to_string(n >> 16) + "." + std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255);
  };
  const auto start = std::chrono::steady_clock::now();
  int checked = 0, newcomersHeld = 0;
  for (int i = 0; i < 100000 && newcomersHeld < 20; ++i) {
    checked += send("127.0.0.1:5000", wrong, fresh().c_str()).Code == 401;
    auto newcomer = send("127.0.0.1:5000", right, fresh().c_str());
    if (newcomer.Code == 429) {
      ++newcomersHeld;
      EXPECT_EQ(newcomer.Body, "Too Many Requests: too many wrong credentials from all addresses\n");
      EXPECT_EQ(newcomer.Sent.Get("Retry-After"), "1");
    }
    ASSERT_EQ(send("192.0.2.1:4242", {right, nullptr, device}).Code, 200) << "the device, after " << i << " guesses";
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(newcomersHeld, 20);
  EXPECT_LE(checked, 100 + 100 * seconds + 2);
  EXPECT_GE(Refusals().GuessBound.load() - beforeBound, 20u);

  // Told at once with how many were held back, then at most once a second.
  std::string text = logged();
  EXPECT_THAT(text, ::testing::HasSubstr(R"("msg":"Throttling credential guesses from every address","held":"1"})"));
  const std::string told = "Throttling credential guesses from every address";
  std::size_t lines = 0;
  for (auto at = text.find(told); at != std::string::npos; at = text.find(told, at + 1)) ++lines;
  EXPECT_LE(lines, 1 + std::size_t(seconds) + 1);
}

}  // namespace
}  // namespace kit::server
