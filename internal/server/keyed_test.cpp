#include "internal/server/keyed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace kit::server {
namespace {

TEST(KeyedHash, SameBytesSameSumUnderOneKeyAndAnotherUnderAnother) {
  for (auto kind : {KeyedHash::Kind::SipHash, KeyedHash::Kind::HMACSHA256}) {
    KeyedHash a(kind), b(kind);
    ASSERT_EQ(a.Size(), kind == KeyedHash::Kind::SipHash ? 8u : 32u);
    std::vector<unsigned char> x(a.Size()), again(a.Size()), other(a.Size()), elsewhere(a.Size());
    ASSERT_TRUE(a.Sum("127.0.0.1", x));
    ASSERT_TRUE(a.Sum("127.0.0.1", again));
    ASSERT_TRUE(a.Sum("127.0.0.2", other));
    ASSERT_TRUE(b.Sum("127.0.0.1", elsewhere));
    EXPECT_EQ(x, again);
    EXPECT_NE(x, other);
    EXPECT_NE(x, elsewhere) << "the key is made anew for each";
    std::array<unsigned char, 4> small;
    EXPECT_FALSE(a.Sum("x", small));
  }
}

}  // namespace
}  // namespace kit::server
