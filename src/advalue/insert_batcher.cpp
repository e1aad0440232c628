#include "advalue/insert_batcher.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "advalue/repo.h"
#include "core/wakeup.h"

namespace ht::advalue {

struct insertBatcher::Waiter : BatchItem {
  verifyLogRow own;  // the row, copied: the writer may still read it after its caller left
  std::optional<Context::Clock::time_point> deadline;
  bool done = false;
  bool promoted = false;  // asked to take over as the writer
  bool writer = false;    // its caller writes batches (from the start, or since it was promoted)
  bool taken = false;     // in a writer's batch
  // Its caller returned at its deadline while the row was in a writer's batch. Such a row is never
  // put back in the queue: nobody would be waiting for it there, and, promoted, it would hold a
  // writer's place that no caller fills.
  bool left = false;
  // A writer notifies it after marking the row done or the caller promoted, and may do so after
  // the caller left (it holds the Waiter).
  Wakeup wake;
};

struct insertBatcher::Batch {
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::vector<BatchItem*> items;
  std::optional<Context::Clock::time_point> earliest;  // of its callers' deadlines
};

void insertBatcher::takeLocked(Batch& b) {
  while (!queue_.empty() && b.waiters.size() < kMaxRows) {
    auto w = std::move(queue_.front());
    queue_.pop_front();
    w->taken = true;
    if (w->deadline && (!b.earliest || *w->deadline < *b.earliest)) b.earliest = w->deadline;
    b.items.push_back(w.get());
    b.waiters.push_back(std::move(w));
  }
}

template <class Pred, class OnLate>
Task<bool> insertBatcher::waitFor(Waiter& me, Pred pred, OnLate onLate) {
  for (;;) {
    bool ready = false;
    bool late = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pred()) {
        ready = true;
      } else if (me.deadline && Context::Clock::now() >= *me.deadline) {
        onLate();
        late = true;
      }
    }
    if (ready) co_return true;
    if (late) co_return false;
    // A wake-up only says "look again": the condition is checked above, under the lock.
    (void)co_await me.wake.Wait(me.deadline);
  }
}

Task<Error> insertBatcher::WriteAsync(const Context& ctx, const verifyLogRow& row) {
  if (auto err = ctx.Err()) co_return err;
  auto me = std::make_shared<Waiter>();
  me->own = row;
  me->row = &me->own;
  me->deadline = ctx.Deadline();
  bool writer = false;
  Batch first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (writers_ == 0 || (writers_ < kMaxWriters && queue_.size() >= kMaxRows)) {
      writers_++;
      writer = true;
      me->writer = true;
      // Its own row first: a writer is done once its row is.
      queue_.push_front(me);
      takeLocked(first);
    } else {
      queue_.push_back(me);
      if (gathering_) gathering_->wake.Notify();
    }
  }
  if (!writer) {
    bool promoted = false;
    bool woken = co_await waitFor(
        *me,
        [&] {
          promoted = me->promoted;
          return me->done || me->promoted;
        },
        [&] {
          // Out of time: a row nobody took yet is dropped; one in flight is left to its writer.
          if (!me->taken) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), me));
          } else {
            me->left = true;
          }
        });
    if (!woken) co_return ErrDeadlineExceeded;
    if (!promoted) co_return me->err;
  }
  const bool done = co_await writeUntilDone(me, std::move(first));
  if (!done) co_return ErrDeadlineExceeded;
  co_return me->err;
}

Task<void> insertBatcher::gather(const std::shared_ptr<Waiter>& me, Batch& batch) {
  if (!onTheWay_) co_return;
  const auto until = Context::Clock::now() + gatherFor_;
  for (;;) {
    bool wait = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      takeLocked(batch);
      const bool timeLeft = !batch.earliest || *batch.earliest >= until + kGatherHeadroom;
      wait = timeLeft && batch.waiters.size() < kMaxRows && Context::Clock::now() < until && onTheWay_() > 0;
      if (wait) {
        gathering_ = me;
      } else if (gathering_ == me) {
        gathering_ = nullptr;
      }
    }
    if (!wait) co_return;
    // Woken by each row queued; rows that never come (a verification that logs nothing) cost at
    // most the rest of the window.
    (void)co_await me->wake.Wait(until);
  }
}

insertBatcher::Load insertBatcher::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return Load{writers_, queue_.size()};
}

Task<bool> insertBatcher::writeUntilDone(std::shared_ptr<Waiter> me, Batch first) {
  Batch batch = std::move(first);
  bool gaveUp = false;
  for (;;) {
    bool finished = false;
    bool othersHaveIt = false;
    if (batch.waiters.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      if (me->done) {
        finished = true;
      } else if (queue_.empty()) {
        othersHaveIt = true;
      } else {
        takeLocked(batch);
      }
    }
    if (finished) break;
    if (othersHaveIt) {
      // The other writer took our row into its batch; that batch ends by our deadline, or puts
      // our row back in the queue (see below) for us to take up again.
      bool settled = co_await waitFor(
          *me, [&] { return me->done || !me->taken; }, [&] { me->left = true; });
      if (!settled) {
        gaveUp = true;
        break;
      }
      continue;
    }

    co_await gather(me, batch);
    // The batch's statement must end before any of its callers has to answer.
    const Context batchCtx = Context::Root(batch.earliest);
    Error failed;
    try {
      co_await write_(batchCtx, batch.items);
    } catch (const std::exception& e) {
      // The rows' callers wait on this writer: they get the failure rather than wait forever.
      failed = NewError(std::string("advalue: audit insert failed: ") + e.what());
    } catch (...) {
      failed = NewError("advalue: audit insert failed: unknown exception");
    }
    // A statement cut off at the batch's earliest deadline failed the caller whose deadline that
    // was. The rows of callers with time left go back to the head of the queue for the next
    // batch: the cut statement may still have been written, and a row too many is what the audit
    // tolerates, a row lost for another caller's deadline is not. A caller who left, or whose
    // deadline has passed too, gets the failure instead.
    const auto now = Context::Clock::now();
    const bool cut = batch.earliest && now >= *batch.earliest;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = batch.waiters.rbegin(); it != batch.waiters.rend(); ++it) {
        auto& w = *it;
        if (cut && (failed || w->err) && !w->left && (!w->deadline || *w->deadline > now)) {
          w->err = {};
          w->taken = false;
          queue_.push_front(w);
          continue;
        }
        if (failed) w->err = failed;
        w->done = true;
      }
    }
    for (auto& w : batch.waiters) {
      if (w != me) w->wake.Notify();
    }
    batch.waiters.clear();
    batch.items.clear();
    batch.earliest.reset();
  }

  // Rows still queued get this writer's place instead of waiting for the next caller.
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& w : queue_) {
      // A row put back in the queue may belong to a writer: it takes it up itself.
      if (!w->writer) {
        w->promoted = true;
        w->writer = true;
        next = w;
        break;
      }
    }
    if (!next) writers_--;
  }
  if (next) next->wake.Notify();
  co_return !gaveUp;
}

}  // namespace ht::advalue
