#pragma once
// Inside the server: finding a request's header block among the bytes read, and parsing it
// into a Request, with the reasons the server refuses one by itself.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/http/handler.hpp"
#include "internal/http/readbuffer.hpp"

namespace kit::http {

// Why the server answers a request itself, before any handler runs.
enum class refusal {
  none,
  malformed,       // 400: not HTTP, an ambiguous length, a bad Host or target, control characters
  tooLarge,        // 431: the header block is over its size or field limit
  badVersion,      // 505: an HTTP version other than 1.x
  badExpectation,  // 417: an Expect other than 100-continue
};
// The status a refusal is answered with.
int refusalStatus(refusal r);

// Where the header block of the request at the front of the buffer stands. Empty lines before
// a request are dropped. scanned carries over between calls, so each byte is searched once.
struct headerBlock {
  enum { incomplete, whole, tooLarge } state;
  std::size_t length = 0;  // of the whole block, its final empty line included
};
headerBlock findHeaderBlock(readBuffer& in, std::size_t limit, std::size_t& scanned);

// The protocol library's request parser, storing fields straight into our request and body
// bytes straight into the body reader's buffer.
class parser final : public boost::beast::http::basic_parser<true> {
 public:
  parser(Request& req, std::size_t maxFields) : req_(req), maxFields_(maxFields) {}
  int Version = 0;
  int Hosts = 0;
  bool HasTransferEncoding = false, HasContentLength = false;
  bool TooManyFields = false;
  std::string Target;

  // Where the next body bytes go.
  void Output(char* buf, std::size_t n) { out_ = buf, left_ = n; }
  std::size_t Left() const { return left_; }

 private:
  using sv = boost::beast::string_view;
  using ec_t = boost::system::error_code;
  void on_request_impl(boost::beast::http::verb, sv method, sv target, int version, ec_t&) override;
  void on_response_impl(int, sv, int, ec_t&) override {}
  void on_field_impl(boost::beast::http::field f, sv name, sv value, ec_t& ec) override;
  void on_header_impl(ec_t&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ec_t&) override {}
  std::size_t on_body_impl(sv body, ec_t& ec) override { return store(body, ec); }
  void on_chunk_header_impl(std::uint64_t, sv, ec_t&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv body, ec_t& ec) override { return store(body, ec); }
  void on_finish_impl(ec_t&) override {}
  std::size_t store(sv body, ec_t& ec);

  Request& req_;
  std::size_t maxFields_;
  char* out_ = nullptr;
  std::size_t left_ = 0;
};

// Parses the whole header block at the front of the buffer into the request and consumes it.
// Fills Method, the target's parts, the version, Headers and Host.
refusal parseHeader(parser& p, readBuffer& in, std::size_t blockLength, Request& req);

}  // namespace kit::http
