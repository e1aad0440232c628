#include "advalue/insert_batcher.h"

#include <exception>
#include <string>
#include <vector>

namespace ht::advalue {

struct insertBatcher::Waiter : BatchItem {
  bool done = false;
  bool promoted = false;  // asked to take over as the writer
  std::condition_variable wake;
};

Error insertBatcher::Write(const verifyLogRow& row) {
  Waiter me;
  me.row = &row;
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(&me);
  if (writers_ < kMaxWriters) {
    writers_++;
  } else {
    me.wake.wait(lock, [&] { return me.done || me.promoted; });
    if (!me.promoted) return me.err;
  }
  // This caller is a writer now.
  std::vector<BatchItem*> batch;
  batch.reserve(kMaxRows);
  while (!me.done) {
    if (queue_.empty()) {
      // The other writer took our row into its batch.
      me.wake.wait(lock, [&] { return me.done; });
      break;
    }
    batch.clear();
    while (!queue_.empty() && batch.size() < kMaxRows) {
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
    lock.unlock();
    try {
      write_(batch);
    } catch (const std::exception& e) {
      // The rows' callers wait on this writer: they get the failure rather than wait forever.
      Error err = NewError(std::string("advalue: audit insert failed: ") + e.what());
      for (BatchItem* item : batch) item->err = err;
    }
    lock.lock();
    for (BatchItem* item : batch) {
      auto* w = static_cast<Waiter*>(item);
      w->done = true;
      if (w != &me) w->wake.notify_one();
    }
  }
  // Rows still queued get this writer's place instead of waiting for the next caller.
  for (Waiter* w : queue_) {
    if (!w->promoted) {
      w->promoted = true;
      w->wake.notify_one();
      return me.err;
    }
  }
  writers_--;
  return me.err;
}

}  // namespace ht::advalue
