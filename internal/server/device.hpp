#pragma once
// Device cookies: what a browser is given when it logs in, so that wrong guesses made from its
// address (by other browsers behind the same front, or by anyone at all) never lock it out.
//
// A cookie names a random device id and the time it expires, signed with a key made at start;
// it carries nothing of the operator's, and never the password. One that is forged, expired or
// signed before the last start counts as none.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/header.hpp"
#include "internal/server/keyed.hpp"

namespace kit::server {

using DeviceID = std::array<std::uint8_t, 16>;

class DeviceCookies {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::string_view Name = "device";
  static constexpr std::chrono::seconds Lifetime = std::chrono::hours(24 * 30);
  // A device whose cookie has less than this left is given a new one as it logs in.
  static constexpr std::chrono::seconds RenewWithin = Lifetime / 2;

  struct Device {
    DeviceID ID{};
    Clock::time_point Expires;
  };

  // Makes the signing key (see KeyedHash for when that throws).
  DeviceCookies();

  // The device of the first valid device cookie among the request's cookies; none otherwise.
  // A few are looked at, no more, so a header full of them costs no more than a few.
  std::optional<Device> Of(const http::Header& request, Clock::time_point now) const;

  // A device id never given before (random); none when no random bytes could be had.
  static std::optional<DeviceID> NewID();

  // The value of a Set-Cookie field for the device, valid for Lifetime from now: sent to every
  // path, never to scripts (HttpOnly) nor with requests that other sites make (SameSite=Strict),
  // and with secure only over TLS. Empty when no signature could be made.
  std::string SetCookie(const DeviceID& id, Clock::time_point now, bool secure) const;

 private:
  // The signed text: the id in hex, ".", the expiry in seconds of Clock, ".", the signature in hex.
  std::string token(const DeviceID& id, std::int64_t expires) const;
  std::optional<Device> verify(std::string_view token, Clock::time_point now) const;

  KeyedHash mac_{KeyedHash::Kind::HMACSHA256};
};

}  // namespace kit::server
