#include "hearthpanel/internal/resource/minecraft-command/console.hpp"

#include "hearthpanel/internal/resource/minecraft-status/status.hpp"
#include "internal/process/process.hpp"

namespace hearthpanel::resource::minecraft_command {

namespace {

namespace minecraft_status = resource::minecraft_status;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The unit's state as systemd tells it, when it is not active: why nothing answers.
std::optional<std::string> notRunning() {
  auto out = kit::process::Run(minecraft_status::Tool, {"is-active", std::string(minecraft_status::Unit)}).first;
  std::string_view state = trimmed(out);
  if (state == "active" || state == "reloading") return std::nullopt;
  return std::string(state.empty() ? "unknown" : state);
}

}  // namespace

std::optional<std::vector<std::string>> ParseList(std::string_view reply) {
  auto colon = reply.find(':');
  if (!reply.starts_with("There are ") || colon == std::string_view::npos) return std::nullopt;
  std::vector<std::string> names;
  std::string_view rest = reply.substr(colon + 1);
  while (!rest.empty()) {
    auto end = rest.find_first_of(",\n");
    std::string_view name = trimmed(rest.substr(0, end));
    if (!name.empty()) names.emplace_back(name);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return names;
}

Console::Console(std::shared_ptr<properties::File> settings, Limits limits)
    : settings_(std::move(settings)), limits_(limits) {}

std::optional<Outcome> Console::unusable(const std::pair<properties::Properties, kit::Err>& read) const {
  const auto& [p, err] = read;
  const std::string& path = settings_->Path();
  if (err) return Outcome{503, "Cannot read the game's settings: " + err->Text()};
  if (!p.EnableRcon) {
    return Outcome{503, "RCON is not enabled in " + path +
                            ": set enable-rcon=true and a long random rcon.password there, then restart the game server"};
  }
  if (p.RconPassword.empty()) {
    return Outcome{503, "rcon.password is empty in " + path +
                            ": the game opens RCON only with a password; set a long random one, then restart the game server"};
  }
  return std::nullopt;
}

std::optional<std::string> Console::Unavailable() {
  if (auto refusal = unusable(settings_->Read())) return refusal->Text;
  return std::nullopt;
}

Outcome Console::send(std::string_view command, kit::await::Deadline deadline, bool sayWhy) {
  auto read = settings_->Read();
  if (auto refusal = unusable(read)) return *refusal;
  const properties::Properties& p = read.first;
  if (!client_ || client_->Host() != p.Host() || client_->Port() != p.RconPort || password_ != p.RconPassword) {
    client_.emplace(p.Host(), p.RconPort, p.RconPassword);
    password_ = p.RconPassword;
  }
  auto [out, err] = client_->Run(command, deadline);
  if (!err) return Outcome{200, std::move(out)};
  const std::string& path = settings_->Path();
  kit::Err kind = rcon::KindOf(err);
  if (kind == rcon::ErrUnreachable) {
    if (auto state = sayWhy ? notRunning() : std::nullopt) {
      return Outcome{503, "The game server is not running (systemd says " + *state + "); start it, then try again"};
    }
    return Outcome{503, "Nothing answers RCON as " + path + " sets it (rcon.port, server-ip): " + err->Text()};
  }
  if (kind == rcon::ErrLoginRefused) {
    return Outcome{502, "The game refused the RCON password: rcon.password in " + path +
                            " is not the one the game started with (it reads the file when it starts)"};
  }
  if (kind == kit::await::ErrTimeout) {
    return Outcome{504, "The game did not finish its reply within " + std::to_string(limits_.Reply.count()) + " s"};
  }
  if (kind == rcon::ErrCommand) return Outcome{400, err->Text()};
  if (kind == kit::await::ErrCancelled) return Outcome{503, "The panel is stopping"};
  return Outcome{502, "The game's RCON failed: " + err->Text()};
}

Outcome Console::Run(std::string_view command) {
  kit::Err err = turns_.Take(kit::await::Clock::now() + limits_.Turn);
  if (err == ErrFull) {
    return Outcome{503, std::to_string(MaxWaiting) + " commands are waiting already; try again in a moment", true};
  }
  if (err == kit::await::ErrTimeout) {
    return Outcome{503, "The commands ahead took longer than " + std::to_string(limits_.Turn.count()) +
                            " s; try again in a moment", true};
  }
  if (err == kit::await::ErrCancelled) return Outcome{503, "The panel is stopping"};
  if (err) return Outcome{503, "Cannot wait for the console: " + err->Text()};
  Outcome out = send(command, kit::await::Clock::now() + limits_.Reply, true);
  turns_.Give();
  return out;
}

std::optional<std::vector<std::string>> Console::Players(kit::await::Deadline deadline) {
  if (Unavailable()) return std::nullopt;
  if (turns_.Take(deadline)) return std::nullopt;
  Outcome out = send("list", deadline, false);
  turns_.Give();
  if (out.Status != 200) return std::nullopt;
  return ParseList(out.Text);
}

}  // namespace hearthpanel::resource::minecraft_command
