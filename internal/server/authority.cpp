#include "internal/server/authority.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/url/parse.hpp>

namespace kit::server {

std::optional<Authority> ParseAuthority(std::string_view text, int defaultPort) {
  auto parsed = boost::urls::parse_authority(text);
  if (!parsed || parsed->has_userinfo() || parsed->encoded_host().empty()) return std::nullopt;
  Authority a;
  a.Host = std::string(parsed->encoded_host());
  for (char& c : a.Host) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (a.Host.size() > 1 && a.Host.back() == '.') a.Host.pop_back();
  a.Port = defaultPort;
  if (parsed->has_port()) {
    // An empty port, as in "host:", is the default one too.
    if (!parsed->port().empty() && (parsed->port().size() > 5 || parsed->port_number() == 0)) return std::nullopt;
    if (!parsed->port().empty()) a.Port = parsed->port_number();
  }
  return a;
}

bool IsIPLiteral(std::string_view host) {
  std::string text(host);
  in6_addr v6;
  in_addr v4;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    return ::inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &v6) == 1;
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

}  // namespace kit::server
