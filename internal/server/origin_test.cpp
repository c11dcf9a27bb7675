#include "internal/server/origin.hpp"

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
using http::httptest::StringBodyReader;

TEST(ParseOrigin, ReadsWhatBrowsersSendAndWhatPeopleWrite) {
  struct row {
    const char* text;
    // Nothing here means that the text must be rejected; otherwise scheme, host and port must all
    // match.
    std::optional<Origin> want;
  };
  // A scheme without a known default port, such as chrome-extension, yields port 0, while a
  // written port of 0 is rejected, as is 65536, one past the largest.
  for (const row& c : std::vector<row>{
           {"http://127.0.0.1:8080", Origin{"http", {"127.0.0.1", 8080}}},
           {"https://Panel.Example.org", Origin{"https", {"panel.example.org", 443}}},
           {"HTTP://panel", Origin{"http", {"panel", 80}}},
           {"https://panel.example.org:443/", Origin{"https", {"panel.example.org", 443}}},
           {"http://[::1]:8080", Origin{"http", {"[::1]", 8080}}},
           {"chrome-extension://abc", Origin{"chrome-extension", {"abc", 0}}},
           {"null", std::nullopt},
           {"", std::nullopt},
           {"panel.example.org", std::nullopt},
           {"https://panel.example.org/ui/", std::nullopt},
           {"https://panel.example.org?x", std::nullopt},
           {"https://user@panel.example.org", std::nullopt},
           {"https://panel.example.org:0", std::nullopt},
           {"https://panel.example.org:65536", std::nullopt},
       }) {
    EXPECT_EQ(ParseOrigin(c.text), c.want) << c.text;
  }
}

TEST(RefuseCrossOriginWrites, RefusesWritesFromAnotherOriginBeforeTheHandlerAndTellsWhy) {
  using headers = std::vector<std::pair<const char*, const char*>>;
  struct row {
    const char* what;
    const char* method;
    headers sent;
    const char* refused;  // the reason told; null: it passes
    const char* host = "127.0.0.1:8080";
  };
  const headers self{{"Origin", "http://127.0.0.1:8080"}};
  const auto proxied = *ParseOrigin("https://panel.example.org");
  const char* other = "another host or port than the Host";
  const char* opaque = "an opaque or malformed Origin";
  const char* crossSite = "the browser says cross-site";
  for (const row& c : std::vector<row>{
           {"a read from anywhere", "GET", {{"Origin", "https://evil.example"}}, nullptr},
           {"a HEAD from anywhere", "HEAD", {{"Sec-Fetch-Site", "cross-site"}}, nullptr},
           {"curl: no Origin", "POST", {}, nullptr},
           {"the page itself", "POST", {self[0], {"Sec-Fetch-Site", "same-origin"}}, nullptr},
           {"default ports on both sides", "POST", {{"Origin", "http://PANEL:80"}}, nullptr, "panel"},
           {"a front that passes its port", "PUT", {{"Origin", "https://panel.example.org"}}, nullptr,
            "panel.example.org:443"},
           {"a TLS front that passes the name alone", "POST", {{"Origin", "https://panel"}}, nullptr, "panel"},
           {"an IPv6 literal", "POST", {{"Origin", "http://[::1]:8080"}}, nullptr, "[::1]:8080"},
           {"an allowed origin behind a proxy", "POST", {{"Origin", "https://panel.example.org"}}, nullptr},
           {"another site", "POST", {{"Origin", "https://evil.example"}}, other},
           {"the same host on another port", "POST", {{"Origin", "http://127.0.0.1:8081"}}, other},
           {"https on port 80 against the name alone", "POST", {{"Origin", "https://panel:80"}}, other, "panel"},
           {"http on port 443 against the name alone", "POST", {{"Origin", "http://panel:443"}}, other, "panel"},
           {"a scheme without a default port", "POST", {{"Origin", "chrome-extension://panel"}}, other, "panel"},
           {"the allowed origin by another scheme", "POST", {{"Origin", "http://panel.example.org"}}, other},
           {"an opaque origin", "POST", {{"Origin", "null"}}, opaque},
           {"an origin that does not parse", "POST", {{"Origin", "127.0.0.1:8080"}}, opaque},
           {"two origins", "POST", {self[0], {"Origin", "http://evil.example"}}, "more than one Origin"},
           {"no Host to compare with", "POST", self, "no Host to compare with", ""},
           {"cross-site without Origin", "POST", {{"Sec-Fetch-Site", "Cross-Site"}}, crossSite},
           {"cross-site with a matching Origin", "POST", {self[0], {"Sec-Fetch-Site", "cross-site"}}, crossSite},
           {"same-site on another port", "POST", {{"Origin", "http://127.0.0.1:9000"}, {"Sec-Fetch-Site", "same-site"}},
            other},
           {"PUT from another site", "PUT", {{"Origin", "https://evil.example"}}, other},
           {"an unknown method", "PROPFIND", {{"Origin", "https://evil.example"}}, other},
       }) {
    SCOPED_TRACE(c.what);
    servertest::LogCapture log;
    auto r = NewRequest(c.method, "/minecraft-status");
    r.Host = c.host;
    for (auto [name, value] : c.sent) r.Headers.Add(name, value);
    auto body = std::make_shared<StringBodyReader>("{\"status\":false}");
    r.Body = body;
    auto o = servertest::Run(RefuseCrossOriginWrites({proxied}, {.Logger = log.Logger}), r, Refusals().CrossOrigin);
    EXPECT_EQ(o.Passed, c.refused == nullptr);
    EXPECT_EQ(o.Counted, c.refused ? 1u : 0u);
    if (!c.refused) {
      EXPECT_EQ(log.Text(), "");
      continue;
    }
    servertest::ExpectRefusal(o.Reply, 403, "Forbidden: a write from another origin");
    EXPECT_EQ(body->Reads, 0);
    EXPECT_THAT(log.LastLine(),
                ::testing::MatchesRegex(R"(\{"level":"warn",.*"msg":"Refused a write from another origin",)"
                                        R"("client":"192\.0\.2\.1","origin":".*","reason":")" +
                                        std::string(c.refused) + "\"}"));
  }
}

// The line names the client a trusted proxy names, and what the browser sent, cut short when long.
TEST(RefuseCrossOriginWrites, TellsTheClientThroughATrustedProxyAndCutsALongOrigin) {
  servertest::LogCapture log;
  auto refuse = RefuseCrossOriginWrites({}, {.Logger = log.Logger, .TrustedProxies = {*ParseIP("127.0.0.1")}});
  auto r = NewRequest("POST", "/logger");
  r.RemoteAddr = "127.0.0.1:5000";
  r.Headers.Add("X-Forwarded-For", "203.0.113.9");
  const std::string origin = "https://" + std::string(1000, 'e') + ".example";
  r.Headers.Add("Origin", origin);
  EXPECT_FALSE(servertest::Run(refuse, r, Refusals().CrossOrigin).Passed);
  EXPECT_THAT(log.LastLine(), ::testing::HasSubstr(R"("client":"203.0.113.9","origin":")" + origin.substr(0, 256) +
                                                   "…\",\"reason\":\"another host or port than the Host\"}"));
}

}  // namespace
}  // namespace kit::server
