#pragma once
// A fake game's RCON on a loopback port, for tests and benchmarks: it logs in with a password,
// answers commands as told, and reads as strictly as the game does (one whole packet a read, no
// more than 1,460 bytes, or the connection is closed), so a client that sends two packets at
// once is caught.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hearthpanel::rcon::rcontest {

// How the fake answers one command.
struct Answer {
  std::string Text;                      // the reply, in packets of at most 4,096 bytes as the game sends it
  std::optional<std::string> Raw;        // bytes sent in place of the reply: garbage, half a packet
  std::chrono::milliseconds Delay{0};    // waited before answering
  std::size_t Pieces = 0;                // when set, the bytes go out in writes of this many, a moment apart
  bool Close = false;                    // the connection is closed after the answer (and its reply, if any)
};

// The reply text, sent in writes of pieces bytes when that is not 0.
Answer Reply(std::string text, std::size_t pieces = 0);
// Bytes in place of a reply, and the connection closed after them when close is set.
Answer Raw(std::string bytes, bool close = false);
// The reply to everything when no answer function is given: "ran " and the command.
Answer Echo(const std::string& command);

class FakeServer {
 public:
  explicit FakeServer(std::string password, std::function<Answer(const std::string& command)> answer = Echo);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Connections accepted, logins that gave the right password, and the commands run, in order.
  int Connections() const { return connections_; }
  int Logins() const { return logins_; }
  std::vector<std::string> Commands() const;
  // Closes every connection open now, as a game that restarts does.
  void DropConnections();

 private:
  void serve(int conn);
  bool pause(std::chrono::milliseconds d) const;

  std::string password_;
  std::function<Answer(const std::string&)> answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0}, logins_{0};
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::set<int> open_;
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

}  // namespace hearthpanel::rcon::rcontest
