#pragma once
// In-memory requests and a recording response writer, for handler tests that need no socket.
// The recorder keeps exactly what the handler did: it adds no Date, sniffs no Content-Type.

#include <string>
#include <string_view>

#include "internal/http/handler.hpp"

namespace kit::http::httptest {

// A request for the target with the body; the target must parse (see ParseTarget).
Request NewRequest(std::string_view method, std::string_view target, std::string_view body = {});

// A body that yields the given bytes in pieces of at most chunk bytes, then the end error
// (ErrEOF: the body ended), and notes how its reader used it.
class StringBodyReader : public BodyReader {
 public:
  StringBodyReader(std::string body, std::size_t chunk = 4096, Err end = ErrEOF)
      : body_(std::move(body)), chunk_(chunk), end_(std::move(end)) {}
  std::pair<std::size_t, Err> Read(char* buf, std::size_t n) override;
  void Abandon() override { Abandoned = true; }

  bool AtEnd() const { return pos_ == body_.size(); }
  int Reads = 0;           // calls to Read, the one that met the end included
  bool Abandoned = false;  // the reader gave the rest up

 private:
  std::string body_;
  std::size_t chunk_;
  Err end_;
  std::size_t pos_ = 0;
};

std::shared_ptr<BodyReader> StringBody(std::string body, std::size_t chunk = 4096);

class ResponseRecorder : public ResponseWriter {
 public:
  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override;
  Err Write(std::string_view data) override;
  void Abort() override { Aborted = true; }

  int Code = 200;          // the status written, or 200
  bool WroteHeader = false;
  int HeaderWrites = 0;    // how many times WriteHeader was called
  int BodyWrites = 0;
  Header Sent;             // the headers as they were when the status was written
  std::string Body;
  bool Aborted = false;    // Abort was called; later writes fail

 private:
  Header headers_;
};

}  // namespace kit::http::httptest
