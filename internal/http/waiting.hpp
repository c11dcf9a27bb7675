#pragma once
// Inside the server: a share's waiting set, where its connections wait for their socket to
// change without a thread. A connection joins it once, when accepted, and leaves it when it
// closes; the set reports every change on its socket (new bytes, room to write, the peer's
// close) as an event. A request set aside may also wait here for a descriptor of its own (a
// child's pipe, a file's changes), once. A wake-up descriptor lets others interrupt a poll.

#include <cstdint>

#include "internal/http/state.hpp"

namespace kit::http {

class waitingSet {
 public:
  struct event {
    trackedConn* conn;
    bool foreign;  // for the descriptor the connection waits on, not its socket
    std::uint32_t flags;
  };

  waitingSet();
  ~waitingSet();
  waitingSet(const waitingSet&) = delete;
  waitingSet& operator=(const waitingSet&) = delete;

  // Whether the set could be made (it needs two descriptors).
  bool Ok() const { return epoll_ >= 0 && wake_ >= 0; }
  int Fd() const { return epoll_; }

  // Adds an accepted connection; once this returns true, events may name it on any thread.
  bool Add(trackedConn* c);
  // Takes the connection out for good, before its socket is closed. An event fetched just
  // before may still name it; its share keeps it alive until no such event can be left.
  void Remove(trackedConn* c);
  // Reports the descriptor once it is ready for the interests (await's), as an event for c.
  bool AddForeign(trackedConn* c, int fd, unsigned interest);
  void RemoveForeign(int fd);

  // Waits up to timeoutMs (-1: no limit) for events and fills out with at most max of them.
  // A wake-up ends the wait; only the one who drains it consumes it. -1 on failure.
  int Poll(event* out, int max, int timeoutMs, bool drainWake);
  // Ends a poll that is waiting, or the next one.
  void Wake();

 private:
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd, readable until drained
};

}  // namespace kit::http
