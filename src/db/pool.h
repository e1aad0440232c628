#pragma once
// The connection pool: at most maxOpen connections, at most maxIdle kept idle, each retired after
// maxLifetime. A caller finding the pool full waits without holding a thread: it is queued, and a
// released connection (or the slot of a closed one) is handed to the first caller in the queue,
// which is woken on the loop it waits on (core/wakeup.h). Driver-internal.
#include <list>
#include <mutex>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/task.h"
#include "core/wakeup.h"
#include "db/conn.h"
#include "db/db.h"

namespace ht::db::detail {

// The context itself when it has a deadline; otherwise one bounded by a minute, so no call waits
// forever.
Context bounded(const Context& ctx);

// Whether sql only reads (its first word is SELECT), so that running it twice changes nothing.
bool plainRead(std::string_view sql);

class Pool {
 public:
  Pool(ConnParams p, PoolLimits l) : params_(std::move(p)), limits_(l) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // A connection of the caller's own until Release; ctx must carry a deadline (bounded). A pooled
  // connection is first checked for a close or kill the server sent while it sat idle, unless the
  // caller can repeat its statement on a fresh connection instead (checkIdle false).
  Task<Result<Conn*>> Acquire(const Context& ctx, bool checkIdle = true);
  // Pools c again, hands it to a waiting caller, or closes it (broken, too old, too many idle).
  void Release(Conn* c);

  // Runs one statement outside a transaction. A connection that turns out dead before the
  // statement was sent is replaced once. A statement that was sent is never repeated, except a
  // plain read, which changes nothing: it skips the idle check and is repeated once when its
  // connection turns out dead.
  Task<Error> Run(const Context& ctx, std::string_view sql, const Args& args, Sink& out);

  PoolStats Stats();

 private:
  // A queued caller: given a connection or a slot to open one, then woken.
  struct Waiter {
    Wakeup wake;
    Conn* conn = nullptr;
    bool slot = false;
    std::list<Waiter*>::iterator pos;
  };

  // Whether c may serve again: younger than maxLifetime, and its session zone still the process's
  // (daylight saving moves the local offset; NOW() must keep agreeing with the times bound).
  bool fresh(const Conn& c, SteadyClock::time_point now) const;
  // A new connection in a slot already counted in open_; the slot is given back on failure.
  Task<Result<Conn*>> dial(SteadyClock::time_point dl);
  // Gives n slots of closed connections back, to queued callers first. Under mu_.
  void freeSlotsLocked(int n);
  // Closes connections, then gives their slots back: the server never sees more than maxOpen.
  void close(std::vector<Conn*> conns);

  const ConnParams params_;
  const PoolLimits limits_;
  std::mutex mu_;
  std::vector<Conn*> idle_;  // most recently used last
  std::list<Waiter*> waiters_;
  int open_ = 0;
  int64_t waitCount_ = 0;
};

}  // namespace ht::db::detail
