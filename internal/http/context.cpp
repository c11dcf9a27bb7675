#include "internal/http/context.hpp"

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

}  // namespace kit::http
