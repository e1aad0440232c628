#pragma once
// A wake-up that one coroutine awaits with a deadline and any thread sets: an eventfd watched by
// the waiter's own loop (WaitFd), so the waiter resumes on the loop it suspended on, and a caller
// on a blocking loop polls it in place.
//
//   Wakeup w;                                    // the waiter's, made before it publishes itself
//   if (!w.Open()) ...                           // no descriptor left
//   ... under the shared lock: publish &w, check the condition ...
//   Error err = co_await w.Wait(deadline);       // empty once notified, ErrDeadlineExceeded at it
//   ... under the lock: check the condition again (a wake-up may come early or twice) ...
//
//   w.Notify();                                  // the other side, after changing the condition
#include "core/loop.h"

namespace ht {

class Wakeup {
 public:
  Wakeup() = default;
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Makes the descriptor (once); false when the process has none left.
  [[nodiscard]] bool Open();
  [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }

  // Wakes the current or the next Wait; callable from any thread, harmless when nobody waits.
  void Notify() const;

  class Awaiter {
   public:
    Awaiter(int fd, Loop::Deadline deadline) : fd_(fd), wait_(fd, FdEvent::Read, deadline) {}
    bool await_ready() { return wait_.await_ready(); }
    void await_suspend(std::coroutine_handle<> h) { wait_.await_suspend(h); }
    // Consumes the notification, so the next Wait waits for a new one.
    Error await_resume();

   private:
    int fd_;
    WaitFd wait_;
  };
  // co_await: empty once notified since the last Wait, ErrDeadlineExceeded at the deadline.
  [[nodiscard]] Awaiter Wait(Loop::Deadline deadline) const { return Awaiter(fd_, deadline); }

 private:
  int fd_ = -1;
};

}  // namespace ht
