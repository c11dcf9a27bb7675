#include "internal/http/conn.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <exception>
#include <vector>

#include "internal/http/response.hpp"
#include "internal/http/socket.hpp"

namespace kit::http {

namespace bhttp = boost::beast::http;

namespace {

using Clock = std::chrono::steady_clock;

// What is read from the socket ahead of the parser.
class readBuffer {
 public:
  std::string_view View() const { return {data_.data() + begin_, end_ - begin_}; }
  std::size_t Size() const { return end_ - begin_; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Reads at least one more byte.
  Err Fill(deadlineSocket& sock, Deadline deadline) {
    if (end_ == data_.size()) {
      if (begin_ > 0) {
        std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (end_ == data_.size()) data_.resize(std::max<std::size_t>(data_.size() * 2, 1024));
    }
    auto [n, err] = sock.ReadSome(data_.data() + end_, data_.size() - end_, deadline);
    end_ += n;
    return err;
  }
  // Gives back memory a burst of big requests left behind on a connection now idle.
  void Trim() {
    if (begin_ == end_ && data_.size() > 16384) std::vector<char>().swap(data_), begin_ = end_ = 0;
  }

 private:
  std::vector<char> data_;
  std::size_t begin_ = 0, end_ = 0;
};

const Err& errBodyClosed = NewSharedErr("http: invalid Read on closed Body");
const Err& errBadBody = NewSharedErr("http: malformed request body");

// The protocol library's request parser, storing fields straight into our request and body
// bytes straight into the reader's buffer.
class parser final : public bhttp::basic_parser<true> {
 public:
  explicit parser(Request& req) : req_(req) {}
  int Version = 0;
  int Hosts = 0;
  bool HasTransferEncoding = false, HasContentLength = false;
  std::string Target;

  // Where the next body bytes go.
  void Output(char* buf, std::size_t n) { out_ = buf, left_ = n; }
  std::size_t Left() const { return left_; }

 private:
  using sv = boost::beast::string_view;
  using ec_t = boost::system::error_code;
  void on_request_impl(bhttp::verb, sv method, sv target, int version, ec_t&) override {
    req_.Method.assign(method.data(), method.size());
    Target.assign(target.data(), target.size());
    Version = version;
  }
  void on_response_impl(int, sv, int, ec_t&) override {}
  void on_field_impl(bhttp::field f, sv name, sv value, ec_t&) override {
    req_.Headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    if (f == bhttp::field::host) ++Hosts, req_.Host.assign(value.data(), value.size());
    if (f == bhttp::field::transfer_encoding) HasTransferEncoding = true;
    if (f == bhttp::field::content_length) HasContentLength = true;
  }
  void on_header_impl(ec_t&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ec_t&) override {}
  std::size_t on_body_impl(sv body, ec_t& ec) override { return store(body, ec); }
  void on_chunk_header_impl(std::uint64_t, sv, ec_t&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv body, ec_t& ec) override { return store(body, ec); }
  void on_finish_impl(ec_t&) override {}

  std::size_t store(sv body, ec_t& ec) {
    std::size_t n = std::min(body.size(), left_);
    std::memcpy(out_, body.data(), n);
    out_ += n, left_ -= n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  Request& req_;
  char* out_ = nullptr;
  std::size_t left_ = 0;
};

// The request body, read on demand from the connection through the parser.
class bodyReader final : public BodyReader {
 public:
  bodyReader(parser& p, readBuffer& in, deadlineSocket& sock, Deadline readDeadline, bool wantsContinue)
      : p_(&p), in_(in), sock_(sock), readDeadline_(readDeadline), wantsContinue_(wantsContinue) {}

  std::pair<std::size_t, Err> Read(char* buf, std::size_t n) override {
    if (!p_) return {0, errBodyClosed};
    if (p_->is_done()) return {0, ErrEOF};
    if (err_) return {0, err_};
    if (n == 0) return {0, nullptr};
    if (wantsContinue_ && resp_ && !resp_->Started()) {
      // The client holds its body back until it hears it is welcome.
      wantsContinue_ = false;
      if ((err_ = sock_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", resp_->WriteDeadline()))) return {0, err_};
    }
    wantsContinue_ = false;
    for (;;) {
      if (in_.Size() > 0) {
        p_->Output(buf, n);
        boost::system::error_code ec;
        auto view = in_.View();
        std::size_t used = p_->put(boost::asio::const_buffer(view.data(), view.size()), ec);
        in_.Consume(used);
        std::size_t got = n - p_->Left();
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        if (ec) {
          err_ = errBadBody;
          return {got, err_};
        }
        if (got > 0 || p_->is_done()) return {got, got > 0 ? nullptr : ErrEOF};
        if (used > 0) continue;
      }
      if (Err err = in_.Fill(sock_, readDeadline_)) {
        err_ = (err == ErrEOF) ? ErrUnexpectedEOF : err;
        return {0, err_};
      }
    }
  }

  // Reads and drops what the handler left unread, up to a bound; true when the body ended.
  bool Drain() {
    if (!p_ || err_ || abandoned_) return p_ && !abandoned_ && p_->is_done();
    if (p_->is_done()) return true;
    if (wantsContinue_) return false;  // never invited, the client may not send it at all
    static constexpr std::size_t drainMax = 256 * 1024;
    char scratch[4096];
    for (std::size_t total = 0; total < drainMax;) {
      auto [n, err] = Read(scratch, sizeof scratch);
      total += n;
      if (err == ErrEOF) return true;
      if (err) return false;
    }
    return p_->is_done();
  }

  void Abandon() override { abandoned_ = true; }

  void Attach(const response* r) { resp_ = r; }
  void Detach() { p_ = nullptr; }
  bool Failed() const { return err_ != nullptr; }

 private:
  parser* p_;
  readBuffer& in_;
  deadlineSocket& sock_;
  Deadline readDeadline_;
  bool wantsContinue_;
  const response* resp_ = nullptr;
  Err err_;
  bool abandoned_ = false;
};

// Faults the server answers itself before any handler runs.
struct protocolError {
  int status;
};

// Control characters (but tab), a carriage return that does not end a line, and a field
// continued on the next line are all refused: receivers disagree on them.
bool headerBlockAcceptable(std::string_view block) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    unsigned char c = block[i];
    if (c == '\r') {
      if (i + 1 >= block.size() || block[i + 1] != '\n') return false;
      ++i;
      if (i + 1 < block.size() && (block[i + 1] == ' ' || block[i + 1] == '\t')) return false;
      continue;
    }
    if (c == '\n') return false;
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::strchr("\"#/<>?@\\^`{|}", c)) return false;
  }
  return true;
}

class connection {
 public:
  connection(std::shared_ptr<Server::state> server, std::shared_ptr<const serveSettings> settings, int fd)
      : server_(std::move(server)), settings_(std::move(settings)), sock_(fd), accepted_(Clock::now()) {
    tracked_.fd = fd;
  }

  void Run() {
    if (!server_->track(&tracked_)) {
      ::close(tracked_.fd);
      return;
    }
    remoteAddr_ = peerAddrText(sock_.fd());
    ending end = ending::quiet;
    try {
      end = serve();
    } catch (const std::exception& e) {
      settings_->logLine("http: panic serving " + remoteAddr_ + ": " + e.what());
      end = ending::abort;
    } catch (...) {
      settings_->logLine("http: panic serving " + remoteAddr_ + ": unknown exception");
      end = ending::abort;
    }
    finish(end);
  }

 private:
  enum class ending { quiet, graceful, abort };

  ending serve() {
    Clock::time_point started = accepted_;
    for (bool first = true;; first = false) {
      if (!first) {
        in_.Trim();
        tracked_.phase.store(trackedConn::idle);
        if (server_->closing.load()) return ending::quiet;
      }
      // Waiting for a request's first byte is idle time, which Shutdown may cut short.
      if (in_.Size() == 0) {
        Deadline wait = first ? (settings_->readTimeout.count() > 0 ? accepted_ + settings_->readTimeout : noDeadline)
                              : deadlineAfter(settings_->readTimeout);
        if (in_.Fill(sock_, wait)) return ending::quiet;
      }
      if (!first) started = Clock::now();
      int expected = first ? trackedConn::fresh : trackedConn::idle;
      if (!tracked_.phase.compare_exchange_strong(expected, trackedConn::active)) return ending::quiet;
      auto readDeadline = settings_->readTimeout.count() > 0 ? started + settings_->readTimeout : noDeadline;
      // The header block is awaited here, in a small frame: a connection trickling its headers
      // then holds only a page or two of stack, not serveRequest's parser and writer.
      std::size_t headerEnd = 0;
      if (!readHeaderBlock(readDeadline, headerEnd)) return ending::quiet;
      if (headerEnd == 0) return replyError(431);
      auto [keep, end] = serveRequest(readDeadline, headerEnd);
      if (!keep) return end;
    }
  }

  // Handles and answers the request whose header block of headerEnd bytes is in the buffer;
  // says whether the connection carries on. Kept out of serve(), whose frame is what a waiting
  // connection holds.
  [[gnu::noinline]] std::pair<bool, ending> serveRequest(Deadline readDeadline, std::size_t headerEnd) {
    Request req;
    parser p(req);
    p.header_limit(std::uint32_t(std::min<std::size_t>(headerEnd + 1, UINT32_MAX)));
    p.body_limit(boost::none);
    p.eager(false);
    if (int status = parseHeader(p, headerEnd, req)) return {false, replyError(status)};

    bool http11 = req.ProtoMinor >= 1;
    bool wantsContinue = false;
    if (std::string expect = req.Headers.Get("Expect"); !expect.empty()) {
      if (!EqualFold(expect, "100-continue")) return {false, replyError(417)};
      wantsContinue = http11 && !p.is_done();
    }
    auto body = std::make_shared<bodyReader>(p, in_, sock_, readDeadline, wantsContinue);
    req.Body = body;
    response w(sock_, *settings_, deadlineAfter(settings_->writeTimeout),
               {req.Method == "HEAD", http11, p.keep_alive(), server_.get()});
    body->Attach(&w);

    struct detachOnExit {
      bodyReader& b;
      ~detachOnExit() { b.Detach(); }
    } detach{*body};
    settings_->handler(w, req);
    bool consumed = !w.Cut() && body->Drain();
    bool keep = w.Finish(consumed) && !server_->closing.load();
    // A cut reply ends in a reset: nothing more can reach the client, and a close-delimited
    // reply would otherwise look whole.
    if (w.Cut()) return {false, ending::abort};
    return {keep, keep ? ending::quiet : ending::graceful};
  }

  // Reads until the buffer holds a whole header block; headerEnd is its length, or 0 when it
  // outgrew the limit. False when the client went away or ran out of time.
  bool readHeaderBlock(Deadline readDeadline, std::size_t& headerEnd) {
    const std::size_t limit = settings_->maxHeaderBytes + 4096;  // some slack for the request line
    std::size_t scanned = 0;
    for (;;) {
      auto view = in_.View();
      // Empty lines before a request are tolerated.
      while (scanned == 0 && (view.starts_with("\r\n") || view.starts_with("\n"))) {
        std::size_t n = view[0] == '\n' ? 1 : 2;
        in_.Consume(n);
        view = in_.View();
      }
      auto end = view.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
      if (end != std::string_view::npos) {
        headerEnd = end + 4;
        if (headerEnd > limit) headerEnd = 0;
        return true;
      }
      scanned = view.size();
      if (scanned > limit) {
        headerEnd = 0;
        return true;
      }
      if (in_.Fill(sock_, readDeadline)) return false;
    }
  }

  // Parses the header block into the request; the status to refuse it with, or 0.
  int parseHeader(parser& p, std::size_t headerEnd, Request& req) {
    auto block = in_.View().substr(0, headerEnd);
    if (!headerBlockAcceptable(block)) return 400;
    boost::system::error_code ec;
    std::size_t used = p.put(boost::asio::const_buffer(block.data(), block.size()), ec);
    if (ec == bhttp::error::bad_version) return versionStatus(block);
    if (ec || !p.is_header_done()) return 400;
    in_.Consume(used);

    if (p.Version / 10 != 1) return 505;
    req.ProtoMajor = 1;
    req.ProtoMinor = p.Version % 10;
    if (ParseTarget(p.Target, req)) return 400;
    if (p.Hosts > 1 || (p.Hosts == 0 && req.ProtoMinor >= 1) || !validHost(req.Host)) return 400;
    // A body length the client and a proxy could read differently is refused.
    if (p.HasTransferEncoding && (p.HasContentLength || !p.chunked())) return 400;
    if (!req.Target.empty() && req.Target.front() != '/' && req.Target != "*") {
      if (auto uri = boost::urls::parse_absolute_uri(req.Target); uri && uri->has_authority())
        req.Host = std::string(uri->encoded_host_and_port());
    }
    req.RemoteAddr = remoteAddr_;
    // Contexts never change, so every request on the connection shares one, made when the
    // first request is whole (many connections that never get that far then cost less).
    if (!baseCtx_.Value(&ServerContextKey))
      baseCtx_ = Context().With(&ServerContextKey, settings_->owner).With(&LocalAddrContextKey, localAddrText(sock_.fd()));
    req.Ctx = baseCtx_;
    return 0;
  }

  // A version the parser refused: one it does not speak (505) or no version at all (400).
  static int versionStatus(std::string_view block) {
    auto line = block.substr(0, block.find("\r\n"));
    auto at = line.rfind(' ');
    if (at == std::string_view::npos) return 400;
    auto version = line.substr(at + 1);
    if (!version.starts_with("HTTP/") || version.size() < 6) return 400;
    for (char c : version.substr(5))
      if (!(c >= '0' && c <= '9') && c != '.') return 400;
    return 505;
  }

  ending replyError(int status) {
    writeProtocolError(sock_, status, deadlineAfter(settings_->writeTimeout));
    return ending::graceful;
  }

  void finish(ending end) {
    int fd = sock_.fd();
    if (end == ending::abort) {
      // Reset rather than close, so a reply cut short cannot pass for a whole one.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      server_->untrack(&tracked_);
      ::close(fd);
      return;
    }
    if (end == ending::graceful) ::shutdown(fd, SHUT_WR);
    server_->untrack(&tracked_);
    if (end == ending::graceful) {
      // Read what the client still sends for a moment, so closing with unread data does not
      // reset the connection before the client has read the reply.
      auto until = Clock::now() + std::chrono::milliseconds(500);
      char scratch[4096];
      std::size_t total = 0;
      while (total < 256 * 1024) {
        auto [n, err] = sock_.ReadSome(scratch, sizeof scratch, until);
        if (err) break;
        total += n;
      }
    }
    ::close(fd);
  }

  std::shared_ptr<Server::state> server_;
  std::shared_ptr<const serveSettings> settings_;
  deadlineSocket sock_;
  trackedConn tracked_;
  Clock::time_point accepted_;
  readBuffer in_;
  std::string remoteAddr_;
  Context baseCtx_;
};

void* runConnection(void* arg) {
  // A peer that went away must not end the process: writes report it as an error instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::unique_ptr<connection> c(static_cast<connection*>(arg));
  c->Run();
  return nullptr;
}

}  // namespace

bool startConnection(std::shared_ptr<Server::state> server, std::shared_ptr<const serveSettings> settings, int fd) {
  // Small stacks keep thousands of mostly idle connections cheap.
  static constexpr std::size_t stackSize = 512 * 1024;
  auto* c = new connection(std::move(server), std::move(settings), fd);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, runConnection, c);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete c;
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace kit::http
