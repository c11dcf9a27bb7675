#include "internal/server/auth.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/http/httptest.hpp"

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
    auto h = RequireBasicAuth(c.user, c.pass)([&](http::ResponseWriter& w, http::Request&) {
      called = true;
      w.Write("ok");
    });
    auto r = NewRequest("GET", "/anything");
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

}  // namespace
}  // namespace kit::server
