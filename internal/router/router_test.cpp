#include "internal/router/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "internal/http/httptest.hpp"

namespace kit::router {
namespace {

using http::httptest::NewRequest;
using http::httptest::ResponseRecorder;

// A handler that answers with its name, so a test sees which route was chosen.
http::Handler named(std::string name) {
  // The name is captured by value because the handler outlives this call. No status is set, so
  // rows that reach a named handler expect 200.
  return [name](http::ResponseWriter& w, http::Request&) { w.Write(name); };
}

// The target is the request target as sent, query and escapes included, and is compared with the
// request's own Target after routing.
struct outcome {
  std::string method;
  std::string target;
  int code;
  std::string body;  // the chosen route's name; "" for 405, the 404 text for 404
};

// The router passes this text to http::Error without the final newline, so the newline expected
// here is the one http::Error adds.
constexpr const char* notFound = "404 page not found\n";

// The flavour must be the one the answering table was built with; it changes only the number of
// body writes expected on a 405.
void expectOutcomes(const http::Handler& h, MethodNotAllowedReply flavour,
                    const std::vector<outcome>& cases) {
  for (const outcome& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = NewRequest(c.method, c.target);
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Code, c.code);
    EXPECT_EQ(w.Body, c.body);
    EXPECT_EQ(r.Target, c.target) << "the request's URL must not change";
    if (c.code == 405) {
      // Neither 405 flavour sets a header in the router. The label on an empty write is the
      // engine's work, so the recorder must show no Content-Type even for EmptyBody.
      EXPECT_FALSE(w.Sent.Has("Allow"));
      EXPECT_FALSE(w.Sent.Has("Content-Type"));
      // Both flavours leave an empty body, so the count of writes is what tells them apart: one
      // write of nothing for EmptyBody, none for StatusOnly.
      EXPECT_EQ(w.BodyWrites, flavour == MethodNotAllowedReply::EmptyBody ? 1 : 0);
    }
    if (c.code == 404) {
      EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Sent.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The panel's table: level endpoint in a group, the UI redirect and files, the resources behind
// a mount at "/" with the trailing-slash middleware.
http::Handler panelTable() {
  auto root = std::make_shared<Router>(MethodNotAllowedReply::StatusOnly);
  // The group shares the root's table, so this becomes a static route of the root for all known
  // methods and is found before the mount's catch-all is tried.
  root->Group([](Router& g) { g.Handle("/logger", named("logger")); });
  root->Get("/ui", named("ui-redirect"));
  // Its prefix "/ui/" is longer than the mount's "/", so it is tried first. It has only GET: a
  // POST to "/ui/index.html" marks the request, falls through to the mount, finds nothing there
  // and ends as 405 rather than 404.
  root->Get("/ui/*", named("ui-files"));
  auto sub = std::make_shared<Router>(MethodNotAllowedReply::StatusOnly);
  // This has to come before the routes below, since Use throws once the table has one.
  sub->Use(StripSlashes());
  sub->Get("/minecraft-log", named("log-get"));
  sub->Get("/minecraft-status", named("status-get"));
  sub->Post("/minecraft-status", named("status-post"));
  root->Mount("/", sub);
  // The local router handles go away on return; the handler holds the root table, whose mount in
  // turn holds the sub-router's table.
  return WithBaseContext(root->Handler());
}

// Some rows turn on fine points. "/logger/" misses the root's static route, reaches the mount, is
// stripped to "/logger" and is unknown there, hence 404. "/minecraft-status//" loses one slash
// only, and "/minecraft-status/" is no route. "PROPFIND /nothing" is 405 because the method is
// checked before the path, and "get" is unknown because methods compare case-sensitively.
TEST(RouterTest, PanelRoutingOutcomes) {
  expectOutcomes(panelTable(), MethodNotAllowedReply::StatusOnly,
                 {
                     {"GET", "/logger", 200, "logger"},
                     {"PUT", "/logger", 200, "logger"},
                     {"UNLINK", "/logger", 200, "logger"},
                     {"GET", "/logger/", 404, notFound},
                     {"GET", "/ui", 200, "ui-redirect"},
                     {"GET", "/ui/", 200, "ui-files"},
                     {"GET", "/ui/js/app.js", 200, "ui-files"},
                     {"POST", "/ui", 405, ""},
                     {"POST", "/ui/index.html", 405, ""},
                     {"HEAD", "/ui/index.html", 405, ""},
                     {"GET", "/uix", 404, notFound},
                     {"GET", "/minecraft-status", 200, "status-get"},
                     {"GET", "/minecraft-status/", 200, "status-get"},
                     {"POST", "/minecraft-status/", 200, "status-post"},
                     {"GET", "/minecraft-status?x=1", 200, "status-get"},
                     {"GET", "/minecraft-log/", 200, "log-get"},
                     {"GET", "/minecraft-status//", 404, notFound},
                     {"GET", "/MINECRAFT-STATUS", 404, notFound},
                     {"POST", "/minecraft-log", 405, ""},
                     {"PUT", "/minecraft-status", 405, ""},
                     {"HEAD", "/minecraft-status", 405, ""},
                     {"GET", "/", 404, notFound},
                     {"GET", "/nothing", 404, notFound},
                     {"PROPFIND", "/logger", 405, ""},
                     {"PROPFIND", "/minecraft-status", 405, ""},
                     {"PROPFIND", "/nothing", 405, ""},
                     {"get", "/minecraft-status", 405, ""},
                 });
}

// The stub's table, with the 405 flavour that writes an empty body.
TEST(RouterTest, StubRoutingOutcomes) {
  auto root = std::make_shared<Router>(MethodNotAllowedReply::EmptyBody);
  root->Group([](Router& g) { g.Handle("/logger", named("logger")); });
  // The reply flavour belongs to each table, so the sub-router needs it too: "PUT /fetch" is
  // answered by the sub-router, whereas "PROPFIND /" is already refused by the root.
  auto sub = std::make_shared<Router>(MethodNotAllowedReply::EmptyBody);
  sub->Use(StripSlashes());
  // StripSlashes leaves a lone "/" as it is, so this route stays reachable behind the middleware.
  sub->Get("/", named("root"));
  sub->Post("/fetch", named("fetch"));
  root->Mount("/", sub);
  expectOutcomes(WithBaseContext(root->Handler()), MethodNotAllowedReply::EmptyBody,
                 {
                     {"GET", "/", 200, "root"},
                     {"GET", "/?q=1", 200, "root"},
                     {"POST", "/fetch", 200, "fetch"},
                     {"POST", "/fetch/", 200, "fetch"},
                     {"POST", "/fetch//", 404, notFound},
                     {"GET", "/fetch", 405, ""},
                     {"PUT", "/fetch", 405, ""},
                     {"POST", "/", 405, ""},
                     {"HEAD", "/", 405, ""},
                     {"GET", "/logger/", 404, notFound},
                     {"DELETE", "/logger", 200, "logger"},
                     {"PROPFIND", "/", 405, ""},
                     {"PROPFIND", "/logger", 405, ""},
                     {"GET", "/nothing", 404, notFound},
                 });
}

TEST(RouterTest, MatchedPatternJoinsTheMounts) {
  // Writing the pattern as the body records what the handler saw while running, which can then be
  // compared with what the request holds afterwards.
  http::Handler pattern = [](http::ResponseWriter& w, http::Request& r) { w.Write(r.Pattern); };
  auto root = std::make_shared<Router>();
  root->Group([&](Router& g) { g.Handle("/logger", pattern); });
  root->Get("/ui/*", pattern);
  auto api = std::make_shared<Router>();
  api->Use(StripSlashes());
  api->Get("/items", pattern);
  api->Get("/files/*", pattern);
  auto sub = std::make_shared<Router>();
  sub->Get("/", pattern);
  sub->Get("/logger", pattern);  // the root's own "/logger" wins; the list holds it once
  // Two mounts deep, "/api/items/" is matched by offsets: the root's mount keeps the start at 0,
  // this one captures from 5 and so starts the path at 4, giving "/items/". Stripping moves the
  // end from 11 to 10, "/items" matches, and the pattern becomes "/api" plus "/items".
  sub->Mount("/api/", api);
  root->Mount("/", sub);
  EXPECT_EQ(root->Patterns(), (std::vector<std::string>{"/", "/api/files/*", "/api/items", "/logger", "/ui/*"}));

  struct {
    const char* method;
    const char* target;
    const char* pattern;  // "" when no route served it
  } cases[] = {
      {"GET", "/logger", "/logger"},
      {"GET", "/ui/a/b", "/ui/*"},
      {"GET", "/", "/"},
      {"GET", "/api/items/", "/api/items"},
      {"GET", "/api/files/a", "/api/files/*"},
      {"GET", "/api/nothing", ""},
      {"POST", "/api/items", ""},
      {"PROPFIND", "/", ""},
      {"GET", "/nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = NewRequest(c.method, c.target);
    ResponseRecorder w;
    root->ServeHTTP(w, r);
    // A mount clears the pattern before handing on, so a lookup that fails inside a sub-router
    // leaves it empty instead of naming the mount.
    EXPECT_EQ(r.Pattern, c.pattern);
    // Rows without a pattern carry an empty body or the 404 text, so there is no handler output to
    // compare.
    if (*c.pattern) {
      EXPECT_EQ(w.Body, c.pattern) << "the handler sees the pattern it is served under";
    }
  }
}

TEST(RouterTest, MatchingOrder) {
  Router r;
  r.Get("/a/b", named("static /a/b"));
  r.Get("/a/*", named("/a/*"));
  r.Get("/a/b/*", named("/a/b/*"));
  r.Get("/*", named("/*"));
  r.Get("/a%2Fb", named("raw /a%2Fb"));
  r.Get("/caf\xc3\xa9", named("decoded café"));
  // The router doesn't clean paths: double slashes and ".." match literally, and "/x/z" is a
  // different path.
  r.Get("/x//y/../z", named("unnormalised"));
  expectOutcomes(r.Handler(), MethodNotAllowedReply::StatusOnly,
                 {
                     {"GET", "/a/b", 200, "static /a/b"},
                     {"GET", "/a/b/", 200, "/a/b/*"},
                     {"GET", "/a/bc", 200, "/a/*"},
                     {"GET", "/a/", 200, "/a/*"},
                     {"GET", "/a", 200, "/*"},
                     {"GET", "/a/b/c/d", 200, "/a/b/*"},
                     // Sent escaped differently from the standard form: the raw path is matched.
                     {"GET", "/a%2Fb", 200, "raw /a%2Fb"},
                     {"GET", "/a%2fb", 200, "/*"},
                     // Sent in the standard form: the decoded path is matched.
                     {"GET", "/caf%C3%A9", 200, "decoded café"},
                     {"GET", "/x//y/../z", 200, "unnormalised"},
                     {"GET", "/x/z", 200, "/*"},
                 });
}

// A sub-router sees "/" plus what the mount's catch-all captured, and its own middleware.
TEST(RouterTest, MountedRoutePath) {
  auto api = std::make_shared<Router>();
  api->Use(StripSlashes());
  api->Get("/", named("api root"));
  api->Get("/items", named("api items"));
  // The offsets index the raw path when the request has one, so the mount cuts "/api/raw%2Fpath"
  // at 4 and leaves "/raw%2Fpath" with its escape intact.
  api->Get("/raw%2Fpath", named("api raw"));
  auto deeper = std::make_shared<Router>();
  deeper->Get("/leaf", named("deep leaf"));
  // For "/api/deep/leaf" the first mount starts the path at 4; the prefix "/deep/" is six long, so
  // the capture begins at 10 and the deeper router matches from 9, "/leaf".
  api->Mount("/deep/", deeper);
  Router root;
  root.Mount("/api/", api);
  root.Get("/items", named("root items"));
  expectOutcomes(root.Handler(), MethodNotAllowedReply::StatusOnly,
                 {
                     {"GET", "/api/", 200, "api root"},
                     {"GET", "/api/items", 200, "api items"},
                     {"GET", "/api/items/", 200, "api items"},
                     {"GET", "/api/raw%2Fpath", 200, "api raw"},
                     {"GET", "/api/deep/leaf", 200, "deep leaf"},
                     {"GET", "/api", 404, notFound},
                     {"GET", "/api/api/items", 404, notFound},
                     {"GET", "/items", 200, "root items"},
                 });
}

// Outside a mount, StripSlashes looks at the decoded path and switches matching to it only when it
// drops a slash. "/a%2Fb/" decodes to "/a/b/" and is cut to "/a/b", while "/a%2Fc" has no final
// slash and is still matched raw.
TEST(RouterTest, StripSlashesOnUnmountedRouter) {
  Router r;
  r.Use(StripSlashes());
  r.Get("/", named("root"));
  r.Get("/a", named("a"));
  r.Get("/a/b", named("a/b"));
  r.Get("/a%2Fc", named("raw"));
  expectOutcomes(r.Handler(), MethodNotAllowedReply::StatusOnly,
                 {
                     {"GET", "/", 200, "root"},
                     {"GET", "/a/", 200, "a"},
                     {"GET", "/a//", 404, notFound},
                     {"GET", "/a%2Fc", 200, "raw"},
                     // Stripping works on the decoded path.
                     {"GET", "/a%2Fb/", 200, "a/b"},
                 });
}

TEST(RouterTest, MiddlewareRunsOutermostFirstAndBeforeLookup) {
  std::string trace;
  auto mark = [&trace](std::string name) -> http::Middleware {
    return [&trace, name](http::Handler next) -> http::Handler {
      // The trace grows in the inner handler, not in the wrapping step, because each Use rebuilds
      // the chain and wraps the earlier middleware again.
      return [&trace, name, next](http::ResponseWriter& w, http::Request& r) {
        trace += name;
        if (r.Headers.Get("Stop") == name) {
          w.WriteHeader(401);
          // Returning without calling next keeps later middleware and the route lookup from
          // running, which is why "PROPFIND /a" can end in 401 instead of 405.
          return;
        }
        next(w, r);
      };
    };
  };
  Router r;
  r.Use(mark("1"));
  r.Use(mark("2"));
  r.Get("/a", named("a"));

  struct row {
    std::string method, target, stop;
    int code;
    std::string trace;
  };
  for (const row& c : std::vector<row>{
           {"GET", "/a", "", 200, "12"},
           {"GET", "/nothing", "", 404, "12"},
           {"GET", "/nothing", "1", 401, "1"},
           {"PROPFIND", "/a", "2", 401, "12"},
       }) {
    SCOPED_TRACE(c.method + " " + c.target + " stop " + c.stop);
    // The router and its middleware are shared by the rows and append to one string, so it must be
    // emptied before each request.
    trace.clear();
    auto req = NewRequest(c.method, c.target);
    if (!c.stop.empty()) req.Headers.Set("Stop", c.stop);
    ResponseRecorder w;
    r.ServeHTTP(w, req);
    EXPECT_EQ(w.Code, c.code);
    EXPECT_EQ(trace, c.trace);
  }
}

TEST(RouterTest, RoutesAfterMiddlewareReplacedTheContext) {
  auto sub = std::make_shared<Router>();
  sub->Use(StripSlashes());
  sub->Get("/x", named("x"));
  Router r;
  r.Use([](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& req) {
      // This discards the routing state along with the context. The lookup that follows finds none
      // and starts a new state over the full path, which the mounted router and its StripSlashes
      // then share: "/x/" still becomes "/x".
      req.Ctx = http::Context{};
      next(w, req);
    };
  });
  r.Mount("/", sub);
  expectOutcomes(r.Handler(), MethodNotAllowedReply::StatusOnly,
                 {{"GET", "/x/", 200, "x"}, {"POST", "/x", 405, ""}, {"GET", "/y", 404, notFound}});
}

// Routing state belongs to the request: a request object routed again starts afresh, and the
// handler still works once the router handle that made it is gone.
TEST(RouterTest, RoutingStateIsPerRequest) {
  http::Handler h;
  {
    auto sub = std::make_shared<Router>();
    sub->Get("/x", named("x"));
    Router root;
    root.Get("/ui", named("ui"));
    root.Mount("/", sub);
    h = root.Handler();
  }
  // "/ui" exists for GET only, so the request is marked, passes through the mount without a match
  // and gets 405.
  auto req = NewRequest("POST", "/ui");
  ResponseRecorder first;
  h(first, req);
  EXPECT_EQ(first.Code, 405);

  // Only the target of the same request object changes; it is still a POST. Had the mark from the
  // first pass stayed, this unknown path would give 405 instead of 404.
  ASSERT_FALSE(http::ParseTarget("/nothing", req));
  ResponseRecorder second;
  h(second, req);
  EXPECT_EQ(second.Code, 404);
}

// A parameter takes one whole segment; the routes around it keep their precedence.
TEST(RouterTest, Parameters) {
  auto root = std::make_shared<Router>(MethodNotAllowedReply::StatusOnly);
  auto sub = std::make_shared<Router>(MethodNotAllowedReply::StatusOnly);
  sub->Use(StripSlashes());
  auto echo = [](std::string route) {
    return [route](http::ResponseWriter& w, http::Request& r) {
      w.Write(route + ":" + Param(r, "name") + ":" + Param(r, "part") + ":" + r.Pattern);
    };
  };
  sub->Get("/items/{name}", echo("get"));
  sub->Method("DELETE", "/items/{name}", echo("delete"));
  sub->Post("/items/{name}/parts/{part}", echo("part"));
  sub->Get("/items/latest", echo("latest"));
  sub->Get("/items/*", echo("rest"));
  root->Mount("/api/", sub);
  expectOutcomes(WithBaseContext(root->Handler()), MethodNotAllowedReply::StatusOnly,
                 {
                     {"GET", "/api/items/a1", 200, "get:a1::/api/items/{name}"},
                     {"GET", "/api/items/a1/", 200, "get:a1::/api/items/{name}"},
                     {"DELETE", "/api/items/a1", 200, "delete:a1::/api/items/{name}"},
                     {"POST", "/api/items/a1/parts/7", 200, "part:a1:7:/api/items/{name}/parts/{part}"},
                     // decoded, and an encoded "/" stays inside its segment
                     {"GET", "/api/items/a%20b", 200, "get:a b::/api/items/{name}"},
                     {"GET", "/api/items/a%2Fb", 200, "get:a/b::/api/items/{name}"},
                     // an exact pattern wins over a parameter, a parameter over a catch-all
                     {"GET", "/api/items/latest", 200, "latest:::/api/items/latest"},
                     {"GET", "/api/items/a1/parts/7", 200, "rest:::/api/items/*"},
                     {"GET", "/api/items/", 404, notFound},  // the slash stripped: "/items"
                     // the method is missing: 405, not the catch-all's route for another method
                     {"PUT", "/api/items/a1", 405, ""},
                     {"POST", "/api/items/a1/parts/", 405, ""},
                     {"POST", "/api/items//parts/7", 405, ""},
                 });
  EXPECT_EQ(root->Patterns(), (std::vector<std::string>{"/api/items/*", "/api/items/latest", "/api/items/{name}",
                                                        "/api/items/{name}/parts/{part}"}));
}

TEST(RouterTest, BuildMistakesThrow) {
  auto h = named("h");
  struct row {
    const char* name;
    std::function<void()> build;
  };
  for (const row& c : std::vector<row>{
           {"middleware after a route",
            [&] { Router r; r.Get("/a", h); r.Use(StripSlashes()); }},
           {"middleware after a group",
            [&] { Router r; r.Group([](Router&) {}); r.Use(StripSlashes()); }},
           {"middleware inside a group",
            [&] { Router r; r.Group([](Router& g) { g.Use(StripSlashes()); }); }},
           {"middleware after a mount",
            [&] { Router r; r.Mount("/", std::make_shared<Router>()); r.Use(StripSlashes()); }},
           {"pattern without leading slash", [&] { Router r; r.Get("a", h); }},
           {"empty pattern", [&] { Router r; r.Get("", h); }},
           {"star inside a pattern", [&] { Router r; r.Get("/a*/b", h); }},
           {"parameter inside a segment", [&] { Router r; r.Get("/a{id}", h); }},
           {"parameter beside a catch-all", [&] { Router r; r.Get("/{id}/*", h); }},
           {"parameter named twice", [&] { Router r; r.Get("/{id}/{id}", h); }},
           {"empty parameter name", [&] { Router r; r.Get("/{}", h); }},
           {"same paths under other names",
            [&] { Router r; r.Get("/a/{id}", h); r.Post("/a/{name}", h); }},
           {"unknown method", [&] { Router r; r.Method("PROPFIND", "/a", h); }},
           {"empty handler", [&] { Router r; r.Get("/a", nullptr); }},
           {"same route twice", [&] { Router r; r.Get("/a", h); r.Handle("/a", h); }},
           {"mount over a catch-all",
            [&] { Router r; r.Get("/*", h); r.Mount("/", std::make_shared<Router>()); }},
           {"mount over a static pattern",
            [&] { Router r; r.Get("/api/", h); r.Mount("/api/", std::make_shared<Router>()); }},
           {"mount twice",
            [&] {
              Router r;
              r.Mount("/", std::make_shared<Router>());
              r.Mount("/", std::make_shared<Router>());
            }},
           {"mount without trailing slash",
            [&] { Router r; r.Mount("/api", std::make_shared<Router>()); }},
           {"mount of nothing", [&] { Router r; r.Mount("/", nullptr); }},
       }) {
    EXPECT_THROW(c.build(), std::logic_error) << c.name;
  }
}

TEST(RouterTest, BaseContextKeepsOnlyServerAndLocalAddress) {
  // Context values are looked up by the key's address, so the same object must be used to store
  // and to read.
  static constexpr http::ContextKey otherKey{"other"};
  int server = 0;
  // The expectations sit inside the handler and would pass unnoticed if it were never called, so
  // the call itself is checked at the end.
  bool ran = false;
  auto h = WithBaseContext([&](http::ResponseWriter&, http::Request& r) {
    ran = true;
    EXPECT_EQ(r.Ctx.Value(&otherKey), nullptr);
    const std::any* s = r.Ctx.Value(&http::ServerContextKey);
    // A fatal assertion here returns from the handler, so the null pointer is not dereferenced on
    // the next line.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::any_cast<int*>(*s), &server);
    const std::any* a = r.Ctx.Value(&http::LocalAddrContextKey);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::any_cast<std::string>(*a), "127.0.0.1:8080");
  });
  auto r = NewRequest("GET", "/");
  // The foreign key makes the context hold more than the two kept ones, which forces the rebuild.
  // The address is stored as a std::string explicitly because any_cast needs the exact type.
  r.Ctx = r.Ctx.With(&http::ServerContextKey, &server)
              .With(&otherKey, 1)
              .With(&http::LocalAddrContextKey, std::string("127.0.0.1:8080"));
  ResponseRecorder w;
  h(w, r);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kit::router
