#include "core/loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/context.h"

namespace ht {
namespace {
thread_local Loop* currentLoop = nullptr;
}  // namespace

Loop* CurrentLoop() { return currentLoop; }
void SetCurrentLoop(Loop* loop) { currentLoop = loop; }

// Only reactive loops suspend, and they override both; a blocking loop never gets here.
void Loop::WaitFd(int fd, FdEvent ev, Deadline deadline, std::function<void(Error)> done) {
  done(PollFd(fd, ev, deadline));
}
void Loop::Offload(std::function<void()> work, std::function<void()> done) {
  work();
  done();
}
std::unique_ptr<FdWatch> Loop::Watch(int) { return nullptr; }
// Only reactive loops suspend, and they override it.
std::unique_ptr<LoopTimer> Loop::After(Clock::time_point, std::function<void()>) { return nullptr; }

Error PollFd(int fd, FdEvent ev, Loop::Deadline deadline) {
  pollfd p{fd, static_cast<short>(ev == FdEvent::Read ? POLLIN : POLLOUT), 0};
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Loop::Clock::now()).count();
      if (left <= 0) return ErrDeadlineExceeded;
      timeoutMs = left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
    }
    int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return {};
    if (n == 0) continue;           // the deadline check above ends it
    if (errno != EINTR) return {};  // the caller's read or write reports the descriptor's trouble
  }
}

namespace {

class SleepUntil {
 public:
  explicit SleepUntil(Loop::Clock::time_point when) : when_(when) {}
  bool await_ready() {
    loop_ = CurrentLoop();
    if (loop_ && loop_->Reactive()) return Loop::Clock::now() >= when_;
    std::this_thread::sleep_until(when_);
    return true;
  }
  void await_suspend(std::coroutine_handle<> h) {
    timer_ = loop_->After(when_, [h] { h.resume(); });
  }
  void await_resume() {}

 private:
  Loop::Clock::time_point when_;
  Loop* loop_ = nullptr;
  std::unique_ptr<LoopTimer> timer_;
};

}  // namespace

Task<void> Sleep(Loop::Clock::duration d) {
  if (d <= Loop::Clock::duration::zero()) co_return;
  co_await SleepUntil(Loop::Clock::now() + d);
}

namespace detail {

class BlockingLoop final : public Loop {
 public:
  void Post(std::function<void()> fn) override {
    // Notified under the lock: once the blocked thread sees the work, it may finish and destroy
    // this loop, so the poster must be done with it by then.
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_one();
  }
  bool Reactive() const override { return false; }

  std::function<void()> Next() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    return fn;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

void runBlocking(const std::function<void(Loop&, bool& done)>& start, bool& done) {
  BlockingLoop loop;
  Loop* prev = CurrentLoop();
  SetCurrentLoop(&loop);
  start(loop, done);
  while (!done) loop.Next()();
  SetCurrentLoop(prev);
}

}  // namespace detail
}  // namespace ht
