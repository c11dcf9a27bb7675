#pragma once
// Inside the server: the response writer of one exchange. It buffers a small body so the
// reply can carry its length, labels an unlabelled body by sniffing it, and otherwise streams
// with the framing the request allows.

#include <cstdint>
#include <memory>
#include <string>

#include "internal/fd/fd.hpp"
#include "internal/http/handler.hpp"
#include "internal/http/detail/socket.hpp"
#include "internal/http/detail/settings.hpp"

namespace kit::http {

extern const Err& ErrBodyNotAllowed;
extern const Err& ErrContentLength;

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string_view httpDate();

class response final : public ResponseWriter {
 public:
  // The connection, as its reply sees it.
  class pipeline {
   public:
    // Asked when the reply goes out: whether the server still wants the connection for another
    // request (it does not while it stops, unless the client's next request is here already).
    virtual bool KeepAfterReply() = 0;
    // Gives a copy of the socket to the handler, counted by the server until its holder lets
    // it go; see ResponseWriter::HandOver.
    virtual std::unique_ptr<HandedOver> HandOver(fd::Unique socket, bool chunked) = 0;

   protected:
    ~pipeline() = default;
  };
  struct exchange {
    bool head;       // a HEAD request: headers as for GET, no body bytes
    bool http11;     // chunked framing is understood
    bool keepAlive;  // the client wants the connection reused
    pipeline* next;
  };
  // head is where the reply's header block is put together: the connection's, kept from one
  // reply to the next, since a header may wait there for the client.
  response(deadlineSocket& sock, const serveSettings& settings, Deadline writeDeadline, exchange ex, std::string& head);

  Header& Headers() override;
  void WriteHeader(int status) override;
  Err Write(std::string_view data) override;
  Err WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  void Abort() override;
  Err Flush() override;
  void BoundByProgress(std::chrono::nanoseconds idle) override { bound_.idle = idle; }
  std::pair<std::size_t, Err> AwaitRoom(std::size_t most) override;
  std::unique_ptr<HandedOver> HandOver() override;

  // Whether any byte of the reply was sent.
  bool Started() const { return sent_; }
  // Whether the reply cannot be sent whole: a write failed or the handler aborted it.
  bool Cut() const { return err_ != nullptr; }
  // Whether the handler took the connection over: the server then lets it go without a word.
  bool TakenOver() const { return handedOver_; }
  // Whether it was cut because the client took too long to take it.
  bool TimedOut() const { return err_ == ErrTimeout; }
  // How long its writes may wait for the client.
  writeBound Bound() const { return bound_; }
  // Sends what is left of the reply after the handler returned. bodyConsumed says whether the
  // request body was read to its end. The result says whether the connection may carry the
  // next request.
  bool Finish(bool bodyConsumed);

 private:
  enum class framing { none, length, chunked, untilClose };
  // Sends the status line and fields, then what was held back; next is the data about to
  // follow, which helps label the body.
  Err sendHeader(bool complete, std::string_view next);
  Err sendBody(std::string_view data);

  deadlineSocket& sock_;
  const serveSettings& settings_;
  writeBound bound_;
  exchange ex_;
  std::string& head_;

  // The fields as the handler sets them; once the status is written, those that go out, which
  // are the same until the handler asks for its map again: then what goes out is a copy of them
  // as they were, so that its later changes have no effect. Most replies never pay for the copy.
  Header handlerHeader_;
  Header frozen_;
  Header* out_ = &handlerHeader_;
  int status_ = 0;
  bool sent_ = false;
  bool closeAfter_ = false;
  framing framing_ = framing::none;
  std::string buffered_;
  std::int64_t declaredLength_ = -1;
  std::uint64_t written_ = 0;
  bool bodyWritten_ = false;  // Write was called, even with no bytes: the reply has a body to label
  bool handedOver_ = false;
  Err err_;
};

// A reply the server makes itself to a request it cannot serve, as plain text, closing: the
// text and a line feed (the status and its reason when text is empty), and a Retry-After field
// when retryAfter is set. head is where the reply is put together.
Err writeProtocolError(deadlineSocket& sock, int status, writeBound bound, std::string& head, std::string_view text = {},
                       std::string_view retryAfter = {});
// The same reply, for a server that cannot wait for the client to take it.
std::string protocolErrorText(int status, std::string_view text = {}, std::string_view retryAfter = {});
// The 503 of a request the server sheds (too busy, or out of memory), asking the client to come
// back in a second; put together in out without taking any memory.
inline constexpr std::size_t shedReplyMax = 256;
std::string_view shedReply(char (&out)[shedReplyMax]);

}  // namespace kit::http
