#include "internal/config/config.hpp"

#include "internal/server/hosts.hpp"

namespace kit::config {

namespace {

// The items of a list setting, each made by parse (which gives an optional); fails on the first
// item it cannot make, naming the key, what the list holds and the item.
template <class Parse>
auto readList(const env::Client& client, std::string_view key, std::string_view holds, Parse parse) {
  using item = typename decltype(parse(std::string_view()))::value_type;
  std::pair<std::vector<item>, Err> out;
  std::string text = client.GetOr(key, "");
  std::string_view rest = text;
  constexpr std::string_view separators = ", \t";
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(separators);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto word = rest.substr(0, rest.find_first_of(separators));
    rest.remove_prefix(word.size());
    auto parsed = parse(word);
    if (!parsed) {
      out.second = NewErr(std::string(key) + ": not " + std::string(holds) + ": " + std::string(word));
      return out;
    }
    out.first.push_back(std::move(*parsed));
  }
  return out;
}

// The listen address for the host and port; an IPv6 literal goes in brackets.
std::string listenAddress(std::string host, const std::string& port) {
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return host + ":" + port;
}

}  // namespace

std::pair<std::shared_ptr<Config>, Err> New(const env::Client& client, const Defaults& defaults) {
  kit::log::LoggingProfile profile = kit::log::NewProductionConfig();

  std::string levelText = client.GetOr("LOG_LEVEL", defaults.LogLevel);
  if (!levelText.empty()) {
    auto [level, err] = kit::log::NewLevel(levelText);
    if (err) return {nullptr, err};
    profile.Level->SetLevel(level);
  }

  auto [hosts, hostsErr] = readList(client, "ALLOWED_HOSTS", "a host name", server::ParseHostName);
  if (hostsErr) return {nullptr, hostsErr};
  auto [origins, originsErr] =
      readList(client, "ALLOWED_ORIGINS", "an origin such as https://panel.example.org", server::ParseOrigin);
  if (originsErr) return {nullptr, originsErr};
  auto [proxies, proxiesErr] = readList(client, "TRUSTED_PROXIES", "an IP address", server::ParseIP);
  if (proxiesErr) return {nullptr, proxiesErr};

  auto [logger, err] = profile.Build();
  if (err) return {nullptr, err};
  auto stdLogger = kit::log::NewStdLogger(logger);
  // Lasts for the life of the process, so the undo handle is not kept.
  kit::log::RedirectStdLog(logger);

  std::string port = client.GetOr("PORT", defaults.Port);
  std::string user = client.GetOr("BASIC_AUTH_USER", "");
  std::string pass = client.GetOr("BASIC_AUTH_PASS", "");
  return {std::make_shared<Config>(Config{std::move(profile), std::move(logger), std::move(stdLogger),
                                          listenAddress(client.GetOr("LISTEN_ADDRESS", ""), port), std::move(user),
                                          std::move(pass), std::move(hosts), std::move(origins), std::move(proxies)}),
          nullptr};
}

}  // namespace kit::config
