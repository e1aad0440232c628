#include "core/wakeup.h"

#include <utility>

#include "core/context.h"

namespace ht {

void Wakeup::Notify() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!waiter_) {
    notified_ = true;
    cv_.notify_one();
    return;
  }
  std::coroutine_handle<> h = std::exchange(waiter_, {});
  Loop* loop = loop_;
  *result_ = Error{};
  lock.unlock();
  // The waiter stays suspended, and this object with it, until the posted resume has run.
  loop->Post([this, h] {
    timer_.reset();
    h.resume();
  });
}

void Wakeup::expire() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!waiter_) return;  // a notification took it first; its posted resume ends the timer
  std::coroutine_handle<> h = std::exchange(waiter_, {});
  *result_ = ErrDeadlineExceeded;
  lock.unlock();
  // The timer is running this very call; it goes once the waiter is on its way, which may end
  // this object.
  std::unique_ptr<LoopTimer> fired = std::move(timer_);
  h.resume();
}

bool Wakeup::Awaiter::await_ready() {
  loop_ = CurrentLoop();
  std::unique_lock<std::mutex> lock(w_.mu_);
  if (w_.notified_) {
    w_.notified_ = false;
    return true;
  }
  if (deadline_ && Loop::Clock::now() >= *deadline_) {
    result_ = ErrDeadlineExceeded;
    return true;
  }
  if (loop_ && loop_->Reactive()) return false;
  // A blocking loop: wait here.
  auto notified = [&] { return w_.notified_; };
  if (deadline_) {
    if (!w_.cv_.wait_until(lock, *deadline_, notified)) {
      result_ = ErrDeadlineExceeded;
      return true;
    }
  } else {
    w_.cv_.wait(lock, notified);
  }
  w_.notified_ = false;
  return true;
}

bool Wakeup::Awaiter::await_suspend(std::coroutine_handle<> h) {
  {
    std::lock_guard<std::mutex> lock(w_.mu_);
    if (w_.notified_) {
      // Notified since await_ready: go on at once.
      w_.notified_ = false;
      return false;
    }
    w_.waiter_ = h;
    w_.loop_ = loop_;
    w_.result_ = &result_;
  }
  // A notification arriving from here on posts the resume behind this, so the timer is in place
  // before anything may cancel it. A timer left from an earlier wait goes now.
  w_.timer_.reset();
  if (deadline_) w_.timer_ = loop_->After(*deadline_, [w = &w_] { w->expire(); });
  return true;
}

}  // namespace ht
