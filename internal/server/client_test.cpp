#include "internal/server/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/http/httptest.hpp"

namespace kit::server {
namespace {

TEST(ParseIP, ReadsBothFamiliesAsOneKindOfValue) {
  EXPECT_EQ(ParseIP("192.0.2.1"), ParseIP("::ffff:192.0.2.1"));
  EXPECT_EQ(ParseIP("[2001:db8::1]"), ParseIP("2001:DB8:0::1"));
  EXPECT_NE(ParseIP("192.0.2.1"), ParseIP("192.0.2.2"));
  for (const char* bad :
       {"", "192.0.2", "192.0.2.1:80", "[192.0.2.1]", "panel.example.org", "2001:db8::1%eth0", "1.2.3.4 "})
    EXPECT_EQ(ParseIP(bad), std::nullopt) << bad;
}

TEST(ClientOf, BelievesXForwardedForFromTrustedProxiesOnly) {
  struct row {
    const char* what;
    const char* peer;
    std::vector<std::string> forwardedFor;
    const char* client;
  };
  const std::vector<IP> trusted{*ParseIP("127.0.0.1"), *ParseIP("::1")};
  for (const row& c : std::vector<row>{
           {"a peer of its own", "192.0.2.1:1234", {}, "192.0.2.1"},
           {"a peer that names someone else", "192.0.2.1:1234", {"203.0.113.9"}, "192.0.2.1"},
           {"the proxy naming its client", "127.0.0.1:5000", {"203.0.113.9"}, "203.0.113.9"},
           {"the proxy over IPv6", "[::1]:5000", {"2001:db8::9"}, "2001:db8::9"},
           {"the proxy after another hop", "127.0.0.1:5000", {"198.51.100.1, 203.0.113.9"}, "203.0.113.9"},
           {"a client's own field before the proxy's",
            "127.0.0.1:5000",
            {"198.51.100.1", "203.0.113.9"},
            "203.0.113.9"},
           {"a mapped address", "127.0.0.1:5000", {"::ffff:203.0.113.9"}, "203.0.113.9"},
           {"the proxy naming no client", "127.0.0.1:5000", {}, "127.0.0.1"},
           {"the proxy's entry is no address", "127.0.0.1:5000", {"203.0.113.9, unknown"}, "127.0.0.1"},
           {"an IPv6 peer", "[2001:db8::1]:443", {}, "2001:db8::1"},
       }) {
    auto r = http::httptest::NewRequest("GET", "/");
    r.RemoteAddr = c.peer;
    // Add keeps each value as a field of its own, so the row with two values tests that the last
    // field wins, not just the last entry after a comma.
    for (const auto& v : c.forwardedFor) r.Headers.Add("X-Forwarded-For", v);
    Client got = ClientOf(r, trusted);
    EXPECT_EQ(got.Text, c.client) << c.what;
    // Parsing the expected text again gives the mapped form, so Text and Address are checked
    // against the same client.
    EXPECT_EQ(got.Address, ParseIP(c.client)) << c.what;
  }
}

TEST(ForwardedOverTLS, BelievesXForwardedProtoFromTrustedProxiesOnly) {
  struct row {
    const char* what;
    const char* peer;
    std::vector<std::string> forwardedProto;
    bool overTLS;
  };
  const std::vector<IP> trusted{*ParseIP("127.0.0.1")};
  for (const row& c : std::vector<row>{
           {"the proxy over TLS", "127.0.0.1:5000", {"https"}, true},
           {"in any letter case", "127.0.0.1:5000", {"HTTPS"}, true},
           {"the proxy over plain HTTP", "127.0.0.1:5000", {"http"}, false},
           {"the proxy saying nothing", "127.0.0.1:5000", {}, false},
           {"the proxy's entry last", "127.0.0.1:5000", {"http, https"}, true},
           {"a client's own field before the proxy's", "127.0.0.1:5000", {"https", "http"}, false},
           {"a peer that is no proxy", "192.0.2.1:1234", {"https"}, false},
       }) {
    auto r = http::httptest::NewRequest("GET", "/");
    r.RemoteAddr = c.peer;
    for (const auto& v : c.forwardedProto) r.Headers.Add("X-Forwarded-Proto", v);
    EXPECT_EQ(ForwardedOverTLS(r, trusted), c.overTLS) << c.what;
  }
}

}  // namespace
}  // namespace kit::server
