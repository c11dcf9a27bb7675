#include "internal/config/config.hpp"

namespace kit::config {

std::pair<std::shared_ptr<Config>, Err> New(const env::Client& client, const Defaults& defaults) {
  kit::log::LoggingProfile profile = kit::log::NewProductionConfig();

  std::string levelText = client.GetOr("LOG_LEVEL", defaults.LogLevel);
  if (!levelText.empty()) {
    auto [level, err] = kit::log::NewLevel(levelText);
    if (err) return {nullptr, err};
    profile.Level->SetLevel(level);
  }

  auto [logger, err] = profile.Build();
  if (err) return {nullptr, err};
  auto stdLogger = kit::log::NewStdLogger(logger);
  // Lasts for the life of the process, so the undo handle is not kept.
  kit::log::RedirectStdLog(logger);

  std::string port = client.GetOr("PORT", defaults.Port);
  std::string user = client.GetOr("BASIC_AUTH_USER", "");
  std::string pass = client.GetOr("BASIC_AUTH_PASS", "");
  return {std::make_shared<Config>(Config{std::move(profile), std::move(logger), std::move(stdLogger), ":" + port,
                                          std::move(user), std::move(pass)}),
          nullptr};
}

}  // namespace kit::config
