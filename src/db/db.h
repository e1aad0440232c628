#pragma once
// MySQL access: a pooled handle, statements with `?` parameters, transactions and typed rows.
//
//   auto db = db::Open(cfg);                       // contacts nothing; fails without the driver
//   auto res = (*db)->Exec(ctx, "UPDATE wallet_account SET balance = balance - ? "
//                               "WHERE account_id = ? AND balance >= ?", {price, accountID, price});
//   if (!res) return res.error();
//   if (res->RowsAffected == 0) ...                // changed rows, not matched rows
//
//   auto tx = (*db)->Begin(ctx);                   // rolls back in its destructor unless committed
//   auto row = tx->QueryRow(ctx, "SELECT balance FROM wallet_account WHERE account_id = ? FOR UPDATE",
//                           {accountID});
//   if (Is(row.error(), db::ErrNoRows)) ...
//   int64_t balance = row->Int(0);
//   if (auto err = tx->Commit()) ...
//
//   auto rows = (*db)->Query(ctx, "SELECT id, subtitle FROM task_definition WHERE status = ?", {1});
//   for (const db::Row& r : *rows) {
//     int64_t id; std::optional<std::string> subtitle;
//     if (auto err = r.Scan(id, subtitle)) { log...; continue; }   // NULL into int64_t fails here
//   }
//
// Every call takes the request's Context: a cancelled or expired context fails the call before it
// starts, and waiting for a free connection ends at the context's deadline or cancellation.
// Connecting and each statement end at the deadline too: a statement still running then fails
// with ErrDeadlineExceeded (like a lost connection, it may or may not have taken effect) and its
// connection is closed, which also rolls back its transaction. A context without a deadline is
// given one of 60 s, so no call waits forever. Statements run as
// server-side prepared statements cached per connection, one round trip per execution. DATETIME
// values are bound and read in the process's local time zone; each connection's session time_zone
// is the process's UTC offset at the time it connected, so NOW() is local time too.
//
// Each call has an asynchronous form for coroutines (core/task.h): it holds no thread while it
// waits for a connection or for the server, and resumes on the loop it was awaited from. Its
// parameters follow the sql text (or come as one std::vector<Arg>), and the task keeps its own copy
// of the context, the text and the parameters, so it may be awaited later than it was made:
//
//   auto row = co_await db.QueryRowAsync(ctx, "SELECT balance FROM wallet_account WHERE account_id = ?",
//                                        accountID);
//   auto tx = co_await db.BeginAsync(ctx);
//   Error err = co_await tx->CommitAsync();        // (co_await stays out of `if` conditions:
//   if (err) ...                                   //  GCC 12 miscompiles some of those)
//
// (A braced list `{a, b}` inside a co_await does not compile with GCC 12.) The blocking forms run
// the same coroutine to its end on the calling thread (core/loop.h RunBlocking); they belong on
// threads that may block, never on an I/O thread.
//
// Server errors keep MariaDB's text as "Error <code> (<sqlstate>): <message>", e.g.
// "Error 1062 (23000): Duplicate entry 'k' for key 'uk_task_key'". A connection whose statement
// failed at the transport level is closed, not pooled.
//
// One DB is shared by all threads. A Tx, like the connection it holds, belongs to one thread (or one
// coroutine) at a time.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/task.h"

namespace ht::db {

// A DATETIME as read: microseconds, like the column, so every date it can hold (up to 9999-12-31)
// is kept; the system clock's nanoseconds end in 2262.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

extern const Error ErrNoRows;    // "sql: no rows in result set"
extern const Error ErrTxDone;    // "sql: transaction has already been committed or rolled back"
extern const Error ErrNoDriver;  // "sql: unknown driver \"mysql\" (forgotten import?)"

// Kinds of failure callers act on, recognised with Is through any wrapping. A server error is
// ErrStatementRefused (nothing of that statement took effect; the connection is fine), and the
// refusals below are also ErrStatementRefused. A transport failure is ErrConnectionLost: the
// statement may or may not have run.
extern const Error ErrStatementRefused;  // "sql: statement refused by the server"
extern const Error ErrDuplicateKey;      // a unique key refused the row (1062, 1022, 1586)
extern const Error ErrDeadlock;          // chosen as deadlock victim: the transaction is gone (1213)
extern const Error ErrLockWaitTimeout;   // waited too long for a row lock (1205)
extern const Error ErrConnectionLost;    // "sql: connection lost"

// The error for a driver or server error number, with the wording MySQL clients print
// ("Error 1062 (23000): Duplicate entry 'k' for key 'uk_task_key'") and its kind attached.
[[nodiscard]] Error driverError(unsigned code, std::string_view sqlstate, std::string_view msg);

// One statement parameter: NULL, an integer, a float, text, a boolean (bound as 1/0) or a time
// point (bound as a DATETIME in local time, microseconds kept). A DATE is bound as text
// "YYYY-MM-DD". An empty std::optional binds NULL.
class Arg {
 public:
  enum class Kind : uint8_t { Null, Int, Uint, Double, Text, Bool, Time };

  Arg() = default;
  Arg(std::nullptr_t) {}  // NOLINT
  Arg(std::nullopt_t) {}  // NOLINT
  template <class T>
  requires std::is_integral_v<T> Arg(T v) {  // NOLINT
    if constexpr (std::is_same_v<T, bool>) {
      kind_ = Kind::Bool;
      i_ = v ? 1 : 0;
    } else if constexpr (std::is_unsigned_v<T>) {
      kind_ = Kind::Uint;
      u_ = v;
    } else {
      kind_ = Kind::Int;
      i_ = v;
    }
  }
  Arg(double v) : kind_(Kind::Double), d_(v) {}                // NOLINT
  Arg(std::string v) : kind_(Kind::Text), s_(std::move(v)) {}  // NOLINT
  Arg(std::string_view v) : kind_(Kind::Text), s_(v) {}        // NOLINT
  Arg(const char* v) : kind_(Kind::Text), s_(v) {}             // NOLINT
  template <class D>
  Arg(std::chrono::time_point<std::chrono::system_clock, D> t)  // NOLINT
      : kind_(Kind::Time),
        i_(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count()) {}
  template <class T>
  Arg(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Arg(*v);
  }

  Kind kind() const { return kind_; }
  int64_t intValue() const { return i_; }  // Int, Bool; Time as microseconds since the epoch
  uint64_t uintValue() const { return u_; }
  double doubleValue() const { return d_; }
  const std::string& text() const { return s_; }

 private:
  Kind kind_ = Kind::Null;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    double d_;
  };
  std::string s_;
};

// The parameters of one call, a view: pass a braced list `{a, b}` or a std::vector<Arg> that
// outlives the call.
class Args {
 public:
  Args() = default;
// The braced list's array lives until the end of the full expression, i.e. the whole call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
  Args(std::initializer_list<Arg> il) : p_(il.begin()), n_(il.size()) {}  // NOLINT
#pragma GCC diagnostic pop
  Args(const std::vector<Arg>& v) : p_(v.data()), n_(v.size()) {}  // NOLINT
  const Arg* begin() const { return p_; }
  const Arg* end() const { return p_ + n_; }
  size_t size() const { return n_; }
  const Arg& operator[](size_t i) const { return p_[i]; }

 private:
  const Arg* p_ = nullptr;
  size_t n_ = 0;
};

// A parameter given on its own to the asynchronous calls.
template <class T>
concept ArgLike = std::is_convertible_v<const T&, Arg>;

// One value of a result row.
struct Cell {
  enum class Kind : uint8_t { Null, Int, Uint, Double, Text, Time };
  Kind kind = Kind::Null;
  union {
    int64_t i = 0;  // Int; Time as microseconds since the epoch
    uint64_t u;
    double d;
  };
  std::string s;  // Text (also DECIMAL, TIME and binary columns)
};

// One result row; it owns its values.
//
// Two ways to read it:
//  - Scan(dst...) converts strictly, like a typed read should: a NULL into a non-optional
//    destination, text that is not a number into an integer, or a value outside the
//    destination's range fails with an error naming the column. Destinations: any integer type,
//    bool, double, float, std::string, TimePoint, and std::optional of any of them (NULL ->
//    nullopt). The number of destinations must equal the number of columns.
//  - The accessors are lenient: NULL, a missing column and an unconvertible value give the zero
//    value. Use them for columns that cannot be NULL (COALESCE, COUNT, NOT NULL columns).
class Row {
 public:
  Row() = default;

  size_t size() const { return cells_.size(); }
  bool IsNull(size_t i) const { return i >= cells_.size() || cells_[i].kind == Cell::Kind::Null; }
  int64_t Int(size_t i) const;
  uint64_t Uint(size_t i) const;
  double Double(size_t i) const;
  bool Bool(size_t i) const;
  std::string String(size_t i) const;
  TimePoint Time(size_t i) const;
  std::optional<std::string> NullString(size_t i) const;
  std::optional<TimePoint> NullTime(size_t i) const;
  // The column's name as the server reported it.
  std::string_view ColumnName(size_t i) const;
  const Cell& cell(size_t i) const { return cells_[i]; }

  template <class... T>
  [[nodiscard]] Error Scan(T&... dst) const {
    if (sizeof...(T) != cells_.size()) return scanCountError(sizeof...(T));
    size_t i = 0;
    Error err;
    ((err ? void() : void(err = scanOne(i++, dst))), ...);
    return err;
  }

  // Used by the driver to fill rows.
  std::vector<Cell>& mutableCells() { return cells_; }
  void setColumns(std::shared_ptr<const std::vector<std::string>> names) { names_ = std::move(names); }

 private:
  // The conversions behind Scan, one per destination kind.
  Error scanInteger(size_t i, __int128& v, const char* type) const;
  Error scanDouble(size_t i, double& v, const char* type) const;
  Error scanString(size_t i, std::string& v) const;
  Error scanTime(size_t i, TimePoint& v) const;
  Error scanBool(size_t i, bool& v) const;
  Error scanError(size_t i, std::string_view what) const;
  Error scanCountError(size_t n) const;

  template <class T>
  static const char* typeName() {
    if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, long long>)
      return "int64";
    else if constexpr (std::is_same_v<T, int32_t>)
      return "int32";
    else if constexpr (std::is_same_v<T, int16_t>)
      return "int16";
    else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, char>)
      return "int8";
    else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, unsigned long long>)
      return "uint64";
    else if constexpr (std::is_same_v<T, uint32_t>)
      return "uint32";
    else if constexpr (std::is_same_v<T, uint16_t>)
      return "uint16";
    else if constexpr (std::is_same_v<T, uint8_t>)
      return "uint8";
    else if constexpr (std::is_same_v<T, float>)
      return "float32";
    else
      return "float64";
  }

  template <class T>
  Error scanOne(size_t i, T& dst) const {
    if constexpr (std::is_same_v<T, bool>) {
      return scanBool(i, dst);
    } else if constexpr (std::is_integral_v<T>) {
      __int128 v = 0;
      if (auto err = scanInteger(i, v, typeName<T>())) return err;
      if (v < static_cast<__int128>(std::numeric_limits<T>::min()) ||
          v > static_cast<__int128>(std::numeric_limits<T>::max())) {
        return scanError(i, rangeText(v, typeName<T>()));
      }
      dst = static_cast<T>(v);
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      double v = 0;
      if (auto err = scanDouble(i, v, typeName<T>())) return err;
      dst = static_cast<T>(v);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      return scanString(i, dst);
    } else if constexpr (std::is_same_v<T, TimePoint>) {
      return scanTime(i, dst);
    } else if constexpr (isSysTime<T>::value) {
      TimePoint v;
      if (auto err = scanTime(i, v)) return err;
      using D = typename T::duration;
      if constexpr (std::ratio_less_v<typename D::period, std::micro>) {
        // A finer clock (the system clock's nanoseconds) ends in 2262: a later date, such as the
        // 9999-12-31 rows may carry for "never", is held at the clock's end instead of wrapping
        // round into the past.
        constexpr auto kMax = std::chrono::duration_cast<std::chrono::microseconds>(D::max());
        constexpr auto kMin = std::chrono::duration_cast<std::chrono::microseconds>(D::min());
        if (v.time_since_epoch() >= kMax) {
          dst = T::max();
        } else if (v.time_since_epoch() <= kMin) {
          dst = T::min();
        } else {
          dst = std::chrono::time_point_cast<D>(v);
        }
      } else {
        dst = std::chrono::floor<D>(v);
      }
      return {};
    } else if constexpr (isOptional<T>::value) {
      if (IsNull(i)) {
        dst.reset();
        return {};
      }
      typename T::value_type v{};
      if (auto err = scanOne(i, v)) return err;
      dst = std::move(v);
      return {};
    } else {
      static_assert(sizeof(T) == 0, "unsupported Scan destination");
    }
  }

  template <class T>
  struct isSysTime : std::false_type {};
  template <class D>
  struct isSysTime<std::chrono::sys_time<D>> : std::true_type {};
  template <class T>
  struct isOptional : std::false_type {};
  template <class T>
  struct isOptional<std::optional<T>> : std::true_type {};
  static std::string rangeText(__int128 v, const char* type);

  std::vector<Cell> cells_;
  std::shared_ptr<const std::vector<std::string>> names_;
};

// The rows of a query, read completely before the call returns (the connection goes back to
// the pool at once, so a handler may run further statements while iterating).
class Rows {
 public:
  Rows() = default;
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_[i]; }
  const std::vector<std::string>& Columns() const;

  std::vector<Row>& mutableRows() { return rows_; }
  void setColumns(std::shared_ptr<const std::vector<std::string>> names) { names_ = std::move(names); }

 private:
  std::vector<Row> rows_;
  std::shared_ptr<const std::vector<std::string>> names_;
};

struct ExecResult {
  int64_t RowsAffected = 0;  // rows the statement changed
  int64_t LastInsertID = 0;  // AUTO_INCREMENT value of the first row inserted, else 0
};

// Pool limits; Open uses the defaults.
struct PoolLimits {
  int maxOpen = 20;
  int maxIdle = 10;
  std::chrono::steady_clock::duration maxLifetime = std::chrono::minutes(30);
};

struct PoolStats {
  int open = 0;  // connections established, idle or in use
  int idle = 0;
  int inUse = 0;
  int64_t waitCount = 0;  // callers that had to wait for a connection
};

namespace detail {
class Pool;
class Conn;
struct Sink;
}  // namespace detail

// A transaction on one pooled connection. Destroying it without Commit rolls it back; after
// Commit or Rollback every call fails with ErrTxDone and a further Rollback is harmless.
class Tx {
 public:
  Tx() = default;
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&& o) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // Rolls back an open transaction without waiting for it: on a coroutine loop the ROLLBACK runs on
  // that loop and the connection returns to the pool afterwards; elsewhere it runs in place. Past
  // the context's deadline the connection is closed instead, which the server takes as a rollback.
  ~Tx();

  [[nodiscard]] Result<ExecResult> Exec(const Context& ctx, std::string_view sql, Args args = {});
  [[nodiscard]] Result<Rows> Query(const Context& ctx, std::string_view sql, Args args = {});
  // ErrNoRows when the query returns no row; otherwise its first row.
  [[nodiscard]] Result<Row> QueryRow(const Context& ctx, std::string_view sql, Args args = {});
  // Fails (and rolls back) when the context given to Begin has ended.
  [[nodiscard]] Error Commit();
  Error Rollback();

  [[nodiscard]] Task<Result<ExecResult>> ExecAsync(const Context& ctx, std::string_view sql,
                                                   std::vector<Arg> args = {});
  [[nodiscard]] Task<Result<Rows>> QueryAsync(const Context& ctx, std::string_view sql,
                                              std::vector<Arg> args = {});
  [[nodiscard]] Task<Result<Row>> QueryRowAsync(const Context& ctx, std::string_view sql,
                                                std::vector<Arg> args = {});
  template <ArgLike A0, ArgLike... A>
  [[nodiscard]] Task<Result<ExecResult>> ExecAsync(const Context& ctx, std::string_view sql, const A0& a0,
                                                   const A&... args) {
    return ExecAsync(ctx, sql, std::vector<Arg>{Arg(a0), Arg(args)...});
  }
  template <ArgLike A0, ArgLike... A>
  [[nodiscard]] Task<Result<Rows>> QueryAsync(const Context& ctx, std::string_view sql, const A0& a0,
                                              const A&... args) {
    return QueryAsync(ctx, sql, std::vector<Arg>{Arg(a0), Arg(args)...});
  }
  template <ArgLike A0, ArgLike... A>
  [[nodiscard]] Task<Result<Row>> QueryRowAsync(const Context& ctx, std::string_view sql, const A0& a0,
                                                const A&... args) {
    return QueryRowAsync(ctx, sql, std::vector<Arg>{Arg(a0), Arg(args)...});
  }
  [[nodiscard]] Task<Error> CommitAsync();
  [[nodiscard]] Task<Error> RollbackAsync();

  // True when the server ended the transaction on its own (a deadlock victim, a broken
  // connection, a refused statement after which the server reports no transaction open): nothing
  // it did was kept, so the whole transaction may be run again.
  bool Aborted() const { return static_cast<bool>(aborted_); }
  // True when the server ended it as a deadlock victim: the one case where running it again can
  // succeed where this run lost. A broken connection, or a statement past its deadline, is not.
  bool DeadlockVictim() const { return Is(aborted_, ErrDeadlock); }

 private:
  friend class DB;
  Tx(std::shared_ptr<detail::Pool> pool, detail::Conn* conn, Context ctx);
  Error usable() const;
  void finish();
  // Gives the connection up without waiting: the destructor's and move assignment's rollback.
  void abandon();
  // The coroutines behind the statement calls; they own what they are given.
  Task<Error> run(const Context& ctx, std::string_view sql, Args args, detail::Sink& out);
  Task<Result<ExecResult>> exec(Context ctx, std::string sql, std::vector<Arg> args);
  Task<Result<Rows>> query(Context ctx, std::string sql, std::vector<Arg> args);
  Task<Result<Row>> queryRow(Context ctx, std::string sql, std::vector<Arg> args);

  std::shared_ptr<detail::Pool> pool_;
  detail::Conn* conn_ = nullptr;
  std::optional<Context> ctx_;
  // Set when the server ended the transaction on its own (deadlock victim, or another refusal
  // after which no transaction is open) or the connection broke: later statements would otherwise
  // run outside any transaction.
  Error aborted_;
};

// The pooled handle. Thread-safe; shared by pointer.
class DB {
 public:
  explicit DB(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

  [[nodiscard]] Result<ExecResult> Exec(const Context& ctx, std::string_view sql, Args args = {});
  [[nodiscard]] Result<Rows> Query(const Context& ctx, std::string_view sql, Args args = {});
  // ErrNoRows when the query returns no row; otherwise its first row.
  [[nodiscard]] Result<Row> QueryRow(const Context& ctx, std::string_view sql, Args args = {});
  // Starts a transaction (default isolation) on a connection it keeps until Commit/Rollback.
  [[nodiscard]] Result<Tx> Begin(const Context& ctx);
  // Checks the server answers on a pooled connection.
  [[nodiscard]] Error Ping(const Context& ctx);

  [[nodiscard]] Task<Result<ExecResult>> ExecAsync(const Context& ctx, std::string_view sql,
                                                   std::vector<Arg> args = {});
  [[nodiscard]] Task<Result<Rows>> QueryAsync(const Context& ctx, std::string_view sql,
                                              std::vector<Arg> args = {});
  [[nodiscard]] Task<Result<Row>> QueryRowAsync(const Context& ctx, std::string_view sql,
                                                std::vector<Arg> args = {});
  template <ArgLike A0, ArgLike... A>
  [[nodiscard]] Task<Result<ExecResult>> ExecAsync(const Context& ctx, std::string_view sql, const A0& a0,
                                                   const A&... args) {
    return ExecAsync(ctx, sql, std::vector<Arg>{Arg(a0), Arg(args)...});
  }
  template <ArgLike A0, ArgLike... A>
  [[nodiscard]] Task<Result<Rows>> QueryAsync(const Context& ctx, std::string_view sql, const A0& a0,
                                              const A&... args) {
    return QueryAsync(ctx, sql, std::vector<Arg>{Arg(a0), Arg(args)...});
  }
  template <ArgLike A0, ArgLike... A>
  [[nodiscard]] Task<Result<Row>> QueryRowAsync(const Context& ctx, std::string_view sql, const A0& a0,
                                                const A&... args) {
    return QueryRowAsync(ctx, sql, std::vector<Arg>{Arg(a0), Arg(args)...});
  }
  [[nodiscard]] Task<Result<Tx>> BeginAsync(const Context& ctx);
  [[nodiscard]] Task<Error> PingAsync(const Context& ctx);

  PoolStats Stats() const;

 private:
  // Begin's coroutine; a member, as it makes the Tx.
  static Task<Result<Tx>> begin(std::shared_ptr<detail::Pool> pool, Context ctx);

  std::shared_ptr<detail::Pool> pool_;
};

// "user:pass@tcp(host:port)/name?charset=utf8mb4&parseTime=true&loc=Local" of the configuration.
// It contains the password: never log it.
[[nodiscard]] std::string DSN(const config::Config& cfg);

// The settings a connection string carries.
struct ConnParams {
  std::string user;
  std::string password;
  std::string host;
  unsigned port = 3306;
  std::string dbName;
  std::string charset;
  bool parseTime = false;
  bool locLocal = false;
};
// Parses a connection string of the form DSN builds; errors never repeat the password.
[[nodiscard]] Result<ConnParams> ParseDSN(std::string_view dsn);

// Opens the pooled handle: builds the connection string, checks it and contacts nothing.
// Fails with ErrNoDriver in a build without the MySQL client, or when the settings are malformed.
[[nodiscard]] Result<std::shared_ptr<DB>> Open(const config::Config& cfg);
[[nodiscard]] Result<std::shared_ptr<DB>> Open(const config::Config& cfg, const PoolLimits& limits);

}  // namespace ht::db
