// The router on arbitrary methods and request targets, over a table shaped like the panel's:
// a root router with the level endpoint for every method, the /ui redirect and file tree, and
// a sub-router mounted at "/" that drops one trailing slash. Every reply must be the outcome the
// matching rules give for that method and path: one of the handlers, the 404 text or an empty 405,
// with the request naming the pattern of the route that served it, or none.
//
// Input layout: the method, a space, the target; with no space the whole input is a GET target.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/httptest.hpp"
#include "internal/router/router.hpp"

namespace {

void fail(const char* what, std::string_view method, std::string_view target) {
  std::fprintf(stderr, "router: %s for %.*s %.*s\n", what, int(method.size()), method.data(), int(target.size()),
               target.data());
  std::abort();
}

kit::http::Handler answer(std::string name) {
  return [name](kit::http::ResponseWriter& w, kit::http::Request&) { w.Write(name); };
}

const kit::http::Handler& panelTable() {
  static const kit::http::Handler handler = [] {
    kit::router::Router root;
    root.Group([](kit::router::Router& g) { g.Handle("/logger", answer("logger")); });
    root.Get("/ui", answer("redirect"));
    root.Get("/ui/*", answer("files"));
    auto sub = std::make_shared<kit::router::Router>();
    sub->Use(kit::router::StripSlashes());
    sub->Get("/minecraft-log", answer("log"));
    sub->Get("/minecraft-status", answer("status"));
    sub->Post("/minecraft-status", answer("status-post"));
    root.Mount("/", sub);
    return kit::router::WithBaseContext(root.Handler());
  }();
  return handler;
}

bool known(std::string_view m) {
  for (auto k : kit::router::KnownMethods)
    if (k == m) return true;
  return false;
}

// The outcome the matching rules give: a handler's name, "404" or "405".
std::string expected(std::string_view method, const kit::http::Request& r) {
  if (!known(method)) return "405";
  std::string_view p = r.RawPath.empty() ? std::string_view(r.Path) : std::string_view(r.RawPath);
  bool marked = false;
  if (p == "/logger") return "logger";
  if (p == "/ui" || p.starts_with("/ui/")) {
    if (method == "GET") return p == "/ui" ? "redirect" : "files";
    marked = true;
  }
  std::string_view q = p;
  if (q.size() > 1 && q.back() == '/') q.remove_suffix(1);
  if (q == "/minecraft-log") {
    if (method == "GET") return "log";
    marked = true;
  }
  if (q == "/minecraft-status") {
    if (method == "GET") return "status";
    if (method == "POST") return "status-post";
    marked = true;
  }
  return marked ? "405" : "404";
}

// The pattern of the route whose handler gives the outcome; none for 404 and 405.
std::string_view patternOf(const std::string& outcome) {
  if (outcome == "logger") return "/logger";
  if (outcome == "redirect") return "/ui";
  if (outcome == "files") return "/ui/*";
  if (outcome == "log") return "/minecraft-log";
  if (outcome == "status" || outcome == "status-post") return "/minecraft-status";
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view method = "GET", target = in;
  if (auto sp = in.find(' '); sp != std::string_view::npos) {
    method = in.substr(0, sp);
    target = in.substr(sp + 1);
  }
  kit::http::Request r;
  if (kit::http::ParseTarget(target, r)) return 0;  // the engine answers 400 before routing
  r.Method = std::string(method);
  r.Body = kit::http::httptest::StringBody("");

  kit::http::httptest::ResponseRecorder w;
  panelTable()(w, r);

  std::string want = expected(method, r);
  if (want == "404") {
    if (w.Code != 404 || w.Body != "404 page not found\n") fail("not the 404 reply", method, target);
  } else if (want == "405") {
    if (w.Code != 405 || !w.Body.empty()) fail("not the 405 reply", method, target);
  } else if (w.Code != 200 || w.Body != want) {
    fail(("not the " + want + " handler").c_str(), method, target);
  }
  if (r.Pattern != patternOf(want)) fail("the wrong pattern", method, target);
  return 0;
}
