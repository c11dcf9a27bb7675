/*
 * Checks Sha256 against known digests, written out through hex, and DigestsEqual on equal and
 * nearly equal inputs.
 */
#include "internal/server/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kit::server {
namespace {

// Writes two digits a byte, the high half first: 0xba becomes "ba", so a digest gives 64
// characters.
std::string hex(const Digest& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

TEST(Sha256Test, KnownDigests) {
  struct row {
    std::string input, digest;
  };
  // Lengths around the block and padding boundaries (55, 56, 64 bytes) and many blocks.
  for (const row& c : std::vector<row>{
           {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {std::string(55, '0'), "9f8ef876f51f5313c91cc3f6b8119af09d8bbdd72098fa149b2780eb3591d6be"},
           {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
           {std::string(64, '0'), "60e05bd1b195af2f94112fa7197a5c88289058840ce7c6df9693756bc6250f55"},
           {std::string(1000000, 'a'),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
       }) {
    // Names the input by its length, as printing a million characters would bury the failure.
    EXPECT_EQ(hex(Sha256(c.input)), c.digest) << "input of " << c.input.size() << " bytes";
  }
}

TEST(Sha256Test, DigestsEqual) {
  Digest a = Sha256("abc");
  EXPECT_TRUE(DigestsEqual(a, Sha256("abc")));
  Digest lastDiffers = a;
  // Flips one bit of the last byte, which a comparison that stopped short of the end would miss.
  lastDiffers.back() ^= 1;
  EXPECT_FALSE(DigestsEqual(a, lastDiffers));
  EXPECT_FALSE(DigestsEqual(a, Sha256("abd")));
}

}  // namespace
}  // namespace kit::server
