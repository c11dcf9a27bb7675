#pragma once
// A keyed function of OpenSSL's under a key made at random when it is built, so that no client
// can know it: SipHash for a table's hash that clients must not steer into one place, HMAC-SHA256
// for a signature they must not forge.

#include <cstddef>
#include <span>
#include <string_view>

struct evp_mac_ctx_st;

namespace kit::server {

class KeyedHash {
 public:
  enum class Kind { SipHash, HMACSHA256 };

  // Makes the key; throws std::runtime_error when OpenSSL can give neither a random key nor
  // the function, which only a broken installation does, so that start-up stops rather than
  // run with a hash a client can steer.
  explicit KeyedHash(Kind kind);
  ~KeyedHash();
  KeyedHash(const KeyedHash&) = delete;
  KeyedHash& operator=(const KeyedHash&) = delete;

  // How many bytes the function gives: 8 for SipHash, 32 for HMAC-SHA256.
  std::size_t Size() const { return size_; }

  // Writes the function of the bytes into out, which holds Size() bytes; false when OpenSSL
  // could not compute it (no memory). Safe for concurrent use.
  bool Sum(std::string_view bytes, std::span<unsigned char> out) const;

 private:
  evp_mac_ctx_st* keyed_ = nullptr;  // keyed once; each Sum works on a copy
  std::size_t size_ = 0;
};

}  // namespace kit::server
