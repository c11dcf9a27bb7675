#pragma once
// Inside the server: the waiting set, where connections wait for their next bytes without a
// thread. A connection joins it once, when accepted, and leaves it when it closes; the set
// reports every change on its socket (new bytes, the peer's close, a cut) as an event, which the
// pool's poller turns into work for a worker.

#include "internal/http/state.hpp"

namespace kit::http {

class waitingSet {
 public:
  waitingSet();
  ~waitingSet();
  waitingSet(const waitingSet&) = delete;
  waitingSet& operator=(const waitingSet&) = delete;

  // Whether the set could be made (it needs two descriptors).
  bool Ok() const { return epoll_ >= 0 && wake_ >= 0; }
  // Adds an accepted connection; once this returns true, events may name it on any thread.
  bool Add(trackedConn* c);
  // Takes the connection out for good, before its socket is closed. An event fetched just
  // before may still name it; the pool keeps it alive until no such event can be left.
  void Remove(trackedConn* c);
  // Blocks until at least one event comes and fills out with the connections named, at most
  // max; -1 once Stop was called.
  int Poll(trackedConn** out, int max);
  // Makes every waiting and later Poll return -1.
  void Stop();

 private:
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd that, once written, stays readable
};

}  // namespace kit::http
