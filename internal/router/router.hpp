#pragma once
// The request router: per-method routes on static patterns and trailing catch-alls, route
// groups, mounted sub-routers, middleware, and the default 404 and 405 replies.
//
// A route table is built once at start-up and only read while serving, so any number of
// requests may be routed at once without a lock. Mistakes in building a table (middleware
// after a route, a pattern not beginning with "/", a mount over a taken pattern, ...) throw
// std::logic_error so that start-up aborts.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/handler.hpp"

namespace kit::router {

// How a 405 reply is written: status only (no Content-Type), or status plus an empty body
// write, which the engine labels "text/plain; charset=utf-8".
enum class MethodNotAllowedReply { StatusOnly, EmptyBody };

// The methods a router knows; any other method is answered 405 on every path.
extern const std::vector<std::string_view> KnownMethods;

// A router is a handle on a route table; copies made by Group share the table.
//
// Patterns are static text, optionally ending in the catch-all "*", which matches any rest of
// the path, an empty rest included; or segments of which some are parameters, "{name}", each
// matching one whole non-empty segment ("/items/{id}/parts"). An exact static pattern is tried
// first, then the patterns with parameters in the order registered, then the catch-alls from
// the longest prefix down. A pattern that matches but lacks the request's
// method marks the request, and the search goes on; with no match the reply is 405 when
// marked, else 404. The mark belongs to the request, so it survives into a mounted router.
class Router {
 public:
  explicit Router(MethodNotAllowedReply reply = MethodNotAllowedReply::StatusOnly);

  // Adds a middleware around the whole table. Only before the first route, group or mount.
  void Use(http::Middleware m);

  // Registers a handler for one known method, or (Handle) for every known method. Throws on
  // an unknown method, a pattern not beginning with "/", a "*" that is not the last
  // character, a "{" or "}" that does not make a whole segment a parameter, a parameter named
  // twice or beside a "*", a pattern with parameters matching the same paths as another of
  // other names, an empty handler, or a method already registered for the pattern.
  void Method(std::string_view method, std::string_view pattern, http::Handler h);
  void Get(std::string_view pattern, http::Handler h);
  void Post(std::string_view pattern, http::Handler h);
  void Handle(std::string_view pattern, http::Handler h);

  // Calls fn with a router that shares this one's table and middleware. Middleware cannot be
  // added through it: the group counts as this router's first registration.
  void Group(const std::function<void(Router&)>& fn);

  // Registers pattern + "*" for every known method, handing matching requests to sub, which
  // matches against "/" followed by what the catch-all captured. The pattern must end in "/";
  // throws when pattern or pattern + "*" is already registered, or when sub is null or this
  // router's own table.
  void Mount(std::string_view pattern, std::shared_ptr<Router> sub);

  // Every pattern a request can be served under, as Request::Pattern names it: mounted routers'
  // joined to their mounts (a mount's catch-all hands on, so it is none). Sorted, each once.
  std::vector<std::string> Patterns() const;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

  // This router as a handler; it keeps the table alive.
  http::Handler Handler() const;

 private:
  struct table;
  std::shared_ptr<table> table_;
};

// The segment that the parameter of this name matched in the route serving r, percent-decoded;
// empty when the route has no such parameter. For the handler, while it runs.
std::string Param(const http::Request& r, std::string_view name);

// Drops one final "/" from the path the router matches, when that path is longer than "/".
// The request's URL is left as it is. For the first middleware of a router.
http::Middleware StripSlashes();

// Gives every request a fresh context that carries over only the serving server and the
// connection's local address from the incoming one, so nothing cancels it and no other value
// leaks into the handlers.
http::Handler WithBaseContext(http::Handler h);

}  // namespace kit::router
