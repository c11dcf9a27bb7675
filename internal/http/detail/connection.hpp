#pragma once
// Inside the server: one accepted socket, from its first request to its close. Its share's
// thread alone runs it. Between requests it holds no thread and no stack; a request whose header
// block is whole runs on a fiber of its own, which is set aside whenever it must wait (for its
// client, its body, room to write, a child) and resumed by the same thread when it can go on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/await/await.hpp"
#include "internal/http/detail/body.hpp"
#include "internal/http/detail/fiber.hpp"
#include "internal/http/detail/parse.hpp"
#include "internal/http/detail/readbuffer.hpp"
#include "internal/http/detail/response.hpp"
#include "internal/http/detail/settings.hpp"
#include "internal/http/detail/share.hpp"
#include "internal/http/detail/socket.hpp"

namespace kit::http {

class engine;

// A connection's phase. Only the connection moves it, along the moves allowed() lists; others
// only read it.
enum class connPhase : std::uint8_t {
  fresh,      // accepted, no request yet
  idle,       // between requests
  reading,    // a request's header block has begun, or waits for a handler slot
  serving,    // a handler runs on the connection's fiber
  lingering,  // the reply is out and the write side closed; what the client still sends is read away
  ended,      // closed; freed once its share can no longer name it
};
// Whether a connection may move from one phase to another.
bool allowed(connPhase from, connPhase to);
constexpr unsigned maskOf(connPhase p) { return 1u << unsigned(p); }

// Why a connection was told from outside to end: the server closes, or its unfinished header
// block is among those holding the most past their bound.
enum class cutCause : std::uint8_t { closed, headerBudget };

class connection final : public resident, private socketWaiter, private await::Parker, private response::pipeline {
 public:
  connection(engine& server, share& home, std::shared_ptr<const serveSettings> settings, int fd, std::string remoteAddr);
  ~connection() override;

  share& Home() const { return home_; }
  connPhase Phase() const { return phase_.load(std::memory_order_relaxed); }
  // Bytes of an unfinished header block the connection holds.
  std::size_t Unfinished() const { return unfinished_.load(std::memory_order_relaxed); }
  // From any thread, under the server's lock: tells the connection to end, for the cause; true
  // when this call told it first (the caller then wakes it).
  bool Cut(cutCause why);
  bool CutFor(cutCause why) const;

  void Run() override;

 private:
  enum class ending { quiet, graceful, abort };
  enum class next { go, rest, gone };  // go: the phase changed, look again
  struct outcome {
    bool keep;   // the connection carries on with its next request
    ending how;  // else how it ends
  };

  void moveTo(connPhase to);
  Deadline deadlineFrom(std::chrono::steady_clock::time_point start) const;
  void wakeAt(Deadline d);
  std::size_t headerLimit() const { return settings_->maxHeaderBytes + 4096; }
  void holdUnfinished(std::size_t bytes);

  next begin();
  next awaitRequest();
  next readHeader();
  next awaitSlot();
  next beginServing();
  next startServing();
  // Goes on with the request on the fiber: rest while it still waits, else what follows it.
  next resumeServing();
  next finishServing();
  next linger();
  next shed();
  next close(ending how);

  void serve();
  // Says in the error log that the request's handler failed with an exception.
  void panic(const char* what);
  outcome serveRequest(std::size_t blockLength);
  outcome refuse(refusal r, bool tooManyFields = false);
  bool KeepAfterReply() override;
  std::unique_ptr<HandedOver> HandOver(fd::Unique socket, bool chunked) override;
  Err WaitSocket(unsigned interest, Deadline until) override;
  Err Park(int fd, unsigned interest, await::Deadline until) override;
  void Offload(const std::function<void()>& work) override;
  // Takes back the slot a request gave up to wait on its client; false while it waits for one.
  bool retakeSlot();
  void giveSlot();

  engine& server_;
  share& home_;
  std::shared_ptr<const serveSettings> settings_;
  deadlineSocket sock_;
  std::string remoteAddr_;
  std::atomic<connPhase> phase_{connPhase::fresh};
  std::atomic<std::uint8_t> cuts_{0};  // a bit for each cause the connection was cut for
  std::atomic<std::size_t> unfinished_{0};
  bool begun_ = false;
  bool added_ = false;  // to its share's waiting set

  std::chrono::steady_clock::time_point accepted_;
  std::chrono::steady_clock::time_point started_;  // when the current request's first bytes arrived
  Deadline phaseDeadline_ = noDeadline;  // of waiting for a request, its header block, a slot, or lingering
  readBuffer in_;
  std::size_t scanned_ = 0;  // of the unfinished header block, searched for its end
  std::size_t readThisTurn_ = 0;
  std::size_t lingered_ = 0;
  bool lookedBeforeEnding_ = false;
  Context baseCtx_;
  std::shared_ptr<bodyReader> body_;
  std::string head_;  // the header block of a reply on its way out
  parser* serving_ = nullptr;  // the request being answered, while it is

  fiber* fiber_ = nullptr;  // the request being served, while it runs or waits
  bool holdsSlot_ = false, waitsForSlot_ = false;
  bool waitsOnClient_ = false;  // the fiber waits for the client, until clientDeadline_
  Deadline clientDeadline_ = noDeadline;
  refusal refusal_ = refusal::none;
  std::size_t blockLength_ = 0;
  outcome outcome_{false, ending::abort};
  bool replyBegun_ = false;  // some of the last reply went out
};

}  // namespace kit::http
