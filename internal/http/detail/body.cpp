#include "internal/http/detail/body.hpp"

#include <boost/beast/http/error.hpp>

#include "internal/http/detail/response.hpp"

namespace kit::http {

namespace bhttp = boost::beast::http;

namespace {
const Err& errBodyClosed = NewSharedErr("http: invalid Read on closed Body");
const Err& errBadBody = NewSharedErr("http: malformed request body");
}  // namespace

void bodyReader::Begin(parser& p, Deadline readDeadline, bool wantsContinue) {
  p_ = &p;
  readDeadline_ = readDeadline;
  wantsContinue_ = wantsContinue;
  draining_ = abandoned_ = tooLarge_ = false;
  delivered_ = 0;
  resp_ = nullptr;
  err_ = nullptr;
}

Err bodyReader::fill() { return draining_ ? in_.FillNow(sock_) : in_.Fill(sock_, readDeadline_); }

std::pair<std::size_t, Err> bodyReader::Read(char* buf, std::size_t n) {
  if (!p_) return {0, errBodyClosed};
  if (p_->is_done()) return {0, ErrEOF};
  if (err_) return {0, err_};
  if (n == 0) return {0, nullptr};
  if (wantsContinue_ && resp_ && !resp_->Started()) {
    // The client holds its body back until it hears it is welcome.
    wantsContinue_ = false;
    if ((err_ = sock_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", resp_->Bound()))) return {0, err_};
  }
  wantsContinue_ = false;
  for (;;) {
    if (in_.Size() > 0) {
      p_->Output(buf, n);
      boost::system::error_code ec;
      auto view = in_.View();
      std::size_t used = p_->put(boost::asio::const_buffer(view.data(), view.size()), ec);
      in_.Consume(used);
      std::size_t got = n - p_->Left();
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec) {
        err_ = errBadBody;
        return {got, err_};
      }
      if (!draining_) delivered_ += got;
      if (got > 0 || p_->is_done()) return {got, got > 0 ? nullptr : ErrEOF};
      if (used > 0) continue;
    }
    if (Err err = fill()) {
      if (err == ErrWouldBlock) return {0, err};  // only while draining; the reader may go on later
      err_ = (err == ErrEOF) ? ErrUnexpectedEOF : err;
      return {0, err_};
    }
  }
}

bool bodyReader::Drain() {
  if (!p_ || err_ || abandoned_) return p_ && !abandoned_ && p_->is_done();
  if (p_->is_done()) return true;
  if (wantsContinue_) return false;  // never invited, the client may not send it at all
  static constexpr std::size_t drainMax = 256 * 1024;
  draining_ = true;
  char scratch[4096];
  for (std::size_t total = 0; total < drainMax;) {
    auto [n, err] = Read(scratch, sizeof scratch);
    total += n;
    if (err == ErrEOF) return true;
    if (err) return false;
  }
  return p_->is_done();
}

}  // namespace kit::http
