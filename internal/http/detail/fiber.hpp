#pragma once
// Inside the server: a fiber, a stack of its own on which a request is served, so that the
// request can be set aside while it waits for the client or a child and its worker serves
// others meanwhile.
//
// A fiber belongs to the thread that started it, its share's: only that thread resumes it, so
// what the code on it keeps in thread-local storage (errno among it) stays the same across a
// wait. Fibers are kept for reuse, a few per thread; a spare costs its stack's address space and
// the pages it touched.

#include <boost/context/detail/fcontext.hpp>
#include <cstddef>

namespace kit::http {

class fiber {
 public:
  using Task = void (*)(void* arg);

  // A spare fiber of this thread, or a new one; null when no stack could be mapped.
  static fiber* Take();
  // Gives back a fiber whose task has ended, to this thread's spares or to the system.
  static void Give(fiber* f);
  // The fiber whose task runs on this thread now, or null.
  static fiber* Current();

  // From the thread: runs task(arg) on the fiber until it suspends or ends.
  void Start(Task task, void* arg);
  // From the thread: goes on with a suspended task until it suspends again or ends.
  void Resume();
  // Whether the task has ended (and the fiber may be given back).
  bool Done() const { return task_ == nullptr; }
  // From the task: back to the thread that ran it, until it is resumed.
  void Suspend();

  fiber(const fiber&) = delete;
  fiber& operator=(const fiber&) = delete;
  // Only for a fiber whose task ended: its stack is unmapped.
  ~fiber();

 private:
  fiber(char* mapping, std::size_t mappingSize);
  static void entry(boost::context::detail::transfer_t from);
  void switchIn();
  void switchOut();

  char* mapping_;  // the stack and the guard page below it
  std::size_t mappingSize_;
  void* context_ = nullptr;      // where the fiber goes on when switched in
  void* threadContext_ = nullptr;  // where the thread goes on when the fiber switches out
  Task task_ = nullptr;
  void* arg_ = nullptr;
  // What the sanitizers need to follow the switches; unused in a plain build.
  [[maybe_unused]] void* fakeStack_ = nullptr;
  [[maybe_unused]] void* threadFakeStack_ = nullptr;
  [[maybe_unused]] const void* threadStackBottom_ = nullptr;
  [[maybe_unused]] std::size_t threadStackSize_ = 0;
  [[maybe_unused]] void* tsanFiber_ = nullptr;
  [[maybe_unused]] void* tsanThread_ = nullptr;
};

}  // namespace kit::http
