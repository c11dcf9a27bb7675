#pragma once
// Inside the server: finding a request's header block among the bytes read, parsing it into a
// Request, with the reasons the server refuses one by itself, and decoding the body that follows.
// A line may end in CRLF or in a bare LF (RFC 9112 §2.2), in the header block and in a chunked
// body alike; a CR anywhere else is refused.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/detail/chunked.hpp"
#include "internal/http/detail/readbuffer.hpp"

namespace kit::http {

class Request;

// Why the server answers a request itself, before any handler runs.
enum class refusal {
  none,
  malformed,       // 400: not HTTP, an ambiguous length, a bad Host or target, control characters
  tooLarge,        // 431: the header block is over its size or field limit
  badVersion,      // 505: a well-formed HTTP version whose major version is not 1
  badExpectation,  // 417: an Expect other than 100-continue
  unknownCoding,   // 501: a transfer coding other than chunked alone
};
// The status a refusal is answered with, and the text of its reply when it has one of its own
// (else the status and its reason).
int refusalStatus(refusal r);
std::string_view refusalText(refusal r);

// Where the header block of the request at the front of the buffer stands. Empty lines before
// a request are dropped. scanned carries over between calls, so each byte is searched once.
struct headerBlock {
  enum { incomplete, whole, tooLarge } state;
  std::size_t length = 0;  // of the whole block, its final empty line included
};
headerBlock findHeaderBlock(readBuffer& in, std::size_t limit, std::size_t& scanned);

// One request's parser: the protocol library's for the header block and a body of declared
// length, our chunk decoder for a chunked body. Fields go straight into our request and body
// bytes straight into the body reader's buffer.
class parser {
 public:
  parser(Request& req, std::size_t maxFields) : fields_(req, maxFields, out_) {}

  // Whether the header block held more fields than allowed (refused as tooLarge).
  bool TooManyFields() const { return fields_.TooManyFields; }

  // Whether the connection may carry another request after this one.
  bool keep_alive() const { return fields_.keep_alive(); }
  // Whether the body has been read to its end; at once for a request without one.
  bool is_done() const { return chunks_ ? chunks_->Done() : fields_.is_done(); }

  // Where the next body bytes go.
  void Output(char* buf, std::size_t n) { out_.buf = buf, out_.left = n; }
  std::size_t Left() const { return out_.left; }
  // Decodes body bytes from in into the output and gives how many it used. ec is need_buffer
  // when the output filled up before in was used, and another error when the body is malformed.
  std::size_t put(boost::asio::const_buffer in, boost::system::error_code& ec);

 private:
  friend refusal parseHeaderBlock(parser& p, std::string_view block, Request& req);

  struct output {
    char* buf = nullptr;
    std::size_t left = 0;
  };

  // The protocol library's parser, with what the checks after it need to know of the fields.
  class fieldParser final : public boost::beast::http::basic_parser<true> {
   public:
    fieldParser(Request& req, std::size_t maxFields, output& out) : req_(req), maxFields_(maxFields), out_(out) {}
    int Hosts = 0;
    int TransferEncodings = 0;  // field lines
    bool HasContentLength = false;
    bool TooManyFields = false;
    std::string Target;

   private:
    using sv = boost::beast::string_view;
    using ec_t = boost::system::error_code;
    void on_request_impl(boost::beast::http::verb, sv method, sv target, int version, ec_t&) override;
    void on_response_impl(int, sv, int, ec_t&) override {}
    void on_field_impl(boost::beast::http::field f, sv name, sv value, ec_t& ec) override;
    void on_header_impl(ec_t&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, ec_t&) override {}
    std::size_t on_body_impl(sv body, ec_t& ec) override;
    void on_chunk_header_impl(std::uint64_t, sv, ec_t&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, sv, ec_t&) override { return 0; }
    void on_finish_impl(ec_t&) override {}

    Request& req_;
    std::size_t maxFields_;
    output& out_;
  };

  output out_;
  fieldParser fields_;
  std::optional<chunkDecoder> chunks_;  // set for a chunked body
};

// Parses a whole header block, its final empty line included, into the request: Method, the
// target's parts, the version, Headers and Host.
refusal parseHeaderBlock(parser& p, std::string_view block, Request& req);
// Parses the header block at the front of the buffer and consumes it.
refusal parseHeader(parser& p, readBuffer& in, std::size_t blockLength, Request& req);

}  // namespace kit::http
