/*
 * Checks which texts count as host names and which Host headers the middleware answers, along with
 * the reply and the counter of a refusal.
 */
#include "internal/server/hosts.hpp"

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

TEST(RequireKnownHost, AnswersOnlyTheNamesItIsToldAndIPLiterals) {
  struct row {
    const char* host;
    bool passes;
  };
  // The names are already in the form ParseHostName returns, which the middleware relies on:
  // "PANEL.Example.org.:443" is reduced to "panel.example.org" and then found here.
  const std::vector<std::string> names{"panel.example.org", "localhost"};
  // Names are compared whole, so neither a longer name that starts with a known one nor the bare
  // parent domain passes. "1.2.3" is no complete IPv4 address and is treated as an unknown name.
  for (const row& c : std::vector<row>{
           {"panel.example.org", true},
           {"panel.example.org:8080", true},
           {"PANEL.Example.org.:443", true},
           {"localhost:8080", true},
           {"127.0.0.1:8080", true},
           {"192.0.2.7", true},
           {"[::1]:8080", true},
           {"[2001:db8::7]", true},
           {"rebind.example:8080", false},
           {"panel.example.org.rebind.example", false},
           {"example.org", false},
           {"1.2.3", false},
           {"", false},
       }) {
    SCOPED_TRACE(c.host);
    auto r = NewRequest("GET", "/minecraft-log");
    r.Host = c.host;
    auto o = servertest::Run(RequireKnownHost(names), r, Refusals().UnknownHost);
    EXPECT_EQ(o.Passed, c.passes);
    EXPECT_EQ(o.Counted, c.passes ? 0u : 1u);
    if (c.passes) continue;
    servertest::ExpectRefusal(o.Reply, 421, "Misdirected Request: this server does not answer to that host name");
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
