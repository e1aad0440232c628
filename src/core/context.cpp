/*
 * Implements Context as a shared_ptr to a State node. Each derived context gets a new node that
 * points at its parent, forming a chain toward a root. Err, Deadline and Value walk that chain
 * upward from the node, so a child sees its ancestors' cancellation, deadlines and values. Cancel
 * and SetValue touch only their own node. Root and Outliving start new chains with no parent.
 */
#include "core/context.h"

#include <algorithm>

namespace ht {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

struct Context::State {
  // Holding the parent keeps every ancestor alive as long as any descendant exists.
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  std::atomic<bool> canceled{false};
  mutable std::mutex mu;  // guards values only
  std::vector<std::pair<const void*, std::any>> values;
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::Root(std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  s->deadline = deadline;
  return Context(std::move(s));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->deadline = deadline;
  return Context(std::move(s));
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::Outliving(Clock::duration grace) const {
  std::optional<Clock::time_point> until = Deadline();
  // For example, a deadline 1 s away with a 5 s grace gives now+5 s. With no deadline, the result
  // stays without one.
  if (until) until = std::max(*until, Clock::now() + grace);
  return Root(until);
}

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  return Context(std::move(s));
}

// Release pairs with the acquire load in Err, so a thread that sees the flag also sees writes made
// before Cancel.
void Context::Cancel() const { s_->canceled.store(true, std::memory_order_release); }

Error Context::Err() const {
  std::optional<Clock::time_point> now;
  // The first done node wins, and at each node cancellation is checked before the deadline. The
  // clock is read at most once per call, and only when some node has a deadline.
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    if (s->canceled.load(std::memory_order_acquire)) return ErrCanceled;
    if (s->deadline) {
      if (!now) now = Clock::now();
      if (*now >= *s->deadline) return ErrDeadlineExceeded;
    }
  }
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> d;
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    // Keeps the earliest deadline along the chain, so a child cannot extend its parent's deadline.
    if (s->deadline && (!d || *s->deadline < *d)) d = s->deadline;
  }
  return d;
}

// Writes only to this node. Value checks this node before its ancestors, so a child's entry
// shadows a parent's entry under the same key.
void Context::SetValue(const void* key, std::any value) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  for (auto& kv : s_->values) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  s_->values.emplace_back(key, std::move(value));
}

const std::any* Context::Value(const void* key) const {
  for (const State* s = s_.get(); s; s = s->parent.get()) {
    // Each node's lock is held only while that node's values are scanned.
    std::lock_guard<std::mutex> lock(s->mu);
    for (const auto& kv : s->values) {
      if (kv.first == key) return &kv.second;
    }
  }
  return nullptr;
}

}  // namespace ht
