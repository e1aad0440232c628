#pragma once
// Task<T>: the coroutine type of request handlers and of the store and database calls they await.
//
//   Task<Result<Row>> loadWallet(const Context& ctx, db::DB& db, int64_t id) {
//     co_return co_await db.QueryRowAsync(ctx, "SELECT ...", {id});
//   }
//
// A Task starts when it is awaited (or handed to Spawn) and resumes its awaiter when it ends, on
// the thread it ended on, with no scheduler in between. Where a coroutine runs is decided by the
// awaitables at its suspension points (core/loop.h): each resumes on the loop it was awaited from.
// An exception leaving a Task is rethrown in its awaiter.
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/frame_alloc.h"

namespace ht {

template <class T = void>
class Task;

namespace detail {

// Frames come from the thread's frame cache (core/frame_alloc.h).
struct FramePromise {
  static void* operator new(std::size_t size) { return AllocFrame(size); }
  static void operator delete(void* p, std::size_t size) noexcept { FreeFrame(p, size); }
};

struct TaskPromiseBase : FramePromise {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      return h.promise().continuation;
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().continuation = awaiting;
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// A coroutine nobody awaits: it starts at once and frees itself when it ends.
struct Detached {
  struct promise_type : FramePromise {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }  // the callbacks below must not throw
  };
};

template <class T, class OnValue, class OnError>
Detached spawn(Task<T> task, OnValue onValue, OnError onError) {
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      onError(error);
    } else {
      onValue();
    }
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      onError(error);
    } else {
      onValue(std::move(*value));
    }
  }
}

}  // namespace detail

// Runs task on the calling thread up to its first suspension and returns; onValue(result) or
// onError(exception) runs on the thread where the task ends. Neither callback may throw.
template <class T, class OnValue, class OnError>
void Spawn(Task<T> task, OnValue onValue, OnError onError) {
  detail::spawn(std::move(task), std::move(onValue), std::move(onError));
}

}  // namespace ht
