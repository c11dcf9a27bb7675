#pragma once
// A request's context: an immutable chain of typed key/value entries. Keys are objects compared
// by address, so only the very key object that stored an entry finds it again.

#include <any>
#include <initializer_list>
#include <memory>

namespace kit::http {

struct ContextKey {
  const char* name;
};

class Context {
 public:
  // A new context holding everything of this one plus the entry.
  Context With(const ContextKey* key, std::any value) const;
  // The nearest entry stored under the key, or null.
  const std::any* Value(const ContextKey* key) const;
  // Whether every entry is stored under one of the keys, and no key holds two.
  bool HoldsOnly(std::initializer_list<const ContextKey*> keys) const;

 private:
  struct node {
    const ContextKey* key;
    std::any value;
    std::shared_ptr<const node> parent;
  };
  std::shared_ptr<const node> head_;
};

// Set by the server on every request: the serving server (a kit::http::Server*) and the
// connection's local address (a std::string such as "127.0.0.1:8080").
inline constexpr ContextKey ServerContextKey{"http-server"};
inline constexpr ContextKey LocalAddrContextKey{"local-addr"};

}  // namespace kit::http
