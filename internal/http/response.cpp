#include "internal/http/response.hpp"

#include <unistd.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <charconv>
#include <ctime>
#include <stdexcept>

#include "internal/http/sniff.hpp"
#include "internal/http/status.hpp"

namespace kit::http {

namespace bhttp = boost::beast::http;

const Err ErrBodyNotAllowed = NewErr("http: request method or response status code does not allow body");
const Err ErrContentLength = NewErr("http: wrote more than the declared Content-Length");

namespace {

// A body up to this size is held back so the reply can carry its exact length.
constexpr std::size_t bufferedBodyMax = 4096;

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::int64_t parseLength(std::string_view v) {
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return (ec == std::errc() && end == v.data() + v.size() && n >= 0) ? n : -1;
}

// Field text that cannot break the header block apart: line breaks become spaces.
std::string fieldText(std::string_view v) {
  std::string s(v);
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return s;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  return true;
}

std::string reasonOf(int status) {
  auto text = StatusText(status);
  return text.empty() ? "status code " + std::to_string(status) : std::string(text);
}

// Serializes a status line and header fields with the protocol library.
std::string serializeHeader(int status, const Header& fields) {
  bhttp::response<bhttp::empty_body> msg;
  msg.version(11);
  msg.result(unsigned(status));
  msg.reason(reasonOf(status));
  for (const auto& [name, value] : fields.Fields())
    if (validFieldName(name)) msg.insert(name, fieldText(value));
  bhttp::response_serializer<bhttp::empty_body> sr(msg);
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!sr.is_header_done() && !ec) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (auto b : buffers) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  return out;
}

}  // namespace

std::string httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local char text[32] = {};
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedAt = now;
  }
  return text;
}

response::response(deadlineSocket& sock, const serveSettings& settings, Deadline writeDeadline, exchange ex)
    : sock_(sock), settings_(settings), writeDeadline_(writeDeadline), ex_(ex) {}

void response::WriteHeader(int status) {
  if (status < 100 || status > 999) throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  if (status_ != 0) {
    settings_.logLine("http: superfluous response.WriteHeader call");
    return;
  }
  if (status < 200) {
    // An interim reply goes out at once and leaves the final status to come.
    if (!err_) err_ = sock_.WriteAll(serializeHeader(status, status == 100 ? Header() : handlerHeader_), writeDeadline_);
    return;
  }
  status_ = status;
  header_ = handlerHeader_;
  if (header_.Has("Content-Length")) {
    declaredLength_ = parseLength(header_.Get("Content-Length"));
    if (declaredLength_ < 0) header_.Del("Content-Length");
  }
}

Err response::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (err_) return err_;
  if (!bodyAllowed(status_)) return ErrBodyNotAllowed;
  if (declaredLength_ >= 0 && written_ + data.size() > std::uint64_t(declaredLength_)) return ErrContentLength;
  written_ += data.size();
  bodyWritten_ = true;
  if (!sent_) {
    if (buffered_.size() + data.size() <= bufferedBodyMax) {
      buffered_.append(data);
      return nullptr;
    }
    if ((err_ = sendHeader(false, data))) return err_;
  }
  return sendBody(data);
}

Err response::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (status_ == 0) WriteHeader(200);
  if (err_) return err_;
  if (ex_.head || !bodyAllowed(status_) || (!sent_ && buffered_.size() + length <= bufferedBodyMax))
    return ResponseWriter::WriteFile(fd, offset, length);
  if (declaredLength_ >= 0 && written_ + length > std::uint64_t(declaredLength_)) return ErrContentLength;
  written_ += length;
  bodyWritten_ = true;
  if (!sent_) {
    // The file's first bytes label the body when nothing before them can.
    std::string first;
    if (buffered_.size() < SniffLen) {
      first.resize(std::min<std::uint64_t>(SniffLen - buffered_.size(), length));
      ssize_t n = ::pread(fd, first.data(), first.size(), off_t(offset));
      first.resize(n > 0 ? std::size_t(n) : 0);
    }
    if ((err_ = sendHeader(false, first))) return err_;
  }
  if (framing_ == framing::chunked) {
    char size[24];
    auto end = std::to_chars(size, size + sizeof size - 2, length, 16).ptr;
    *end++ = '\r', *end++ = '\n';
    if ((err_ = sock_.WriteAll(std::string_view(size, std::size_t(end - size)), writeDeadline_))) return err_;
    if ((err_ = sock_.SendFile(fd, offset, length, writeDeadline_))) return err_;
    return err_ = sock_.WriteAll("\r\n", writeDeadline_);
  }
  return err_ = sock_.SendFile(fd, offset, length, writeDeadline_);
}

Err response::sendHeader(bool complete, std::string_view next) {
  if (!bodyAllowed(status_)) {
    framing_ = framing::none;
    header_.Del("Transfer-Encoding");
    if (status_ == 204) header_.Del("Content-Length");
  } else {
    header_.Del("Transfer-Encoding");
    if (declaredLength_ >= 0) {
      framing_ = framing::length;
    } else if (complete && (!ex_.head || !buffered_.empty())) {
      header_.Set("Content-Length", std::to_string(buffered_.size()));
      framing_ = framing::length;
    } else if (ex_.head) {
      framing_ = framing::none;
    } else if (ex_.http11) {
      header_.Set("Transfer-Encoding", "chunked");
      framing_ = framing::chunked;
    } else {
      framing_ = framing::untilClose;
      closeAfter_ = true;
    }
    if (header_.Has("Content-Type")) {
      // A handler that set an empty type wants none, not a guess.
      if (header_.Get("Content-Type").empty()) header_.Del("Content-Type");
    } else if (bodyWritten_ && header_.Get("Content-Encoding").empty()) {
      std::string first = buffered_.substr(0, SniffLen);
      first.append(next.substr(0, SniffLen - first.size()));
      header_.Set("Content-Type", DetectContentType(first));
    }
  }
  for (const auto& v : header_.Values("Connection"))
    if (v.find("close") != std::string::npos) closeAfter_ = true;
  if (!ex_.server->keepAlives.load() || ex_.server->closing.load()) closeAfter_ = true;
  if (!ex_.keepAlive || closeAfter_) {
    header_.Set("Connection", "close");
    closeAfter_ = true;
  } else if (!ex_.http11) {
    header_.Set("Connection", "keep-alive");
  }
  if (!header_.Has("Date")) header_.Set("Date", httpDate());

  std::string head = serializeHeader(status_, header_);
  std::string_view body = (framing_ == framing::none || ex_.head) ? std::string_view() : std::string_view(buffered_);
  sent_ = true;
  if (framing_ == framing::chunked && !body.empty()) {
    char size[24];
    auto end = std::to_chars(size, size + sizeof size - 2, body.size(), 16).ptr;
    *end++ = '\r', *end++ = '\n';
    iovec pieces[] = {{head.data(), head.size()},
                      {size, std::size_t(end - size)},
                      {const_cast<char*>(body.data()), body.size()},
                      {const_cast<char*>("\r\n"), 2}};
    return sock_.WriteAll(pieces, 4, writeDeadline_);
  }
  iovec pieces[] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  return sock_.WriteAll(pieces, 2, writeDeadline_);
}

Err response::sendBody(std::string_view data) {
  if (data.empty() || framing_ == framing::none || ex_.head) return nullptr;
  if (framing_ == framing::chunked) {
    char size[24];
    auto end = std::to_chars(size, size + sizeof size - 2, data.size(), 16).ptr;
    *end++ = '\r', *end++ = '\n';
    iovec pieces[] = {{size, std::size_t(end - size)},
                      {const_cast<char*>(data.data()), data.size()},
                      {const_cast<char*>("\r\n"), 2}};
    return err_ = sock_.WriteAll(pieces, 3, writeDeadline_);
  }
  return err_ = sock_.WriteAll(data, writeDeadline_);
}

bool response::Finish(bool bodyConsumed) {
  if (status_ == 0) WriteHeader(200);
  if (!bodyConsumed) closeAfter_ = true;
  if (!sent_ && !err_)
    err_ = sendHeader(true, {});
  else if (!err_ && framing_ == framing::chunked)
    err_ = sock_.WriteAll("0\r\n\r\n", writeDeadline_);
  // A body shorter than its declared length cannot be completed; closing shows it cut.
  if (declaredLength_ >= 0 && bodyAllowed(status_) && !ex_.head && written_ < std::uint64_t(declaredLength_))
    closeAfter_ = true;
  return !err_ && !closeAfter_ && ex_.keepAlive;
}

Err writeProtocolError(deadlineSocket& sock, int status, Deadline deadline) {
  std::string body = std::to_string(status) + " " + reasonOf(status) + "\n";
  Header h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Length", std::to_string(body.size()));
  h.Set("Date", httpDate());
  h.Set("Connection", "close");
  std::string head = serializeHeader(status, h);
  iovec pieces[] = {{head.data(), head.size()}, {body.data(), body.size()}};
  return sock.WriteAll(pieces, 2, deadline);
}

}  // namespace kit::http
