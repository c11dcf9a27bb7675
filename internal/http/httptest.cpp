/*
 * Serves a body from a string and records a reply in memory, under the rules handlers rely on: the
 * first status wins, a write without one sends 200, and writes fail after Abort.
 */
#include "internal/http/httptest.hpp"

#include <algorithm>
#include <stdexcept>

namespace kit::http::httptest {

std::pair<std::size_t, Err> StringBodyReader::Read(char* buf, std::size_t n) {
  ++Reads;
  if (pos_ == body_.size()) return {0, end_};
  // Ten bytes with a chunk of 4 and a large enough buffer come as 4, 4 and 2; the end error
  // follows alone, on the next call.
  std::size_t k = std::min({n, chunk_, body_.size() - pos_});
  std::copy_n(body_.data() + pos_, k, buf);
  pos_ += k;
  return {k, nullptr};
}

std::shared_ptr<BodyReader> StringBody(std::string body, std::size_t chunk) {
  return std::make_shared<StringBodyReader>(std::move(body), chunk);
}

Request NewRequest(std::string_view method, std::string_view target, std::string_view body) {
  Request r;
  r.Method.assign(method);
  if (auto err = ParseTarget(target, r)) throw std::invalid_argument(err->Text());
  r.Host = "example.com";
  r.RemoteAddr = "192.0.2.1:1234";
  r.Body = StringBody(std::string(body));
  return r;
}

void ResponseRecorder::WriteHeader(int status) {
  // Counted before the early return, so a test can see a repeated call.
  ++HeaderWrites;
  if (WroteHeader) return;
  WroteHeader = true;
  Code = status;
  Sent = headers_;
}

Err ResponseRecorder::Write(std::string_view data) {
  if (Aborted) return ErrAborted;
  if (!WroteHeader) WriteHeader(200);
  ++BodyWrites;
  Body.append(data);
  return nullptr;
}

}  // namespace kit::http::httptest
