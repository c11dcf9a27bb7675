/*
 * Checks the parsing of origins and the refusal of cross-origin writes, each against a table of
 * cases. The second test builds a request from each row and sends it through the middleware with
 * servertest::Run, which reports whether the next handler ran and how far the refusal count grew.
 * That count belongs to the whole process, so only its growth during one run is compared, and a
 * refusal elsewhere at the same moment would spoil the result.
 */
#include "internal/server/origin.hpp"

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

TEST(RefuseCrossOriginWrites, RefusesWritesFromAnotherOriginBeforeTheHandler) {
  using headers = std::vector<std::pair<const char*, const char*>>;
  struct row {
    const char* what;
    const char* method;
    headers sent;
    bool passes;
    // Comes last so that rows can leave it out.
    const char* host = "127.0.0.1:8080";
  };
  const headers self{{"Origin", "http://127.0.0.1:8080"}};
  // Held as https, panel.example.org and 443, so the same host over http does not match it.
  const auto proxied = *ParseOrigin("https://panel.example.org");
  // Missing ports are filled in before comparing: an http origin of PANEL:80 matches the Host
  // panel, taken as port 80, but https on panel means 443 and is refused. A cross-site mark is
  // enough by itself, even beside a matching Origin.
  for (const row& c : std::vector<row>{
           {"a read from anywhere", "GET", {{"Origin", "https://evil.example"}}, true},
           {"a HEAD from anywhere", "HEAD", {{"Sec-Fetch-Site", "cross-site"}}, true},
           {"curl: no Origin", "POST", {}, true},
           {"the page itself", "POST", {self[0], {"Sec-Fetch-Site", "same-origin"}}, true},
           {"default ports on both sides", "POST", {{"Origin", "http://PANEL:80"}}, true, "panel"},
           {"a front that passes its port", "PUT", {{"Origin", "https://panel.example.org"}}, true,
            "panel.example.org:443"},
           {"an IPv6 literal", "POST", {{"Origin", "http://[::1]:8080"}}, true, "[::1]:8080"},
           {"an allowed origin behind a proxy", "POST", {{"Origin", "https://panel.example.org"}}, true},
           {"another site", "POST", {{"Origin", "https://evil.example"}}, false},
           {"the same host on another port", "POST", {{"Origin", "http://127.0.0.1:8081"}}, false},
           {"https against the default port of http", "POST", {{"Origin", "https://panel"}}, false, "panel"},
           {"the allowed origin by another scheme", "POST", {{"Origin", "http://panel.example.org"}}, false},
           {"an opaque origin", "POST", {{"Origin", "null"}}, false},
           {"an origin that does not parse", "POST", {{"Origin", "127.0.0.1:8080"}}, false},
           {"two origins", "POST", {self[0], {"Origin", "http://evil.example"}}, false},
           {"no Host to compare with", "POST", self, false, ""},
           {"cross-site without Origin", "POST", {{"Sec-Fetch-Site", "Cross-Site"}}, false},
           {"cross-site with a matching Origin", "POST", {self[0], {"Sec-Fetch-Site", "cross-site"}}, false},
           {"same-site on another port", "POST", {{"Origin", "http://127.0.0.1:9000"}, {"Sec-Fetch-Site", "same-site"}},
            false},
           {"PUT from another site", "PUT", {{"Origin", "https://evil.example"}}, false},
           {"an unknown method", "PROPFIND", {{"Origin", "https://evil.example"}}, false},
       }) {
    SCOPED_TRACE(c.what);
    auto r = NewRequest(c.method, "/minecraft-status");
    r.Host = c.host;
    // Added rather than set, because the row with two origins needs both under one name.
    for (auto [name, value] : c.sent) r.Headers.Add(name, value);
    // Kept in a local of its concrete type, so that its read count is still at hand after the run.
    auto body = std::make_shared<StringBodyReader>("{\"status\":false}");
    r.Body = body;
    auto o = servertest::Run(RefuseCrossOriginWrites({proxied}), r, Refusals().CrossOrigin);
    EXPECT_EQ(o.Passed, c.passes);
    EXPECT_EQ(o.Counted, c.passes ? 0u : 1u);
    // The handler that Run supplies writes nothing, so only a refusal has a reply to check.
    if (c.passes) continue;
    servertest::ExpectRefusal(o.Reply, 403, "Forbidden: a write from another origin");
    EXPECT_EQ(body->Reads, 0);
  }
}

}  // namespace
}  // namespace kit::server
