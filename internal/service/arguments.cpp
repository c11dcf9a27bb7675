#include "internal/service/arguments.hpp"

namespace kit::service {

Asked ReadArguments(int argc, const char* const* argv) {
  if (argc <= 1) return {Asked::Serve, {}};
  std::string_view arg = argv[1];
  auto what = arg == "--help" ? Asked::Help : arg == "--version" ? Asked::Version : Asked::Misuse;
  if (what == Asked::Misuse) return {what, arg};
  if (argc > 2) return {Asked::Misuse, argv[2]};
  return {what, {}};
}

std::string Usage(const Program& p) {
  std::string name(p.Name);
  std::string level = p.Defaults.LogLevel.empty() ? "info" : p.Defaults.LogLevel;
  return "Usage: " + name + " [--help | --version]\n"
         "\n" + name + " is " + std::string(p.Summary) + ".\n"
         "It takes no other argument: its settings come from the environment.\n"
         "\n"
         "  LOG_LEVEL        minimum log level, debug to fatal (default " + level + ")\n"
         "  PORT             TCP port (default " + p.Defaults.Port + ")\n"
         "  LISTEN_ADDRESS   address to listen on (default: every interface)\n"
         "  BASIC_AUTH_USER  user name every request must carry (default: no login)\n"
         "  BASIC_AUTH_PASS  password every request must carry\n"
         "  ALLOWED_HOSTS    host names answered (default: any)\n"
         "  ALLOWED_ORIGINS  origins whose pages may write besides the Host's own\n"
         "  TRUSTED_PROXIES  proxies whose X-Forwarded-For names the client\n"
         "\n"
         "The package's systemd unit reads them from /etc/" + name + "/" + name + ".env.\n"
         "See " + name + "(8) for each of them.\n";
}

}  // namespace kit::service
