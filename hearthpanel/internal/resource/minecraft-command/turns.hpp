#pragma once
// Turns at something that serves one at a time, such as the game's one console connection: one
// holder, the others waiting in the order they came, at most a bound of them. A wait parks the
// request through kit::await on an eventfd of its own, so it holds no thread.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "internal/await/await.hpp"
#include "internal/errors/errors.hpp"

namespace hearthpanel::resource::minecraft_command {

// As many wait already as may.
extern const kit::Err& ErrFull;

class Turns {
 public:
  explicit Turns(std::size_t maxWaiting) : maxWaiting_(maxWaiting) {}

  // Takes the turn, at once when it is free, else after those that came before, by the
  // deadline. Errors: ErrFull, at once; the wait's own (kit::await::ErrTimeout,
  // kit::await::ErrCancelled); an eventfd that could not be made. Every Take that succeeds is
  // followed by one Give.
  kit::Err Take(kit::await::Deadline deadline);
  // Hands the turn to the one that has waited longest, or frees it.
  void Give();
  std::size_t Waiting() const;

 private:
  struct waiter;

  const std::size_t maxWaiting_;
  mutable std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<waiter>> line_;
};

}  // namespace hearthpanel::resource::minecraft_command
