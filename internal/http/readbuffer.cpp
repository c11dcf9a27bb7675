#include "internal/http/readbuffer.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kit::http {

namespace {
// Enough for the header block of nearly every request in one read.
constexpr std::size_t firstCapacity = 4096;

// Buffers of the first size that connections gave back on this thread, for the next one that
// needs one: a connection between requests holds none, and taking one costs no allocation.
class spareBuffers {
 public:
  ~spareBuffers() {
    for (char* b : spare_) delete[] b;
  }
  std::unique_ptr<char[]> Take() {
    if (spare_.empty()) return std::unique_ptr<char[]>(new char[firstCapacity]);
    char* b = spare_.back();
    spare_.pop_back();
    return std::unique_ptr<char[]>(b);
  }
  void Give(std::unique_ptr<char[]> b) {
    if (spare_.size() < maxSpare) spare_.push_back(b.release());
  }

 private:
  static constexpr std::size_t maxSpare = 16;
  std::vector<char*> spare_;
};

spareBuffers& spares() {
  thread_local spareBuffers s;
  return s;
}
}  // namespace

void readBuffer::Consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

void readBuffer::reallocate(std::size_t capacity) {
  std::unique_ptr<char[]> fresh;
  if (capacity == firstCapacity)
    fresh = spares().Take();
  else if (capacity > 0)
    fresh.reset(new char[capacity]);
  if (fresh && Size() > 0) std::memcpy(fresh.get(), data_.get() + begin_, Size());
  end_ -= begin_;
  begin_ = 0;
  if (capacity_ == firstCapacity) spares().Give(std::move(data_));
  data_ = std::move(fresh);
  capacity_ = capacity;
}

void readBuffer::makeRoom() {
  if (end_ < capacity_) return;
  if (begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (end_ < capacity_) return;
  }
  // Doubling keeps what a growing header block holds under twice its size; past the largest
  // block that is ever needed, growth is by small steps.
  std::size_t grown = std::min(capacity_ * 2, maxCapacity_);
  reallocate(grown > capacity_ ? std::max(firstCapacity, grown) : capacity_ + firstCapacity);
}

Err readBuffer::Fill(deadlineSocket& sock, Deadline deadline) {
  makeRoom();
  std::size_t room = capacity_ - end_;
  auto [n, err] = sock.ReadSome(data_.get() + end_, room, deadline);
  end_ += n;
  drained_ = !err && n < room;
  return err;
}

Err readBuffer::FillNow(deadlineSocket& sock) {
  makeRoom();
  std::size_t room = capacity_ - end_;
  auto [n, err] = sock.ReadNow(data_.get() + end_, room);
  end_ += n;
  drained_ = err == ErrWouldBlock || (!err && n < room);
  return err;
}

void readBuffer::Trim() {
  if (Empty()) {
    if (capacity_ > 0) reallocate(0);
    return;
  }
  if (capacity_ > 4 * firstCapacity && Size() <= capacity_ / 4) reallocate(std::max(firstCapacity, Size()));
}

}  // namespace kit::http
