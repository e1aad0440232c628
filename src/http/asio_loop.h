#pragma once
// The Loop of a thread that runs an Asio io_context (the I/O threads, EventLoop). Internal to this
// area: it includes Asio.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "core/loop.h"

namespace ht::http {

struct WatchState;  // one watched descriptor (asio_watch.cpp)

class AsioLoop final : public Loop {
 public:
  // workers runs Offload's work, compute Compute's (workers' when null); without workers the work
  // runs on this loop's thread.
  explicit AsioLoop(boost::asio::io_context& io, boost::asio::thread_pool* workers = nullptr,
                    boost::asio::thread_pool* compute = nullptr);
  // Ends the registrations of the watches still alive: they may outlive the loop (a pooled
  // connection does), but not touch its io_context afterwards. Destroy before the io_context.
  ~AsioLoop() override;

  void Post(std::function<void()> fn) override;
  bool Reactive() const override { return true; }
  void WaitFd(int fd, FdEvent ev, Deadline deadline, std::function<void(Error)> done) override;
  void Offload(std::function<void()> work, std::function<void()> done) override;
  void Compute(std::function<void()> work, std::function<void()> done) override;
  std::unique_ptr<FdWatch> Watch(int fd) override;
  std::unique_ptr<LoopTimer> After(Clock::time_point when, std::function<void()> fn) override;

  // The loop's live watches (asio_watch.cpp), so that the loop ends their registrations when it
  // ends first.
  struct Watches {
    std::mutex mu;
    std::atomic<bool> closed{false};
    std::unordered_set<WatchState*> live;
    // Ends every live registration and drops its Asio objects; the loop's destructor calls it.
    void CloseAll();
  };

 private:
  boost::asio::io_context& io_;
  boost::asio::thread_pool* workers_;
  boost::asio::thread_pool* compute_;
  std::shared_ptr<Watches> watches_;
};

}  // namespace ht::http
