#include "internal/log/level_endpoint.hpp"

#include <optional>
#include <string>

#include "internal/json/decode.hpp"
#include "internal/json/json.hpp"
#include "internal/rest/rest.hpp"

namespace kit::log {

namespace {

struct levelRequest {
  // Stays empty when the body has no level or a null one, which sets a missing level apart from an
  // empty name, read as info.
  std::optional<LogLevel> Level;
};

kit::json::Fields JSONFields(levelRequest& r) {
  return {{"level", kit::json::Decoder([&r](const kit::json::Value& v) -> Err {
             if (!v.IsString()) return v.Mismatch("string");
             auto [level, err] = NewLevel(v.String());
             if (err) return err;
             r.Level = level;
             return nullptr;
           })}};
}

// Status first, then one JSON object with a single member and a line feed. No Content-Type:
// the server labels these bodies by their content.
void reply(kit::http::ResponseWriter& w, int status, std::string_view key, std::string_view value) {
  kit::json::Writer doc(kit::json::Escaping::Web);
  doc.BeginObject().Key(key).String(value).EndObject();
  doc.Buffer().push_back('\n');
  w.WriteHeader(status);
  w.Write(doc.Buffer());
}

}  // namespace

kit::http::Handler LevelHandler(std::shared_ptr<SharedLevel> level, LevelPut onPut) {
  return [level = std::move(level), onPut = std::move(onPut)](kit::http::ResponseWriter& w, kit::http::Request& r) {
    if (r.Method == "GET") {
      reply(w, 200, "level", LevelName(level->Level()));
      return;
    }
    if (r.Method != "PUT") {
      reply(w, 405, "error", "Only GET and PUT are supported.");
      return;
    }
    auto refuse = [&](const std::string& text) {
      if (onPut) onPut(r, {}, text);
      reply(w, 400, "error", text);
    };
    levelRequest req;
    if (Err err = kit::rest::DecodeBody(*r.Body, req)) {
      refuse("Request body must be well-formed JSON: " + err->Text());
      return;
    }
    if (!req.Level) {
      refuse("Must specify a logging level.");
      return;
    }
    level->SetLevel(*req.Level);
    if (onPut) onPut(r, LevelName(*req.Level), {});
    reply(w, 200, "level", LevelName(*req.Level));
  };
}

}  // namespace kit::log
