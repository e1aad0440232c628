#pragma once
// A wake-up that one coroutine awaits with a deadline and any thread sets. The waiter resumes on
// the loop it suspended on: a notification posts it there (no system call when that loop is busy
// anyway), and the deadline is one of the loop's timers. A caller on a blocking loop waits in
// place.
//
//   Wakeup w;                                    // the waiter's, made before it publishes itself
//   ... under the shared lock: publish &w, check the condition ...
//   Error err = co_await w.Wait(deadline);       // empty once notified, ErrDeadlineExceeded at it
//   ... under the lock: check the condition again (a wake-up may come early or twice) ...
//
//   w.Notify();                                  // the other side, after changing the condition
#include <condition_variable>
#include <coroutine>
#include <memory>
#include <mutex>

#include "core/loop.h"

namespace ht {

class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Wakes the current or the next Wait; callable from any thread, harmless when nobody waits.
  void Notify();

  class Awaiter {
   public:
    Awaiter(Wakeup& w, Loop::Deadline deadline) : w_(w), deadline_(deadline) {}
    bool await_ready();
    bool await_suspend(std::coroutine_handle<> h);
    // Consumes the notification, so the next Wait waits for a new one.
    Error await_resume() { return std::move(result_); }

   private:
    Wakeup& w_;
    Loop::Deadline deadline_;
    Loop* loop_ = nullptr;
    Error result_;
  };
  // co_await: empty once notified since the last Wait, ErrDeadlineExceeded at the deadline. One
  // waiter at a time.
  [[nodiscard]] Awaiter Wait(Loop::Deadline deadline) { return Awaiter(*this, deadline); }

 private:
  // On the waiter's loop, at its deadline.
  void expire();

  std::mutex mu_;
  bool notified_ = false;
  std::condition_variable cv_;  // a waiter on a blocking loop
  // A suspended waiter, until a notification or its deadline takes it.
  std::coroutine_handle<> waiter_;
  Loop* loop_ = nullptr;
  Error* result_ = nullptr;
  std::unique_ptr<LoopTimer> timer_;  // touched on the waiter's loop only
};

}  // namespace ht
