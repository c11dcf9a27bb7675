#pragma once
// Inside the server: the deferred free of a share's closed connections. A round over the share
// (a poll of its waiting set and a look at its timers) may hold a connection it found there
// while the connection closes on another worker; so a closed connection, once out of the
// waiting set and the timers, is freed only when no round that began before is still running.

#include <atomic>
#include <mutex>
#include <vector>

#include "internal/http/state.hpp"

namespace kit::http {

class burial {
 public:
  ~burial();
  // A round begins: what is buried from now on waits for it.
  void BeginRound();
  // A round ends; the connections it may have held are freed when it was the last.
  void EndRound();
  // Frees a connection no waiting set or timer names any more, now or when the rounds running
  // end; true when it must wait.
  bool Bury(trackedConn* c);

 private:
  // Rounds are counted without the lock, as each poll makes one; the lock is taken only where
  // something is buried.
  std::atomic<int> rounds_{0};
  std::atomic<std::size_t> pending_{0};
  std::mutex mu_;
  std::vector<trackedConn*> buried_;
};

}  // namespace kit::http
