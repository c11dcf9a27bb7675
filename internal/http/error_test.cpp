/*
 * Checks error replies through an in-memory recorder, and status texts by code.
 */
#include "internal/http/error.hpp"

#include <gtest/gtest.h>

#include "internal/http/httptest.hpp"
#include "internal/http/status.hpp"

namespace kit::http {
namespace {

TEST(Error, WritesPlainTextAndDropsALengthSetBefore) {
  httptest::ResponseRecorder w;
  // Neither value may survive: 99 would contradict the 19-byte body, 18 characters and the line
  // feed.
  w.Headers().Set("Content-Length", "99");
  w.Headers().Set("Content-Type", "application/json");
  Error(w, "404 page not found", 404);
  EXPECT_EQ(w.Code, 404);
  // Sent is copied when the status is written, so this also shows that the removal came before it.
  EXPECT_FALSE(w.Sent.Has("Content-Length"));
  EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Sent.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Body, "404 page not found\n");
}

TEST(StatusText, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace kit::http
