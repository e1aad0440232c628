#ifdef HT_MYSQL_DRIVER

#include "db/pool.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "core/loop.h"
#include "core/timeutil.h"

namespace ht::db::detail {

namespace {

// Work under a context without a deadline (start-up, background writers) still ends: it gets this
// one. Requests carry their own, shorter deadline.
constexpr auto kNoDeadlineBound = std::chrono::seconds(60);
// How often a caller waiting for a connection looks at its context's cancellation, which nothing
// announces.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

}  // namespace

bool plainRead(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() &&
         (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n' || sql[i] == '('))
    i++;
  constexpr std::string_view kSelect = "select";
  if (sql.size() - i <= kSelect.size()) return false;
  // ASCII case folding by hand: only 'S' and 's' fold to 's', and so on.
  for (size_t k = 0; k < kSelect.size(); k++) {
    if ((sql[i + k] | 0x20) != kSelect[k]) return false;
  }
  const unsigned char next = static_cast<unsigned char>(sql[i + kSelect.size()]);
  const unsigned char folded = next | 0x20;
  const bool wordGoesOn =
      (next >= '0' && next <= '9') || (folded >= 'a' && folded <= 'z') || next == '_' || next >= 0x80;
  return !wordGoesOn;
}

Context bounded(const Context& ctx) { return ctx.Deadline() ? ctx : ctx.WithTimeout(kNoDeadlineBound); }

Pool::~Pool() {
  for (Conn* c : idle_) delete c;
}

void Pool::freeSlotsLocked(int n) {
  open_ -= n;
  while (open_ < limits_.maxOpen && !waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->slot = true;
    open_++;
    w->wake.Notify();
  }
}

void Pool::close(std::vector<Conn*> conns) {
  for (Conn* c : conns) delete c;
  std::lock_guard<std::mutex> lk(mu_);
  freeSlotsLocked(static_cast<int>(conns.size()));
}

Task<Result<Conn*>> Pool::dial(SteadyClock::time_point dl) {
  auto c = co_await Conn::Dial(params_, dl);
  if (!c) {
    std::lock_guard<std::mutex> lk(mu_);
    freeSlotsLocked(1);
    co_return c.error();
  }
  co_return c.value().release();
}

Task<Result<Conn*>> Pool::Acquire(const Context& ctx, bool checkIdle) {
  if (auto err = ctx.Err()) co_return err;
  const SteadyClock::time_point dl = *ctx.Deadline();
  bool counted = false;
  for (;;) {
    Conn* c = nullptr;
    bool mayDial = false;
    Waiter w;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!idle_.empty()) {
        // The most recently used of those whose socket is registered with this loop already (a
        // move to another loop costs system calls); otherwise the most recently used.
        size_t pick = idle_.size() - 1;
        for (size_t i = idle_.size(); i-- > 0;) {
          if (idle_[i]->home() == CurrentLoop()) {
            pick = i;
            break;
          }
        }
        c = idle_[pick];
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(pick));
      } else if (open_ < limits_.maxOpen) {
        open_++;
        mayDial = true;
      } else {
        if (!counted) {
          waitCount_++;
          counted = true;
        }
        w.pos = waiters_.insert(waiters_.end(), &w);
      }
    }
    if (c) {
      if (fresh(*c, SteadyClock::now()) && (!checkIdle || c->alive())) co_return c;
      c->markBroken();  // nothing to say farewell to
      close({c});
      continue;
    }
    if (mayDial) co_return co_await dial(dl);

    // Queued: woken when given a connection or a slot, or at the deadline; cancellation is looked
    // at between waits.
    Error err;
    for (;;) {
      (void)co_await w.wake.Wait(std::min(dl, SteadyClock::now() + kCancelPoll));
      std::lock_guard<std::mutex> lk(mu_);
      if (w.conn || w.slot) break;
      err = ctx.Err();
      if (err) {
        waiters_.erase(w.pos);
        break;
      }
    }
    if (w.conn) co_return w.conn;  // the caller's own context check hands it back if too late
    if (w.slot) {
      if (auto late = ctx.Err()) {
        std::lock_guard<std::mutex> lk(mu_);
        freeSlotsLocked(1);
        co_return late;
      }
      co_return co_await dial(dl);
    }
    co_return err;
  }
}

bool Pool::fresh(const Conn& c, SteadyClock::time_point now) const {
  return now - c.created() < limits_.maxLifetime && c.zoneOffset() == LocalUTCOffsetSeconds();
}

void Pool::Release(Conn* c) {
  auto now = SteadyClock::now();
  bool keep = !c->broken() && fresh(*c, now);
  std::vector<Conn*> retired;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (keep) {
      if (!waiters_.empty()) {
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        w->conn = c;
        w->wake.Notify();
        c = nullptr;
      } else if (static_cast<int>(idle_.size()) < limits_.maxIdle) {
        idle_.push_back(c);
        c = nullptr;
      }
    }
    // Connections low in the idle stack may go unused for long; retire them on time too.
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->created() >= limits_.maxLifetime) {
        retired.push_back(*it);
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (c) retired.push_back(c);
  if (!retired.empty()) close(std::move(retired));
}

Task<Error> Pool::Run(const Context& ctx, std::string_view sql, const Args& args, Sink& out) {
  const SteadyClock::time_point dl = *ctx.Deadline();
  // A read finds out on its own that its connection died while idle, and then runs again; that
  // spares it the system call of the idle check.
  const bool read = plainRead(sql);
  for (int attempt = 0;; attempt++) {
    auto c = co_await Acquire(ctx, !read || attempt > 0);
    if (!c) co_return c.error();
    bool sent = false;
    // Connecting may have used up the time.
    Error err = ctx.Err();
    if (!err) err = co_await (*c)->Run(sql, args, dl, out, sent);
    bool retry = err && (!sent || read) && (*c)->broken() && attempt == 0;
    Release(*c);
    if (!retry) co_return err;
    if (auto cerr = ctx.Err()) co_return cerr;
    // A read lost halfway starts over.
    out.StartOver();
  }
}

PoolStats Pool::Stats() {
  std::lock_guard<std::mutex> lk(mu_);
  PoolStats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.inUse = open_ - s.idle;
  s.waitCount = waitCount_;
  return s;
}

}  // namespace ht::db::detail

#endif  // HT_MYSQL_DRIVER
