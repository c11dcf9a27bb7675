#pragma once
// Inside the server: a few threads for work that blocks its thread (kit::await::Offload), so
// that no share's thread is held up by it. A thread is started when work finds none free, up to
// a bound; they wait for more once started, and are joined when the server ends.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/http/detail/share.hpp"

namespace kit::http {

class blockingPool {
 public:
  explicit blockingPool(std::size_t maxThreads) : max_(maxThreads) {}
  ~blockingPool();

  // Runs the work on a thread of the pool, and then wakes r on its share with WakeDone; false
  // when no thread is there to run it and none could start, and the work has not run.
  bool Post(const std::function<void()>& work, share& home, resident* r);

 private:
  struct task {
    const std::function<void()>* work;
    share* home;
    resident* r;
  };
  void run();

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable posted_;
  std::deque<task> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kit::http
