#pragma once
// Runs tasks side by side on the calling coroutine's loop and gives their results in order once
// all have ended: the way a test puts many callers on one I/O thread at once.
//
//   auto bodies = loop.Run(WhenAll(std::move(calls)));
#include <coroutine>
#include <exception>
#include <optional>
#include <vector>

#include "core/task.h"

namespace ht::testutil {

template <class T>
Task<std::vector<T>> WhenAll(std::vector<Task<T>> tasks) {
  std::vector<std::optional<T>> results(tasks.size());
  std::exception_ptr error;
  size_t left = tasks.size();
  std::coroutine_handle<> waiter;
  struct allEnded {
    size_t& left;
    std::coroutine_handle<>& waiter;
    bool await_ready() const { return left == 0; }
    void await_suspend(std::coroutine_handle<> h) { waiter = h; }
    void await_resume() const {}
  };
  auto ended = [&] {
    if (--left == 0 && waiter) waiter.resume();
  };
  for (size_t i = 0; i < tasks.size(); i++) {
    Spawn(
        std::move(tasks[i]),
        [&, i](T v) {
          results[i].emplace(std::move(v));
          ended();
        },
        [&](std::exception_ptr e) {
          error = e;
          ended();
        });
  }
  co_await allEnded{left, waiter};
  if (error) std::rethrow_exception(error);
  std::vector<T> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace ht::testutil
