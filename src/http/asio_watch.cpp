// A socket kept registered with an I/O thread's reactor across waits (Loop::Watch): the
// registration, the reactor op a wait queues, and the deadline timer. Internal to this area.
// The loop's header first: it brings in the io_context that Asio's reactor headers expect.
#include "http/asio_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace ht::http {
namespace asio = boost::asio;
namespace adetail = boost::asio::detail;

// One descriptor's registration with the loop's reactor and its deadline timer, shared by the
// watch and the handlers of its pending wait, which may run after the watch is gone.
//
// The registration is of a duplicate of the owner's descriptor, which the watch alone closes: a
// driver may close its own descriptor on an error before the watch ends, and the number may then
// belong to someone else's new socket by the time the registration is removed.
//
// The registration is made with the reactor directly rather than through a stream_descriptor,
// because Asio's async_wait re-arms it with an epoll_ctl on every wait (in case readiness came
// before the wait). A waiter that has just read the socket dry on the loop's own thread needs no
// re-arm: any later arrival is an edge the reactor has yet to report.
struct WatchState {
  WatchState(asio::io_context& io, int own)
      : reactor(asio::use_service<adetail::reactor>(io)), fd(own), timer(std::in_place, io) {
    reactor.init_task();
  }
  // Registers fd; an errno on failure.
  int start() {
    int err = reactor.register_descriptor(fd, data);
    if (err) reactor.cleanup_descriptor_data(data);
    return err;
  }
  // Ends the registration and closes the duplicate. With drop, the timer goes too, as the loop
  // ends: nothing may touch its io_context after that.
  void release(bool drop) {
    if (fd >= 0) {
      // Not "closing": the owner's descriptor keeps the socket, and so the epoll entry, alive.
      reactor.deregister_descriptor(fd, data, false);
      reactor.cleanup_descriptor_data(data);
      ::close(fd);
      fd = -1;
    }
    if (drop) timer.reset();
  }
  void finish() {
    finished = true;
    auto d = std::move(done);
    d(timedOut ? ErrDeadlineExceeded : Error{});
  }
  // Sets the deadline of the wait about to start. The timer is moved only when this deadline is
  // earlier than the one it is set for: deadlines mostly grow from wait to wait, and setting a timer
  // for each wait cost a heap update and often a timerfd system call on a path that runs once per
  // statement. A timer that fires early re-arms itself for the wait pending then, if any.
  static void setDeadline(const std::shared_ptr<WatchState>& s, Loop::Deadline deadline) {
    s->deadline = deadline;
    if (deadline && (!s->armed || *deadline < s->armedFor)) arm(s, *deadline);
  }
  static void arm(const std::shared_ptr<WatchState>& s, Loop::Clock::time_point when) {
    s->armed = true;
    s->armedFor = when;
    const uint64_t gen = ++s->arms;
    s->timer->expires_at(when);
    // The timer holds the state weakly: an idle watch's timer may still be set when the watch ends.
    s->timer->async_wait([w = std::weak_ptr<WatchState>(s), gen](const boost::system::error_code& ec) {
      std::shared_ptr<WatchState> s = w.lock();
      // A wait the timer no longer stands for (moved earlier, or cancelled): not ours to act on.
      if (ec || !s || s->arms != gen) return;
      s->armed = false;
      if (s->finished || !s->deadline) return;
      if (*s->deadline > Loop::Clock::now()) return arm(s, *s->deadline);
      s->timedOut = true;
      s->reactor.cancel_ops(s->fd, s->data);
    });
  }
  adetail::reactor& reactor;
  adetail::reactor::per_descriptor_data data = nullptr;
  int fd;
  std::optional<asio::steady_timer> timer;
  std::function<void(Error)> done;
  Loop::Deadline deadline;          // the pending wait's
  Loop::Clock::time_point armedFor;  // what the timer is set for, while armed
  uint64_t arms = 0;
  bool armed = false;
  bool timedOut = false;
  bool finished = true;
  bool starting = false;  // inside start_op for a drained socket: the reactor's first look finds nothing
};

namespace {

// A wait in the reactor's queue for a watched descriptor: complete once the reactor reports the
// descriptor ready (or cancels the wait). It reads nothing; the owner does.
class ReadinessOp final : public adetail::reactor_op {
 public:
  explicit ReadinessOp(std::shared_ptr<WatchState> s)
      : reactor_op(boost::system::error_code(), &ReadinessOp::perform, &ReadinessOp::complete), s_(std::move(s)) {}

 private:
  static status perform(reactor_op* base) { return static_cast<ReadinessOp*>(base)->s_->starting ? not_done : done; }
  static void complete(void* owner, adetail::operation* base, const boost::system::error_code&, std::size_t) {
    std::unique_ptr<ReadinessOp> op(static_cast<ReadinessOp*>(base));
    if (!owner) return;  // dropped unrun as the io_context ends
    std::shared_ptr<WatchState> s = std::move(op->s_);
    op.reset();
    s->finish();
  }
  std::shared_ptr<WatchState> s_;
};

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

  void Wait(FdEvent ev, bool drained, Loop::Deadline deadline, std::function<void(Error)> done) override {
    if (deadline && *deadline <= Loop::Clock::now()) {
      home_.Post([done = std::move(done)] { done(ErrDeadlineExceeded); });
      return;
    }
    const std::shared_ptr<WatchState>& s = s_;
    s->done = std::move(done);
    s->timedOut = false;
    s->finished = false;
    WatchState::setDeadline(s, deadline);
    const bool read = ev == FdEvent::Read;
    // A drained socket's wait goes in as a speculative read that finds nothing, which queues it
    // without the re-arm; any other wait takes Asio's usual path, re-arm included.
    s->starting = read && drained;
    s->reactor.start_op(read ? adetail::reactor::read_op : adetail::reactor::write_op, s->fd, s->data,
                        new ReadinessOp(s), false, s->starting);
    s->starting = false;
  }

 private:
  AsioLoop& home_;
  const std::shared_ptr<AsioLoop::Watches> set_;
  const std::shared_ptr<WatchState> s_;
  const int fd_;
};

}  // namespace

void AsioLoop::Watches::CloseAll() {
  std::lock_guard<std::mutex> lock(mu);
  closed.store(true, std::memory_order_release);
  for (WatchState* s : live) s->release(true);
  live.clear();
}

std::unique_ptr<FdWatch> AsioLoop::Watch(int fd) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;  // out of descriptors: waits go through WaitFd
  auto s = std::make_shared<WatchState>(io_, own);
  if (s->start() != 0) {
    ::close(own);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(watches_->mu);
    watches_->live.insert(s.get());
  }
  return std::make_unique<AsioFdWatch>(*this, watches_, std::move(s), fd);
}

}  // namespace ht::http
