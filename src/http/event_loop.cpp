/*
 * Runs an Asio io_context on a thread of its own, wrapped in an AsioLoop that can use an optional
 * worker pool. runAndWait lets a caller on another thread post work to that loop and block until
 * the work reports completion. The destructor stops the loop before it joins the pool, because
 * finished pool work still posts back to the loop.
 */
#include "http/event_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "http/asio_loop.h"

namespace ht::http {
namespace asio = boost::asio;

struct EventLoop::Impl {
  // Members initialise in declaration order: io and pool precede loop, so the AsioLoop receives a
  // constructed io_context and the pool pointer (null when workers is 0).
  explicit Impl(size_t workers)
      : pool(workers ? std::make_unique<asio::thread_pool>(workers) : nullptr), loop(io, pool.get()) {}
  asio::io_context io{1};
  // The work guard keeps run() from returning while no handler is queued.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::unique_ptr<asio::thread_pool> pool;
  AsioLoop loop;
  std::thread thread;
};

EventLoop::EventLoop(size_t workers) : impl_(std::make_unique<Impl>(workers)) {
  impl_->thread = std::thread([this] {
    SetCurrentLoop(&impl_->loop);
    impl_->io.run();
    SetCurrentLoop(nullptr);
  });
}

EventLoop::~EventLoop() {
  impl_->guard.reset();
  // stop() makes run() return even with handlers still queued; those are never run.
  impl_->io.stop();
  impl_->thread.join();
  // Work still running posts its completion to the loop when it ends: the loop must outlive it.
  if (impl_->pool) impl_->pool->join();
}

Loop& EventLoop::loop() { return impl_->loop; }

void EventLoop::runAndWait(const std::function<void(std::function<void()> finished)>& start) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto finished = [&] {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_one();
  };
  // The stack locals stay valid only because this call blocks until done is set; start must
  // eventually call finished, or the caller waits forever.
  asio::post(impl_->io, [&] { start(finished); });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
}

}  // namespace ht::http
