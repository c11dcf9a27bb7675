#include "hearthpanel/internal/resource/minecraft-command/turns.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "internal/fd/fd.hpp"

namespace hearthpanel::resource::minecraft_command {

const kit::Err& ErrFull = kit::NewSharedErr("too many waiting");

struct Turns::waiter {
  kit::fd::Unique ready;  // an eventfd, readable once the turn is this waiter's
  bool given = false;     // guarded by the Turns' mutex
};

kit::Err Turns::Take(kit::await::Deadline deadline) {
  auto w = std::make_shared<waiter>();
  {
    std::lock_guard lock(mu_);
    if (!held_) {
      held_ = true;
      return nullptr;
    }
    if (line_.size() >= maxWaiting_) return ErrFull;
    w->ready.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (w->ready.Get() < 0) return kit::NewErr("eventfd: " + kit::ErrnoText(errno));
    line_.push_back(w);
  }
  for (;;) {
    kit::Err err = kit::await::Ready(w->ready.Get(), kit::await::Readable, deadline);
    std::lock_guard lock(mu_);
    // A turn given just as the wait ended is taken all the same: it must not be lost.
    if (w->given) return nullptr;
    if (err) {
      line_.erase(std::find(line_.begin(), line_.end(), w));
      return err;
    }
  }
}

void Turns::Give() {
  std::lock_guard lock(mu_);
  if (line_.empty()) {
    held_ = false;
    return;
  }
  auto next = line_.front();
  line_.pop_front();
  next->given = true;
  const std::uint64_t one = 1;
  (void)!::write(next->ready.Get(), &one, sizeof one);  // an eventfd's counter cannot overflow here
}

std::size_t Turns::Waiting() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

}  // namespace hearthpanel::resource::minecraft_command
