#include "internal/http/detail/parse.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include "internal/http/handler.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kit::http {

namespace bhttp = boost::beast::http;

int refusalStatus(refusal r) {
  switch (r) {
    case refusal::none: return 0;
    case refusal::malformed: return 400;
    case refusal::tooLarge: return 431;
    case refusal::badVersion: return 505;
    case refusal::badExpectation: return 417;
    case refusal::unknownCoding: return 501;
  }
  return 400;
}

std::string_view refusalText(refusal r) { return r == refusal::unknownCoding ? "Unsupported transfer encoding" : ""; }

headerBlock findHeaderBlock(readBuffer& in, std::size_t limit, std::size_t& scanned) {
  auto view = in.View();
  while (scanned == 0 && (view.starts_with("\r\n") || view.starts_with("\n"))) {
    in.Consume(view[0] == '\n' ? 1 : 2);
    view = in.View();
  }
  // The block ends with its first empty line: a LF, then a LF with or without a CR before it.
  // The search resumes two bytes back, where such an end may have begun.
  constexpr auto none = std::string_view::npos;
  for (auto at = view.find('\n', scanned > 2 ? scanned - 2 : 0); at != none; at = view.find('\n', at + 1)) {
    std::size_t next = at + 1;
    if (next < view.size() && view[next] == '\r') ++next;
    if (next < view.size() && view[next] == '\n') {
      if (next + 1 > limit) return {headerBlock::tooLarge};
      return {headerBlock::whole, next + 1};
    }
  }
  scanned = view.size();
  if (scanned > limit) return {headerBlock::tooLarge};
  return {headerBlock::incomplete};
}

void parser::fieldParser::on_request_impl(bhttp::verb, sv method, sv target, int, ec_t&) {
  req_.Method.assign(method.data(), method.size());
  Target.assign(target.data(), target.size());
}

void parser::fieldParser::on_field_impl(bhttp::field f, sv name, sv value, ec_t& ec) {
  if (req_.Headers.Len() >= maxFields_) {
    TooManyFields = true;
    ec = bhttp::error::header_limit;
    return;
  }
  req_.Headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  if (f == bhttp::field::host) ++Hosts, req_.Host.assign(value.data(), value.size());
  if (f == bhttp::field::transfer_encoding) ++TransferEncodings;
  if (f == bhttp::field::content_length) HasContentLength = true;
}

std::size_t parser::fieldParser::on_body_impl(sv body, ec_t& ec) {
  std::size_t n = std::min(body.size(), out_.left);
  std::memcpy(out_.buf, body.data(), n);
  out_.buf += n, out_.left -= n;
  if (n < body.size()) ec = bhttp::error::need_buffer;
  return n;
}

std::size_t parser::put(boost::asio::const_buffer in, boost::system::error_code& ec) {
  if (!chunks_) return fields_.put(in, ec);
  auto [used, copied] = chunks_->Decode({static_cast<const char*>(in.data()), in.size()}, out_.buf, out_.left);
  out_.buf += copied, out_.left -= copied;
  ec = {};
  if (chunks_->Malformed()) {
    ec = bhttp::error::bad_chunk;
  } else if (used < in.size() && !chunks_->Done()) {
    ec = bhttp::error::need_buffer;
  }
  return used;
}

namespace {

struct blockShape {
  std::size_t lines = 0;
  bool bareLineFeeds = false;
};

// The lines of a header block, or none when it holds what receivers disagree on: control
// characters (but tab), a CR that does not end a line, or a field continued on the next line.
std::optional<blockShape> shapeOf(std::string_view block) {
  static const auto plain = [] {
    std::array<bool, 256> ok{};
    for (int c = 0; c < 256; ++c) ok[std::size_t(c)] = !isControl(static_cast<unsigned char>(c));
    return ok;
  }();
  blockShape shape;
  for (std::size_t i = 0; i < block.size(); ++i) {
#if defined(__SSE2__)
    // Runs without a control byte or DEL, which is most of a block, are passed over 16 at a time.
    const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f);
    while (i + 16 <= block.size()) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data() + i));
      __m128i control = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(x, space), space), _mm_cmpeq_epi8(x, del));
      // A space is no control byte, but only an exact look tells it from one.
      if (int found = _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(x, space), control))) {
        i += std::size_t(std::countr_zero(unsigned(found)));
        break;
      }
      i += 16;
    }
    if (i >= block.size()) break;
#endif
    unsigned char c = block[i];
    if (plain[c]) continue;
    if (c == '\r') {
      if (i + 1 >= block.size() || block[i + 1] != '\n') return std::nullopt;
      ++i;
    } else if (c == '\n') {
      shape.bareLineFeeds = true;
    } else {
      return std::nullopt;
    }
    ++shape.lines;
    if (i + 1 < block.size() && (block[i + 1] == ' ' || block[i + 1] == '\t')) return std::nullopt;
  }
  return shape;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The request line's form: method SP request-target SP "HTTP/" DIGIT "." DIGIT (RFC 9112 §3).
// A line of another form is malformed; a well-formed version whose major version is not 1 is
// one the server does not speak. The protocol library checks the method's and the target's
// characters.
refusal checkRequestLine(std::string_view block, int& minor) {
  std::string_view line = block.substr(0, block.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto methodEnd = line.find(' ');
  if (methodEnd == 0 || methodEnd == std::string_view::npos) return refusal::malformed;
  auto targetEnd = line.find(' ', methodEnd + 1);
  if (targetEnd == methodEnd + 1 || targetEnd == std::string_view::npos) return refusal::malformed;
  std::string_view version = line.substr(targetEnd + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7]))
    return refusal::malformed;
  if (version[5] != '1') return refusal::badVersion;
  minor = version[7] - '0';
  return refusal::none;
}

// The block as the protocol library reads it: each line ending in CRLF, and a version 1.x
// above 1.1 written as 1.1, which is how such a request is served (RFC 9110 §2.5).
std::string libraryForm(std::string_view block, int minor) {
  std::string out;
  out.reserve(block.size() + block.size() / 8);
  for (std::size_t start = 0; start < block.size();) {
    std::size_t end = block.find('\n', start);  // every line of a whole block ends in one
    std::string_view line = block.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += line;
    if (start == 0 && minor > 1) out.back() = '1';
    out += "\r\n";
    start = end + 1;
  }
  return out;
}

bool validHost(std::string_view host) {
  static const auto allowed = [] {
    std::array<bool, 256> ok{};
    for (int c = '!'; c < 0x7f; ++c) ok[std::size_t(c)] = !std::strchr("\"#/<>?@\\^`{|}", c);
    return ok;
  }();
  for (unsigned char c : host)
    if (!allowed[c]) return false;
  return true;
}

}  // namespace

refusal parseHeader(parser& p, readBuffer& in, std::size_t blockLength, Request& req) {
  refusal r = parseHeaderBlock(p, in.View().substr(0, blockLength), req);
  in.Consume(blockLength);
  return r;
}

refusal parseHeaderBlock(parser& p, std::string_view block, Request& req) {
  std::optional<blockShape> shape = shapeOf(block);
  if (!shape) return refusal::malformed;
  int minor = 0;
  if (refusal r = checkRequestLine(block, minor); r != refusal::none) return r;
  std::string rewritten;
  std::string_view text = block;
  if (shape->bareLineFeeds || minor > 1) text = rewritten = libraryForm(block, minor);

  parser::fieldParser& f = p.fields_;
  // The fields' text, without the ": " and line ends, fits in the block.
  req.Headers.Reserve(shape->lines, text.size());
  f.header_limit(std::uint32_t(std::min<std::size_t>(text.size() + 1, UINT32_MAX)));
  f.body_limit(boost::none);
  f.eager(false);
  boost::system::error_code ec;
  f.put(boost::asio::const_buffer(text.data(), text.size()), ec);
  if (f.TooManyFields) return refusal::tooLarge;
  if (ec || !f.is_header_done()) return refusal::malformed;

  req.ProtoMajor = 1;
  req.ProtoMinor = minor;
  if (ParseTarget(f.Target, req)) return refusal::malformed;
  if (f.Hosts > 1 || (f.Hosts == 0 && minor >= 1) || !validHost(req.Host)) return refusal::malformed;
  if (f.TransferEncodings > 0) {
    // A body length the client and a proxy could read differently is refused (RFC 9112 §6.3),
    // and so is a coding the server does not know: decoding it as plain chunked is how a
    // request is smuggled past a proxy that reads it otherwise.
    if (f.HasContentLength || !f.chunked()) return refusal::malformed;
    if (f.TransferEncodings > 1 || !EqualFold(req.Headers.Find("Transfer-Encoding"), "chunked")) return refusal::unknownCoding;
    p.chunks_.emplace();
  }
  if (!req.Target.empty() && req.Target.front() != '/' && req.Target != "*") {
    if (auto uri = boost::urls::parse_absolute_uri(req.Target); uri && uri->has_authority())
      req.Host = std::string(uri->encoded_host_and_port());
  }
  return refusal::none;
}

}  // namespace kit::http
