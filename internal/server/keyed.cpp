#include "internal/server/keyed.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace kit::server {

KeyedHash::KeyedHash(Kind kind) {
  const bool sip = kind == Kind::SipHash;
  std::array<unsigned char, 32> key;
  const std::size_t keyBytes = sip ? 16 : 32;
  size_ = sip ? 8 : 32;
  if (RAND_bytes(key.data(), int(keyBytes)) != 1) throw std::runtime_error("no random key for a keyed hash");
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, sip ? "SIPHASH" : "HMAC", nullptr);
  if (mac) keyed_ = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context holds its own reference
  std::size_t size = size_;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {sip ? OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size)
                             : OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  const bool ok = keyed_ && EVP_MAC_init(keyed_, key.data(), keyBytes, params) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    EVP_MAC_CTX_free(keyed_);
    throw std::runtime_error(sip ? "OpenSSL gives no SipHash" : "OpenSSL gives no HMAC-SHA256");
  }
}

KeyedHash::~KeyedHash() { EVP_MAC_CTX_free(keyed_); }

bool KeyedHash::Sum(std::string_view bytes, std::span<unsigned char> out) const {
  if (out.size() != size_) return false;
  // A copy of the keyed context per call: the keyed one is only read, so calls may run at once.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed_);
  std::size_t written = 0;
  const bool ok = ctx && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == size_;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

}  // namespace kit::server
