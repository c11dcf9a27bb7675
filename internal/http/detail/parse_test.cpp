#include "internal/http/detail/parse.hpp"

#include <gtest/gtest.h>

#include "internal/http/handler.hpp"

#include <optional>
#include <ostream>
#include <string>

namespace kit::http {

void PrintTo(refusal r, std::ostream* os) { *os << "refusal answered " << refusalStatus(r); }

namespace {

struct parsed {
  refusal r;
  Request req;
  bool keepAlive = false;
  std::optional<std::string> body;  // what a body of the given bytes decodes to; none when malformed
};

// Parses the header block and decodes the body bytes after it, a few at a time.
parsed parse(const std::string& block, const std::string& body = "") {
  parsed out;
  parser p(out.req, 100);
  out.r = parseHeaderBlock(p, block, out.req);
  if (out.r != refusal::none) return out;
  out.keepAlive = p.keep_alive();
  std::string got;
  char buf[3];
  std::string_view in = body;
  while (!p.is_done()) {
    if (in.empty()) return out;  // the body did not end
    p.Output(buf, sizeof buf);
    boost::system::error_code ec;
    std::size_t used = p.put(boost::asio::const_buffer(in.data(), std::min<std::size_t>(in.size(), 5)), ec);
    if (ec && ec != boost::beast::http::error::need_buffer && ec != boost::beast::http::error::need_more) return out;
    in.remove_prefix(used);
    got.append(buf, sizeof buf - p.Left());
  }
  out.body = got;
  return out;
}

TEST(ParseHeaderBlock, LinesEndInCRLFOrABareLF) {
  for (const std::string block : {"GET /a HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n", "GET /a HTTP/1.1\nHost: x\nX-A: 1\n\n",
                                   "GET /a HTTP/1.1\r\nHost: x\nX-A: 1\r\n\n"}) {
    SCOPED_TRACE(block);
    auto [r, req, keepAlive, body] = parse(block);
    ASSERT_EQ(r, refusal::none);
    EXPECT_EQ(req.Method, "GET");
    EXPECT_EQ(req.Path, "/a");
    EXPECT_EQ(req.Host, "x");
    EXPECT_EQ(req.Headers.Get("X-A"), "1");
    EXPECT_EQ(req.Headers.Len(), 2u);
    EXPECT_TRUE(keepAlive);
  }
}

TEST(ParseHeaderBlock, RequestLineAndVersion) {
  struct {
    const char* name;
    std::string line;
    refusal want;
    int minor = 0;
  } cases[] = {
      {"1.1", "GET / HTTP/1.1", refusal::none, 1},
      {"1.0", "GET / HTTP/1.0", refusal::none, 0},
      {"a later 1.x is served as 1.1", "GET / HTTP/1.2", refusal::none, 2},
      {"the last 1.x", "GET / HTTP/1.9", refusal::none, 9},
      {"major 2", "GET / HTTP/2.0", refusal::badVersion},
      {"major 0", "GET / HTTP/0.9", refusal::badVersion},
      {"major 9", "GET / HTTP/9.1", refusal::badVersion},
      {"a space in the target", "GET /minecraft status HTTP/1.1", refusal::malformed},
      {"no minor version", "GET / HTTP/1", refusal::malformed},
      {"two-digit minor", "GET / HTTP/1.10", refusal::malformed},
      {"two-digit major", "GET / HTTP/11.1", refusal::malformed},
      {"lower-case name", "GET / http/1.1", refusal::malformed},
      {"no version", "GET /", refusal::malformed},
      {"only a method", "GET", refusal::malformed},
      {"two spaces", "GET  / HTTP/1.1", refusal::malformed},
      {"a space first", " GET / HTTP/1.1", refusal::malformed},
      {"a space last", "GET / HTTP/1.1 ", refusal::malformed},
      {"a tab between", "GET\t/ HTTP/1.1", refusal::malformed},
      {"not a token", "G@T / HTTP/1.1", refusal::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.line + "\r\nHost: x\r\n\r\n");
    EXPECT_EQ(got.r, c.want);
    if (c.want == refusal::none) {
      EXPECT_EQ(got.req.ProtoMajor, 1);
      EXPECT_EQ(got.req.ProtoMinor, c.minor);
    }
  }
  EXPECT_FALSE(parse("GET / HTTP/1.2\nHost: x\nConnection: close\n\n").keepAlive);
  EXPECT_EQ(refusalStatus(refusal::badVersion), 505);
  EXPECT_EQ(refusalStatus(refusal::malformed), 400);
}

TEST(ParseHeaderBlock, OnlyChunkedAloneIsDecoded) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  struct {
    const char* name;
    std::string fields;
    refusal want;
  } cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", refusal::none},
      {"in another case", "Transfer-Encoding: Chunked\r\n", refusal::none},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", refusal::unknownCoding},
      {"a parameter", "Transfer-Encoding: chunked;q=1\r\n", refusal::unknownCoding},
      {"a coding on its own line first", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", refusal::unknownCoding},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", refusal::malformed},
      {"chunked in one list twice", "Transfer-Encoding: chunked, chunked\r\n", refusal::malformed},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", refusal::malformed},
      {"no chunked", "Transfer-Encoding: gzip\r\n", refusal::malformed},
      {"and a length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", refusal::malformed},
      {"a length first", "Content-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n", refusal::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(head + c.fields + "\r\n", chunks);
    EXPECT_EQ(got.r, c.want);
    if (c.want == refusal::none) {
      EXPECT_EQ(got.body, "abc");
    }
  }
  EXPECT_EQ(refusalStatus(refusal::unknownCoding), 501);
}

TEST(ParseHeaderBlock, BodiesOfEachFraming) {
  const std::string chunked = "POST / HTTP/1.1\nHost: x\nTransfer-Encoding: chunked\n\n";
  struct {
    const char* name;
    std::string block, body;
    std::optional<std::string> want;
  } cases[] = {
      {"none", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", "", ""},
      {"by length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n", "hello world", "hello world"},
      {"chunked with bare LFs but after the data", chunked, "5\nhello\r\n6;ext=1\n world\r\n0\nX-Trailer: t\n\n",
       "hello world"},
      {"chunked, malformed", chunked, "5\nhelloX", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.block, c.body);
    ASSERT_EQ(got.r, refusal::none);
    EXPECT_EQ(got.body, c.want);
  }
}

TEST(ParseHeaderBlock, WhatReceiversReadDifferentlyIsMalformed) {
  for (const std::string block : {"GET / HTTP/1.1\rHost: x\r\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n",
                                  "GET / HTTP/1.1\nHost: x\nX-A: a\n folded\n\n", "GET / HTTP/1.1\r\nHost: x\r\nX-A: \x01\r\n\r\n",
                                  "GET / HTTP/1.1\nHost: x\nHost: y\n\n", "GET / HTTP/1.1\n\n"}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(parse(block).r, refusal::malformed);
  }
}

}  // namespace
}  // namespace kit::http
