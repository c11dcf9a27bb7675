#include "internal/router/router.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include "internal/http/error.hpp"

namespace kit::router {

const std::vector<std::string_view> KnownMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "LINK", "OPTIONS", "PATCH", "POST", "PUT", "TRACE", "UNLINK",
};

namespace {

constexpr std::size_t methodCount = 11;
using methodHandlers = std::array<http::Handler, methodCount>;

// Index into KnownMethods, or methodCount for a method the router does not know.
std::size_t methodIndex(std::string_view method) {
  for (std::size_t i = 0; i < methodCount; ++i)
    if (KnownMethods[i] == method) return i;
  return methodCount;
}

// One request's routing state, kept on the stack of the outermost router and reached through
// the request's context. The path matched is a range of Path or RawPath, held as offsets so
// that it stays valid (if clamped) whatever a handler does to the request.
struct routeState {
  bool raw = false;  // the range is of RawPath, not Path
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t captured = 0;  // where the last catch-all's capture began
  bool mounted = false;
  bool methodNotAllowed = false;
  std::string mountPrefix;  // the prefixes of the mounts passed, each without its final "/"
  // The segments the chosen route's parameters matched, by name, as they stand in the path.
  std::vector<std::pair<std::string_view, std::string_view>> params;

  const std::string& field(const http::Request& r) const { return raw ? r.RawPath : r.Path; }
  std::string_view path(const http::Request& r) const {
    std::string_view f = field(r);
    std::size_t b = std::min(begin, f.size());
    std::size_t e = std::clamp(end, b, f.size());
    return f.substr(b, e - b);
  }
};

constexpr http::ContextKey routeStateKey{"router-state"};

routeState* stateOf(const http::Request& r) {
  const std::any* v = r.Ctx.Value(&routeStateKey);
  return v ? std::any_cast<routeState*>(*v) : nullptr;
}

// Runs fn with a new routing state for the request, the outermost router's. The state lives on
// this stack frame only, so it is taken out of the context again on the way out.
template <class F>
void withFreshState(http::Request& r, F&& fn) {
  routeState st;
  st.raw = !r.RawPath.empty();
  st.end = st.field(r).size();
  struct restore {
    http::Request& r;
    http::Context saved;
    ~restore() { r.Ctx = std::move(saved); }
  } guard{r, r.Ctx};
  r.Ctx = r.Ctx.With(&routeStateKey, &st);
  fn();
}

// The segments of a pattern or path after its leading "/": "/a/{b}" gives "a" and "{b}".
std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 1;
  for (;;) {
    std::size_t slash = path.find('/', at);
    out.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

bool isParam(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// A pattern's kind: static text, static text ending in "*", or segments some of which are
// parameters.
enum class patternKind { exact, catchAll, params };

patternKind checkPattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::logic_error("router: pattern must begin with '/': \"" + std::string(pattern) + "\"");
  std::size_t star = pattern.find('*');
  if (star != std::string_view::npos && star != pattern.size() - 1)
    throw std::logic_error("router: '*' must end the pattern: \"" + std::string(pattern) + "\"");
  if (pattern.find_first_of("{}") == std::string_view::npos)
    return star == std::string_view::npos ? patternKind::exact : patternKind::catchAll;
  if (star != std::string_view::npos)
    throw std::logic_error("router: a parameter cannot share a pattern with '*': \"" + std::string(pattern) + "\"");
  std::set<std::string_view> names;
  for (std::string_view seg : segmentsOf(pattern)) {
    bool param = isParam(seg);
    if (seg.substr(param ? 1 : 0, param ? seg.size() - 2 : seg.size()).find_first_of("{}") != std::string_view::npos)
      throw std::logic_error("router: a parameter must be a whole segment \"{name}\": \"" + std::string(pattern) + "\"");
    if (param && !names.insert(seg).second)
      throw std::logic_error("router: parameter named twice: \"" + std::string(pattern) + "\"");
  }
  return patternKind::params;
}

}  // namespace

struct Router::table {
  struct catchAll {
    std::string prefix;
    methodHandlers handlers;
    std::shared_ptr<const table> mounted;  // the router a mount hands on to
  };

  // A pattern with parameters, split into its segments; "{name}" ones match any one segment.
  struct withParams {
    std::string pattern;
    std::vector<std::string> segments;
    methodHandlers handlers;

    // Whether the path's segments fit, with the parameters' values added to params when they do.
    bool match(std::string_view path, std::vector<std::pair<std::string_view, std::string_view>>& params) const {
      std::vector<std::string_view> got = segmentsOf(path);
      if (got.size() != segments.size()) return false;
      params.clear();
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (!isParam(segments[i])) {
          if (got[i] != segments[i]) return false;
          continue;
        }
        if (got[i].empty()) return false;
        params.emplace_back(std::string_view(segments[i]).substr(1, segments[i].size() - 2), got[i]);
      }
      return true;
    }
    // Two patterns of the same shape would match the same paths whatever their names.
    bool sameShape(const std::vector<std::string_view>& other) const {
      if (other.size() != segments.size()) return false;
      for (std::size_t i = 0; i < other.size(); ++i)
        if (isParam(other[i]) != isParam(segments[i]) || (!isParam(other[i]) && other[i] != segments[i])) return false;
      return true;
    }
  };

  MethodNotAllowedReply reply;
  std::vector<http::Middleware> middleware;
  bool registered = false;  // a route, group or mount exists, so middleware is closed
  std::map<std::string, methodHandlers, std::less<>> statics;
  std::vector<withParams> paramRoutes;  // in the order registered
  std::vector<catchAll> catchAlls;  // longest prefix first
  http::Handler chain;              // the middleware around route()

  explicit table(MethodNotAllowedReply r) : reply(r) { buildChain(); }

  void buildChain() {
    chain = [this](http::ResponseWriter& w, http::Request& r) { route(w, r); };
    for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) chain = (*it)(chain);
  }

  bool taken(std::string_view pattern) const {
    if (pattern.ends_with('*')) {
      std::string_view prefix = pattern.substr(0, pattern.size() - 1);
      return std::any_of(catchAlls.begin(), catchAlls.end(),
                         [&](const catchAll& c) { return c.prefix == prefix; });
    }
    return statics.find(pattern) != statics.end();
  }

  methodHandlers& slot(std::string_view pattern, patternKind kind) {
    if (kind == patternKind::params) {
      std::vector<std::string_view> segments = segmentsOf(pattern);
      for (withParams& p : paramRoutes) {
        if (!p.sameShape(segments)) continue;
        if (p.pattern != pattern)
          throw std::logic_error("router: \"" + std::string(pattern) + "\" matches the same paths as \"" + p.pattern + "\"");
        return p.handlers;
      }
      paramRoutes.push_back({std::string(pattern), {segments.begin(), segments.end()}, {}});
      return paramRoutes.back().handlers;
    }
    if (kind == patternKind::exact) return statics.try_emplace(std::string(pattern)).first->second;
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    auto it = std::find_if(catchAlls.begin(), catchAlls.end(),
                           [&](const catchAll& c) { return c.prefix.size() <= prefix.size(); });
    if (it != catchAlls.end() && it->prefix == prefix) return it->handlers;
    return catchAlls.insert(it, catchAll{std::string(prefix), {}, nullptr})->handlers;
  }

  void add(std::size_t method, std::string_view pattern, http::Handler h) {
    patternKind kind = checkPattern(pattern);
    if (!h) throw std::logic_error("router: empty handler for \"" + std::string(pattern) + "\"");
    http::Handler& s = slot(pattern, kind)[method];
    if (s)
      throw std::logic_error("router: " + std::string(KnownMethods[method]) + " \"" +
                             std::string(pattern) + "\" is already registered");
    s = std::move(h);
    registered = true;
  }

  void serve(http::ResponseWriter& w, http::Request& r) const {
    if (stateOf(r))
      chain(w, r);
    else
      withFreshState(r, [&] { chain(w, r); });
  }

  void route(http::ResponseWriter& w, http::Request& r) const {
    routeState* st = stateOf(r);
    if (!st) {  // a middleware replaced the whole context
      withFreshState(r, [&] { route(w, r); });
      return;
    }
    std::size_t m = methodIndex(r.Method);
    if (m == methodCount) {
      methodNotAllowed(w);
      return;
    }
    std::string_view path = st->path(r);
    if (auto it = statics.find(path); it != statics.end()) {
      if (const http::Handler& h = it->second[m]) {
        r.Pattern.assign(st->mountPrefix).append(it->first);
        h(w, r);
        return;
      }
      st->methodNotAllowed = true;
    }
    for (const withParams& p : paramRoutes) {
      if (!p.match(path, st->params)) continue;
      if (const http::Handler& h = p.handlers[m]) {
        r.Pattern.assign(st->mountPrefix).append(p.pattern);
        h(w, r);
        return;
      }
      st->methodNotAllowed = true;
    }
    st->params.clear();
    for (const catchAll& c : catchAlls) {
      if (!path.starts_with(c.prefix)) continue;
      if (const http::Handler& h = c.handlers[m]) {
        st->captured = st->begin + c.prefix.size();
        r.Pattern.assign(st->mountPrefix).append(c.prefix).push_back('*');
        h(w, r);
        return;
      }
      st->methodNotAllowed = true;
    }
    if (st->methodNotAllowed)
      methodNotAllowed(w);
    else
      http::Error(w, "404 page not found", 404);
  }

  // Adds every pattern a request can be served under, each behind the prefix.
  void collectPatterns(const std::string& prefix, std::set<std::string>& out) const {
    for (const auto& [pattern, handlers] : statics) out.insert(prefix + pattern);
    for (const withParams& p : paramRoutes) out.insert(prefix + p.pattern);
    for (const catchAll& c : catchAlls) {
      if (c.mounted) {
        c.mounted->collectPatterns(prefix + c.prefix.substr(0, c.prefix.size() - 1), out);
      } else {
        out.insert(prefix + c.prefix + "*");
      }
    }
  }

  void methodNotAllowed(http::ResponseWriter& w) const {
    w.WriteHeader(405);
    if (reply == MethodNotAllowedReply::EmptyBody) w.Write({});
  }
};

Router::Router(MethodNotAllowedReply reply) : table_(std::make_shared<table>(reply)) {}

void Router::Use(http::Middleware m) {
  if (table_->registered)
    throw std::logic_error("router: middleware must be added before any route, group or mount");
  if (!m) throw std::logic_error("router: empty middleware");
  table_->middleware.push_back(std::move(m));
  table_->buildChain();
}

void Router::Method(std::string_view method, std::string_view pattern, http::Handler h) {
  std::size_t m = methodIndex(method);
  if (m == methodCount) throw std::logic_error("router: unknown method \"" + std::string(method) + "\"");
  table_->add(m, pattern, std::move(h));
}

void Router::Get(std::string_view pattern, http::Handler h) { Method("GET", pattern, std::move(h)); }

void Router::Post(std::string_view pattern, http::Handler h) { Method("POST", pattern, std::move(h)); }

void Router::Handle(std::string_view pattern, http::Handler h) {
  for (std::size_t m = 0; m < methodCount; ++m) table_->add(m, pattern, h);
}

void Router::Group(const std::function<void(Router&)>& fn) {
  table_->registered = true;
  Router group(*this);
  fn(group);
}

void Router::Mount(std::string_view pattern, std::shared_ptr<Router> sub) {
  checkPattern(pattern);
  if (!pattern.ends_with('/'))
    throw std::logic_error("router: mount pattern must end in '/': \"" + std::string(pattern) + "\"");
  if (!sub || sub->table_ == table_) throw std::logic_error("router: cannot mount that router");
  std::string catchAll = std::string(pattern) + "*";
  if (table_->taken(pattern) || table_->taken(catchAll))
    throw std::logic_error("router: cannot mount on taken pattern \"" + std::string(pattern) + "\"");
  std::shared_ptr<const table> t = sub->table_;
  std::string prefix(pattern.substr(0, pattern.size() - 1));
  Handle(catchAll, [t, prefix](http::ResponseWriter& w, http::Request& r) {
    routeState* st = stateOf(r);
    // The prefix ends in "/", so "/" plus the capture starts one character before it.
    st->begin = st->captured - 1;
    st->mounted = true;
    st->mountPrefix += prefix;
    // The mount is no route of its own: the mounted router tells the pattern, if one matches.
    r.Pattern.clear();
    t->serve(w, r);
  });
  for (table::catchAll& c : table_->catchAlls)
    if (c.prefix == pattern) c.mounted = t;
}

std::string Param(const http::Request& r, std::string_view name) {
  const routeState* st = stateOf(r);
  if (!st) return {};
  for (const auto& [key, value] : st->params) {
    if (key != name) continue;
    if (!st->raw) return std::string(value);
    auto encoded = boost::urls::make_pct_string_view(value);
    return encoded ? std::string(encoded->decode()) : std::string(value);
  }
  return {};
}

std::vector<std::string> Router::Patterns() const {
  std::set<std::string> all;
  table_->collectPatterns("", all);
  return {all.begin(), all.end()};
}

void Router::ServeHTTP(http::ResponseWriter& w, http::Request& r) const { table_->serve(w, r); }

http::Handler Router::Handler() const {
  std::shared_ptr<const table> t = table_;
  return [t](http::ResponseWriter& w, http::Request& r) { t->serve(w, r); };
}

http::Middleware StripSlashes() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      routeState* st = stateOf(r);
      std::string_view path = !st ? std::string_view() : st->mounted ? st->path(r) : r.Path;
      if (path.size() > 1 && path.back() == '/') {
        if (!st->mounted) {
          st->raw = false;
          st->begin = 0;
        }
        st->end = st->begin + path.size() - 1;
      }
      next(w, r);
    };
  };
}

http::Handler WithBaseContext(http::Handler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    static constexpr std::initializer_list<const http::ContextKey*> kept = {&http::ServerContextKey,
                                                                           &http::LocalAddrContextKey};
    // The server's own context holds just these already and never changes: it is fresh as it is.
    if (!r.Ctx.HoldsOnly(kept)) {
      http::Context fresh;
      for (const http::ContextKey* key : kept)
        if (const std::any* v = r.Ctx.Value(key)) fresh = fresh.With(key, *v);
      r.Ctx = std::move(fresh);
    }
    h(w, r);
  };
}

}  // namespace kit::router
