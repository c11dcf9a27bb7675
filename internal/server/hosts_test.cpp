#include "internal/server/hosts.hpp"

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

TEST(ParseHostName, TakesPlainNamesOnly) {
  EXPECT_EQ(ParseHostName("Panel.Example.org."), "panel.example.org");
  EXPECT_EQ(ParseHostName("localhost"), "localhost");
  EXPECT_EQ(ParseHostName("my_host-1"), "my_host-1");
  // Each of these holds a character outside the allowed set, except the empty text, which is
  // refused by its own test.
  for (const char* bad :
       {"", "panel.example.org:8080", "https://panel.example.org", "[::1]", "pan el", "a/b", "*.example.org"})
    EXPECT_EQ(ParseHostName(bad), std::nullopt) << bad;
}

TEST(RequireKnownHost, AnswersOnlyTheNamesItIsToldAndIPLiteralsAndTellsWhy) {
  struct row {
    const char* host;
    const char* refused;  // the reason told; null: it passes
  };
  const std::vector<std::string> names{"panel.example.org", "localhost"};
  const char* notAllowed = "a name not among the allowed hosts";
  for (const row& c : std::vector<row>{
           {"panel.example.org", nullptr},
           {"panel.example.org:8080", nullptr},
           {"PANEL.Example.org.:443", nullptr},
           {"localhost:8080", nullptr},
           {"127.0.0.1:8080", nullptr},
           {"192.0.2.7", nullptr},
           {"[::1]:8080", nullptr},
           {"[2001:db8::7]", nullptr},
           {"rebind.example:8080", notAllowed},
           {"panel.example.org.rebind.example", notAllowed},
           {"example.org", notAllowed},
           {"1.2.3", notAllowed},
           {"panel.example.org:x", "a Host that is no host name"},
           {"", "no Host"},
       }) {
    SCOPED_TRACE(c.host);
    servertest::LogCapture log;
    auto r = NewRequest("GET", "/minecraft-log");
    r.Host = c.host;
    auto o = servertest::Run(RequireKnownHost(names, {.Logger = log.Logger}), r, Refusals().UnknownHost);
    EXPECT_EQ(o.Passed, c.refused == nullptr);
    EXPECT_EQ(o.Counted, c.refused ? 1u : 0u);
    if (!c.refused) {
      EXPECT_EQ(log.Text(), "");
      continue;
    }
    servertest::ExpectRefusal(o.Reply, 421, "Misdirected Request: this server does not answer to that host name");
    EXPECT_THAT(log.LastLine(), ::testing::EndsWith(R"("msg":"Refused an unknown host name","client":"192.0.2.1","host":")" +
                                                    std::string(c.host) + R"(","reason":")" + c.refused + "\"}"));
    EXPECT_THAT(log.LastLine(), ::testing::StartsWith(R"({"level":"warn",)"));
  }
}

TEST(RequireKnownHost, WithNoNamesAnswersEveryHost) {
  // The empty host is refused once names are set, so it shows that no parsing takes place here.
  for (const char* host : {"rebind.example", "", "anything:1"}) {
    auto r = NewRequest("GET", "/");
    r.Host = host;
    EXPECT_TRUE(servertest::Run(RequireKnownHost({}), r, Refusals().UnknownHost).Passed) << host;
  }
}

}  // namespace
}  // namespace kit::server
