#include "internal/http/stats.hpp"

namespace kit::http {

namespace {

const char* describe(bound b) {
  switch (b) {
    case bound::connections: return "connection limit reached, accepting paused";
    case bound::headerBudget: return "unfinished header blocks over their bound, cutting the largest";
    case bound::handlers: return "every handler slot is taken, requests wait";
    case bound::workers: return "every worker is held up and no spare is left";
  }
  return "";
}

}  // namespace

void boundReports::Reached(bound b, const std::string& detail, const ErrorLogFunc& log) {
  report& r = reports_[int(b)];
  auto now = std::chrono::steady_clock::now();
  std::uint64_t times;
  {
    std::lock_guard lock(r.mu);
    ++r.sinceLine;
    if (r.lastLine != std::chrono::steady_clock::time_point{} && now - r.lastLine < std::chrono::seconds(1)) return;
    times = r.sinceLine;
    r.sinceLine = 0;
    r.lastLine = now;
  }
  if (log)
    log("http: " + std::string(describe(b)) + ": " + detail + " (" + std::to_string(times) +
            (times == 1 ? " time" : " times") + " since the last report)",
        kit::Caller::Here());
}

}  // namespace kit::http
