/*
 * Checks on real descriptors for /dev/null that moving a Unique keeps the descriptor open and that
 * its last owner, Reset or Close closes it.
 */
#include "internal/fd/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kit::fd {
namespace {

// F_GETFD only reads the descriptor's flags and fails when the number is not open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(Unique, OneOwnerClosesOnceWhereverTheDescriptorMoves) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Unique first(raw);
    Unique second(std::move(first));
    // The moved-from object must hold -1, or its destructor would close the number again.
    EXPECT_EQ(first.Get(), -1);
    Unique third;
    third = std::move(second);
    EXPECT_EQ(second.Get(), -1);
    EXPECT_EQ(third.Get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));
}

TEST(Unique, ResetClosesWhatWasHeld) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  Unique held(a);
  held.Reset(b);
  EXPECT_FALSE(isOpen(a));
  EXPECT_TRUE(isOpen(b));
  held.Close();
  EXPECT_FALSE(isOpen(b));
  EXPECT_EQ(held.Get(), -1);
}

}  // namespace
}  // namespace kit::fd
