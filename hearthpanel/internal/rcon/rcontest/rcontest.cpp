#include "hearthpanel/internal/rcon/rcontest/rcontest.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "hearthpanel/internal/rcon/rcon.hpp"

namespace hearthpanel::rcon::rcontest {

namespace {

// The game's read: one packet at most this long, whole.
constexpr std::size_t readBytes = 1460;

bool sendAll(int conn, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(conn, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// The reply as the game sends it: one packet per 4,096 bytes, one packet even when empty.
std::string replyPackets(std::int32_t id, const std::string& text) {
  std::string out;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(MaxReplyPacketBytes, text.size() - at);
    out += Encode({id, TypeReply, text.substr(at, n)});
    at += n;
  } while (at < text.size());
  return out;
}

std::string hex(std::int32_t v) {
  std::ostringstream s;
  s << std::hex << std::uint32_t(v);
  return s.str();
}

}  // namespace

Answer Echo(const std::string& command) { return Reply("ran " + command); }

Answer Reply(std::string text, std::size_t pieces) {
  Answer a;
  a.Text = std::move(text);
  a.Pieces = pieces;
  return a;
}

Answer Raw(std::string bytes, bool close) {
  Answer a;
  a.Raw = std::move(bytes);
  a.Close = close;
  return a;
}

FakeServer::FakeServer(std::string password, std::function<Answer(const std::string&)> answer)
    : password_(std::move(password)), answer_(std::move(answer)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("rcontest: listen");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (stopping_) return;
        continue;
      }
      ++connections_;
      std::lock_guard lock(mu_);
      open_.insert(conn);
      servers_.emplace_back([this, conn] { serve(conn); });
    }
  });
}

FakeServer::~FakeServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  DropConnections();
  for (auto& t : servers_) t.join();
  ::close(listener_);
}

std::vector<std::string> FakeServer::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

void FakeServer::DropConnections() {
  std::lock_guard lock(mu_);
  for (int conn : open_) ::shutdown(conn, SHUT_RDWR);
}

bool FakeServer::pause(std::chrono::milliseconds d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void FakeServer::serve(int conn) {
  bool loggedIn = false;
  char buf[readBytes];
  for (;;) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    // The game takes a read only when it is exactly one packet.
    PacketReader reader(readBytes);
    reader.Append(std::string_view(buf, std::size_t(n)));
    auto [packet, err] = reader.Next();
    if (err || !packet || reader.Buffered() != 0) break;
    std::string out;
    Answer answer;
    if (packet->Type == TypeLogin) {
      loggedIn = packet->Body == password_;
      if (loggedIn) ++logins_;
      out = Encode({loggedIn ? packet->ID : -1, TypeLoginReply, {}});
    } else if (packet->Type == TypeCommand && !loggedIn) {
      out = Encode({-1, TypeLoginReply, {}});
    } else if (packet->Type == TypeCommand) {
      {
        std::lock_guard lock(mu_);
        commands_.push_back(packet->Body);
      }
      answer = answer_(packet->Body);
      if (!pause(answer.Delay)) break;
      out = answer.Raw ? *answer.Raw : replyPackets(packet->ID, answer.Text);
    } else {
      out = replyPackets(packet->ID, "Unknown request " + hex(packet->Type));
    }
    std::string_view rest = out;
    bool sent = true;
    while (sent && !rest.empty()) {
      std::size_t piece = answer.Pieces ? std::min(answer.Pieces, rest.size()) : rest.size();
      sent = sendAll(conn, rest.substr(0, piece));
      rest.remove_prefix(piece);
      if (answer.Pieces && !rest.empty()) sent = sent && pause(std::chrono::milliseconds(2));
    }
    if (!sent || answer.Close) break;
  }
  {
    std::lock_guard lock(mu_);
    open_.erase(conn);
  }
  ::close(conn);
}

}  // namespace hearthpanel::rcon::rcontest
