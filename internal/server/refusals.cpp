#include "internal/server/refusals.hpp"

namespace kit::server {

namespace {

// Of what a client sent, at most this much reaches a line: a header field may be 1 MiB long.
constexpr std::size_t maxValueBytes = 256;

}  // namespace

RefusalCounts& Refusals() {
  static RefusalCounts counts;
  return counts;
}

void RefusalLog::Tell(const http::Request& r, std::string_view msg, std::string_view key, std::string_view value,
                      std::string_view reason, kit::Caller where) const {
  if (!Logger) return;
  std::string shown(value.substr(0, maxValueBytes));
  if (value.size() > maxValueBytes) shown += "…";
  Logger->Warn(msg, {log::String("client", ClientOf(r, TrustedProxies).Text), log::String(key, shown),
                     log::String("reason", reason)},
               where);
}

}  // namespace kit::server
