#pragma once
// For the tests of the checks ahead of the routes: one request through a middleware, with what
// it let through, counted and answered.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "internal/http/httptest.hpp"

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

}  // namespace kit::server::servertest
