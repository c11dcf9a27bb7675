#pragma once
// Inside the server: a connected socket whose every read and write has a deadline. The socket
// blocks, with the kernel's own send and receive time-outs standing for the time left, so a
// read or write costs one system call; the time-outs are only reset when the time left changes
// by much. Reads that must not wait at all use ReadNow.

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
extern const Err& ErrTimeout;
// Nothing has arrived yet.
extern const Err& ErrWouldBlock;

// The steady clock as of its last tick: a few milliseconds behind at most, which deadlines
// kept in whole milliseconds can spare, and much cheaper to read for every request.
Deadline coarseNow();
// A deadline the given time from now, or none for zero.
Deadline deadlineAfter(std::chrono::nanoseconds d);

class deadlineSocket {
 public:
  // Takes over a connected socket and makes it blocking.
  explicit deadlineSocket(int fd);
  int fd() const { return fd_; }

  // Reads what is there, waiting for at least one byte; ErrEOF when the peer closed.
  std::pair<std::size_t, Err> ReadSome(char* buf, std::size_t n, Deadline deadline);
  // Reads what is there without waiting: ErrWouldBlock when nothing is.
  std::pair<std::size_t, Err> ReadNow(char* buf, std::size_t n);
  // Writes all of the pieces.
  Err WriteAll(iovec* pieces, int count, Deadline deadline);
  Err WriteAll(std::string_view data, Deadline deadline);
  // Sends length bytes of the file from offset straight from the kernel.
  Err SendFile(int file, std::uint64_t offset, std::uint64_t length, Deadline deadline);

 private:
  // Sets the socket's time-out option to the time left before the deadline, in whole
  // milliseconds rounded up; false once it has passed.
  bool arm(int option, long long& armedMs, Deadline deadline);
  int fd_;
  long long recvMs_ = 0, sendMs_ = 0;  // as set on the socket; 0 is no limit
};

// "ip:port" of a socket address ("[::1]:8080" for IPv6; IPv4-mapped addresses shown as IPv4).
std::string socketAddrText(const void* sockaddr);
std::string localAddrText(int fd);
std::string peerAddrText(int fd);

}  // namespace kit::http
