#include "internal/metrics/requests.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <unordered_map>

namespace kit::metrics {

namespace {

constexpr std::string_view unmatched = "unmatched";
constexpr std::string_view otherMethod = "other";
const std::vector<std::string> statusClasses = {"2xx", "3xx", "4xx", "5xx"};
// From a reply held in memory to a systemctl that runs into its time limit.
const std::vector<double> durationBounds = {0.001, 0.005, 0.025, 0.1, 0.5, 2.5, 10};

// The handler's writer, passed through whole, noting the final status on its way.
class statusRecorder final : public http::ResponseWriter {
 public:
  explicit statusRecorder(http::ResponseWriter& w) : w_(w) {}

  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override {
    w_.WriteHeader(status);
    // An interim status leaves the final one to come; a later one than the first is ignored.
    if (status_ == 0 && status >= 200) status_ = status;
  }
  Err Write(std::string_view data) override {
    begin();
    return w_.Write(data);
  }
  Err WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    begin();
    return w_.WriteFile(fd, offset, length);
  }
  void Abort() override {
    aborted_ = true;
    w_.Abort();
  }
  Err Flush() override {
    begin();
    return w_.Flush();
  }
  void BoundByProgress(std::chrono::nanoseconds idle) override { w_.BoundByProgress(idle); }
  std::pair<std::size_t, Err> AwaitRoom(std::size_t most) override { return w_.AwaitRoom(most); }
  std::unique_ptr<http::HandedOver> HandOver() override {
    begin();
    return w_.HandOver();
  }

  // The status the client was sent, or would have been; a reply that failed (aborted, or its
  // handler threw) before it had one counts as 500.
  int Status(bool threw) const { return status_ != 0 ? status_ : (aborted_ || threw) ? 500 : 200; }

 private:
  // Body bytes and flushes send 200 when no status was written.
  void begin() {
    if (status_ == 0) status_ = 200;
  }

  http::ResponseWriter& w_;
  int status_ = 0;
  bool aborted_ = false;
};

struct requestCounts {
  requestCounts(const Registry& registry, const std::vector<std::string>& patterns,
                const std::vector<std::string_view>& methods)
      : methods(methods.begin(), methods.end()), unmatchedRoute(patterns.size()) {
    std::vector<std::string> routes(patterns);
    routes.emplace_back(unmatched);
    for (std::size_t i = 0; i < patterns.size(); ++i) routeIndex.emplace(patterns[i], i);
    std::vector<std::string> methodValues(methods.begin(), methods.end());
    methodValues.emplace_back(otherMethod);
    total = std::make_shared<CounterFamily>(
        registry.Name("http_requests_total"), "Requests the service answered, by route pattern, method and status class; the server's own refusals count apart.",
        std::vector<Label>{{"route", routes}, {"method", methodValues}, {"code", statusClasses}}, Zeros::Hidden);
    duration = std::make_shared<DurationHistogram>(registry.Name("http_request_duration_seconds"),
                                                   "Time from routing a request to its handler's return, by route pattern.",
                                                   durationBounds, std::vector<Label>{{"route", routes}});
  }

  // A pattern not in the table the counts were made for (none, say) counts as unmatched.
  std::size_t route(const std::string& pattern) const {
    auto it = pattern.empty() ? routeIndex.end() : routeIndex.find(pattern);
    return it != routeIndex.end() ? it->second : unmatchedRoute;
  }
  std::size_t method(std::string_view m) const {
    return std::size_t(std::find(methods.begin(), methods.end(), m) - methods.begin());
  }
  static std::size_t statusClass(int status) { return std::size_t(std::clamp(status / 100, 2, 5) - 2); }

  void Count(const http::Request& r, int status, std::chrono::nanoseconds took) const {
    std::size_t at = route(r.Pattern);
    total->Add(total->Series({at, method(r.Method), statusClass(status)}));
    duration->Observe(duration->Series({at}), took);
  }

  std::vector<std::string> methods;
  std::size_t unmatchedRoute = 0;
  std::unordered_map<std::string, std::size_t> routeIndex;
  std::shared_ptr<CounterFamily> total;
  std::shared_ptr<DurationHistogram> duration;
};

}  // namespace

http::Handler Handler(std::shared_ptr<const Registry> registry) {
  return [registry = std::move(registry)](http::ResponseWriter& w, http::Request&) {
    std::string text = registry->Expose();
    w.Headers().Set("Content-Type", std::string(ContentType));
    w.Headers().Set("Content-Length", std::to_string(text.size()));
    w.WriteHeader(200);
    w.Write(text);
  };
}

http::Handler CountRequests(Registry& registry, const std::vector<std::string>& patterns,
                            const std::vector<std::string_view>& methods, http::Handler next) {
  auto counts = std::make_shared<const requestCounts>(registry, patterns, methods);
  registry.Add(counts->total);
  registry.Add(counts->duration);
  return [counts, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    statusRecorder recorder(w);
    // Counted on the way out, also when the handler throws, so no request goes uncounted.
    struct countOnExit {
      const requestCounts& counts;
      const http::Request& r;
      const statusRecorder& recorder;
      int exceptions = std::uncaught_exceptions();
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
      ~countOnExit() {
        counts.Count(r, recorder.Status(std::uncaught_exceptions() > exceptions), std::chrono::steady_clock::now() - start);
      }
    } count{*counts, r, recorder};
    next(recorder, r);
  };
}

}  // namespace kit::metrics
