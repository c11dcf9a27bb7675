/*
 * Turns authority text into one comparable form: Boost.URL splits it, then case, a final dot and a
 * missing port are evened out.
 */
#include "internal/server/authority.hpp"

#include <boost/url/parse.hpp>

namespace kit::server {

std::optional<Authority> ParseAuthority(std::string_view text, int defaultPort) {
  auto parsed = boost::urls::parse_authority(text);
  if (!parsed || parsed->has_userinfo() || parsed->encoded_host().empty()) return std::nullopt;
  Authority a;
  a.Host = std::string(parsed->encoded_host());
  for (char& c : a.Host) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // A lone "." is kept, so Host never becomes empty.
  if (a.Host.size() > 1 && a.Host.back() == '.') a.Host.pop_back();
  a.Port = defaultPort;
  // port_number gives 0 for a number above 65535, so "host:70000" is refused like "host:0".
  if (parsed->has_port()) {
    // An empty port, as in "host:", is the default one too.
    if (!parsed->port().empty() && (parsed->port().size() > 5 || parsed->port_number() == 0)) return std::nullopt;
    if (!parsed->port().empty()) a.Port = parsed->port_number();
  }
  return a;
}

}  // namespace kit::server
