#include "internal/server/device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kit::server {
namespace {

using namespace std::chrono_literals;
using Clock = DeviceCookies::Clock;

// The cookie's "device=…" pair, as a browser sends it back.
std::string pairOf(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }

std::optional<DeviceID> deviceOf(const DeviceCookies& jar, const std::vector<std::string>& cookieFields,
                                 Clock::time_point now) {
  http::Header h;
  for (const auto& v : cookieFields) h.Add("Cookie", v);
  auto d = jar.Of(h, now);
  return d ? std::optional(d->ID) : std::nullopt;
}

TEST(DeviceCookies, AGivenCookieNamesItsDeviceAndNothingElse) {
  DeviceCookies jar;
  const auto now = Clock::now();
  const DeviceID id = *DeviceCookies::NewID();
  EXPECT_NE(id, *DeviceCookies::NewID());
  const std::string plain = jar.SetCookie(id, now, false);
  EXPECT_THAT(plain, ::testing::MatchesRegex("device=[0-9a-f]{32}\\.[0-9]+\\.[0-9a-f]{64}; Path=/; Max-Age=2592000; "
                                             "HttpOnly; SameSite=Strict"));
  EXPECT_THAT(jar.SetCookie(id, now, true), ::testing::EndsWith("; HttpOnly; SameSite=Strict; Secure"));

  const std::string sent = pairOf(plain);
  EXPECT_EQ(deviceOf(jar, {sent}, now), id);
  EXPECT_EQ(deviceOf(jar, {"theme=dark; " + sent + "; lang=en"}, now), id);
  EXPECT_EQ(deviceOf(jar, {"theme=dark", sent}, now), id);
  EXPECT_EQ(jar.Of(http::Header(), now), std::nullopt);
  // Valid until its lifetime is over.
  EXPECT_EQ(deviceOf(jar, {sent}, now + DeviceCookies::Lifetime - 1s), id);
  EXPECT_EQ(deviceOf(jar, {sent}, now + DeviceCookies::Lifetime), std::nullopt);
}

TEST(DeviceCookies, AForgedOrForeignCookieCountsAsNone) {
  DeviceCookies jar, other;
  const auto now = Clock::now();
  const DeviceID id = *DeviceCookies::NewID();
  const std::string token = pairOf(jar.SetCookie(id, now, false)).substr(std::string("device=").size());
  auto changedAt = [&](std::size_t i) {
    std::string t = token;
    t[i] = t[i] == '0' ? '1' : '0';
    return t;
  };
  const std::size_t expiresAt = token.find('.') + 1;
  std::string later = token;  // an expiry pushed back, the signature kept
  later.insert(expiresAt, "9");
  for (const auto& [what, value] : std::vector<std::pair<const char*, std::string>>{
           {"another id", changedAt(0)},
           {"another expiry", later},
           {"another signature", changedAt(token.size() - 1)},
           {"the signature cut", token.substr(0, token.size() - 2)},
           {"no signature", token.substr(0, token.rfind('.'))},
           {"upper-case hex", [&] {
              std::string t = token;
              for (char& c : t) c = char(std::toupper(static_cast<unsigned char>(c)));
              return t;
            }()},
           {"empty", ""},
           {"another process's key", pairOf(other.SetCookie(id, now, false)).substr(7)},
       }) {
    SCOPED_TRACE(what);
    EXPECT_EQ(deviceOf(jar, {"device=" + value}, now), std::nullopt);
  }
  // Another name that begins the same is another cookie.
  EXPECT_EQ(deviceOf(jar, {"devices=" + token, "xdevice=" + token}, now), std::nullopt);
}

TEST(DeviceCookies, OnlyTheFirstFewAreLookedAt) {
  DeviceCookies jar;
  const auto now = Clock::now();
  const DeviceID id = *DeviceCookies::NewID();
  const std::string sent = pairOf(jar.SetCookie(id, now, false));
  EXPECT_EQ(deviceOf(jar, {"device=forged; device=forged; " + sent}, now), id);
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "device=forged; ";
  EXPECT_EQ(deviceOf(jar, {many + sent}, now), std::nullopt);
}

}  // namespace
}  // namespace kit::server
