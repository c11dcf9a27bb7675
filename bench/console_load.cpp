// The console's costs, side by side in one run: a command's round trip and the commands a second
// on the one RCON connection, through the panel (HTTP POST /minecraft-command on a kept
// connection, then the panel's RCON client), straight through the RCON client (with its second
// request marking each reply's end), and straight through a minimal client that sends the
// command and takes one reply packet. All against a fake game's RCON on loopback, in this process.
//
//   console_load <panel-port> <server.properties path> [seconds] [parallel]
//
// The panel is started by console_load.sh with its log in logs/ beside server.properties, which
// this program writes so the panel reaches the fake. Figures go to standard output.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hearthpanel/internal/rcon/rcon.hpp"
#include "hearthpanel/internal/rcon/rcontest/rcontest.hpp"
#include "internal/tcp/tcp.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace rcon = hearthpanel::rcon;

const std::string password = "bench password";
const std::string command = "list";
const std::string reply = "There are 0 of a max of 20 players online: ";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "console_load: %s\n", what.c_str());
  std::exit(1);
}

kit::await::Deadline in(std::chrono::seconds s) { return Clock::now() + s; }

int dial(std::uint16_t port) {
  auto [conn, err] = kit::tcp::Dial("127.0.0.1", port, in(std::chrono::seconds(5)));
  if (err) die(err->Text());
  int on = 1;
  ::setsockopt(conn.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Blocking from here on: each client below waits for one answer at a time.
  int fd = ::dup(conn.Get());
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  if (kit::tcp::SendAll(fd, bytes, in(std::chrono::seconds(10)))) die("send failed");
}

// The minimal client: the command, and the one packet that answers it.
class MinimalClient {
 public:
  explicit MinimalClient(std::uint16_t port) : fd_(dial(port)) {
    sendAll(fd_, rcon::Encode({1, rcon::TypeLogin, password}));
    if (next().ID != 1) die("minimal client: login refused");
  }
  ~MinimalClient() { ::close(fd_); }
  std::string Run(const std::string& text) {
    sendAll(fd_, rcon::Encode({2, rcon::TypeCommand, text}));
    return next().Body;
  }

 private:
  rcon::Packet next() {
    char buf[8192];
    for (;;) {
      auto [p, err] = reader_.Next();
      if (err) die(err->Text());
      if (p) return *p;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) die("minimal client: connection closed");
      reader_.Append(std::string_view(buf, std::size_t(n)));
    }
  }
  int fd_;
  rcon::PacketReader reader_;
};

// POST /minecraft-command on one kept HTTP/1.1 connection.
class PanelClient {
 public:
  explicit PanelClient(std::uint16_t port) : fd_(dial(port)) {}
  ~PanelClient() { ::close(fd_); }
  std::string Run(const std::string& text) {
    const std::string body = "{\"command\":\"" + text + "\"}";
    sendAll(fd_, "POST /minecraft-command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    // Header block, then a body of the length it gives.
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = in_.substr(0, end);
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) die("panel: " + head.substr(0, head.find('\r')));
    auto at = head.find("Content-Length: ");
    if (at == std::string::npos) die("panel: no Content-Length");
    const std::size_t length = std::stoul(head.substr(at + 16));
    while (in_.size() < end + 4 + length) fill();
    std::string out = in_.substr(end + 4, length);
    in_.erase(0, end + 4 + length);
    return out;
  }

 private:
  void fill() {
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) die("panel: connection closed");
    in_.append(buf, std::size_t(n));
  }
  int fd_;
  std::string in_;
};

struct Figures {
  double medianUs, p99Us, perSecond;
};

// Round trips of run() one after the other for the given time: their median and 99th
// percentile, and how many went through a second.
Figures measure(const std::function<void()>& run, std::chrono::seconds duration) {
  for (int i = 0; i < 200; ++i) run();  // warm up
  std::vector<double> us;
  const auto start = Clock::now(), until = start + duration;
  while (Clock::now() < until) {
    const auto t = Clock::now();
    run();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], double(us.size()) / elapsed};
}

// Commands a second with `parallel` clients at once, each on its own HTTP connection: the panel
// sends them all on its one RCON connection, in turn.
double throughput(std::uint16_t panelPort, int parallel, std::chrono::seconds duration) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < parallel; ++i) {
    clients.emplace_back([&] {
      PanelClient client(panelPort);
      while (!stop) {
        client.Run(command);
        ++done;
      }
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : clients) t.join();
  return double(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

void print(const char* what, const Figures& f) {
  std::printf("| %-44s | %8.1f | %8.1f | %9.0f |\n", what, f.medianUs, f.p99Us, f.perSecond);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: console_load <panel-port> <server.properties> [seconds] [parallel]");
  const auto panelPort = std::uint16_t(std::atoi(argv[1]));
  const std::string properties = argv[2];
  const std::chrono::seconds seconds(argc > 3 ? std::atoi(argv[3]) : 5);
  const int parallel = argc > 4 ? std::atoi(argv[4]) : 8;

  rcon::rcontest::FakeServer game(password, [](const std::string&) { return rcon::rcontest::Reply(reply); });
  std::ofstream(properties) << "enable-rcon=true\nrcon.port=" << game.Port() << "\nrcon.password=" << password << "\n";

  MinimalClient minimal(game.Port());
  rcon::Client client("127.0.0.1", game.Port(), password);
  if (minimal.Run(command) != reply) die("minimal client: wrong reply");
  if (client.Run(command, in(std::chrono::seconds(5))).first != reply) die("rcon client: wrong reply");

  std::printf("| one command after another, %2lld s each           | median µs | p99 µs | commands/s |\n", (long long)seconds.count());
  std::printf("|---|---|---|---|\n");
  print("minimal client straight to the fake RCON", measure([&] { minimal.Run(command); }, seconds));
  print("panel's RCON client straight (reply + marker)", measure([&] { client.Run(command, in(std::chrono::seconds(5))); }, seconds));
  // Connected now: the panel closes a connection idle for its read time-out.
  PanelClient panel(panelPort);
  if (panel.Run(command) != "{\"output\":\"" + reply + "\"}\n") die("panel: wrong reply");
  print("through the panel (HTTP, then its RCON)", measure([&] { panel.Run(command); }, seconds));
  std::printf("\nthrough the panel, %d clients at once, one RCON connection: %.0f commands/s; the fake saw %d connection(s) from the panel and clients\n",
              parallel, throughput(panelPort, parallel, seconds), game.Connections());
  return 0;
}
