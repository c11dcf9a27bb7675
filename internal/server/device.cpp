#include "internal/server/device.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>

namespace kit::server {

namespace {

// Device cookies looked at in one request; a browser sends one.
constexpr int maxLookedAt = 4;

void appendHex(std::string& out, const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
}

// Lower-case hex of exactly out.size() bytes; false for anything else.
bool readHex(std::string_view text, std::span<unsigned char> out) {
  auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = value(text[2 * i]), lo = value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

std::int64_t secondsOf(DeviceCookies::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

DeviceCookies::DeviceCookies() = default;

std::optional<DeviceID> DeviceCookies::NewID() {
  DeviceID id;
  if (RAND_bytes(id.data(), int(id.size())) != 1) return std::nullopt;
  return id;
}

std::string DeviceCookies::token(const DeviceID& id, std::int64_t expires) const {
  std::string text;
  appendHex(text, id.data(), id.size());
  text += '.';
  text += std::to_string(expires);
  std::array<unsigned char, 32> signature;
  if (!mac_.Sum(text, signature)) return "";
  text += '.';
  appendHex(text, signature.data(), signature.size());
  return text;
}

std::optional<DeviceCookies::Device> DeviceCookies::verify(std::string_view token, Clock::time_point now) const {
  const auto lastDot = token.rfind('.');
  if (lastDot == std::string_view::npos) return std::nullopt;
  const std::string_view signed_ = token.substr(0, lastDot);
  std::array<unsigned char, 32> given, want;
  if (!readHex(token.substr(lastDot + 1), given) || !mac_.Sum(signed_, want) ||
      CRYPTO_memcmp(given.data(), want.data(), want.size()) != 0)
    return std::nullopt;
  // Signed by this process, so well-formed; read with care all the same.
  const auto dot = signed_.find('.');
  Device d;
  std::int64_t expires = 0;
  const std::string_view seconds = signed_.substr(dot == std::string_view::npos ? signed_.size() : dot + 1);
  auto [end, ec] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), expires);
  if (dot == std::string_view::npos || !readHex(signed_.substr(0, dot), d.ID) || ec != std::errc() ||
      end != seconds.data() + seconds.size())
    return std::nullopt;
  d.Expires = Clock::time_point(std::chrono::seconds(expires));
  if (d.Expires <= now) return std::nullopt;
  return d;
}

std::optional<DeviceCookies::Device> DeviceCookies::Of(const http::Header& request, Clock::time_point now) const {
  int lookedAt = 0;
  for (std::size_t i = 0; i < request.Len() && lookedAt < maxLookedAt; ++i) {
    auto [name, value] = request.At(i);
    if (!http::EqualFold(name, "Cookie")) continue;
    // "a=1; device=…; b=2"
    while (!value.empty() && lookedAt < maxLookedAt) {
      const auto semicolon = value.find(';');
      const std::string_view pair = http::TrimBlanks(value.substr(0, semicolon));
      value = semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon + 1);
      if (!pair.starts_with(Name) || pair.size() <= Name.size() || pair[Name.size()] != '=') continue;
      ++lookedAt;
      if (auto d = verify(pair.substr(Name.size() + 1), now)) return d;
    }
  }
  return std::nullopt;
}

std::string DeviceCookies::SetCookie(const DeviceID& id, Clock::time_point now, bool secure) const {
  std::string value = token(id, secondsOf(now + Lifetime));
  if (value.empty()) return "";
  return std::string(Name) + "=" + value + "; Path=/; Max-Age=" + std::to_string(Lifetime.count()) +
         "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

}  // namespace kit::server
