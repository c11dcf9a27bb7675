#include "internal/http/parse.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace kit::http {

namespace bhttp = boost::beast::http;

int refusalStatus(refusal r) {
  switch (r) {
    case refusal::none: return 0;
    case refusal::malformed: return 400;
    case refusal::tooLarge: return 431;
    case refusal::badVersion: return 505;
    case refusal::badExpectation: return 417;
  }
  return 400;
}

headerBlock findHeaderBlock(readBuffer& in, std::size_t limit, std::size_t& scanned) {
  auto view = in.View();
  while (scanned == 0 && (view.starts_with("\r\n") || view.starts_with("\n"))) {
    in.Consume(view[0] == '\n' ? 1 : 2);
    view = in.View();
  }
  auto end = view.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
  if (end != std::string_view::npos) {
    if (end + 4 > limit) return {headerBlock::tooLarge};
    return {headerBlock::whole, end + 4};
  }
  scanned = view.size();
  if (scanned > limit) return {headerBlock::tooLarge};
  return {headerBlock::incomplete};
}

void parser::on_request_impl(bhttp::verb, sv method, sv target, int version, ec_t&) {
  req_.Method.assign(method.data(), method.size());
  Target.assign(target.data(), target.size());
  Version = version;
}

void parser::on_field_impl(bhttp::field f, sv name, sv value, ec_t& ec) {
  if (req_.Headers.Len() >= maxFields_) {
    TooManyFields = true;
    ec = bhttp::error::header_limit;
    return;
  }
  req_.Headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  if (f == bhttp::field::host) ++Hosts, req_.Host.assign(value.data(), value.size());
  if (f == bhttp::field::transfer_encoding) HasTransferEncoding = true;
  if (f == bhttp::field::content_length) HasContentLength = true;
}

std::size_t parser::store(sv body, ec_t& ec) {
  std::size_t n = std::min(body.size(), left_);
  std::memcpy(out_, body.data(), n);
  out_ += n, left_ -= n;
  if (n < body.size()) ec = bhttp::error::need_buffer;
  return n;
}

namespace {

// The lines of a header block, or none when it holds what receivers disagree on: control
// characters (but tab), a carriage return that does not end a line, or a field continued on the
// next line.
std::optional<std::size_t> headerBlockLines(std::string_view block) {
  static const auto plain = [] {
    std::array<bool, 256> ok{};
    for (int c = ' '; c < 256; ++c) ok[std::size_t(c)] = c != 0x7f;
    ok['\t'] = true;
    return ok;
  }();
  std::size_t lines = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    unsigned char c = block[i];
    if (plain[c]) continue;
    if (c != '\r' || i + 1 >= block.size() || block[i + 1] != '\n') return std::nullopt;
    ++i, ++lines;
    if (i + 1 < block.size() && (block[i + 1] == ' ' || block[i + 1] == '\t')) return std::nullopt;
  }
  return lines;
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

// A version the parser refused: one it does not speak, or no version at all.
refusal versionRefusal(std::string_view block) {
  auto line = block.substr(0, block.find("\r\n"));
  auto at = line.rfind(' ');
  if (at == std::string_view::npos) return refusal::malformed;
  auto version = line.substr(at + 1);
  if (!version.starts_with("HTTP/") || version.size() < 6) return refusal::malformed;
  for (char c : version.substr(5))
    if (!(c >= '0' && c <= '9') && c != '.') return refusal::malformed;
  return refusal::badVersion;
}

}  // namespace

refusal parseHeader(parser& p, readBuffer& in, std::size_t blockLength, Request& req) {
  auto block = in.View().substr(0, blockLength);
  std::optional<std::size_t> lines = headerBlockLines(block);
  if (!lines) return refusal::malformed;
  // The fields' text, without the ": " and line ends, fits in the block.
  req.Headers.Reserve(*lines, block.size());
  p.header_limit(std::uint32_t(std::min<std::size_t>(blockLength + 1, UINT32_MAX)));
  p.body_limit(boost::none);
  p.eager(false);
  boost::system::error_code ec;
  std::size_t used = p.put(boost::asio::const_buffer(block.data(), block.size()), ec);
  if (p.TooManyFields) return refusal::tooLarge;
  if (ec == bhttp::error::bad_version) return versionRefusal(block);
  if (ec || !p.is_header_done()) return refusal::malformed;
  in.Consume(used);

  if (p.Version / 10 != 1) return refusal::badVersion;
  req.ProtoMajor = 1;
  req.ProtoMinor = p.Version % 10;
  if (ParseTarget(p.Target, req)) return refusal::malformed;
  if (p.Hosts > 1 || (p.Hosts == 0 && req.ProtoMinor >= 1) || !validHost(req.Host)) return refusal::malformed;
  // A body length the client and a proxy could read differently is refused.
  if (p.HasTransferEncoding && (p.HasContentLength || !p.chunked())) return refusal::malformed;
  if (!req.Target.empty() && req.Target.front() != '/' && req.Target != "*") {
    if (auto uri = boost::urls::parse_absolute_uri(req.Target); uri && uri->has_authority())
      req.Host = std::string(uri->encoded_host_and_port());
  }
  return refusal::none;
}

}  // namespace kit::http
