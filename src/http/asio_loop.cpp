#include "http/asio_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "core/context.h"

namespace ht::http {
namespace asio = boost::asio;

void AsioLoop::Post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

namespace {

// One wait: the descriptor is registered for it alone and released (never closed) afterwards, so
// the socket stays its owner's and a registration never outlives the wait that made it.
struct FdWaitOp {
  FdWaitOp(asio::io_context& io, std::function<void(Error)> d) : desc(io), timer(io), done(std::move(d)) {}
  ~FdWaitOp() {
    if (desc.is_open()) (void)desc.release();
  }
  asio::posix::stream_descriptor desc;
  asio::steady_timer timer;
  std::function<void(Error)> done;
  bool timedOut = false;
  bool finished = false;
};

}  // namespace

void AsioLoop::WaitFd(int fd, FdEvent ev, Deadline deadline, std::function<void(Error)> done) {
  if (deadline && *deadline <= Clock::now()) {
    Post([done = std::move(done)] { done(ErrDeadlineExceeded); });
    return;
  }
  auto op = std::make_shared<FdWaitOp>(io_, std::move(done));
  boost::system::error_code ec;
  op->desc.assign(fd, ec);
  if (ec) {
    // Not pollable here (or already registered): let the caller's next read or write find out.
    Post([op] { op->done(Error{}); });
    return;
  }
  if (deadline) {
    op->timer.expires_at(*deadline);
    op->timer.async_wait([op](const boost::system::error_code& tec) {
      if (tec || op->finished) return;
      op->timedOut = true;
      boost::system::error_code ignored;
      op->desc.cancel(ignored);
    });
  }
  op->desc.async_wait(ev == FdEvent::Read ? asio::posix::descriptor_base::wait_read
                                          : asio::posix::descriptor_base::wait_write,
                      [op](const boost::system::error_code&) {
                        op->finished = true;
                        op->timer.cancel();
                        (void)op->desc.release();
                        auto d = std::move(op->done);
                        d(op->timedOut ? ErrDeadlineExceeded : Error{});
                      });
}

// One descriptor's registration and its deadline timer, shared by the watch and the handlers of
// its pending wait, which may run after the watch is gone.
//
// The registration is of a duplicate of the owner's descriptor, which the watch alone closes: a
// driver may close its own descriptor on an error before the watch ends, and the number may then
// belong to someone else's new socket by the time the registration is removed.
struct WatchState {
  explicit WatchState(asio::io_context& io) : desc(std::in_place, io), timer(std::in_place, io) {}
  // Ends the registration and closes the duplicate. With drop, the Asio objects go too, as the loop
  // ends: nothing may touch its io_context after that.
  void release(bool drop) {
    if (desc && desc->is_open()) {
      boost::system::error_code ignored;
      desc->close(ignored);
    }
    if (drop) {
      desc.reset();
      timer.reset();
    }
  }
  std::optional<asio::posix::stream_descriptor> desc;
  std::optional<asio::steady_timer> timer;
  std::function<void(Error)> done;
  uint64_t waits = 0;
  bool timedOut = false;
  bool finished = false;
};

// The loop's live watches, so that the loop ends their registrations when it ends first.
struct AsioLoop::Watches {
  std::mutex mu;
  std::atomic<bool> closed{false};
  std::unordered_set<WatchState*> live;
};

namespace {

class AsioFdWatch final : public FdWatch {
 public:
  AsioFdWatch(AsioLoop& home, std::shared_ptr<AsioLoop::Watches> set, std::shared_ptr<WatchState> s, int fd)
      : home_(home), set_(std::move(set)), s_(std::move(s)), fd_(fd) {}
  // The registration ends here, before the owner closes the descriptor, unless the loop ended it
  // already. May run on any thread: no wait is pending.
  ~AsioFdWatch() override {
    std::lock_guard<std::mutex> lock(set_->mu);
    if (set_->closed) return;
    set_->live.erase(s_.get());
    s_->release(false);
  }

  bool Live() const override { return !set_->closed.load(std::memory_order_acquire); }
  Loop& Home() const override { return home_; }
  int Fd() const override { return fd_; }

  void Wait(FdEvent ev, Loop::Deadline deadline, std::function<void(Error)> done) override {
    if (deadline && *deadline <= Loop::Clock::now()) {
      home_.Post([done = std::move(done)] { done(ErrDeadlineExceeded); });
      return;
    }
    const std::shared_ptr<WatchState>& s = s_;
    s->done = std::move(done);
    s->timedOut = false;
    s->finished = false;
    const uint64_t wait = ++s->waits;
    if (deadline) {
      s->timer->expires_at(*deadline);
      s->timer->async_wait([s, wait](const boost::system::error_code& ec) {
        // A timer of an earlier wait that fired just as that wait ended must not touch this one.
        if (ec || s->finished || s->waits != wait) return;
        s->timedOut = true;
        boost::system::error_code ignored;
        s->desc->cancel(ignored);
      });
    }
    // Asio re-arms the edge-triggered registration for each wait, so readiness that came before
    // the wait is not lost.
    s->desc->async_wait(ev == FdEvent::Read ? asio::posix::descriptor_base::wait_read
                                            : asio::posix::descriptor_base::wait_write,
                        [s, timed = deadline.has_value()](const boost::system::error_code&) {
                          s->finished = true;
                          if (timed) s->timer->cancel();
                          auto d = std::move(s->done);
                          d(s->timedOut ? ErrDeadlineExceeded : Error{});
                        });
  }

 private:
  AsioLoop& home_;
  const std::shared_ptr<AsioLoop::Watches> set_;
  const std::shared_ptr<WatchState> s_;
  const int fd_;
};

}  // namespace

AsioLoop::AsioLoop(asio::io_context& io, asio::thread_pool* workers, asio::thread_pool* compute)
    : io_(io),
      workers_(workers),
      compute_(compute ? compute : workers),
      watches_(std::make_shared<Watches>()) {}

AsioLoop::~AsioLoop() {
  std::lock_guard<std::mutex> lock(watches_->mu);
  watches_->closed.store(true, std::memory_order_release);
  for (WatchState* s : watches_->live) s->release(true);
  watches_->live.clear();
}

std::unique_ptr<FdWatch> AsioLoop::Watch(int fd) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;  // out of descriptors: waits go through WaitFd
  auto s = std::make_shared<WatchState>(io_);
  boost::system::error_code ec;
  s->desc->assign(own, ec);
  if (ec) {
    ::close(own);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(watches_->mu);
    watches_->live.insert(s.get());
  }
  return std::make_unique<AsioFdWatch>(*this, watches_, std::move(s), fd);
}

namespace {

void runOn(AsioLoop& loop, asio::thread_pool* pool, std::function<void()> work, std::function<void()> done) {
  if (!pool) {
    work();
    return loop.Post(std::move(done));
  }
  asio::post(*pool, [&loop, work = std::move(work), done = std::move(done)]() mutable {
    work();
    loop.Post(std::move(done));
  });
}

}  // namespace

namespace {

struct AsioTimer final : LoopTimer {
  explicit AsioTimer(asio::io_context& io) : timer(io) {}
  // A handler that had completed already when the timer went is queued anyway: live stops it.
  ~AsioTimer() override { *live = false; }
  asio::steady_timer timer;  // destroyed, it cancels its wait
  std::shared_ptr<bool> live = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<LoopTimer> AsioLoop::After(Clock::time_point when, std::function<void()> fn) {
  auto t = std::make_unique<AsioTimer>(io_);
  t->timer.expires_at(when);
  t->timer.async_wait([fn = std::move(fn), live = t->live](const boost::system::error_code& ec) {
    if (!ec && *live) fn();
  });
  return t;
}

void AsioLoop::Offload(std::function<void()> work, std::function<void()> done) {
  runOn(*this, workers_, std::move(work), std::move(done));
}

void AsioLoop::Compute(std::function<void()> work, std::function<void()> done) {
  runOn(*this, compute_, std::move(work), std::move(done));
}

}  // namespace ht::http
