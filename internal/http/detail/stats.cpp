#include "internal/http/detail/stats.hpp"

namespace kit::http {

namespace {

const char* describe(bound b) {
  switch (b) {
    case bound::connections: return "connection limit reached, accepting paused";
    case bound::headerBudget: return "unfinished header blocks over their bound, cutting the largest";
    case bound::handlers: return "every handler slot is taken, requests wait";
    case bound::memory: return "out of memory, requests shed";
    case bound::kinds: break;
  }
  return "";
}

}  // namespace

bool boundReports::due(bound b, std::uint64_t& times) {
  report& r = reports_[std::size_t(b)];
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(r.mu);
  ++r.sinceLine;
  if (r.lastLine != std::chrono::steady_clock::time_point{} && now - r.lastLine < std::chrono::seconds(1)) return false;
  times = r.sinceLine;
  r.sinceLine = 0;
  r.lastLine = now;
  return true;
}

std::string boundReports::line(bound b, const std::string& detail, std::uint64_t times) {
  return "http: " + std::string(describe(b)) + ": " + detail + " (" + std::to_string(times) +
         (times == 1 ? " time" : " times") + " since the last report)";
}

}  // namespace kit::http
