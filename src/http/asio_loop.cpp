#include "http/asio_loop.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "core/context.h"

namespace ht::http {
namespace asio = boost::asio;

AsioLoop::AsioLoop(asio::io_context& io, asio::thread_pool* workers, asio::thread_pool* compute)
    : io_(io),
      workers_(workers),
      compute_(compute ? compute : workers),
      watches_(std::make_shared<Watches>()) {}

AsioLoop::~AsioLoop() { watches_->CloseAll(); }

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
