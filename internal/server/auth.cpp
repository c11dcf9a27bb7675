#include "internal/server/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <any>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/error.hpp"
#include "internal/http/header.hpp"
#include "internal/server/refusals.hpp"

namespace kit::server {

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes padded base64 of the standard alphabet; nothing for anything else.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < in.size() - pad; ++i) {
    int v = base64Value(in[i]);
    if (v < 0) return std::nullopt;
    bits = bits << 6 | std::uint32_t(v);
    if (i % 4 == 3) {
      out.push_back(char(bits >> 16));
      out.push_back(char(bits >> 8));
      out.push_back(char(bits));
      bits = 0;
    }
  }
  if (pad == 2) out.push_back(char(bits >> 4));
  if (pad == 1) {
    out.push_back(char(bits >> 10));
    out.push_back(char(bits >> 2));
  }
  return out;
}

struct credentials {
  std::string user;
  std::string pass;
};

// Reads "Basic " and base64 of user ":" password; nothing when the value is not of that form.
std::optional<credentials> parseBasic(std::string_view value) {
  constexpr std::string_view scheme = "Basic ";
  if (value.size() < scheme.size() || !http::EqualFold(value.substr(0, scheme.size()), scheme))
    return std::nullopt;
  auto decoded = decodeBase64(value.substr(scheme.size()));
  if (!decoded) return std::nullopt;
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

using digest = std::array<unsigned char, 32>;

constexpr http::ContextKey userCtxKey{"basic-auth-user"};

// The SHA-256 digest of a text; nothing in the unlikely case that libcrypto cannot make one.
std::optional<digest> sha256(std::string_view text) {
  digest out;
  if (EVP_Digest(text.data(), text.size(), out.data(), nullptr, EVP_sha256(), nullptr) != 1)
    return std::nullopt;
  return out;
}

// Whether a given text has the wanted digest, in time that does not depend on where they differ.
// A digest that could not be made matches nothing, so a failure refuses the request.
bool matches(std::string_view given, const std::optional<digest>& want) {
  auto got = sha256(given);
  return got && want && CRYPTO_memcmp(got->data(), want->data(), got->size()) == 0;
}

// Tells and counts a refused credential of the request's client, counted by its address.
void refused(const GuessGuard& guard, const http::Request& r, const IP& address, GuessThrottle::Clock::time_point now) {
  Refusals().Credentials.fetch_add(1, std::memory_order_relaxed);
  bool reached = guard.Throttle && guard.Throttle->Fail(address, now);
  if (!guard.Logger) return;
  // Its text only now: a request that passes needs just the address.
  const Client client = ClientOf(r, guard.TrustedProxies);
  guard.Logger->Warn("Refused credentials", {log::String("client", client.Text)});
  if (reached) guard.Logger->Warn("Throttling credential guesses", {log::String("client", client.Text)});
}

void challenge(http::ResponseWriter& w) {
  w.Headers().Set("WWW-Authenticate", "Basic realm=\"restricted\", charset=\"UTF-8\"");
  http::Error(w, "Unauthorized", 401);
}

}  // namespace

http::Middleware RequireBasicAuth(std::string user, std::string pass, GuessGuard guard) {
  if (user.empty() && pass.empty()) return [](http::Handler next) { return next; };
  // Comparing digests keeps the time independent of both where and whether the lengths differ.
  auto wantUser = sha256(user), wantPass = sha256(pass);
  return [wantUser, wantPass, guard = std::move(guard)](http::Handler next) -> http::Handler {
    return [wantUser, wantPass, guard, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const auto now = GuessThrottle::Clock::now();
      const IP address = AddressOf(r, guard.TrustedProxies).value_or(IP{});
      if (guard.Throttle) {
        if (auto wait = guard.Throttle->Wait(address, now); wait.count() > 0) {
          Refusals().Throttled.fetch_add(1, std::memory_order_relaxed);
          w.Headers().Set("Retry-After", std::to_string(wait.count()));
          http::Error(w, "Too Many Requests: too many wrong credentials from this address", 429);
          return;
        }
      }
      auto given = parseBasic(r.Headers.Get("Authorization"));
      if (given) {
        bool userOK = matches(given->user, wantUser);
        bool passOK = matches(given->pass, wantPass);
        if (userOK & passOK) {
          r.Ctx = r.Ctx.With(&userCtxKey, std::move(given->user));
          next(w, r);
          return;
        }
      }
      if (r.Headers.Has("Authorization")) refused(guard, r, address, now);
      challenge(w);
    };
  };
}

const std::string* UserOf(const http::Request& r) {
  const std::any* v = r.Ctx.Value(&userCtxKey);
  return v ? std::any_cast<std::string>(v) : nullptr;
}

}  // namespace kit::server
