#pragma once
// One MariaDB connection driven through Connector/C's non-blocking calls: each `_start`/`_cont`
// step that would block hands back the socket events it needs, and the coroutine awaits them with
// WaitFd, so a call holds no thread while the server works. Driver-internal.
#include <mariadb/mysql.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/loop.h"
#include "core/result.h"
#include "core/task.h"
#include "db/db.h"

namespace ht::db::detail {

using SteadyClock = std::chrono::steady_clock;

// Where one statement's results go: the execution counts, every row, or the first row only
// (later rows are read and dropped so the connection stays in step).
struct Sink {
  ExecResult* exec = nullptr;
  Rows* rows = nullptr;
  Row* first = nullptr;
  bool gotRow = false;

  // Drops what a statement that is run again had kept so far.
  void StartOver() {
    if (rows) rows->mutableRows().clear();
    if (first) *first = Row{};
    gotRow = false;
  }
};

struct Stmt;

// Whether MariaDB takes this UTC offset (seconds) as a session time zone.
bool SessionCanTakeOffset(long seconds);

class Conn {
 public:
  // Connects and runs the session setup (time zone) before dl. Resolves a host name off the loop,
  // since the driver would resolve it blocking.
  static Task<Result<std::unique_ptr<Conn>>> Dial(const ConnParams& p, SteadyClock::time_point dl);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closes without waiting on the server: a broken connection's socket is shut first.
  ~Conn();

  SteadyClock::time_point created() const { return created_; }
  // The process's UTC offset (seconds) when the session's zone was set; NOW() follows it.
  long zoneOffset() const { return zoneOffset_; }
  bool broken() const { return broken_; }
  // When a Tx is given up mid-way or its time is gone: never pooled again.
  void markBroken() { broken_ = true; }
  unsigned lastErrno() const { return lastErrno_; }
  // The loop the socket is registered with (the one that last waited on it); nullptr when none.
  Loop* home() const { return watch_ && watch_->Live() ? &watch_->Home() : nullptr; }
  // False when the server closed the session while the connection sat idle (KILL, wait_timeout,
  // restart): the socket then shows end-of-file or an unread error packet.
  bool alive() const;

  // Runs one statement before dl. sent tells whether it reached the execute step, after which it
  // must not be retried. At dl the statement is given up: ErrDeadlineExceeded, connection broken.
  Task<Error> Run(std::string_view sql, const Args& args, SteadyClock::time_point dl, Sink& out, bool& sent);
  // A statement without parameters or results, as text (START TRANSACTION).
  Task<Error> Query(const char* sql, SteadyClock::time_point dl);
  Task<Error> Commit(SteadyClock::time_point dl);
  Task<Error> Rollback(SteadyClock::time_point dl);
  Task<Error> Ping(SteadyClock::time_point dl);

 private:
  explicit Conn(MYSQL* my);

  // Drives one driver call: start() gives the first wait status (0: finished), cont(events) the
  // next. False when dl came first; the call is then abandoned and the connection broken.
  template <class Start, class Cont>
  Task<bool> drive(SteadyClock::time_point dl, Start start, Cont cont);
  // Awaits the events of status on the socket: the events to hand to the _cont call, or 0 at dl.
  Task<int> await(int status, SteadyClock::time_point dl);

  Error connError();
  Error stmtError(MYSQL_STMT* st);
  Error deadlineError();
  Task<Result<Stmt*>> prepare(std::string_view sql, SteadyClock::time_point dl);
  Task<void> evict(std::string_view sql, SteadyClock::time_point dl);
  Error bindParams(Stmt& s, const Args& args);
  void bindResult(Stmt& s);
  Task<Error> fetch(Stmt& s, Sink& out, SteadyClock::time_point dl);
  void readRow(Stmt& s, Row& row);
  Task<Error> execute(Stmt& s, const Args& args, SteadyClock::time_point dl);

  // Statement texts are long and the cache is looked up on every statement: their length and three
  // words of them (start, middle, end) make the hash, a few instructions instead of a pass over the
  // whole text. Texts that share all of these are still told apart by the full comparison.
  struct SvHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      if (s.size() < 16) return std::hash<std::string_view>{}(s);
      auto word = [&](size_t at) {
        uint64_t w;
        std::memcpy(&w, s.data() + at, sizeof w);
        return w;
      };
      constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
      uint64_t h = s.size() * kMul;
      for (size_t at : {size_t{0}, s.size() / 2 - 4, s.size() - 8}) h = (h ^ word(at)) * kMul;
      return static_cast<size_t>(h ^ (h >> 29));
    }
  };
  // The cached statement for sql, or null.
  Stmt* cached(std::string_view sql) const {
    auto it = stmts_.find(sql);
    return it == stmts_.end() ? nullptr : it->second.get();
  }

  MYSQL* my_;
  std::unique_ptr<FdWatch> watch_;  // the socket's registration with the loop that waits on it
  SteadyClock::time_point created_;
  long zoneOffset_ = 0;
  bool broken_ = false;
  unsigned lastErrno_ = 0;
  std::unordered_map<std::string, std::unique_ptr<Stmt>, SvHash, std::equal_to<>> stmts_;
  // Statement handles that may not be closed while the connection lives (a prepare given up at its
  // deadline); freed after the connection is closed, when closing them sends nothing.
  std::vector<MYSQL_STMT*> orphans_;
  // Parameter scratch reused by every call on this connection.
  std::vector<MYSQL_BIND> paramBinds_;
  std::vector<int64_t> paramInts_;
  std::vector<double> paramDoubles_;
  std::vector<MYSQL_TIME> paramTimes_;
};

}  // namespace ht::db::detail
