#include "internal/server/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/error.hpp"
#include "internal/http/header.hpp"
#include "internal/server/device.hpp"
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

using Guesser = GuessThrottle::Guesser;

// Tells and counts a refused credential of the request's guesser.
void refused(const GuessGuard& guard, const http::Request& r, const Guesser& guesser,
             GuessThrottle::Clock::time_point now) {
  Refusals().Credentials.fetch_add(1, std::memory_order_relaxed);
  bool reached = guard.Throttle && guard.Throttle->Fail(guesser, now);
  if (!guard.Logger) return;
  // Its text only now: a request that passes needs just the address.
  const Client client = ClientOf(r, guard.TrustedProxies);
  guard.Logger->Warn("Refused credentials", {log::String("client", client.Text)});
  if (reached) guard.Logger->Warn("Throttling credential guesses", {log::String("client", client.Text)});
}

void tooMany(http::ResponseWriter& w, std::chrono::seconds wait, const char* text) {
  w.Headers().Set("Retry-After", std::to_string(wait.count()));
  http::Error(w, text, 429);
}

// Answers 429 when the throttle holds the guesser back: a device for its own guesses only, an
// address for its own and for everyone's together. True when it did.
bool heldBack(http::ResponseWriter& w, const GuessGuard& guard, const Guesser& guesser, bool device,
              GuessThrottle::Clock::time_point now) {
  GuessThrottle& throttle = *guard.Throttle;
  if (auto wait = throttle.Wait(guesser, now); wait.count() > 0) {
    Refusals().Throttled.fetch_add(1, std::memory_order_relaxed);
    tooMany(w, wait,
            device ? "Too Many Requests: too many wrong credentials from this browser"
                   : "Too Many Requests: too many wrong credentials from this address");
    return true;
  }
  if (device) return false;
  auto wait = throttle.WaitAll(now);
  if (wait.count() <= 0) return false;
  Refusals().GuessBound.fetch_add(1, std::memory_order_relaxed);
  if (auto held = throttle.HeldAll(now); held && guard.Logger)
    guard.Logger->Warn("Throttling credential guesses from every address", {log::String("held", std::to_string(*held))});
  tooMany(w, wait, "Too Many Requests: too many wrong credentials from all addresses");
  return true;
}

// Gives the request's browser a device cookie, or a new one for a cookie with little time left.
void giveDevice(http::ResponseWriter& w, const http::Request& r, const DeviceCookies& devices,
                const std::optional<DeviceCookies::Device>& device, const GuessGuard& guard,
                GuessThrottle::Clock::time_point now) {
  if (device && device->Expires - now >= DeviceCookies::RenewWithin) return;
  auto id = device ? std::optional(device->ID) : DeviceCookies::NewID();
  if (!id) return;
  std::string cookie = devices.SetCookie(*id, now, ForwardedOverTLS(r, guard.TrustedProxies));
  if (!cookie.empty()) w.Headers().Add("Set-Cookie", cookie);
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
  // Device cookies keep a browser out of the counts of others, so they exist only with a throttle.
  std::shared_ptr<const DeviceCookies> devices = guard.Throttle ? std::make_shared<DeviceCookies>() : nullptr;
  return [wantUser, wantPass, devices, guard = std::move(guard)](http::Handler next) -> http::Handler {
    return [wantUser, wantPass, devices, guard, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const auto now = GuessThrottle::Clock::now();
      const auto device = devices ? devices->Of(r.Headers, now) : std::nullopt;
      const Guesser guesser =
          device ? Guesser::Device(device->ID) : Guesser::Address(AddressOf(r, guard.TrustedProxies).value_or(IP{}));
      if (guard.Throttle && heldBack(w, guard, guesser, device.has_value(), now)) return;
      auto given = parseBasic(r.Headers.Get("Authorization"));
      if (given) {
        bool userOK = matches(given->user, wantUser);
        bool passOK = matches(given->pass, wantPass);
        if (userOK & passOK) {
          if (devices) giveDevice(w, r, *devices, device, guard, now);
          r.Ctx = r.Ctx.With(&userCtxKey, std::move(given->user));
          next(w, r);
          return;
        }
      }
      if (r.Headers.Has("Authorization")) refused(guard, r, guesser, now);
      challenge(w);
    };
  };
}

const std::string* UserOf(const http::Request& r) {
  const std::any* v = r.Ctx.Value(&userCtxKey);
  return v ? std::any_cast<std::string>(v) : nullptr;
}

}  // namespace kit::server
