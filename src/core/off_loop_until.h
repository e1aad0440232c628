#pragma once
// co_await OffLoopUntil(deadline, fn): as OffLoop, for blocking work that cannot itself be given a
// deadline (a name lookup waits on the resolver as long as the resolver likes). It gives fn's
// result, or ErrDeadlineExceeded once the deadline passes first; fn then finishes on its own and
// its result is dropped, so fn must own everything it touches (capture by value), and its result
// must free what it holds when dropped. On a blocking loop, or without a loop, fn runs in place.
//
//   OffLoopUntil lookup(deadline, [host] { return resolve(host); });
//   auto hosts = co_await lookup;   // Result<...>
//
// Build it outside the co_await, as above: GCC 12 destroys a lambda with captures that is written
// inside a co_await expression twice, and fn's captures (a string, a shared pointer) own memory.
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/loop.h"
#include "core/result.h"
#include "core/wakeup.h"

namespace ht {

template <class F>
class OffLoopUntil {
 public:
  using R = std::invoke_result_t<F&>;
  OffLoopUntil(Loop::Deadline deadline, F fn)
      : st_(std::make_shared<State>(std::move(fn))), waiter_(st_->done, deadline) {}

  bool await_ready() {
    // The work holds the state too: whichever of it and the caller ends last frees it.
    auto work = [st = st_] {
      try {
        st->out.emplace(st->fn());
      } catch (...) {
        st->thrown = std::current_exception();
      }
      st->done.Notify();
    };
    Loop* loop = CurrentLoop();
    if (loop && loop->Reactive()) {
      loop->Offload(std::move(work), [] {});
    } else {
      work();
    }
    return waiter_.await_ready();
  }
  bool await_suspend(std::coroutine_handle<> h) { return waiter_.await_suspend(h); }
  Result<R> await_resume() {
    Error waited = waiter_.await_resume();
    if (waited) return waited;
    if (st_->thrown) std::rethrow_exception(st_->thrown);
    return std::move(*st_->out);
  }

 private:
  struct State {
    explicit State(F f) : fn(std::move(f)) {}
    F fn;
    std::optional<R> out;
    std::exception_ptr thrown;
    Wakeup done;
  };
  std::shared_ptr<State> st_;
  Wakeup::Awaiter waiter_;
};

}  // namespace ht
