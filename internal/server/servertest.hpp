#pragma once
// For the tests of the checks ahead of the routes: one request through a middleware, with what
// it let through, counted and answered.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/http/httptest.hpp"
#include "internal/log/detail.hpp"
#include "internal/log/log.hpp"

namespace kit::server::servertest {

struct Outcome {
  bool Passed = false;        // the next handler ran
  std::uint64_t Counted = 0;  // by how much the refusal count grew
  http::httptest::ResponseRecorder Reply;
};

inline Outcome Run(const http::Middleware& m, http::Request& r, const std::atomic<std::uint64_t>& count) {
  Outcome o;
  auto before = count.load();
  m([&](http::ResponseWriter&, http::Request&) { o.Passed = true; })(o.Reply, r);
  o.Counted = count.load() - before;
  return o;
}

// Checks that the reply is the plain-text refusal with the status and the text.
inline void ExpectRefusal(const http::httptest::ResponseRecorder& w, int status, const std::string& text) {
  EXPECT_EQ(w.Code, status);
  EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Body, text + "\n");
}

// A production logger whose lines a test reads.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("log", 0)) {
    auto [logger, err] = log::detail::Build(log::NewProductionConfig(), [] { return std::int64_t(0); }, fd_, fd_);
    EXPECT_FALSE(err);
    Logger = logger;
  }
  ~LogCapture() { ::close(fd_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::string text(1 << 20, '\0');
    ssize_t n = ::pread(fd_, text.data(), text.size(), 0);
    text.resize(n > 0 ? std::size_t(n) : 0);
    return text;
  }
  // The last line, without its line feed; empty when there is none.
  std::string LastLine() const {
    std::string text = Text();
    if (text.empty()) return "";
    text.pop_back();
    return text.substr(text.rfind('\n') + 1);
  }

  std::shared_ptr<log::Logger> Logger;

 private:
  int fd_;
};

}  // namespace kit::server::servertest
