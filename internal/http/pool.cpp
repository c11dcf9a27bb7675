#include "internal/http/pool.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "internal/http/burial.hpp"
#include "internal/http/waiting.hpp"

namespace kit::http {

namespace {

using Clock = std::chrono::steady_clock;

// How long a share's worker may be away from its waiting set, with work waiting there, before
// another worker is lent to the share: the delay a held-up worker adds to its share's others.
constexpr auto heldUpAfter = std::chrono::milliseconds(10);
// How long a spare waits for work before it ends.
constexpr auto spareIdleFor = std::chrono::seconds(5);
constexpr int pollBatch = 64;

millis nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// A part of the connections with its own waiting set, timers and queue of ready connections.
struct workerPool::share {
  explicit share(unsigned i) : index(i) {}
  const unsigned index;
  waitingSet waiting;
  worker* own = nullptr;

  std::mutex mu;  // ready, timers
  std::vector<trackedConn*> ready;  // taken from readyAt on, so that taking costs no allocation
  std::size_t readyAt = 0;
  std::atomic<std::size_t> readyCount{0};
  timerHeap timers;
  std::atomic<millis> nextDue{never};  // of timers, to look at without the lock
  burial buried;  // closed connections that a round over the share may still hold

  // Rounds over the share and ready connections taken, so the watchdog can tell it is served.
  std::atomic<std::uint64_t> progress{0};
  std::uint64_t progressSeen = 0;  // by the watchdog alone

  void push(trackedConn* const* cs, std::size_t n) {
    std::lock_guard lock(mu);
    if (readyAt > 0 && readyAt == ready.size()) ready.clear(), readyAt = 0;
    ready.insert(ready.end(), cs, cs + n);
    readyCount.fetch_add(n);
  }
  trackedConn* take() {
    if (readyCount.load() == 0) return nullptr;
    std::lock_guard lock(mu);
    if (readyAt == ready.size()) return nullptr;
    trackedConn* c = ready[readyAt++];
    if (readyAt == ready.size()) ready.clear(), readyAt = 0;
    readyCount.fetch_sub(1);
    progress.fetch_add(1, std::memory_order_relaxed);
    return c;
  }
};

// A thread of the pool: a share's own worker, or a spare lent to shares whose worker is away.
struct workerPool::worker {
  int index = 0;
  share* own = nullptr;  // null for a spare
  std::thread thread;
  int wakeFd = -1;  // a spare's wake-up; a share's worker is woken through its waiting set

  std::mutex mu;
  std::vector<trackedConn*> mine;  // connections whose request waits on one of this worker's fibers
  std::vector<trackedConn*> running;  // taken from mine, by the worker alone; kept to spare allocations
  std::atomic<std::size_t> mineCount{0};
  std::atomic<bool> sleeping{false};  // in a poll that only a wake-up or an event ends
  std::atomic<int> lendTo{-1};        // a share to serve next, as the watchdog asked
  std::atomic<int> fibers{0};         // requests set aside on this worker's fibers
  // A spare's state, under the pool's spareMu_.
  bool started = false, ending = false;
  std::atomic<bool> ended{false};

  ~worker() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  // Ends the worker's sleep, or its next one.
  void wake() {
    if (own) {
      own->waiting.Wake();
    } else {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
  }
  bool hasQueued() const { return mineCount.load() > 0 || (own && own->readyCount.load() > 0) || lendTo.load() >= 0; }
};

namespace {
thread_local workerPool::worker* currentWorker = nullptr;

// A worker never takes a stop signal or dies of a peer that went away.
void blockSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
}  // namespace

workerPool::workerPool(int shares, int spares, Server::state& server, const ErrorLogFunc& errorLog)
    : server_(server), errorLog_(errorLog), maxSpares_(std::max(0, spares)) {
  shares = std::max(1, shares);
  for (int i = 0; i < shares; ++i) shares_.push_back(std::make_unique<share>(unsigned(i)));
  for (int i = 0; i < shares + maxSpares_; ++i) {
    workers_.push_back(std::make_unique<worker>());
    workers_.back()->index = i;
    if (i < shares) {
      workers_.back()->own = shares_[std::size_t(i)].get();
      shares_[std::size_t(i)]->own = workers_.back().get();
    } else {
      workers_.back()->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
  }
}

workerPool::~workerPool() {
  stopping_.store(true);
  {
    std::lock_guard lock(watchdogMu_);
  }
  watchdogStop_.notify_all();
  busy_.fetch_add(1);
  busy_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  for (auto& w : workers_) w->wake();
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

bool workerPool::Ok() const {
  for (const auto& s : shares_)
    if (!s->waiting.Ok()) return false;
  for (const auto& w : workers_)
    if (!w->own && w->wakeFd < 0) return false;
  return true;
}

Err workerPool::Start() {
  for (auto& s : shares_) {
    worker& w = *s->own;
    if (w.thread.joinable()) continue;
    busy_.fetch_add(1);  // until its first sleep
    try {
      w.thread = std::thread([this, &w] { runShareWorker(w); });
    } catch (const std::system_error& e) {
      busy_.fetch_sub(1);
      return NewErr(std::string("cannot start a worker: ") + e.what());
    }
    server_.counters.Add(server_.counters.workersStarted);
  }
  if (!watchdog_.joinable()) {
    try {
      watchdog_ = std::thread([this] { runWatchdog(); });
    } catch (const std::system_error& e) {
      return NewErr(std::string("cannot start the watchdog: ") + e.what());
    }
  }
  return nullptr;
}

unsigned workerPool::NextShare() { return nextShare_.fetch_add(1, std::memory_order_relaxed) % unsigned(shares_.size()); }

bool workerPool::Add(trackedConn* c) { return shares_[c->share]->waiting.Add(c); }

void workerPool::Remove(trackedConn* c) {
  share& s = *shares_[c->share];
  {
    std::lock_guard lock(s.mu);
    s.timers.Remove(&c->timer);
    c->armedAt.store(never);
  }
  s.waiting.Remove(c);
}

void workerPool::Bury(trackedConn* c) {
  share& s = *shares_[c->share];
  // A round that waits in its poll ends sooner when woken.
  if (s.buried.Bury(c)) s.waiting.Wake();
}

int workerPool::CurrentWorker() { return currentWorker ? currentWorker->index : -1; }

int workerPool::Busy() const { return std::max(0, busy_.load()); }

void workerPool::NoteFiber(int delta) {
  if (currentWorker) currentWorker->fibers.fetch_add(delta);
}

void workerPool::Wake(trackedConn* c) {
  if (c->Wake()) dispatch(c);
}

void workerPool::dispatch(trackedConn* c) {
  int r = c->runner.load(std::memory_order_acquire);
  if (r >= 0) {
    worker& w = *workers_[std::size_t(r)];
    {
      std::lock_guard lock(w.mu);
      w.mine.push_back(c);
      w.mineCount.fetch_add(1);
    }
    if (w.sleeping.load()) w.wake();
    return;
  }
  share& s = *shares_[c->share];
  s.push(&c, 1);
  if (s.own->sleeping.load()) s.waiting.Wake();
}

void workerPool::SetDeadline(trackedConn* c, millis at) {
  c->deadline.store(at);
  // The timer may stay where it is when it is due no later: when it comes, it looks at the
  // deadline again. So a connection's timer moves only when its deadline comes nearer.
  if (at >= c->armedAt.load()) return;
  share& s = *shares_[c->share];
  bool sooner;
  {
    std::lock_guard lock(s.mu);
    if (c->timer.Armed() && c->timer.at <= at) return;
    s.timers.Set(&c->timer, at);
    c->armedAt.store(at);
    sooner = at < s.nextDue.load();
    if (sooner) s.nextDue.store(at);
  }
  // A sleeping worker set its poll's time-out by the earlier first timer.
  if (sooner && s.own->sleeping.load()) s.waiting.Wake();
}

bool workerPool::WatchForeign(trackedConn* c, int fd, unsigned interest) {
  return shares_[c->share]->waiting.AddForeign(c, fd, interest);
}

void workerPool::UnwatchForeign(trackedConn* c, int fd) { shares_[c->share]->waiting.RemoveForeign(fd); }

void workerPool::serviceRound(worker& w, share& s, int timeoutMs) {
  s.buried.BeginRound();
  waitingSet::event events[pollBatch];
  trackedConn* woken[pollBatch * 2];
  std::size_t count = 0;
  int n = s.waiting.Poll(events, pollBatch, timeoutMs, &w == s.own);
  for (int i = 0; i < n; ++i) {
    trackedConn* c = events[i].conn;
    if (events[i].foreign) {
      c->foreignReady.store(true);
    } else {
      if (events[i].flags & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->hungUp.store(true);
      c->socketEvent.store(true);
    }
    if (c->Wake()) woken[count++] = c;
  }
  std::vector<trackedConn*> more;  // past the batch; rare
  millis now = nowMillis();
  if (s.nextDue.load() <= now) {
    std::lock_guard lock(s.mu);
    while (timerNode* t = s.timers.PopDue(now)) {
      auto* c = static_cast<trackedConn*>(t->owner);
      // Against SetDeadline: this clears the mark and then reads the deadline; it writes the
      // deadline and then reads the mark. One of them sees the other's write.
      c->armedAt.store(never);
      millis d = c->deadline.load();
      if (d != never && d > now) {
        s.timers.Set(t, d);
        c->armedAt.store(d);
      } else if (c->Wake()) {
        if (count < std::size(woken))
          woken[count++] = c;
        else
          more.push_back(c);
      }
    }
    s.nextDue.store(s.timers.Next());
  }
  s.progress.fetch_add(1, std::memory_order_relaxed);
  // Connections whose request waits on a fiber go to that fiber's worker; the others to the
  // share's queue, in one go.
  trackedConn* unpinned[pollBatch * 2];
  std::size_t free = 0;
  auto route = [&](trackedConn* c) {
    if (c->runner.load(std::memory_order_acquire) >= 0)
      dispatch(c);
    else
      unpinned[free++] = c;
    if (free == std::size(unpinned)) s.push(unpinned, free), free = 0;
  };
  for (std::size_t i = 0; i < count; ++i) route(woken[i]);
  for (trackedConn* c : more) route(c);
  if (free > 0) s.push(unpinned, free);
  if (&w != s.own && free > 0 && s.own->sleeping.load()) s.waiting.Wake();

  s.buried.EndRound();
}

bool workerPool::runQueued(worker& w, share* s) {
  bool ran = false;
  for (;;) {
    if (w.mineCount.load() > 0) {
      {
        std::lock_guard lock(w.mu);
        w.running.swap(w.mine);
        w.mineCount.store(0);
      }
      for (trackedConn* c : w.running) c->Resume();
      w.running.clear();
      ran = true;
      continue;
    }
    trackedConn* c = s ? s->take() : nullptr;
    if (!c) return ran;
    c->Resume();
    ran = true;
  }
}

void workerPool::lend(worker& w, share& s) {
  // While the share's own worker is away, serve what comes on the share; stop once a round
  // brings nothing, and the watchdog lends again if the worker is still away.
  for (int rounds = 0; rounds < 1000 && !stopping_.load(); ++rounds) {
    serviceRound(w, s, 0);
    if (!runQueued(w, &s)) return;
  }
}

void workerPool::noteBusy(bool busy) {
  if (busy) {
    if (busy_.fetch_add(1) == 0) busy_.notify_one();
  } else {
    busy_.fetch_sub(1);
  }
}

void workerPool::runShareWorker(worker& w) {
  blockSignals();
  currentWorker = &w;
  share& s = *w.own;
  for (;;) {
    bool ran = runQueued(w, &s);
    if (int l = w.lendTo.exchange(-1); l >= 0) {
      lend(w, *shares_[std::size_t(l)]);
      continue;
    }
    if (stopping_.load() && w.fibers.load() == 0) break;
    int timeoutMs = 0;
    if (!ran) {
      // Sleep until an event, a wake-up or the first timer; nothing wakes while nothing is due.
      w.sleeping.store(true);
      if (w.hasQueued() || stopping_.load()) {
        w.sleeping.store(false);
      } else {
        millis due = s.nextDue.load();
        timeoutMs = due == never ? -1 : int(std::clamp<millis>(due - nowMillis() + 1, 0, 1 << 30));
      }
    }
    if (timeoutMs != 0) noteBusy(false);
    serviceRound(w, s, timeoutMs);
    if (timeoutMs != 0) noteBusy(true);
    w.sleeping.store(false);
  }
  noteBusy(false);
}

void workerPool::runSpare(worker& w) {
  blockSignals();
  currentWorker = &w;
  auto lastWork = Clock::now();
  for (;;) {
    bool ran = runQueued(w, nullptr);
    if (int l = w.lendTo.exchange(-1); l >= 0) {
      lend(w, *shares_[std::size_t(l)]);
      ran = true;
    }
    if (ran) lastWork = Clock::now();
    if (stopping_.load() && w.fibers.load() == 0) break;
    if (w.fibers.load() == 0 && Clock::now() - lastWork >= spareIdleFor) {
      // No connection can name this worker now: ending is safe unless work was just handed over.
      std::lock_guard lock(spareMu_);
      if (!w.hasQueued()) {
        w.ending = true;
        break;
      }
      continue;
    }
    w.sleeping.store(true);
    if (!w.hasQueued() && !stopping_.load()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(spareIdleFor - (Clock::now() - lastWork)).count();
      pollfd p{w.wakeFd, POLLIN, 0};
      noteBusy(false);
      // With fibers of its own it stays until they end, however long they wait.
      ::poll(&p, 1, w.fibers.load() > 0 ? -1 : int(std::max<long long>(left, 0)));
      noteBusy(true);
      std::uint64_t count;
      [[maybe_unused]] ssize_t got = ::read(w.wakeFd, &count, sizeof count);
    }
    w.sleeping.store(false);
  }
  noteBusy(false);
  w.ended.store(true);
}

bool workerPool::startSpare(unsigned lendTo) {
  std::lock_guard lock(spareMu_);
  for (auto& w : workers_) {
    if (w->own || w->started) continue;
    if (w->thread.joinable()) w->thread.join();  // a spare that ended in this place
    w->ended.store(false);
    w->ending = false;
    w->lendTo.store(int(lendTo));
    busy_.fetch_add(1);
    try {
      w->thread = std::thread([this, p = w.get()] { runSpare(*p); });
    } catch (const std::system_error&) {
      busy_.fetch_sub(1);
      return false;
    }
    w->started = true;
    server_.counters.Add(server_.counters.workersStarted);
    return true;
  }
  return false;
}

void workerPool::runWatchdog() {
  blockSignals();
  for (;;) {
    // Nothing can be held up while every worker sleeps in its waiting set.
    for (int b = busy_.load(); b == 0 && !stopping_.load(); b = busy_.load()) busy_.wait(0);
    {
      std::unique_lock lock(watchdogMu_);
      watchdogStop_.wait_for(lock, heldUpAfter, [&] { return stopping_.load(); });
    }
    if (stopping_.load()) return;
    millis now = nowMillis();
    for (auto& sp : shares_) {
      share& s = *sp;
      std::uint64_t progress = s.progress.load(std::memory_order_relaxed);
      bool heldUp = progress == s.progressSeen && !s.own->sleeping.load();
      s.progressSeen = progress;
      if (!heldUp) continue;
      pollfd p{s.waiting.Fd(), POLLIN, 0};
      bool waiting = s.readyCount.load() > 0 || s.nextDue.load() <= now || ::poll(&p, 1, 0) > 0;
      if (!waiting) continue;
      // An idle worker first, then an idle spare, then a new spare.
      worker* helper = nullptr;
      {
        std::lock_guard lock(spareMu_);
        for (auto& w : workers_) {
          bool idle = w->sleeping.load() && w->lendTo.load() < 0 && (w->own || (w->started && !w->ending));
          if (idle && w->own != &s) {
            helper = w.get();
            break;
          }
        }
      }
      if (!helper && startSpare(s.index)) continue;
      if (!helper) {
        server_.reports.Reached(bound::workers, errorLog_, [&] {
          return std::to_string(shares_.size()) + " workers and " + std::to_string(maxSpares_) + " spares";
        });
        continue;
      }
      helper->lendTo.store(int(s.index));
      helper->wake();
    }
    std::lock_guard lock(spareMu_);
    for (auto& w : workers_)
      if (!w->own && w->started && w->ended.load()) {
        w->thread.join();
        w->started = false;
      }
  }
}

}  // namespace kit::http
