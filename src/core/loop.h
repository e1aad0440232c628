#pragma once
// Where coroutines run and how they wait without holding a thread.
//
// A Loop is the event loop of one thread. The server's I/O threads each run one (http area), and
// so does a thread blocked in RunBlocking. A coroutine suspended on a socket or on another thread's
// work is resumed on the loop it suspended on, so a request's code runs on one thread from start
// to end. Code that awaits checks no thread: it awaits WaitFd for its socket, OffLoop for
// CPU-heavy work, and ResumeOn to come back from another thread's callback.
//
// Two kinds of loop:
//  - reactive (the I/O threads): WaitFd registers the descriptor and returns to the loop;
//  - blocking (RunBlocking on a plain thread, the tests and the handlers still on the worker pool):
//    WaitFd polls in place, OffLoop runs the work in place.
// So one asynchronous implementation serves both the coroutine handlers and blocking callers.
#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/task.h"

namespace ht {

enum class FdEvent : unsigned char { Read, Write };

class FdWatch;

// A pending call of Loop::After; destroying it (on the loop's thread) cancels the call.
class LoopTimer {
 public:
  virtual ~LoopTimer() = default;
};

class Loop {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  virtual ~Loop() = default;
  // Runs fn on this loop's thread, later; callable from any thread.
  virtual void Post(std::function<void()> fn) = 0;
  // True when WaitFd and OffLoop suspend; false when they run in place (a blocking loop).
  virtual bool Reactive() const = 0;
  // Reactive loops: calls done on this loop once fd is ready for ev (empty error), or with
  // ErrDeadlineExceeded at the deadline. Called on this loop's thread.
  virtual void WaitFd(int fd, FdEvent ev, Deadline deadline, std::function<void(Error)> done);
  // Reactive loops: runs work on a thread where blocking and CPU-heavy work is allowed, then posts
  // done to this loop.
  virtual void Offload(std::function<void()> work, std::function<void()> done);
  // As Offload, for work that only computes (never blocks): it may go to a pool of one thread per
  // core, whose busy threads take the next piece without being woken for each.
  virtual void Compute(std::function<void()> work, std::function<void()> done) {
    Offload(std::move(work), std::move(done));
  }
  // Reactive loops: fd registered with this loop for many waits; nullptr where waits go through
  // WaitFd instead.
  virtual std::unique_ptr<FdWatch> Watch(int fd);
  // Reactive loops: calls fn on this loop at when, unless the timer is destroyed first. Called on
  // this loop's thread.
  virtual std::unique_ptr<LoopTimer> After(Clock::time_point when, std::function<void()> fn);
};

// A descriptor kept registered with one reactive loop across waits: a connection that waits once
// per statement registers once instead of for each wait (registering costs system calls). Owned by
// whoever owns the descriptor and destroyed before the descriptor is closed; it may be destroyed on
// any thread while no wait is pending.
class FdWatch {
 public:
  virtual ~FdWatch() = default;
  // False once the home loop has ended (another loop may since live at its address).
  virtual bool Live() const = 0;
  virtual Loop& Home() const = 0;
  virtual int Fd() const = 0;
  // As Loop::WaitFd, on the home loop's thread; one wait at a time. drained: the caller has just
  // read fd until it would block, on this thread, so readiness can only come after the wait
  // starts (the wait then skips a system call).
  virtual void Wait(FdEvent ev, bool drained, Loop::Deadline deadline, std::function<void(Error)> done) = 0;
};

// The calling thread's loop; nullptr on a thread that runs none.
[[nodiscard]] Loop* CurrentLoop();
// Sets the calling thread's loop (the loop's own thread, when it starts; nullptr when it ends).
void SetCurrentLoop(Loop* loop);

// Waits for fd with poll(2) on the calling thread: empty once ready (or once poll reports an error
// or hang-up, which the next read or write turns into its error), ErrDeadlineExceeded at the deadline.
[[nodiscard]] Error PollFd(int fd, FdEvent ev, Loop::Deadline deadline);

// co_await WaitFd(fd, FdEvent::Read, deadline): an Error, empty once fd is ready. With a watch slot,
// the descriptor stays registered with the loop between waits: the slot's watch is made (or moved)
// on the loop that waits, and dropped when a blocking loop waits instead. WaitFd::Drained: a read
// wait right after a read on this thread found fd empty (FdWatch::Wait's drained).
class WaitFd {
 public:
  WaitFd(int fd, FdEvent ev, Loop::Deadline deadline) : fd_(fd), ev_(ev), deadline_(deadline) {}
  WaitFd(int fd, FdEvent ev, Loop::Deadline deadline, std::unique_ptr<FdWatch>& watch)
      : fd_(fd), ev_(ev), deadline_(deadline), watch_(&watch) {}
  static WaitFd Drained(int fd, Loop::Deadline deadline, std::unique_ptr<FdWatch>& watch) {
    WaitFd w(fd, FdEvent::Read, deadline, watch);
    w.drained_ = true;
    return w;
  }
  bool await_ready() {
    loop_ = CurrentLoop();
    if (loop_ && loop_->Reactive()) return false;
    // A registration left with a loop would wake it for this descriptor's traffic in vain.
    if (watch_) watch_->reset();
    result_ = PollFd(fd_, ev_, deadline_);
    return true;
  }
  void await_suspend(std::coroutine_handle<> h) {
    auto done = [this, h](Error err) {
      result_ = std::move(err);
      h.resume();
    };
    if (watch_) {
      std::unique_ptr<FdWatch>& w = *watch_;
      if (w && (!w->Live() || &w->Home() != loop_ || w->Fd() != fd_)) w.reset();
      if (!w) w = loop_->Watch(fd_);
      if (w) return w->Wait(ev_, drained_, deadline_, std::move(done));
    }
    loop_->WaitFd(fd_, ev_, deadline_, std::move(done));
  }
  Error await_resume() { return std::move(result_); }

 private:
  int fd_;
  FdEvent ev_;
  Loop::Deadline deadline_;
  std::unique_ptr<FdWatch>* watch_ = nullptr;
  bool drained_ = false;
  Loop* loop_ = nullptr;
  Error result_;
};

// co_await OffLoop(fn): runs fn (blocking, or CPU-heavy) off the I/O threads and gives its result;
// on a blocking loop, or without a loop, fn runs in place. co_await Compute(fn) is the same for
// work that only computes (Loop::Compute).
template <class F>
class OffLoop {
 public:
  using R = std::invoke_result_t<F&>;
  explicit OffLoop(F fn, bool compute = false) : fn_(std::move(fn)), compute_(compute) {}
  bool await_ready() {
    loop_ = CurrentLoop();
    if (loop_ && loop_->Reactive()) return false;
    run();
    return true;
  }
  void await_suspend(std::coroutine_handle<> h) {
    if (compute_) return loop_->Compute([this] { run(); }, [h] { h.resume(); });
    loop_->Offload([this] { run(); }, [h] { h.resume(); });
  }
  R await_resume() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*result_);
  }

 private:
  void run() {
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
      } else {
        result_.emplace(fn_());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  struct Nothing {};
  F fn_;
  bool compute_;
  Loop* loop_ = nullptr;
  std::conditional_t<std::is_void_v<R>, Nothing, std::optional<R>> result_;
  std::exception_ptr error_;
};

template <class F>
OffLoop<F> Compute(F fn) {
  return OffLoop<F>(std::move(fn), true);
}

// Resumes a suspended coroutine on the loop it suspended on (captured with CurrentLoop() in
// await_suspend); in place when it had none. For completions that arrive on another thread.
inline void ResumeOn(Loop* loop, std::coroutine_handle<> h) {
  if (loop) {
    loop->Post([h] { h.resume(); });
  } else {
    h.resume();
  }
}

// co_await Sleep(d): resumes after d on the loop it was awaited from, holding no thread meanwhile
// (a timer of the loop's); a blocking loop sleeps in place.
[[nodiscard]] Task<void> Sleep(Loop::Clock::duration d);

namespace detail {
// The calling thread's blocking loop while RunBlocking runs.
class BlockingLoop;
void runBlocking(const std::function<void(Loop&, bool& done)>& start, bool& done);
}  // namespace detail

// Runs task to its end on the calling thread (a blocking loop) and returns its result: the way
// blocking code calls asynchronous code. Must not be called on a reactive loop's thread.
template <class T>
T RunBlocking(Task<T> task) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  bool done = false;
  detail::runBlocking(
      [&](Loop&, bool& finished) {
        if constexpr (std::is_void_v<T>) {
          Spawn(
              std::move(task), [&] { value.emplace(true), finished = true; },
              [&](std::exception_ptr e) { error = e, finished = true; });
        } else {
          Spawn(
              std::move(task), [&](T v) { value.emplace(std::move(v)), finished = true; },
              [&](std::exception_ptr e) { error = e, finished = true; });
        }
      },
      done);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace ht
