#pragma once
// Inside the server: a connected socket whose every read and write has a deadline.

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "internal/errors/errors.hpp"

namespace kit::http {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline noDeadline = Deadline::max();

// Past a deadline.
extern const Err ErrTimeout;

// A deadline the given time from now, or none for zero.
Deadline deadlineAfter(std::chrono::nanoseconds d);

class deadlineSocket {
 public:
  // Takes over a connected socket and makes it non-blocking.
  explicit deadlineSocket(int fd);
  int fd() const { return fd_; }

  // Reads what is there, waiting for at least one byte; ErrEOF when the peer closed.
  std::pair<std::size_t, Err> ReadSome(char* buf, std::size_t n, Deadline deadline);
  // Waits until there is something to read (or the peer closed); false past the deadline.
  bool WaitReadable(Deadline deadline);
  // Writes all of the pieces.
  Err WriteAll(iovec* pieces, int count, Deadline deadline);
  Err WriteAll(std::string_view data, Deadline deadline);
  // Sends length bytes of the file from offset straight from the kernel.
  Err SendFile(int file, std::uint64_t offset, std::uint64_t length, Deadline deadline);

 private:
  bool wait(short events, Deadline deadline);
  int fd_;
};

// "ip:port" of a socket address ("[::1]:8080" for IPv6; IPv4-mapped addresses shown as IPv4).
std::string socketAddrText(const void* sockaddr);
std::string localAddrText(int fd);
std::string peerAddrText(int fd);

}  // namespace kit::http
