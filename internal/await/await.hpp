#pragma once
// Waiting for a descriptor to become ready. Inside the HTTP engine a request's handler runs on a
// context of its own, which the engine parks while it waits, so a wait holds no thread; anywhere
// else the wait is a plain poll(). Code that waits for a child's pipe, a file's changes or a
// socket of its own calls Ready and reads the same either way.

#include <chrono>
#include <functional>

#include "internal/errors/errors.hpp"
#include "internal/fd/fd.hpp"

namespace kit::await {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline NoDeadline = Deadline::max();

enum Interest : unsigned { Readable = 1, Writable = 2 };

// The deadline passed before the descriptor was ready.
extern const Err& ErrTimeout;
// The wait was given up because what the caller serves is going away: the server closed the
// connection of the request being handled (at the end of a graceful stop's deadline, say).
extern const Err& ErrCancelled;

// Waits until fd is ready for one of the interests (an error or hang-up on it counts as ready),
// or the deadline passes. The descriptor is the caller's and stays open; it should be
// non-blocking, since readiness can be reported more often than it holds.
Err Ready(int fd, unsigned interest, Deadline deadline);

// Several descriptors waited for as one, so a wait on them all costs one descriptor of the
// caller's: it ends when any is readable.
class Set {
 public:
  Set();
  // Watches the descriptor, which stays the caller's and open while watched; the error when the
  // set could not be made or take it.
  Err Add(int fd);
  // Watches it no more.
  void Remove(int fd);
  // Ready for the set: until one of its descriptors is readable, or the deadline passes.
  Err Wait(Deadline deadline) { return Ready(set_.Get(), Readable, deadline); }

 private:
  fd::Unique set_;
  Err failed_;  // why the set could not be made
};

// Runs work that blocks its thread (starting a child, reading a slow disk) where it holds up no
// one: inside the HTTP engine on a small pool of threads kept for it, while the request's handler
// is set aside; anywhere else on the calling thread. It returns once the work has run, whatever
// happens meanwhile (a closing connection included), so the work may use the caller's state.
void Offload(const std::function<void()>& work);

// How the waits of the calling thread's current context are carried out. An engine that runs
// contexts it can park installs one for as long as such a context runs on the thread.
class Parker {
 public:
  virtual Err Park(int fd, unsigned interest, Deadline deadline) = 0;
  virtual void Offload(const std::function<void()>& work) = 0;

 protected:
  ~Parker() = default;
};

// Makes p carry out this thread's waits (null: poll); returns the one it replaces.
Parker* SetParker(Parker* p);

}  // namespace kit::await
