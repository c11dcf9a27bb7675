#pragma once
// Inside the server: a connection's socket, non-blocking, whose reads and writes wait for the
// client through the connection (which sets its request aside meanwhile) and never past their
// deadline.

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
// The server cut the connection (it is closing): nothing more goes out or comes in.
extern const Err& ErrConnectionCut;

// The steady clock as of its last tick: a few milliseconds behind at most, which deadlines
// kept in whole milliseconds can spare, and much cheaper to read for every request.
Deadline coarseNow();
// A deadline the given time from now, or none for zero.
Deadline deadlineAfter(std::chrono::nanoseconds d);

// How long a write may wait for the client: until a fixed deadline, or, bound by progress, for
// idle at most each time it must wait, so that a client taking bytes keeps the reply going.
struct writeBound {
  Deadline until = noDeadline;
  std::chrono::nanoseconds idle{0};
  // The deadline of a wait that begins now.
  Deadline ForWait() const { return idle.count() > 0 ? deadlineAfter(idle) : until; }
};

// Waits until the socket may be ready for the interest (await's Readable or Writable), or
// the deadline passes (ErrTimeout), or the connection is cut (ErrConnectionCut).
class socketWaiter {
 public:
  virtual Err WaitSocket(unsigned interest, Deadline until) = 0;

 protected:
  ~socketWaiter() = default;
};

class deadlineSocket {
 public:
  // Takes over a connected socket and makes it non-blocking.
  deadlineSocket(int fd, socketWaiter& waiter);
  int fd() const { return fd_; }

  // Reads what is there, waiting for at least one byte; ErrEOF when the peer closed.
  std::pair<std::size_t, Err> ReadSome(char* buf, std::size_t n, Deadline deadline);
  // Reads what is there without waiting: ErrWouldBlock when nothing is.
  std::pair<std::size_t, Err> ReadNow(char* buf, std::size_t n);
  // Writes all of the pieces (which it changes as they go out).
  Err WriteAll(iovec* pieces, int count, writeBound bound);
  Err WriteAll(std::string_view data, writeBound bound);
  // Sends length bytes of the file from offset straight from the kernel.
  Err SendFile(int file, std::uint64_t offset, std::uint64_t length, writeBound bound);
  // Writes what the socket takes now, without waiting; true when all of it went.
  bool WriteNow(std::string_view data);
  // Waits until the socket can take more at once, and gives how much (at least one byte, at most
  // `most`). From then on the socket holds at most about `most` bytes not yet sent, and says it
  // has room only once it holds less: what waits for a slow client stays that small.
  std::pair<std::size_t, Err> AwaitRoom(std::size_t most, writeBound bound);

 private:
  int fd_;
  socketWaiter& waiter_;
  int unsentBound_ = 0;  // TCP_NOTSENT_LOWAT as set, 0: the system's
};

// "ip:port" of a socket address ("[::1]:8080" for IPv6; IPv4-mapped addresses shown as IPv4).
std::string socketAddrText(const void* sockaddr);
std::string localAddrText(int fd);

}  // namespace kit::http
