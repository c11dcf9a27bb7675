#include "internal/http/detail/timers.hpp"

namespace kit::http {

void timerHeap::place(std::size_t i, timerNode* n) {
  nodes_[i] = n;
  n->index = i;
}

void timerHeap::up(std::size_t i) {
  timerNode* n = nodes_[i];
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (nodes_[parent]->at <= n->at) break;
    place(i, nodes_[parent]);
    i = parent;
  }
  place(i, n);
}

void timerHeap::down(std::size_t i) {
  timerNode* n = nodes_[i];
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= nodes_.size()) break;
    if (child + 1 < nodes_.size() && nodes_[child + 1]->at < nodes_[child]->at) ++child;
    if (nodes_[child]->at >= n->at) break;
    place(i, nodes_[child]);
    i = child;
  }
  place(i, n);
}

void timerHeap::Set(timerNode* n, millis at) {
  if (!n->Armed()) {
    n->at = at;
    nodes_.push_back(n);
    up(nodes_.size() - 1);
    return;
  }
  bool earlier = at < n->at;
  n->at = at;
  earlier ? up(n->index) : down(n->index);
}

void timerHeap::Remove(timerNode* n) {
  if (!n->Armed()) return;
  std::size_t i = n->index;
  timerNode* last = nodes_.back();
  nodes_.pop_back();
  n->index = timerNode::npos;
  n->at = never;
  if (last == n) return;
  place(i, last);
  // The moved node may belong above or below its new place.
  up(i);
  down(last->index);
}

timerNode* timerHeap::PopDue(millis now) {
  if (nodes_.empty() || nodes_.front()->at > now) return nullptr;
  timerNode* n = nodes_.front();
  Remove(n);
  return n;
}

}  // namespace kit::http
