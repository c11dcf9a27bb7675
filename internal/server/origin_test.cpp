#include "internal/server/origin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/http/httptest.hpp"
#include "internal/server/refusals.hpp"

namespace kit::server {
namespace {

using http::httptest::NewRequest;
using http::httptest::ResponseRecorder;
using http::httptest::StringBodyReader;

TEST(ParseOrigin, ReadsWhatBrowsersSendAndWhatPeopleWrite) {
  struct row {
    const char* text;
    std::optional<Origin> want;
  };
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
  struct row {
    const char* what;
    const char* method;
    const char* host;
    std::vector<std::pair<const char*, const char*>> headers;
    bool passes;
  };
  const auto proxied = *ParseOrigin("https://panel.example.org");
  for (const row& c : std::vector<row>{
           {"a read from anywhere", "GET", "127.0.0.1:8080", {{"Origin", "https://evil.example"}}, true},
           {"a HEAD from anywhere", "HEAD", "127.0.0.1:8080", {{"Sec-Fetch-Site", "cross-site"}}, true},
           {"curl: no Origin", "POST", "127.0.0.1:8080", {}, true},
           {"the page itself", "POST", "127.0.0.1:8080", {{"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}}, true},
           {"default ports on both sides", "POST", "panel", {{"Origin", "http://PANEL:80"}}, true},
           {"a front that passes its port", "PUT", "panel.example.org:443", {{"Origin", "https://panel.example.org"}}, true},
           {"an IPv6 literal", "POST", "[::1]:8080", {{"Origin", "http://[::1]:8080"}}, true},
           {"an allowed origin behind a proxy", "POST", "127.0.0.1:8080", {{"Origin", "https://panel.example.org"}}, true},
           {"another site", "POST", "127.0.0.1:8080", {{"Origin", "https://evil.example"}}, false},
           {"the same host on another port", "POST", "127.0.0.1:8080", {{"Origin", "http://127.0.0.1:8081"}}, false},
           {"https against the default port of http", "POST", "panel", {{"Origin", "https://panel"}}, false},
           {"the allowed origin by another scheme", "POST", "127.0.0.1:8080", {{"Origin", "http://panel.example.org"}}, false},
           {"an opaque origin", "POST", "127.0.0.1:8080", {{"Origin", "null"}}, false},
           {"an origin that does not parse", "POST", "127.0.0.1:8080", {{"Origin", "127.0.0.1:8080"}}, false},
           {"two origins", "POST", "127.0.0.1:8080", {{"Origin", "http://127.0.0.1:8080"}, {"Origin", "http://evil.example"}}, false},
           {"no Host to compare with", "POST", "", {{"Origin", "http://127.0.0.1:8080"}}, false},
           {"cross-site without Origin", "POST", "127.0.0.1:8080", {{"Sec-Fetch-Site", "Cross-Site"}}, false},
           {"cross-site with a matching Origin", "POST", "127.0.0.1:8080", {{"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}}, false},
           {"same-site on another port", "POST", "127.0.0.1:8080", {{"Origin", "http://127.0.0.1:9000"}, {"Sec-Fetch-Site", "same-site"}}, false},
           {"PUT from another site", "PUT", "127.0.0.1:8080", {{"Origin", "https://evil.example"}}, false},
           {"an unknown method", "PROPFIND", "127.0.0.1:8080", {{"Origin", "https://evil.example"}}, false},
       }) {
    SCOPED_TRACE(c.what);
    bool called = false;
    auto h = RefuseCrossOriginWrites({proxied})([&](http::ResponseWriter& w, http::Request&) {
      called = true;
      w.Write("ok");
    });
    auto r = NewRequest(c.method, "/minecraft-status");
    r.Host = c.host;
    for (auto [name, value] : c.headers) r.Headers.Add(name, value);
    auto body = std::make_shared<StringBodyReader>("{\"status\":false}");
    r.Body = body;
    ResponseRecorder w;
    auto before = Refusals().CrossOrigin.load();
    h(w, r);
    EXPECT_EQ(called, c.passes);
    EXPECT_EQ(Refusals().CrossOrigin.load() - before, c.passes ? 0u : 1u);
    if (c.passes) continue;
    EXPECT_EQ(w.Code, 403);
    EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Body, "Forbidden: a write from another origin\n");
    EXPECT_EQ(body->Reads, 0);
  }
}

}  // namespace
}  // namespace kit::server
