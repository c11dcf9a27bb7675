/*
 * Replaces the held descriptor, closing the old one unless both are the same.
 */
#include "internal/fd/fd.hpp"

#include <unistd.h>

namespace kit::fd {

Unique& Unique::operator=(Unique&& other) noexcept {
  // On self-move fd_ is already -1 here, so Reset closes nothing and takes the descriptor back.
  Reset(std::exchange(other.fd_, -1));
  return *this;
}

void Unique::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace kit::fd
