#include "advalue/insert_batcher.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "advalue/repo.h"

namespace ht::advalue {

struct insertBatcher::Waiter : BatchItem {
  verifyLogRow own;  // the row, copied: the writer may still read it after its caller left
  std::optional<Context::Clock::time_point> deadline;
  bool done = false;
  bool promoted = false;  // asked to take over as the writer
  bool taken = false;     // in a writer's batch
  std::condition_variable wake;
};

template <class Pred>
bool insertBatcher::waitFor(Waiter& me, std::unique_lock<std::mutex>& lock, Pred pred) {
  if (!me.deadline) {
    me.wake.wait(lock, pred);
    return true;
  }
  return me.wake.wait_until(lock, *me.deadline, pred);
}

Error insertBatcher::Write(const Context& ctx, const verifyLogRow& row) {
  if (auto err = ctx.Err()) return err;
  auto me = std::make_shared<Waiter>();
  me->own = row;
  me->row = &me->own;
  me->deadline = ctx.Deadline();
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(me);
  if (writers_ < kMaxWriters) {
    writers_++;
  } else {
    if (!waitFor(*me, lock, [&] { return me->done || me->promoted; })) {
      // Out of time: a row nobody took yet is dropped; one in flight is left to its writer.
      if (!me->taken) queue_.erase(std::find(queue_.begin(), queue_.end(), me));
      return ErrDeadlineExceeded;
    }
    if (!me->promoted) return me->err;
  }
  // This caller is a writer now.
  std::vector<std::shared_ptr<Waiter>> batch;
  std::vector<BatchItem*> items;
  batch.reserve(kMaxRows);
  items.reserve(kMaxRows);
  while (!me->done) {
    if (queue_.empty()) {
      // The other writer took our row into its batch; that batch ends by our deadline.
      (void)waitFor(*me, lock, [&] { return me->done; });
      if (!me->done) me->err = ErrDeadlineExceeded;
      break;
    }
    batch.clear();
    items.clear();
    std::optional<Context::Clock::time_point> earliest;
    while (!queue_.empty() && batch.size() < kMaxRows) {
      auto w = std::move(queue_.front());
      queue_.pop_front();
      w->taken = true;
      if (w->deadline && (!earliest || *w->deadline < *earliest)) earliest = w->deadline;
      items.push_back(w.get());
      batch.push_back(std::move(w));
    }
    lock.unlock();
    // The batch's statement must end before any of its callers has to answer.
    const Context batchCtx = earliest ? Context::Background().WithDeadline(*earliest) : Context::Background();
    try {
      write_(batchCtx, items);
    } catch (const std::exception& e) {
      // The rows' callers wait on this writer: they get the failure rather than wait forever.
      Error err = NewError(std::string("advalue: audit insert failed: ") + e.what());
      for (BatchItem* item : items) item->err = err;
    }
    lock.lock();
    for (auto& w : batch) {
      w->done = true;
      if (w != me) w->wake.notify_one();
    }
  }
  // Rows still queued get this writer's place instead of waiting for the next caller.
  for (auto& w : queue_) {
    if (!w->promoted) {
      w->promoted = true;
      w->wake.notify_one();
      return me->err;
    }
  }
  writers_--;
  return me->err;
}

}  // namespace ht::advalue
