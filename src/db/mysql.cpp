// The pool, connections and prepared statements on MariaDB Connector/C. A build without the
// driver keeps the same API and Open fails.
#include "db/db.h"

#ifdef HT_MYSQL_DRIVER

#include <fmt/format.h>
#include <mariadb/errmsg.h>
#include <mariadb/mysql.h>
#include <mariadb/mysqld_error.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/timeutil.h"
#include "db/errors.h"
#include "db/timeconv.h"

namespace ht::db {
namespace detail {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Statements cached per connection. The app uses a few dozen texts; the cap only keeps SQL built
// from unbounded input from exhausting the server's prepared-statement limit.
constexpr size_t kMaxCachedStmts = 256;
// Text values up to this size come out of the fetch buffer without a second call.
constexpr unsigned long kInlineText = 64;
// How often a caller waiting for a connection looks at its context's cancellation.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);
// Work under a context without a deadline (start-up, background writers) still ends: it gets this
// one. Requests carry their own, shorter deadline.
constexpr auto kNoDeadlineBound = std::chrono::seconds(60);
// The driver's own read/write timeout on every connection. The option only takes effect when the
// connection is made, and a pooled connection serves many requests with different deadlines, so it
// is a fixed ceiling above any deadline in use: the deadline watch below ends statements, and this
// only bounds a read if that watch ever fails to.
constexpr unsigned kIOCeilingSecs = 70;
// Connecting waits for the context's remaining time, rounded up to whole seconds (the option's
// unit), and never longer than this.
constexpr unsigned kConnectCeilingSecs = 10;

enum class ColClass : uint8_t { Int, Double, Time, Text };

struct ColBuf {
  union {
    int64_t i;
    double d;
    MYSQL_TIME t;
    char text[kInlineText];
  };
  unsigned long length;
  my_bool isNull;
  my_bool error;
};

struct Stmt {
  MYSQL_STMT* st = nullptr;
  unsigned paramCount = 0;
  // The result layout as last bound; field types decide how each column is fetched.
  std::vector<enum_field_types> types;
  std::vector<bool> isUnsigned;
  std::vector<ColClass> classes;
  std::vector<MYSQL_BIND> binds;
  std::vector<ColBuf> bufs;
  std::shared_ptr<const std::vector<std::string>> names;
};

struct SvHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

ColClass classify(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return ColClass::Int;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColClass::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return ColClass::Time;
    default:
      return ColClass::Text;  // strings, DECIMAL, TIME, BIT, JSON, NULL
  }
}

// The driver's own wording and kind; a null sqlstate or message reads as empty.
Error driverErrorOf(unsigned code, const char* sqlstate, const char* msg) {
  return driverError(code, sqlstate ? sqlstate : "", msg ? msg : "");
}

std::once_flag gLibraryInit;

}  // namespace

class Conn {
 public:
  explicit Conn(MYSQL* my) : my_(my), created_(SteadyClock::now()) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    for (auto& [sql, s] : stmts_) mysql_stmt_close(s->st);
    mysql_close(my_);
  }

  SteadyClock::time_point created() const { return created_; }
  bool broken() const { return broken_; }
  // After the deadline watch cut the socket, or when a Tx is abandoned mid-way: never pooled again.
  void markBroken() { broken_ = true; }
  int socket() const { return static_cast<int>(mysql_get_socket(my_)); }
  unsigned lastErrno() const { return lastErrno_; }

  // False when the server closed the session while the connection sat idle (KILL, wait_timeout,
  // restart): the socket then shows end-of-file or an unread error packet.
  bool alive() const {
    int fd = static_cast<int>(mysql_get_socket(my_));
    if (fd < 0) return false;
    char b;
    ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Runs one statement. rows receives every row; first receives the first row only (later rows
  // are read and dropped so the connection stays in step). sent tells whether the statement
  // reached the execute step, after which it must not be retried.
  Error run(std::string_view sql, const Args& args, ExecResult* exec, Rows* rows, Row* first, bool* gotRow,
            bool* sent);

  Error query(const char* sql) {
    lastErrno_ = 0;
    if (mysql_real_query(my_, sql, std::strlen(sql)) != 0) return connError();
    return {};
  }
  Error commit() { return mysql_commit(my_) != 0 ? connError() : Error(); }
  Error rollback() { return mysql_rollback(my_) != 0 ? connError() : Error(); }
  Error ping() { return mysql_ping(my_) != 0 ? connError() : Error(); }

 private:
  Error connError() {
    lastErrno_ = mysql_errno(my_);
    if (connectionLost(lastErrno_)) broken_ = true;
    return driverErrorOf(lastErrno_, mysql_sqlstate(my_), mysql_error(my_));
  }
  Error stmtError(MYSQL_STMT* st) {
    lastErrno_ = mysql_stmt_errno(st);
    if (connectionLost(lastErrno_)) broken_ = true;
    return driverErrorOf(lastErrno_, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  }
  Result<Stmt*> prepare(std::string_view sql);
  void evict(std::string_view sql);
  Error bindParams(Stmt& s, const Args& args);
  void bindResult(Stmt& s);
  Error fetch(Stmt& s, Rows* rows, Row* first, bool* gotRow);
  void readRow(Stmt& s, Row& row);
  Error execute(Stmt& s, const Args& args);

  friend class Watchdog;

  MYSQL* my_;
  SteadyClock::time_point created_;
  bool broken_ = false;
  // The deadline watch's entry for this connection while a call on it runs.
  std::multimap<SteadyClock::time_point, Conn*>::iterator watch_;
  bool watched_ = false;
  bool cut_ = false;
  unsigned lastErrno_ = 0;
  std::unordered_map<std::string, std::unique_ptr<Stmt>, SvHash, std::equal_to<>> stmts_;
  // Parameter scratch reused by every call on this connection.
  std::vector<MYSQL_BIND> paramBinds_;
  std::vector<int64_t> paramInts_;
  std::vector<double> paramDoubles_;
  std::vector<MYSQL_TIME> paramTimes_;
};

Result<Stmt*> Conn::prepare(std::string_view sql) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second.get();
  if (stmts_.size() >= kMaxCachedStmts) evict(stmts_.begin()->first);
  MYSQL_STMT* st = mysql_stmt_init(my_);
  if (!st) return connError();
  if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    Error err = stmtError(st);
    mysql_stmt_close(st);
    return err;
  }
  auto s = std::make_unique<Stmt>();
  s->st = st;
  s->paramCount = static_cast<unsigned>(mysql_stmt_param_count(st));
  Stmt* raw = s.get();
  stmts_.emplace(std::string(sql), std::move(s));
  return raw;
}

void Conn::evict(std::string_view sql) {
  auto it = stmts_.find(sql);
  if (it == stmts_.end()) return;
  mysql_stmt_close(it->second->st);
  stmts_.erase(it);
}

Error Conn::bindParams(Stmt& s, const Args& args) {
  if (args.size() != s.paramCount) {
    return NewError(fmt::format("sql: expected {} arguments, got {}", s.paramCount, args.size()));
  }
  if (args.size() == 0) return {};
  size_t n = args.size();
  // Sized before any pointer into them is taken.
  paramBinds_.assign(n, MYSQL_BIND{});
  paramInts_.assign(n, 0);
  paramDoubles_.assign(n, 0);
  paramTimes_.assign(n, MYSQL_TIME{});
  for (size_t i = 0; i < n; i++) {
    const Arg& a = args[i];
    MYSQL_BIND& b = paramBinds_[i];
    switch (a.kind()) {
      case Arg::Kind::Null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Arg::Kind::Int:
      case Arg::Kind::Bool:
        paramInts_[i] = a.intValue();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &paramInts_[i];
        break;
      case Arg::Kind::Uint:
        paramInts_[i] = static_cast<int64_t>(a.uintValue());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &paramInts_[i];
        b.is_unsigned = 1;
        break;
      case Arg::Kind::Double:
        paramDoubles_[i] = a.doubleValue();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &paramDoubles_[i];
        break;
      case Arg::Kind::Text:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(a.text().data());
        b.buffer_length = static_cast<unsigned long>(a.text().size());
        break;
      case Arg::Kind::Time: {
        LocalTime lt = toLocal(a.intValue());
        MYSQL_TIME& t = paramTimes_[i];
        t.year = static_cast<unsigned>(lt.year);
        t.month = static_cast<unsigned>(lt.month);
        t.day = static_cast<unsigned>(lt.day);
        t.hour = static_cast<unsigned>(lt.hour);
        t.minute = static_cast<unsigned>(lt.minute);
        t.second = static_cast<unsigned>(lt.second);
        t.second_part = static_cast<unsigned long>(lt.micros);
        t.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &t;
        break;
      }
    }
  }
  if (mysql_stmt_bind_param(s.st, paramBinds_.data())) return stmtError(s.st);
  return {};
}

void Conn::bindResult(Stmt& s) {
  unsigned n = mysql_stmt_field_count(s.st);
  const MYSQL_FIELD* f = s.st->fields;
  bool same = n == s.types.size();
  for (unsigned i = 0; same && i < n; i++) {
    same = f[i].type == s.types[i] && ((f[i].flags & UNSIGNED_FLAG) != 0) == s.isUnsigned[i];
  }
  if (!same) {
    s.types.assign(n, MYSQL_TYPE_NULL);
    s.isUnsigned.assign(n, false);
    s.classes.assign(n, ColClass::Text);
    s.bufs.assign(n, ColBuf{});
    s.binds.assign(n, MYSQL_BIND{});
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(n);
    for (unsigned i = 0; i < n; i++) {
      s.types[i] = f[i].type;
      s.isUnsigned[i] = (f[i].flags & UNSIGNED_FLAG) != 0;
      s.classes[i] = classify(f[i].type);
      names->emplace_back(f[i].name ? f[i].name : "");
      MYSQL_BIND& b = s.binds[i];
      ColBuf& cb = s.bufs[i];
      b.length = &cb.length;
      b.is_null = &cb.isNull;
      b.error = &cb.error;
      switch (s.classes[i]) {
        case ColClass::Int:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &cb.i;
          b.is_unsigned = s.isUnsigned[i] ? 1 : 0;
          break;
        case ColClass::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &cb.d;
          break;
        case ColClass::Time:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &cb.t;
          break;
        case ColClass::Text:
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = cb.text;
          b.buffer_length = kInlineText;
          break;
      }
    }
    s.names = std::move(names);
  }
  // The driver keeps its own copy of the bindings; renew it after every execute, since a
  // re-sent result layout resets it.
  mysql_stmt_bind_result(s.st, s.binds.data());
}

void Conn::readRow(Stmt& s, Row& row) {
  size_t n = s.bufs.size();
  auto& cells = row.mutableCells();
  cells.resize(n);
  row.setColumns(s.names);
  for (size_t i = 0; i < n; i++) {
    Cell& c = cells[i];
    const ColBuf& b = s.bufs[i];
    if (b.isNull) {
      c.kind = Cell::Kind::Null;
      continue;
    }
    switch (s.classes[i]) {
      case ColClass::Int:
        if (s.isUnsigned[i]) {
          c.kind = Cell::Kind::Uint;
          c.u = static_cast<uint64_t>(b.i);
        } else {
          c.kind = Cell::Kind::Int;
          c.i = b.i;
        }
        break;
      case ColClass::Double:
        c.kind = Cell::Kind::Double;
        c.d = b.d;
        break;
      case ColClass::Time:
        if (b.t.year == 0 && b.t.month == 0 && b.t.day == 0) {
          c.kind = Cell::Kind::Null;  // a zero date names no instant
        } else {
          c.kind = Cell::Kind::Time;
          c.i = fromLocal(LocalTime{static_cast<int>(b.t.year), static_cast<int>(b.t.month),
                                    static_cast<int>(b.t.day), static_cast<int>(b.t.hour),
                                    static_cast<int>(b.t.minute), static_cast<int>(b.t.second),
                                    static_cast<int>(b.t.second_part)});
        }
        break;
      case ColClass::Text:
        c.kind = Cell::Kind::Text;
        if (b.length <= kInlineText) {
          c.s.assign(b.text, b.length);
        } else {
          c.s.resize(b.length);
          MYSQL_BIND full{};
          unsigned long len = 0;
          full.buffer_type = MYSQL_TYPE_STRING;
          full.buffer = c.s.data();
          full.buffer_length = b.length;
          full.length = &len;
          mysql_stmt_fetch_column(s.st, &full, static_cast<unsigned>(i), 0);
        }
        break;
    }
  }
}

Error Conn::fetch(Stmt& s, Rows* rows, Row* first, bool* gotRow) {
  bindResult(s);
  if (rows) rows->setColumns(s.names);
  for (;;) {
    int rc = mysql_stmt_fetch(s.st);
    if (rc == MYSQL_NO_DATA) return {};
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return stmtError(s.st);
    if (rows) {
      readRow(s, rows->mutableRows().emplace_back());
    } else if (first && !*gotRow) {
      readRow(s, *first);
      *gotRow = true;
    }
  }
}

Error Conn::execute(Stmt& s, const Args& args) {
  if (auto err = bindParams(s, args)) return err;
  if (mysql_stmt_execute(s.st) != 0) return stmtError(s.st);
  return {};
}

Error Conn::run(std::string_view sql, const Args& args, ExecResult* exec, Rows* rows, Row* first,
                bool* gotRow, bool* sent) {
  *sent = false;
  lastErrno_ = 0;
  auto ps = prepare(sql);
  if (!ps) return ps.error();
  Stmt* s = *ps;
  *sent = true;
  Error err = execute(*s, args);
  if (err && lastErrno_ == ER_NEED_REPREPARE && !broken_) {
    // The server asks for a new prepare after a table changed; the statement did not run.
    evict(sql);
    ps = prepare(sql);
    if (!ps) return ps.error();
    s = *ps;
    err = execute(*s, args);
  }
  if (!err && mysql_stmt_field_count(s->st) > 0) err = fetch(*s, rows, first, gotRow);
  if (err) {
    evict(sql);
    return err;
  }
  if (exec) {
    my_ulonglong affected = mysql_stmt_affected_rows(s->st);
    exec->RowsAffected = affected == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(affected);
    exec->LastInsertID = static_cast<int64_t>(mysql_stmt_insert_id(s->st));
  }
  return {};
}

// Ends calls that outlive their context's deadline. A blocking driver call cannot be interrupted
// from its own thread, so one thread per process watches the deadlines of the calls in flight and
// shuts the socket of any call still running at its deadline: the driver's read or write then
// fails at once with a lost connection, and the connection is closed instead of pooled (the
// server ends the statement and rolls back its transaction when it sees the connection gone).
class Watchdog {
 public:
  static Watchdog& get() {
    // Never destroyed: its thread may be waiting when the process exits.
    static Watchdog* w = new Watchdog();
    return *w;
  }

  void arm(Conn* c, SteadyClock::time_point deadline) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    c->watch_ = due_.emplace(deadline, c);
    c->watched_ = true;
    c->cut_ = false;
    // The watch wakes on its own every tick while calls come and go; only a parked watch is woken,
    // so a statement costs no thread switch.
    if (parked_) {
      parked_ = false;
      cv_.notify_one();
    }
  }

  // True when the deadline came first and the socket was shut.
  bool disarm(Conn* c) {
    std::lock_guard<std::mutex> lk(mu_);
    if (c->watched_) {
      due_.erase(c->watch_);
      c->watched_ = false;
    }
    return c->cut_;
  }

 private:
  // Deadlines are met this closely; a watch with nothing to watch for kIdleTicks parks.
  static constexpr auto kTick = std::chrono::milliseconds(50);
  static constexpr int kIdleTicks = 20;

  Watchdog() = default;

  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    int idle = 0;
    for (;;) {
      const auto now = SteadyClock::now();
      while (!due_.empty() && due_.begin()->first <= now) {
        Conn* c = due_.begin()->second;
        due_.erase(due_.begin());
        c->watched_ = false;
        c->cut_ = true;
        // Shutting down (not closing) leaves the descriptor to the driver, which still owns it.
        if (int fd = c->socket(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
      }
      if (due_.empty() && ++idle > kIdleTicks) {
        parked_ = true;
        cv_.wait(lk, [&] { return !parked_; });
        idle = 0;
        continue;
      }
      if (!due_.empty()) idle = 0;
      auto until = now + kTick;
      if (!due_.empty() && due_.begin()->first < until) until = due_.begin()->first;
      cv_.wait_until(lk, until);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyClock::time_point, Conn*> due_;
  bool started_ = false;
  bool parked_ = false;
};

// Runs one blocking call on c under the watch of ctx's deadline. A call cut at the deadline fails
// with ErrDeadlineExceeded (whether the statement ran is unknown, as with a lost connection).
template <class F>
Error watched(const Context& ctx, Conn* c, F&& call) {
  auto dl = ctx.Deadline();
  if (!dl) return call();
  Watchdog::get().arm(c, *dl);
  Error err = call();
  if (Watchdog::get().disarm(c)) {
    c->markBroken();
    if (err)
      return WrapMsg(ErrDeadlineExceeded,
                     fmt::format("{} ({})", ErrDeadlineExceeded.message(), err.message()));
  }
  return err;
}

// The context itself when it has a deadline; otherwise one bounded by kNoDeadlineBound.
Context bounded(const Context& ctx) { return ctx.Deadline() ? ctx : ctx.WithTimeout(kNoDeadlineBound); }

class Pool {
 public:
  Pool(ConnParams p, PoolLimits l) : params_(std::move(p)), limits_(l) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (Conn* c : idle_) delete c;
  }

  Result<Conn*> acquire(const Context& ctx) {
    if (auto err = ctx.Err()) return err;
    std::unique_lock<std::mutex> lk(mu_);
    bool counted = false;
    for (;;) {
      if (!idle_.empty()) {
        Conn* c = idle_.back();
        idle_.pop_back();
        lk.unlock();
        if (SteadyClock::now() - c->created() < limits_.maxLifetime && c->alive()) return c;
        delete c;
        lk.lock();
        open_--;
        continue;
      }
      if (open_ < limits_.maxOpen) {
        open_++;
        lk.unlock();
        auto c = dial(ctx);
        if (!c) {
          lk.lock();
          open_--;
          lk.unlock();
          cv_.notify_one();
        }
        return c;
      }
      if (!counted) {
        waitCount_++;
        counted = true;
      }
      auto until = SteadyClock::now() + kCancelPoll;
      if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
      waiters_++;
      cv_.wait_until(lk, until);
      waiters_--;
      if (auto err = ctx.Err()) return err;
    }
  }

  void release(Conn* c) {
    auto now = SteadyClock::now();
    bool keep = !c->broken() && now - c->created() < limits_.maxLifetime;
    std::vector<Conn*> retired;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (keep && static_cast<int>(idle_.size()) < limits_.maxIdle) {
        idle_.push_back(c);
        c = nullptr;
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
    if (!retired.empty()) {
      // Closed before their slots are given back, so the server never sees more than maxOpen.
      for (Conn* r : retired) delete r;
      std::lock_guard<std::mutex> lk(mu_);
      open_ -= static_cast<int>(retired.size());
    }
    cv_.notify_one();
  }

  // Runs one statement outside a transaction. A connection that turns out dead before the
  // statement was sent is replaced once; a statement that was sent is never repeated.
  Error run(const Context& ctx, std::string_view sql, const Args& args, ExecResult* exec, Rows* rows,
            Row* first, bool* gotRow) {
    for (int attempt = 0;; attempt++) {
      auto c = acquire(ctx);
      if (!c) return c.error();
      bool sent = false;
      // Connecting may have used up the time.
      Error err = ctx.Err();
      if (!err)
        err = watched(ctx, *c, [&] { return (*c)->run(sql, args, exec, rows, first, gotRow, &sent); });
      bool retry = err && !sent && (*c)->broken() && attempt == 0;
      release(*c);
      if (!retry) return err;
      if (auto cerr = ctx.Err()) return cerr;
    }
  }

  PoolStats stats() {
    std::lock_guard<std::mutex> lk(mu_);
    PoolStats s;
    s.open = open_;
    s.idle = static_cast<int>(idle_.size());
    s.inUse = open_ - s.idle;
    s.waitCount = waitCount_;
    return s;
  }

 private:
  Result<Conn*> dial(const Context& ctx) {
    std::call_once(gLibraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* m = mysql_init(nullptr);
    if (!m) return NewError("mysql_init: out of memory");
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, params_.charset.empty() ? "utf8mb4" : params_.charset.c_str());
    // NOW() and the local times bound here must agree even when the server runs in another
    // zone; a numeric offset works without the server's named-zone tables.
    std::string init = fmt::format("SET time_zone = '{}'", LocalUTCOffset());
    mysql_optionsv(m, MYSQL_INIT_COMMAND, init.c_str());
    unsigned localInfile = 0;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);
    unsigned connectSecs = kConnectCeilingSecs;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - SteadyClock::now()).count();
      if (left <= 0) {
        mysql_close(m);
        return ErrDeadlineExceeded;
      }
      connectSecs = std::min(connectSecs, static_cast<unsigned>((left + 999) / 1000));
    }
    // The connect timeout covers the greeting too, so a server that accepts but never speaks
    // (stopped, overloaded) fails the dial.
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectSecs);
    unsigned ioSecs = kIOCeilingSecs;
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &ioSecs);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &ioSecs);
    if (!mysql_real_connect(m, params_.host.c_str(), params_.user.c_str(), params_.password.c_str(),
                            params_.dbName.c_str(), params_.port, nullptr, 0)) {
      Error err = driverErrorOf(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
      mysql_close(m);
      return err;
    }
    return new Conn(m);
  }

  const ConnParams params_;
  const PoolLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn*> idle_;  // most recently used last
  int open_ = 0;
  int waiters_ = 0;
  int64_t waitCount_ = 0;
};

}  // namespace detail

using detail::Conn;
using detail::Pool;

Result<ExecResult> DB::Exec(const Context& ctx, std::string_view sql, Args args) {
  ExecResult r;
  if (auto err = pool_->run(detail::bounded(ctx), sql, args, &r, nullptr, nullptr, nullptr)) return err;
  return r;
}

Result<Rows> DB::Query(const Context& ctx, std::string_view sql, Args args) {
  Rows rows;
  if (auto err = pool_->run(detail::bounded(ctx), sql, args, nullptr, &rows, nullptr, nullptr)) return err;
  return rows;
}

Result<Row> DB::QueryRow(const Context& ctx, std::string_view sql, Args args) {
  Row row;
  bool got = false;
  if (auto err = pool_->run(detail::bounded(ctx), sql, args, nullptr, nullptr, &row, &got)) return err;
  if (!got) return ErrNoRows;
  return row;
}

Result<Tx> DB::Begin(const Context& parent) {
  const Context ctx = detail::bounded(parent);
  for (int attempt = 0;; attempt++) {
    auto c = pool_->acquire(ctx);
    if (!c) return c.error();
    Error err = ctx.Err();
    if (!err) err = detail::watched(ctx, *c, [&] { return (*c)->query("START TRANSACTION"); });
    if (!err) return Tx(pool_, *c, ctx);
    bool retry = (*c)->broken() && attempt == 0 && !Is(err, ErrDeadlineExceeded);  // nothing ran yet
    pool_->release(*c);
    if (!retry) return err;
    if (auto cerr = ctx.Err()) return cerr;
  }
}

Error DB::Ping(const Context& parent) {
  const Context ctx = detail::bounded(parent);
  auto c = pool_->acquire(ctx);
  if (!c) return c.error();
  Error err = ctx.Err();
  if (!err) err = detail::watched(ctx, *c, [&] { return (*c)->ping(); });
  pool_->release(*c);
  return err;
}

PoolStats DB::Stats() const { return pool_->stats(); }

Tx::Tx(std::shared_ptr<detail::Pool> pool, detail::Conn* conn, Context ctx)
    : pool_(std::move(pool)), conn_(conn), ctx_(std::move(ctx)) {}

Tx::Tx(Tx&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(o.conn_), ctx_(std::move(o.ctx_)), aborted_(std::move(o.aborted_)) {
  o.conn_ = nullptr;
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (conn_) (void)Rollback();
    pool_ = std::move(o.pool_);
    conn_ = o.conn_;
    ctx_ = std::move(o.ctx_);
    aborted_ = std::move(o.aborted_);
    o.conn_ = nullptr;
  }
  return *this;
}

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

Error Tx::usable() const {
  if (!conn_) return ErrTxDone;
  if (aborted_) return Wrap(aborted_, "sql: transaction aborted");
  return {};
}

void Tx::finish() {
  pool_->release(conn_);
  conn_ = nullptr;
  pool_.reset();
}

namespace {

// After a deadlock the server has already rolled the whole transaction back; later statements
// would run outside it, so the Tx refuses them.
bool endsTransaction(const Conn& c) { return c.broken() || c.lastErrno() == ER_LOCK_DEADLOCK; }

}  // namespace

Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view sql, Args args) {
  if (auto err = usable()) return err;
  if (auto err = ctx.Err()) return err;
  ExecResult r;
  bool sent = false;
  if (auto err = detail::watched(detail::bounded(ctx), conn_, [&] {
        return conn_->run(sql, args, &r, nullptr, nullptr, nullptr, &sent);
      })) {
    if (endsTransaction(*conn_)) aborted_ = err;
    return err;
  }
  return r;
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, Args args) {
  if (auto err = usable()) return err;
  if (auto err = ctx.Err()) return err;
  Rows rows;
  bool sent = false;
  if (auto err = detail::watched(detail::bounded(ctx), conn_, [&] {
        return conn_->run(sql, args, nullptr, &rows, nullptr, nullptr, &sent);
      })) {
    if (endsTransaction(*conn_)) aborted_ = err;
    return err;
  }
  return rows;
}

Result<Row> Tx::QueryRow(const Context& ctx, std::string_view sql, Args args) {
  if (auto err = usable()) return err;
  if (auto err = ctx.Err()) return err;
  Row row;
  bool got = false, sent = false;
  if (auto err = detail::watched(detail::bounded(ctx), conn_, [&] {
        return conn_->run(sql, args, nullptr, nullptr, &row, &got, &sent);
      })) {
    if (endsTransaction(*conn_)) aborted_ = err;
    return err;
  }
  if (!got) return ErrNoRows;
  return row;
}

Error Tx::Commit() {
  if (auto err = usable()) {
    if (conn_) (void)Rollback();
    return err;
  }
  if (auto err = ctx_->Err()) {
    (void)Rollback();
    return err;
  }
  Error err = detail::watched(*ctx_, conn_, [&] { return conn_->commit(); });
  if (err && !conn_->broken()) (void)detail::watched(*ctx_, conn_, [&] { return conn_->rollback(); });
  finish();
  return err;
}

Error Tx::Rollback() {
  if (!conn_) return ErrTxDone;
  Error err;
  if (ctx_ && ctx_->Err()) {
    // No time is left to wait for the server: closing the connection rolls the transaction back
    // on the server's side just the same.
    conn_->markBroken();
  } else if (!conn_->broken()) {
    err = ctx_ ? detail::watched(*ctx_, conn_, [&] { return conn_->rollback(); }) : conn_->rollback();
  }
  finish();
  return err;
}

Result<std::shared_ptr<DB>> Open(const config::Config& cfg, const PoolLimits& limits) {
  auto params = ParseDSN(DSN(cfg));
  if (!params) return params.error();
  PoolLimits l = limits;
  if (l.maxOpen < 1) l.maxOpen = 1;
  if (l.maxIdle < 0) l.maxIdle = 0;
  if (l.maxIdle > l.maxOpen) l.maxIdle = l.maxOpen;
  return std::make_shared<DB>(std::make_shared<Pool>(std::move(*params), l));
}

Result<std::shared_ptr<DB>> Open(const config::Config& cfg) { return Open(cfg, PoolLimits{}); }

}  // namespace ht::db

#else  // no driver: the API links, nothing can be opened

namespace ht::db {

namespace detail {
class Pool {};
class Conn {};
}  // namespace detail

Result<ExecResult> DB::Exec(const Context&, std::string_view, Args) { return ErrNoDriver; }
Result<Rows> DB::Query(const Context&, std::string_view, Args) { return ErrNoDriver; }
Result<Row> DB::QueryRow(const Context&, std::string_view, Args) { return ErrNoDriver; }
Result<Tx> DB::Begin(const Context&) { return ErrNoDriver; }
Error DB::Ping(const Context&) { return ErrNoDriver; }
PoolStats DB::Stats() const { return {}; }

Tx::Tx(Tx&& o) noexcept : ctx_(std::move(o.ctx_)) {}
Tx& Tx::operator=(Tx&& o) noexcept {
  ctx_ = std::move(o.ctx_);
  return *this;
}
Tx::~Tx() = default;
Result<ExecResult> Tx::Exec(const Context&, std::string_view, Args) { return ErrTxDone; }
Result<Rows> Tx::Query(const Context&, std::string_view, Args) { return ErrTxDone; }
Result<Row> Tx::QueryRow(const Context&, std::string_view, Args) { return ErrTxDone; }
Error Tx::Commit() { return ErrTxDone; }
Error Tx::Rollback() { return ErrTxDone; }

Result<std::shared_ptr<DB>> Open(const config::Config&, const PoolLimits&) { return ErrNoDriver; }
Result<std::shared_ptr<DB>> Open(const config::Config&) { return ErrNoDriver; }

}  // namespace ht::db

#endif
