#include "internal/metrics/requests.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "internal/http/httptest.hpp"
#include "internal/metrics/reader.hpp"

namespace kit::metrics {
namespace {

using namespace std::chrono_literals;
using http::httptest::NewRequest;
using http::httptest::ResponseRecorder;

// A writer that notes every call that reaches it.
class callLog final : public ResponseRecorder {
 public:
  Err WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    Calls += "WriteFile(" + std::to_string(fd) + "," + std::to_string(offset) + "," + std::to_string(length) + ") ";
    return nullptr;
  }
  void Abort() override {
    Calls += "Abort ";
    ResponseRecorder::Abort();
  }
  Err Flush() override {
    Calls += "Flush ";
    return nullptr;
  }
  void BoundByProgress(std::chrono::nanoseconds idle) override {
    Calls += "BoundByProgress(" + std::to_string(idle.count()) + ") ";
  }
  std::unique_ptr<http::HandedOver> HandOver() override {
    Calls += "HandOver ";
    return nullptr;
  }
  std::string Calls;
};

// A registry with one counted handler. Each test or table row makes its own, so counts start at
// zero and do not leak between cases.
struct counted {
  Registry registry{"p"};
  http::Handler handler;

  // Requests served by h, under the patterns "/a" and "/b/*" and the methods GET and POST.
  explicit counted(http::Handler h) { handler = CountRequests(registry, {"/a", "/b/*"}, {"GET", "POST"}, std::move(h)); }

  // Goes through the strict reader, so each use also checks that the exposition is well formed.
  // The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns
  // a value.
  Scrape scrape() const {
    auto [s, err] = Read(registry.Expose());
    EXPECT_EQ(TextOf(err), "");
    return s;
  }
};

// A handler that a router matched under the pattern, doing what the test asks.
http::Handler routed(std::string pattern, std::function<void(http::ResponseWriter&)> reply) {
  // The pattern is set while the handler runs, after the counting wrapper was entered. That works
  // because the wrapper reads r.Pattern only when the handler is done.
  return [pattern, reply](http::ResponseWriter& w, http::Request& r) {
    r.Pattern = pattern;
    reply(w);
  };
}

TEST(CountRequests, ByRouteMethodAndStatusClass) {
  struct {
    const char* name;
    const char* method;
    std::string pattern;  // what the router set
    std::function<void(http::ResponseWriter&)> reply;
    LabelSet series;
  } cases[] = {
      {"a body write", "GET", "/a", [](auto& w) { w.Write("x"); }, {{"route", "/a"}, {"method", "GET"}, {"code", "2xx"}}},
      {"nothing written", "POST", "/a", [](auto&) {}, {{"route", "/a"}, {"method", "POST"}, {"code", "2xx"}}},
      {"a catch-all", "GET", "/b/*", [](auto& w) { w.WriteHeader(301); }, {{"route", "/b/*"}, {"method", "GET"}, {"code", "3xx"}}},
      {"interim then final", "GET", "/a",
       [](auto& w) {
         // 100 is below 200, so the recorder passes it on without keeping it, and the 404 becomes
         // the status counted.
         w.WriteHeader(100);
         w.WriteHeader(404);
       },
       {{"route", "/a"}, {"method", "GET"}, {"code", "4xx"}}},
      {"the first final counts", "GET", "/a",
       [](auto& w) {
         w.WriteHeader(503);
         w.WriteHeader(200);
       },
       {{"route", "/a"}, {"method", "GET"}, {"code", "5xx"}}},
      {"no route", "GET", "", [](auto& w) { w.WriteHeader(404); }, {{"route", "unmatched"}, {"method", "GET"}, {"code", "4xx"}}},
      {"a pattern not in the table", "GET", "/new", [](auto&) {}, {{"route", "unmatched"}, {"method", "GET"}, {"code", "2xx"}}},
      {"an unknown method", "PROPFIND", "", [](auto& w) { w.WriteHeader(405); },
       {{"route", "unmatched"}, {"method", "other"}, {"code", "4xx"}}},
      {"aborted before a status", "GET", "/a", [](auto& w) { w.Abort(); }, {{"route", "/a"}, {"method", "GET"}, {"code", "5xx"}}},
      {"aborted after one", "GET", "/a",
       [](auto& w) {
         // The write fixes the status at 200 before the abort; an abort turns into 500 only when
         // no status is known yet.
         w.Write("x");
         w.Abort();
       },
       {{"route", "/a"}, {"method", "GET"}, {"code", "2xx"}}},
      {"a flush sends 200", "GET", "/a",
       [](auto& w) {
         // The flush already settles on 200, so the 500 after it changes nothing in the count.
         w.Flush();
         w.WriteHeader(500);
       },
       {{"route", "/a"}, {"method", "GET"}, {"code", "2xx"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    counted m(routed(c.pattern, c.reply));
    // The path matches no pattern on purpose: the route label must come from the request's
    // Pattern, not from its URL.
    auto r = NewRequest(c.method, "/whatever");
    ResponseRecorder w;
    m.handler(w, r);
    Scrape s = m.scrape();
    EXPECT_EQ(s.Value("p_http_requests_total", c.series), 1);
    // Without labels Sum adds up every series of the name, so 1 shows that no other label
    // combination was counted as well.
    EXPECT_EQ(s.Sum("p_http_requests_total"), 1) << "one series only";
    // The histogram is labelled by route alone, so only that label is taken from the expected
    // series.
    EXPECT_EQ(s.Value("p_http_request_duration_seconds_count", {{"route", c.series.at("route")}}), 1);
  }
}

// No status is written before the throw. The count happens during unwinding, where one more
// uncaught exception than at the start tells the recorder to report 500, hence class 5xx.
TEST(CountRequests, AHandlerThatThrowsCountsAs500) {
  counted m([](http::ResponseWriter&, http::Request& r) {
    r.Pattern = "/a";
    throw std::runtime_error("boom");
  });
  auto r = NewRequest("GET", "/a");
  ResponseRecorder w;
  // The wrapper must count the request and still let the exception reach its caller.
  EXPECT_THROW(m.handler(w, r), std::runtime_error);
  EXPECT_EQ(m.scrape().Value("p_http_requests_total", {{"route", "/a"}, {"method", "GET"}, {"code", "5xx"}}), 1);
}

TEST(CountRequests, PassesEveryCallThrough) {
  counted m([](http::ResponseWriter& w, http::Request&) {
    w.Headers().Set("X-A", "1");
    w.BoundByProgress(5s);
    w.WriteHeader(206);
    w.Flush();
    w.WriteFile(7, 10, 20);
    w.Write("tail");
    w.HandOver();
    w.Abort();
  });
  auto r = NewRequest("GET", "/a");
  callLog w;
  m.handler(w, r);
  EXPECT_EQ(w.Calls, "BoundByProgress(5000000000) Flush WriteFile(7,10,20) HandOver Abort ");
  EXPECT_EQ(w.Code, 206);
  EXPECT_EQ(w.Sent.Get("X-A"), "1");
  EXPECT_EQ(w.Body, "tail");
}

// The 30 ms sleep lies between the bucket bounds 0.025 and 0.1. Buckets are cumulative, so the
// first must hold 0 and the second 1, provided the handler returns within 100 ms.
TEST(CountRequests, TheDurationIsTheHandlers) {
  counted m(routed("/a", [](auto&) { std::this_thread::sleep_for(30ms); }));
  auto r = NewRequest("GET", "/a");
  ResponseRecorder w;
  m.handler(w, r);
  Scrape s = m.scrape();
  EXPECT_GE(*s.Value("p_http_request_duration_seconds_sum", {{"route", "/a"}}), 0.03);
  EXPECT_EQ(s.Value("p_http_request_duration_seconds_bucket", {{"route", "/a"}, {"le", "0.025"}}), 0);
  EXPECT_EQ(s.Value("p_http_request_duration_seconds_bucket", {{"route", "/a"}, {"le", "0.1"}}), 1);
}

TEST(Handler, AnswersTheExposition) {
  auto registry = std::make_shared<Registry>("p");
  // The callback writes its family when the registry is exposed, with a constant value, so that
  // two expositions give the same text.
  registry->Add([](Writer& w) {
    w.Family("p_up", Type::Gauge, "up");
    w.Sample("p_up", {}, 1);
  });
  auto r = NewRequest("GET", "/metrics");
  ResponseRecorder w;
  Handler(registry)(w, r);
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(w.Sent.Get("Content-Length"), std::to_string(w.Body.size()));
  // Exposes the registry a second time and expects the body to match it byte for byte.
  EXPECT_EQ(w.Body, registry->Expose());
}

}  // namespace
}  // namespace kit::metrics
