#pragma once
// Inside the server: the bound on handlers running at once. A request holds a slot while its
// handler runs or waits for something of its own (a child, a file's changes), not while it
// waits for its client. A request whose header block arrived, or whose client let it go on,
// when every slot is taken waits its turn in order; its connection is woken when a slot is
// handed to it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>

#include "internal/http/detail/share.hpp"

namespace kit::http {

class handlerSlots {
 public:
  // wake wakes a waiting connection that has just been given a slot.
  handlerSlots(std::size_t max, std::function<void(resident*)> wake) : max_(max), wake_(std::move(wake)) {}

  // Takes a slot for the connection; when none is free, queues it and says false. Its owner
  // then lets it rest, and looks with Waiting when it runs again.
  bool Take(resident* c);
  // By the owner of a queued connection: true while it still waits; false once a slot was
  // handed to it, which it then holds.
  bool Waiting(resident* c);
  // By the owner of a queued connection that gives up (its deadline passed, or it is closing):
  // true when it held a slot after all, which it must Give back.
  bool Cancel(resident* c);
  // A slot is free again: it goes to the first connection waiting, or back to the free ones.
  void Give();

  std::size_t InUse() const;
  // Connections waiting for a slot now.
  std::size_t WaitingCount() const { return waitingCount_.load(std::memory_order_relaxed); }
  std::size_t Max() const { return max_; }

 private:
  // Hands free slots to the first waiting connections; under mu_.
  void handOn();
  void unlink(resident* c);

  const std::size_t max_;
  std::function<void(resident*)> wake_;
  // Taken and given without the lock while no connection waits, so running a handler costs two
  // atomic adds; the lock orders the waiting ones, in a list through the connections themselves.
  std::atomic<std::size_t> inUse_{0};
  std::atomic<std::size_t> waitingCount_{0};
  mutable std::mutex mu_;
  resident* head_ = nullptr;
  resident* tail_ = nullptr;
};

}  // namespace kit::http
