#pragma once
// Inside the server: a share of the connections and the one thread that serves it. A connection
// belongs to one share for its life, and only that thread runs it, so what a connection holds
// needs no lock: the share's thread sleeps in an edge-triggered epoll set until a socket
// changes, the earliest deadline comes or another thread wakes one of its connections, and then
// runs each connection that has something to do, one after another. A connection that waits
// (for bytes, room to write, a child) costs no thread while it does.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/http/detail/timers.hpp"

namespace kit::http {

class share;

// What a share runs: a connection, as its share sees it. Everything here but the inbox link is
// the share thread's alone.
class resident {
 public:
  // What the connection does when it has something to do, on its share's thread.
  virtual void Run() = 0;
  resident() { timer_.owner = this; }
  virtual ~resident() = default;

  // What happened since the connection last ran: bytes or room on its socket, the client's
  // close or a failure (which no event tells again), a descriptor of the handler's ready.
  bool socketEvent = false;
  bool hungUp = false;
  bool foreignReady = false;
  // Work it sent to another thread has been done (share::WakeDone).
  bool workDone = false;

 private:
  friend class share;
  friend class handlerSlots;
  timerNode timer_;
  millis deadline_ = never;  // when the connection wants to run; its timer may be earlier
  resident* nextRun_ = nullptr;
  bool queued_ = false;   // in the run list
  bool retired_ = false;  // out of the share for good, to be freed
  resident* nextRetired_ = nullptr;
  resident* nextInbox_ = nullptr;  // under the share's inbox lock
  bool inboxed_ = false;           // under the share's inbox lock
  bool doneInInbox_ = false;       // under the share's inbox lock: workDone once taken
  // In the queue of those waiting for a handler slot, under the slots' lock.
  resident* slotPrev_ = nullptr;
  resident* slotNext_ = nullptr;
  bool inSlotQueue_ = false;
};

// A thread of the server never takes a stop signal or dies of a peer that went away.
void blockServerSignals();

class share {
 public:
  // Makes the epoll set and its wake-up descriptor; Ok says whether both could be had.
  share();
  // Frees the connections retired last; the thread must have been joined.
  ~share();
  share(const share&) = delete;
  share& operator=(const share&) = delete;

  bool Ok() const { return epoll_ >= 0 && wake_ >= 0; }
  // Starts the share's thread, which runs until Stop; the error when it could not start.
  Err Start();
  // Ends the thread and joins it; the server stops its shares once every connection ended.
  void Stop();

  // From any thread: has the connection run on the share's thread soon, as an event does. A
  // thread other than the share's may only wake a connection it knows to be alive, under the
  // lock that keeps it so (the server's, the slots'); the connection is freed only after the
  // share has taken every wake-up sent before it retired.
  void Wake(resident* r);
  // From another thread: wakes the connection for work it sent there, which it sees as
  // workDone. Only this tells it the work is done, and only once the wake-up is in the inbox,
  // so the connection cannot have gone before the wake-up is taken.
  void WakeDone(resident* r);

  // The rest is for the share's thread alone.
  // Has the connection run again after the others that are due, as its turn is used up.
  void Requeue(resident* r) { queue(r); }
  // Watches the socket for good: every change on it wakes the connection. It may throw
  // std::bad_alloc; nothing the connection does later on the share takes memory.
  bool Add(resident* r, int fd);
  // Has the connection run at the time (never: not for a time). Its timer moves only when the
  // time comes nearer: when a later one fires, it looks at the time again.
  void SetDeadline(resident* r, millis at);
  // Wakes the connection once when the descriptor is ready for the interests (await's).
  bool WatchForeign(resident* r, int fd, unsigned interest);
  void UnwatchForeign(int fd);
  // Takes the connection out for good (out of the waiting set too when Add took it), before
  // its socket closes, and frees it once no wake-up sent before can still name it.
  void Retire(resident* r, int fd, bool added);

  // Requests being served on this share now, waiting ones included; and whether the thread is
  // running a step now rather than sleeping.
  void NoteServing(int delta) { serving_.store(serving_.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed); }
  int Serving() const { return serving_.load(std::memory_order_relaxed); }
  bool Busy() const { return !sleeping_.load(std::memory_order_relaxed); }
  // Whether the calling thread is this share's.
  bool OnThread() const;

 private:
  void loop();
  void queue(resident* r);
  void post(resident* r, bool done);
  // Moves what other threads woke into the run list, and frees what retired before.
  void takeInbox();
  void freeRetired();
  void runQueued();
  // Waits up to timeoutMs (-1: no limit) for events, and queues the connections they name and
  // those whose deadline came.
  void poll(int timeoutMs);
  void wakeThread();

  int epoll_ = -1;
  int wake_ = -1;  // an eventfd, written to end a sleep
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> sleeping_{false};
  std::atomic<int> serving_{0};

  resident* runHead_ = nullptr;
  resident* runTail_ = nullptr;
  timerHeap timers_;
  resident* retired_ = nullptr;  // freed at the next takeInbox
  std::size_t residents_ = 0;    // added and not retired, each with room for its timer

  std::mutex inboxMu_;
  resident* inboxHead_ = nullptr;
  resident* inboxTail_ = nullptr;
  std::atomic<bool> inboxFull_{false};  // something is in the inbox
};

}  // namespace kit::http
