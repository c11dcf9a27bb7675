/*
 * Builds a context by putting one new node in front of a chain it shares with its source, so
 * lookups run from the newest entry to the oldest.
 */
#include "internal/http/context.hpp"

#include <algorithm>

namespace kit::http {

Context Context::With(const ContextKey* key, std::any value) const {
  Context c;
  c.head_ = std::make_shared<const node>(node{key, std::move(value), head_});
  return c;
}

const std::any* Context::Value(const ContextKey* key) const {
  for (const node* n = head_.get(); n; n = n->parent.get())
    if (n->key == key) return &n->value;
  return nullptr;
}

bool Context::HoldsOnly(std::initializer_list<const ContextKey*> keys) const {
  std::size_t seen = 0;
  for (const node* n = head_.get(); n; n = n->parent.get()) {
    if (++seen > keys.size()) return false;
    if (std::find(keys.begin(), keys.end(), n->key) == keys.end()) return false;
    // An older entry under the same key fails the test: with keys {A, B}, the chain A, A is short
    // enough but stops here.
    for (const node* m = n->parent.get(); m; m = m->parent.get())
      if (m->key == n->key) return false;
  }
  return true;
}

}  // namespace kit::http
