#pragma once
// The game's console as the panel uses it: one logged-in RCON connection, kept and reused by
// every command and by the players' list, one command at a time on it and the others waiting
// their turn. Where and how to reach it comes from server.properties, read again when the file
// changes; a change of address or password opens a new connection. The password stays inside:
// no reason given to an operator holds it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hearthpanel/internal/properties/properties.hpp"
#include "hearthpanel/internal/rcon/rcon.hpp"
#include "hearthpanel/internal/resource/minecraft-command/turns.hpp"

namespace hearthpanel::resource::minecraft_command {

// How long the game has to finish its reply to a command, and a command to wait for its turn.
inline constexpr std::chrono::seconds ReplyTimeout{10};
inline constexpr std::chrono::seconds TurnTimeout{10};
// How many commands may wait for their turn; one more is told to come back.
inline constexpr std::size_t MaxWaiting = 16;

// What came of a command: 200 and the game's reply, or the status of a refusal and its reason.
struct Outcome {
  int Status = 200;
  std::string Text;
  bool Busy = false;  // refused only because too many wait: worth trying again in a moment
};

// The players' names in the reply to "list" ("There are 2 of a max of 20 players online: Alex,
// Steve"); none for a reply that is not one.
std::optional<std::vector<std::string>> ParseList(std::string_view reply);

// How long a reply and a turn may take.
struct Limits {
  std::chrono::seconds Reply = ReplyTimeout;
  std::chrono::seconds Turn = TurnTimeout;
};

class Console {
 public:
  explicit Console(std::shared_ptr<properties::File> settings, Limits limits = {});

  // Sends the command (well-formed: see rcon::Client::Run) and gives the game's reply. Refusals:
  // 503 when RCON is off, the settings cannot be read, nothing answers (the game not running
  // says so) or too many commands wait (Busy); 502 when the game refuses the password or its
  // answer is not RCON; 504 when its reply is not whole within ReplyTimeout; 400 for a command
  // the protocol cannot carry.
  Outcome Run(std::string_view command);
  // Why the console cannot be used as the settings stand; none when it can be tried.
  std::optional<std::string> Unavailable();
  // The players online by the game's "list", asked for when the turn comes by the deadline and
  // answered by then; none when RCON is off or the game does not say.
  std::optional<std::vector<std::string>> Players(kit::await::Deadline deadline);
  // How many commands wait for their turn now.
  std::size_t Waiting() const { return turns_.Waiting(); }

 private:
  // The refusal of settings that leave no console to use; none when the settings allow one.
  std::optional<Outcome> unusable(const std::pair<properties::Properties, kit::Err>& read) const;
  // sayWhy: when nothing answers, asks systemd whether the game runs at all.
  Outcome send(std::string_view command, kit::await::Deadline deadline, bool sayWhy);

  std::shared_ptr<properties::File> settings_;
  const Limits limits_;
  Turns turns_{MaxWaiting};
  // The holder of the turn alone touches these.
  std::optional<rcon::Client> client_;
  std::string password_;  // client_'s, to notice a change
};

}  // namespace hearthpanel::resource::minecraft_command
