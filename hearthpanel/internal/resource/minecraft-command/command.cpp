#include "hearthpanel/internal/resource/minecraft-command/command.hpp"

#include <chrono>

#include "internal/http/error.hpp"
#include "internal/rest/rest.hpp"

namespace hearthpanel::resource::minecraft_command {

namespace {

// A C0 or C1 control character, DEL, or a line or paragraph separator at the front of s; the
// text is valid UTF-8, as the JSON reader gives it.
bool controlAt(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x20 || b(0) == 0x7f) return true;
  if (s.size() >= 2 && b(0) == 0xc2 && b(1) >= 0x80 && b(1) <= 0x9f) return true;
  return s.size() >= 3 && b(0) == 0xe2 && b(1) == 0x80 && (b(2) == 0xa8 || b(2) == 0xa9);
}

}  // namespace

kit::json::Fields JSONFields(Request& r) {
  return {{"command", kit::json::Decoder([&r](const kit::json::Value& v) -> kit::Err {
             if (!v.IsString()) return v.Mismatch("string");
             r.Command = std::string(v.String());
             return nullptr;
           })}};
}

std::optional<std::string> Refusal(const std::optional<std::string>& command) {
  if (!command) return R"(No command given: send {"command": "say hello"})";
  if (command->empty()) return "The command is empty";
  for (std::size_t i = 0; i < command->size(); ++i) {
    if (controlAt(std::string_view(*command).substr(i))) {
      return "The command holds a line break or another control character: send one command, on one line";
    }
  }
  if (command->size() > rcon::MaxCommandBytes) {
    return "The command is " + std::to_string(command->size()) + " bytes long; RCON carries at most " +
           std::to_string(rcon::MaxCommandBytes);
  }
  return std::nullopt;
}

void Resource::Post(kit::http::ResponseWriter& w, kit::http::Request& r) {
  const auto started = std::chrono::steady_clock::now();
  Request req;
  if (kit::Err err = kit::rest::DecodeJSON(r, req)) {
    auto* rest = dynamic_cast<const kit::rest::Error*>(err.get());
    kit::http::Error(w, err->Text(), rest ? int(rest->Code) : 400);
    return;
  }
  Outcome out;
  if (auto refusal = Refusal(req.Command)) {
    out = Outcome{400, *refusal};
  } else {
    out = Console->Run(*req.Command);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Activity->Add(r, "command", req.Command.value_or(""), out.Status == 200 ? activity::Done : std::string_view(out.Text), seconds);
  if (out.Status != 200) {
    if (out.Busy) w.Headers().Set("Retry-After", "1");
    kit::http::Error(w, out.Text, out.Status);
    return;
  }
  kit::rest::JSON(w, r, Response{std::move(out.Text)});
}

}  // namespace hearthpanel::resource::minecraft_command
