#pragma once
// Context carries a request's deadline, its cancellation and its values (the authenticated
// identity). It is the first argument of every store, database and outbound call. Copies share
// state; children see their parent's cancellation and deadline.
#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"

namespace ht {

// Context errors, recognised by identity.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A root context that ends at deadline (never, when empty): Background().WithDeadline(d) in one
  // allocation, for work that must outlive its caller's cancellation but not its deadline.
  static Context Root(std::optional<Clock::time_point> deadline);

  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A child that Cancel() ends without ending this one.
  Context WithCancel() const;
  // For work that must finish what the request began (a lock's release, a window's expiry) even
  // once the request has ended: a root that its cancellation does not end, with its deadline but
  // no sooner than grace from now (no deadline when it has none).
  Context Outliving(Clock::duration grace) const;

  // Ends this context and every context derived from it.
  void Cancel() const;

  // Empty while live; ErrCanceled or ErrDeadlineExceeded once done.
  [[nodiscard]] Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Request values, keyed by the address of a key object owned by the area that sets them.
  void SetValue(const void* key, std::any value) const;
  const std::any* Value(const void* key) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace ht
