#pragma once
// Inside the server: a request's body, read on demand from the connection through the parser,
// within the request's read deadline.

#include "internal/http/handler.hpp"
#include "internal/http/detail/parse.hpp"
#include "internal/http/detail/readbuffer.hpp"

namespace kit::http {

class response;

class bodyReader final : public BodyReader {
 public:
  bodyReader(readBuffer& in, deadlineSocket& sock) : in_(in), sock_(sock) {}

  // Starts on the body of the next request on the connection.
  void Begin(parser& p, Deadline readDeadline, bool wantsContinue);

  std::pair<std::size_t, Err> Read(char* buf, std::size_t n) override;
  void Abandon() override {
    abandoned_ = true;
    tooLarge_ = delivered_ > MaxBodyBytes;
  }
  // Whether the read deadline cut the body short, and whether it was given up past the kit's
  // limit (ReadAll reads one byte more to tell).
  bool TimedOut() const { return err_ == ErrTimeout; }
  bool TooLarge() const { return tooLarge_; }

  // Reads and drops what the handler left unread, up to a bound and without waiting for more
  // to arrive, so an unread body never holds up a worker; true when the body ended.
  bool Drain();

  // The reply whose start decides whether a 100 Continue is still due.
  void Attach(const response* r) { resp_ = r; }
  // The exchange is over: later reads fail.
  void Detach() { p_ = nullptr; }

 private:
  // Reads more of the connection; waits up to the read deadline unless draining.
  Err fill();

  parser* p_ = nullptr;
  readBuffer& in_;
  deadlineSocket& sock_;
  Deadline readDeadline_ = noDeadline;
  bool wantsContinue_ = false;
  bool draining_ = false;
  bool abandoned_ = false;
  bool tooLarge_ = false;
  std::uint64_t delivered_ = 0;  // body bytes handed to the handler
  const response* resp_ = nullptr;
  Err err_;
};

}  // namespace kit::http
