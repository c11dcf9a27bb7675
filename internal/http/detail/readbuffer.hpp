#pragma once
// Inside the server: what is read from a connection ahead of the parser. It holds no memory
// while empty, so connections that wait between requests cost only their socket.

#include <cstddef>
#include <string_view>

#include "internal/http/detail/socket.hpp"

namespace kit::http {

class readBuffer {
 public:
  // Grows to at most this much, enough for the largest header block the server takes; a body
  // is read through it as the handler asks, so it needs no more.
  explicit readBuffer(std::size_t maxCapacity) : maxCapacity_(maxCapacity) {}

  ~readBuffer();
  readBuffer(const readBuffer&) = delete;
  readBuffer& operator=(const readBuffer&) = delete;

  std::string_view View() const { return {data_ + begin_, end_ - begin_}; }
  std::size_t Size() const { return end_ - begin_; }
  // What the buffer holds in memory, used or not.
  std::size_t Capacity() const { return capacity_; }
  bool Empty() const { return begin_ == end_; }
  void Consume(std::size_t n);

  // Reads at least one more byte, waiting until the deadline (the socket sets the request
  // aside meanwhile).
  Err Fill(deadlineSocket& sock, Deadline deadline);
  // Reads what has arrived without waiting: ErrWouldBlock when nothing has.
  Err FillNow(deadlineSocket& sock);
  // Whether the last read took everything the socket had: it came up short of the room given,
  // or found nothing. Bytes that arrive later announce themselves with an event.
  bool Drained() const { return drained_; }
  // An event came: the socket may hold more.
  void MayHaveMore() { drained_ = false; }
  // Gives memory back: all of it when nothing is held, and most of a buffer a big request left
  // nearly empty.
  void Trim();
  // Drops what is held, and its memory.
  void Discard() {
    begin_ = end_ = 0;
    Trim();
  }

 private:
  // Room for at least one more byte at the end, moving what is held to the front or growing.
  void makeRoom();
  void reallocate(std::size_t capacity);

  char* data_ = nullptr;
  std::size_t maxCapacity_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
  bool drained_ = false;
};

}  // namespace kit::http
