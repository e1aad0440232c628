#include "http/asio_loop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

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

void AsioLoop::Offload(std::function<void()> work, std::function<void()> done) {
  if (!workers_) {
    work();
    return Post(std::move(done));
  }
  asio::post(*workers_, [this, work = std::move(work), done = std::move(done)]() mutable {
    work();
    Post(std::move(done));
  });
}

}  // namespace ht::http
