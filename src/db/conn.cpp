// One connection on Connector/C's non-blocking API: connect, prepared statements cached per
// connection, typed binding of parameters and results.
#ifdef HT_MYSQL_DRIVER

#include "db/conn.h"

#include <fmt/format.h>
#include <mariadb/errmsg.h>
#include <mariadb/mysqld_error.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/context.h"
#include "core/host_lookup.h"
#include "core/log.h"
#include "core/loop.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "db/errors.h"
#include "db/timeconv.h"

namespace ht::db::detail {

namespace {

// Statements cached per connection. The app uses a few dozen texts; the cap only keeps SQL built
// from unbounded input from exhausting the server's prepared-statement limit.
constexpr size_t kMaxCachedStmts = 256;
// Text values up to this size come out of the fetch buffer without a second call.
constexpr unsigned long kInlineText = 64;
// The driver's own read/write timeout on every connection. The option only takes effect when the
// connection is made, and a pooled connection serves many requests with different deadlines, so it
// is a fixed ceiling above any deadline in use: each wait ends at its call's deadline, and this
// only bounds a wait if that ever fails to.
constexpr unsigned kIOCeilingSecs = 70;
// The driver's connect timeout, a backstop in the same way: the dial's own deadline comes first.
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

// The looked-up addresses as numeric text, so the driver's connect never blocks in the resolver.
std::vector<std::string> numericAddresses(const HostLookup& found) {
  std::vector<std::string> out;
  for (const HostAddress& a : found.addrs) {
    char buf[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a.addr), a.len, buf, sizeof buf, nullptr, 0,
                    NI_NUMERICHOST) == 0) {
      if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
  }
  return out;
}

}  // namespace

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

Conn::Conn(MYSQL* my) : my_(my), created_(SteadyClock::now()) {}

Conn::~Conn() {
  watch_.reset();  // before the socket closes
  int fd = static_cast<int>(mysql_get_socket(my_));
  if (broken_) {
    // A call given up mid-way may still be suspended inside the driver: with the socket shut, the
    // close's farewell fails at once instead of waiting on a silent server.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    mysql_close(my_);
  } else if (int status = mysql_close_start(my_)) {
    // The farewell would have to wait for socket space: give it up rather than wait.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    while (status) status = mysql_close_cont(my_, status);
  }
  // Closing the connection detached its statements: closing them now only frees memory.
  for (auto& [sql, s] : stmts_) mysql_stmt_close(s->st);
  for (MYSQL_STMT* st : orphans_) mysql_stmt_close(st);
}

bool Conn::alive() const {
  int fd = static_cast<int>(mysql_get_socket(my_));
  if (fd < 0) return false;
  char b;
  ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Error Conn::connError() {
  lastErrno_ = mysql_errno(my_);
  if (connectionLost(lastErrno_)) broken_ = true;
  return driverErrorOf(lastErrno_, mysql_sqlstate(my_), mysql_error(my_));
}

Error Conn::stmtError(MYSQL_STMT* st) {
  lastErrno_ = mysql_stmt_errno(st);
  if (connectionLost(lastErrno_)) broken_ = true;
  return driverErrorOf(lastErrno_, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

// Whether the statement ran is unknown, as with a lost connection.
Error Conn::deadlineError() { return ErrDeadlineExceeded; }

Task<int> Conn::await(int status, SteadyClock::time_point dl) {
  FdEvent ev = (status & MYSQL_WAIT_READ) || !(status & MYSQL_WAIT_WRITE) ? FdEvent::Read : FdEvent::Write;
  SteadyClock::time_point until = dl;
  bool driverTimeout = false;
  if (status & MYSQL_WAIT_TIMEOUT) {
    auto t = SteadyClock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(my_));
    if (t < until) {
      until = t;
      driverTimeout = true;
    }
  }
  // The driver asks to wait for reading only after its own read found the socket empty.
  const int fd = static_cast<int>(mysql_get_socket(my_));
  Error err;
  if (status & MYSQL_WAIT_READ) {
    err = co_await WaitFd::Drained(fd, until, watch_);
  } else {
    err = co_await WaitFd(fd, ev, until, watch_);
  }
  if (!err) co_return ev == FdEvent::Read ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE;
  // The driver's own timeout came first: it fails the call itself.
  if (driverTimeout) co_return MYSQL_WAIT_TIMEOUT;
  broken_ = true;
  co_return 0;
}

template <class Start, class Cont>
Task<bool> Conn::drive(SteadyClock::time_point dl, Start start, Cont cont) {
  int status = start();
  while (status) {
    int events = co_await await(status, dl);
    if (!events) co_return false;
    status = cont(events);
  }
  co_return true;
}

namespace {

// MariaDB refuses a numeric session zone outside -12:59..+13:00 (Kiritimati is +14:00), and a
// failed init command fails the whole connect: such a zone must cost NOW()'s agreement, not
// every connection. Said once per process.
void warnOffsetOutOfRange(long offset) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  log::Printf(
      "WARN: mysql: 本地时区偏移 {} 超出数据库会话时区的范围（-12:59 至 +13:00），NOW() "
      "将按数据库服务器的时区计算",
      FormatUTCOffset(offset));
}

}  // namespace

bool SessionCanTakeOffset(long seconds) { return seconds >= -(12 * 3600 + 59 * 60) && seconds <= 13 * 3600; }

Task<Result<std::unique_ptr<Conn>>> Conn::Dial(const ConnParams& p, SteadyClock::time_point dl) {
  std::call_once(gLibraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
  std::vector<std::string> hosts{p.host};
  if (!IsNumericHost(p.host)) {
    // A resolver that stops answering must not hold the request past its deadline.
    auto looked = co_await HostLookups::Shared().Lookup(p.host, dl);
    if (!looked.ok()) co_return ErrDeadlineExceeded;
    hosts = numericAddresses(**looked);
    if ((*looked)->rc != 0) {
      co_return NewError(
          fmt::format("sql: cannot resolve host {}: {}", Quote(p.host), (*looked)->ErrorText()));
    }
    if (hosts.empty()) co_return NewError(fmt::format("sql: cannot resolve host {}", Quote(p.host)));
  }
  Error last;
  for (const std::string& host : hosts) {
    if (SteadyClock::now() >= dl) co_return ErrDeadlineExceeded;
    MYSQL* m = mysql_init(nullptr);
    if (!m) co_return NewError("mysql_init: out of memory");
    // Owned by the Conn from here: its destructor closes the handle on every way out.
    std::unique_ptr<Conn> c(new Conn(m));
    mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, p.charset.empty() ? "utf8mb4" : p.charset.c_str());
    // NOW() and the local times bound here must agree even when the server runs in another
    // zone; a numeric offset works without the server's named-zone tables. The driver runs it as
    // part of the connect. The pool retires the connection when the local offset moves.
    c->zoneOffset_ = LocalUTCOffsetSeconds();
    std::string init;
    if (SessionCanTakeOffset(c->zoneOffset_)) {
      init = fmt::format("SET time_zone = '{}'", FormatUTCOffset(c->zoneOffset_));
      mysql_optionsv(m, MYSQL_INIT_COMMAND, init.c_str());
    } else {
      warnOffsetOutOfRange(c->zoneOffset_);
    }
    // A value that does not fit its column is an error, never cut or clamped in silence (a reward
    // of 3000000000 would be stored, and paid, as 2147483647), whatever the server's own default.
    mysql_optionsv(m, MYSQL_INIT_COMMAND,
                   "SET sql_mode = CONCAT_WS(',', NULLIF(@@sql_mode, ''), 'STRICT_TRANS_TABLES')");
    unsigned localInfile = 0;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);
    unsigned connectSecs = kConnectCeilingSecs;
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectSecs);
    unsigned ioSecs = kIOCeilingSecs;
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &ioSecs);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &ioSecs);
    MYSQL* ret = nullptr;
    bool done = co_await c->drive(
        dl,
        [&] {
          return mysql_real_connect_start(&ret, m, host.c_str(), p.user.c_str(), p.password.c_str(),
                                          p.dbName.c_str(), p.port, nullptr, 0);
        },
        [&](int events) { return mysql_real_connect_cont(&ret, m, events); });
    if (!done) co_return ErrDeadlineExceeded;
    if (ret) co_return std::move(c);
    c->markBroken();
    last = driverErrorOf(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
  }
  co_return last;
}

Task<Result<Stmt*>> Conn::prepare(std::string_view sql, SteadyClock::time_point dl) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) co_return it->second.get();
  if (stmts_.size() >= kMaxCachedStmts) co_await evict(stmts_.begin()->first, dl);
  MYSQL_STMT* st = mysql_stmt_init(my_);
  if (!st) co_return connError();
  int rc = 0;
  bool done = co_await drive(
      dl,
      [&] { return mysql_stmt_prepare_start(&rc, st, sql.data(), static_cast<unsigned long>(sql.size())); },
      [&](int events) { return mysql_stmt_prepare_cont(&rc, st, events); });
  if (!done || rc != 0) {
    Error err = done ? stmtError(st) : deadlineError();
    if (broken_) {
      orphans_.push_back(st);
    } else {
      mysql_stmt_close(st);  // never prepared: nothing to tell the server
    }
    co_return err;
  }
  auto s = std::make_unique<Stmt>();
  s->st = st;
  s->paramCount = static_cast<unsigned>(mysql_stmt_param_count(st));
  Stmt* raw = s.get();
  stmts_.emplace(std::string(sql), std::move(s));
  co_return raw;
}

Task<void> Conn::evict(std::string_view sql, SteadyClock::time_point dl) {
  auto it = stmts_.find(sql);
  if (it == stmts_.end()) co_return;
  // A broken connection is about to be closed with its statements; it sends nothing more.
  if (broken_) co_return;
  std::unique_ptr<Stmt> s = std::move(it->second);
  stmts_.erase(it);
  my_bool ret = 0;
  bool done = co_await drive(
      dl, [&] { return mysql_stmt_close_start(&ret, s->st); },
      [&](int events) { return mysql_stmt_close_cont(&ret, s->st, events); });
  if (!done) orphans_.push_back(s->st);  // the close was given up mid-way; freed with the connection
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

Task<Error> Conn::fetch(Stmt& s, Sink& out, SteadyClock::time_point dl) {
  bindResult(s);
  if (out.rows) out.rows->setColumns(s.names);
  for (;;) {
    int rc = 0;
    bool done = co_await drive(
        dl, [&] { return mysql_stmt_fetch_start(&rc, s.st); },
        [&](int events) { return mysql_stmt_fetch_cont(&rc, s.st, events); });
    if (!done) co_return deadlineError();
    if (rc == MYSQL_NO_DATA) co_return Error{};
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) co_return stmtError(s.st);
    if (out.rows) {
      readRow(s, out.rows->mutableRows().emplace_back());
    } else if (out.first && !out.gotRow) {
      readRow(s, *out.first);
      out.gotRow = true;
    }
  }
}

Task<Error> Conn::execute(Stmt& s, const Args& args, SteadyClock::time_point dl) {
  if (auto err = bindParams(s, args)) co_return err;
  int rc = 0;
  bool done = co_await drive(
      dl, [&] { return mysql_stmt_execute_start(&rc, s.st); },
      [&](int events) { return mysql_stmt_execute_cont(&rc, s.st, events); });
  if (!done) co_return deadlineError();
  if (rc != 0) co_return stmtError(s.st);
  co_return Error{};
}

Task<Error> Conn::Run(std::string_view sql, const Args& args, SteadyClock::time_point dl, Sink& out,
                      bool& sent) {
  sent = false;
  lastErrno_ = 0;
  // A cached statement skips the prepare step, and with it a coroutine frame.
  Stmt* s = cached(sql);
  if (!s) {
    auto ps = co_await prepare(sql, dl);
    if (!ps) co_return ps.error();
    s = *ps;
  }
  sent = true;
  Error err = co_await execute(*s, args, dl);
  if (err && lastErrno_ == ER_NEED_REPREPARE && !broken_) {
    // The server asks for a new prepare after a table changed; the statement did not run.
    co_await evict(sql, dl);
    auto again = co_await prepare(sql, dl);
    if (!again) co_return again.error();
    s = *again;
    err = co_await execute(*s, args, dl);
  }
  if (!err && mysql_stmt_field_count(s->st) > 0) err = co_await fetch(*s, out, dl);
  if (err) {
    co_await evict(sql, dl);
    co_return err;
  }
  if (out.exec) {
    my_ulonglong affected = mysql_stmt_affected_rows(s->st);
    out.exec->RowsAffected = affected == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(affected);
    out.exec->LastInsertID = static_cast<int64_t>(mysql_stmt_insert_id(s->st));
  }
  co_return Error{};
}

Task<Error> Conn::Query(const char* sql, SteadyClock::time_point dl) {
  lastErrno_ = 0;
  int rc = 0;
  bool done = co_await drive(
      dl, [&] { return mysql_real_query_start(&rc, my_, sql, static_cast<unsigned long>(std::strlen(sql))); },
      [&](int events) { return mysql_real_query_cont(&rc, my_, events); });
  if (!done) co_return deadlineError();
  co_return rc != 0 ? connError() : Error{};
}

Task<Error> Conn::Commit(SteadyClock::time_point dl) {
  lastErrno_ = 0;
  my_bool rc = 0;
  bool done = co_await drive(
      dl, [&] { return mysql_commit_start(&rc, my_); },
      [&](int events) { return mysql_commit_cont(&rc, my_, events); });
  if (!done) co_return deadlineError();
  co_return rc != 0 ? connError() : Error{};
}

Task<Error> Conn::Rollback(SteadyClock::time_point dl) {
  lastErrno_ = 0;
  my_bool rc = 0;
  bool done = co_await drive(
      dl, [&] { return mysql_rollback_start(&rc, my_); },
      [&](int events) { return mysql_rollback_cont(&rc, my_, events); });
  if (!done) co_return deadlineError();
  co_return rc != 0 ? connError() : Error{};
}

Task<Error> Conn::Ping(SteadyClock::time_point dl) {
  lastErrno_ = 0;
  int rc = 0;
  bool done = co_await drive(
      dl, [&] { return mysql_ping_start(&rc, my_); },
      [&](int events) { return mysql_ping_cont(&rc, my_, events); });
  if (!done) co_return deadlineError();
  co_return rc != 0 ? connError() : Error{};
}

}  // namespace ht::db::detail

#endif  // HT_MYSQL_DRIVER
