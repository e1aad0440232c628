#pragma once
// An event loop on a thread of its own, the way the server's I/O threads run theirs: for tests and
// tools that drive coroutines outside the server. Asio stays inside this area's .cpp files.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/loop.h"
#include "core/task.h"

namespace ht::http {

class EventLoop {
 public:
  // Starts the thread, and as many worker threads for the loop's Offload work (none: that work
  // runs on the loop's own thread).
  explicit EventLoop(size_t workers = 0);
  // Stops the loop, waits for the work given to its workers and joins its thread; coroutines still
  // suspended on it are never resumed.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Loop& loop();

  // Runs task on the loop's thread and waits for its result on the calling thread.
  template <class T>
  T Run(Task<T> task) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    runAndWait([&](std::function<void()> finished) {
      if constexpr (std::is_void_v<T>) {
        Spawn(
            std::move(task), [&, finished] { value.emplace(true), finished(); },
            [&, finished](std::exception_ptr e) { error = e, finished(); });
      } else {
        Spawn(
            std::move(task), [&, finished](T v) { value.emplace(std::move(v)), finished(); },
            [&, finished](std::exception_ptr e) { error = e, finished(); });
      }
    });
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

 private:
  // Posts start(finished) to the loop and blocks until finished() has been called.
  void runAndWait(const std::function<void(std::function<void()> finished)>& start);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ht::http
