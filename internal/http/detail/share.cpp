#include "internal/http/detail/share.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "internal/await/await.hpp"

namespace kit::http {

namespace {

// An event's tag: the connection's address, with the low bit set for a descriptor of its
// handler's, and zero for the wake-up.
constexpr std::uint64_t foreignBit = 1;
constexpr int pollBatch = 64;

thread_local const share* runningShare = nullptr;

millis nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void blockServerSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

share::share() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!Ok()) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = 0;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) ::close(std::exchange(wake_, -1));
}

share::~share() {
  freeRetired();
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

Err share::Start() {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    return SystemErr("cannot start a thread", e.code().value());
  }
  return nullptr;
}

void share::Stop() {
  stopping_.store(true);
  wakeThread();
  if (thread_.joinable()) thread_.join();
}

void share::wakeThread() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void share::Wake(resident* r) {
  if (OnThread()) return queue(r);
  post(r, false);
}

void share::WakeDone(resident* r) { post(r, true); }

void share::post(resident* r, bool done) {
  {
    std::lock_guard lock(inboxMu_);
    r->doneInInbox_ = r->doneInInbox_ || done;
    if (r->inboxed_) return;
    r->inboxed_ = true;
    r->nextInbox_ = nullptr;
    (inboxTail_ ? inboxTail_->nextInbox_ : inboxHead_) = r;
    inboxTail_ = r;
    inboxFull_.store(true);
  }
  // Against the thread going to sleep: it says it sleeps and then looks at the inbox; this fills
  // the inbox and then looks whether it sleeps. One of the two sees the other.
  if (sleeping_.load()) wakeThread();
}

void share::queue(resident* r) {
  if (r->queued_ || r->retired_) return;
  r->queued_ = true;
  r->nextRun_ = nullptr;
  (runTail_ ? runTail_->nextRun_ : runHead_) = r;
  runTail_ = r;
}

bool share::Add(resident* r, int fd) {
  // Edge-triggered, for reading and writing at once: one event for each change, so a connection
  // is registered once for its life instead of once per wait, and a reply that must wait for
  // room costs no system call to say so. Bytes already there count as a change.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = reinterpret_cast<std::uintptr_t>(r);
  // Room for its timer now, so that setting it later takes no memory.
  timers_.Reserve(residents_ + 1);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  ++residents_;
  return true;
}

void share::SetDeadline(resident* r, millis at) {
  r->deadline_ = at;
  if (at == never || (r->timer_.Armed() && r->timer_.at <= at)) return;
  timers_.Set(&r->timer_, at);
}

bool share::WatchForeign(resident* r, int fd, unsigned interest) {
  epoll_event ev{};
  ev.events = EPOLLONESHOT | ((interest & await::Readable) ? EPOLLIN : 0u) | ((interest & await::Writable) ? EPOLLOUT : 0u);
  ev.data.u64 = reinterpret_cast<std::uintptr_t>(r) | foreignBit;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void share::UnwatchForeign(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void share::Retire(resident* r, int fd, bool added) {
  // Closing the socket would take it out of the set too, but not while a child being started
  // still holds a copy of the descriptor.
  if (added) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    --residents_;
  }
  timers_.Remove(&r->timer_);
  r->retired_ = true;
  r->nextRetired_ = retired_;
  retired_ = r;
}

void share::freeRetired() {
  while (resident* r = retired_) {
    retired_ = r->nextRetired_;
    delete r;
  }
}

void share::takeInbox() {
  if (inboxFull_.load()) {
    std::lock_guard lock(inboxMu_);
    for (resident* r = inboxHead_; r; r = r->nextInbox_) {
      r->inboxed_ = false;
      r->workDone = r->workDone || std::exchange(r->doneInInbox_, false);
      queue(r);
    }
    inboxHead_ = inboxTail_ = nullptr;
    inboxFull_.store(false);
  }
  // Every wake-up sent before these retired has now been taken: nothing names them any more.
  freeRetired();
}

void share::runQueued() {
  while (resident* r = runHead_) {
    runHead_ = r->nextRun_;
    if (!runHead_) runTail_ = nullptr;
    r->queued_ = false;
    if (!r->retired_) r->Run();
  }
}

void share::poll(int timeoutMs) {
  epoll_event events[pollBatch];
  if (timeoutMs != 0) {
    sleeping_.store(true);
    if (inboxFull_.load() || stopping_.load()) timeoutMs = 0;
  }
  int n = ::epoll_wait(epoll_, events, pollBatch, timeoutMs);
  sleeping_.store(false, std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    std::uint64_t tag = events[i].data.u64;
    if (tag == 0) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t got = ::read(wake_, &count, sizeof count);
      continue;
    }
    auto* r = reinterpret_cast<resident*>(tag & ~foreignBit);
    if (tag & foreignBit) {
      r->foreignReady = true;
    } else {
      if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) r->hungUp = true;
      r->socketEvent = true;
    }
    queue(r);
  }
  millis now = nowMillis();
  while (timerNode* t = timers_.PopDue(now)) {
    auto* r = static_cast<resident*>(t->owner);
    // A timer may fire before the time the connection now wants, or when it wants none.
    if (r->deadline_ == never) continue;
    if (r->deadline_ > now)
      timers_.Set(t, r->deadline_);
    else
      queue(r);
  }
}

bool share::OnThread() const { return runningShare == this; }

void share::loop() {
  blockServerSignals();
  runningShare = this;
  while (!stopping_.load(std::memory_order_relaxed)) {
    takeInbox();
    runQueued();
    // Sleep until an event, a wake-up or the first timer, unless a run queued more; nothing
    // wakes while nothing is due.
    int timeoutMs = 0;
    if (!runHead_) {
      millis due = timers_.Next();
      timeoutMs = due == never ? -1 : int(std::clamp<millis>(due - nowMillis() + 1, 0, 1 << 30));
    }
    poll(timeoutMs);
  }
}

}  // namespace kit::http
