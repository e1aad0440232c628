// The pooled handle and its transactions. Each call's asynchronous form does the work; the blocking
// form runs that same coroutine to its end on the calling thread. A build without the driver keeps
// the same API and Open fails.
#include "core/loop.h"
#include "db/db.h"

#ifdef HT_MYSQL_DRIVER

#include <mariadb/mysqld_error.h>

#include <algorithm>
#include <chrono>

#include "db/conn.h"
#include "db/pool.h"

namespace ht::db {

using detail::bounded;
using detail::Conn;
using detail::Pool;
using detail::Sink;
using detail::SteadyClock;

namespace {

// How long past the request's deadline a COMMIT already sent may take to answer (see CommitAsync).
// Within the margin a request may take beyond its deadline.
constexpr std::chrono::seconds kCommitGrace{2};

// After a deadlock the server has already rolled the whole transaction back; later statements
// would run outside it, so the Tx refuses them.
bool endsTransaction(const Conn& c) { return c.broken() || c.lastErrno() == ER_LOCK_DEADLOCK; }

// The rollback of a Tx given up without an await. A connection whose rollback failed may still
// hold the transaction, so it is closed rather than pooled.
Task<void> rollbackThenRelease(std::shared_ptr<Pool> pool, Conn* c, SteadyClock::time_point dl) {
  Error err = co_await c->Rollback(dl);
  if (err) c->markBroken();
  pool->Release(c);
}

// The coroutines behind DB's calls. Each owns its pool reference, context, text and parameters, so
// a task may be awaited after the call that made it has returned.
Task<Result<ExecResult>> exec(std::shared_ptr<Pool> pool, Context parent, std::string sql,
                              std::vector<Arg> args) {
  const Context ctx = bounded(parent);
  ExecResult r;
  Sink out{.exec = &r};
  Error err = co_await pool->Run(ctx, sql, args, out);
  if (err) co_return err;
  co_return r;
}

Task<Result<Rows>> query(std::shared_ptr<Pool> pool, Context parent, std::string sql, std::vector<Arg> args) {
  const Context ctx = bounded(parent);
  Rows rows;
  Sink out{.rows = &rows};
  Error err = co_await pool->Run(ctx, sql, args, out);
  if (err) co_return err;
  co_return rows;
}

Task<Result<Row>> queryRow(std::shared_ptr<Pool> pool, Context parent, std::string sql,
                           std::vector<Arg> args) {
  const Context ctx = bounded(parent);
  Row row;
  Sink out{.first = &row};
  Error err = co_await pool->Run(ctx, sql, args, out);
  if (err) co_return err;
  if (!out.gotRow) co_return ErrNoRows;
  co_return row;
}

Task<Error> ping(std::shared_ptr<Pool> pool, Context parent) {
  const Context ctx = bounded(parent);
  auto c = co_await pool->Acquire(ctx);
  if (!c) co_return c.error();
  Error err = ctx.Err();
  if (!err) err = co_await (*c)->Ping(*ctx.Deadline());
  pool->Release(*c);
  co_return err;
}

std::vector<Arg> copyOf(Args args) { return std::vector<Arg>(args.begin(), args.end()); }

}  // namespace

Task<Result<ExecResult>> DB::ExecAsync(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  return exec(pool_, ctx, std::string(sql), std::move(args));
}
Task<Result<Rows>> DB::QueryAsync(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  return query(pool_, ctx, std::string(sql), std::move(args));
}
Task<Result<Row>> DB::QueryRowAsync(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  return queryRow(pool_, ctx, std::string(sql), std::move(args));
}
Task<Error> DB::PingAsync(const Context& ctx) { return ping(pool_, ctx); }

Task<Result<Tx>> DB::BeginAsync(const Context& ctx) { return begin(pool_, ctx); }

Task<Result<Tx>> DB::begin(std::shared_ptr<Pool> pool, Context parent) {
  const Context ctx = bounded(parent);
  const SteadyClock::time_point dl = *ctx.Deadline();
  for (int attempt = 0;; attempt++) {
    auto c = co_await pool->Acquire(ctx);
    if (!c) co_return c.error();
    Error err = ctx.Err();
    if (!err) err = co_await (*c)->Query("START TRANSACTION", dl);
    if (!err) co_return Tx(pool, *c, ctx);
    bool retry = (*c)->broken() && attempt == 0 && !Is(err, ErrDeadlineExceeded);  // nothing ran yet
    pool->Release(*c);
    if (!retry) co_return err;
    if (auto cerr = ctx.Err()) co_return cerr;
  }
}

Result<ExecResult> DB::Exec(const Context& ctx, std::string_view sql, Args args) {
  return RunBlocking(exec(pool_, ctx, std::string(sql), copyOf(args)));
}
Result<Rows> DB::Query(const Context& ctx, std::string_view sql, Args args) {
  return RunBlocking(query(pool_, ctx, std::string(sql), copyOf(args)));
}
Result<Row> DB::QueryRow(const Context& ctx, std::string_view sql, Args args) {
  return RunBlocking(queryRow(pool_, ctx, std::string(sql), copyOf(args)));
}
Result<Tx> DB::Begin(const Context& ctx) { return RunBlocking(begin(pool_, ctx)); }
Error DB::Ping(const Context& ctx) { return RunBlocking(ping(pool_, ctx)); }

PoolStats DB::Stats() const { return pool_->Stats(); }

Tx::Tx(std::shared_ptr<detail::Pool> pool, detail::Conn* conn, Context ctx)
    : pool_(std::move(pool)), conn_(conn), ctx_(std::move(ctx)) {}

Tx::Tx(Tx&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(o.conn_), ctx_(std::move(o.ctx_)), aborted_(std::move(o.aborted_)) {
  o.conn_ = nullptr;
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    abandon();
    pool_ = std::move(o.pool_);
    conn_ = o.conn_;
    ctx_ = std::move(o.ctx_);
    aborted_ = std::move(o.aborted_);
    o.conn_ = nullptr;
  }
  return *this;
}

Tx::~Tx() { abandon(); }

void Tx::abandon() {
  if (!conn_) return;
  Conn* c = std::exchange(conn_, nullptr);
  std::shared_ptr<Pool> pool = std::move(pool_);
  if (c->broken() || ctx_->Err()) {
    // No time is left to wait for the server: closing the connection rolls the transaction back
    // on the server's side just the same.
    c->markBroken();
    pool->Release(c);
    return;
  }
  // Runs in place up to its first wait: to its end on a blocking loop or a plain thread, and on a
  // coroutine loop it goes on there while this thread carries on.
  Spawn(
      rollbackThenRelease(std::move(pool), c, *ctx_->Deadline()), [] {}, [](std::exception_ptr) {});
}

Error Tx::usable() const {
  if (!conn_) return ErrTxDone;
  if (aborted_) return Wrap(aborted_, "sql: transaction aborted");
  return {};
}

void Tx::finish() {
  pool_->Release(conn_);
  conn_ = nullptr;
  pool_.reset();
}

Task<Error> Tx::run(const Context& ctx, std::string_view sql, Args args, Sink& out) {
  if (auto err = usable()) co_return err;
  if (auto err = ctx.Err()) co_return err;
  bool sent = false;
  const SteadyClock::time_point dl = *bounded(ctx).Deadline();
  Error err = co_await conn_->Run(sql, args, dl, out, sent);
  if (!err) co_return err;
  if (endsTransaction(*conn_)) {
    aborted_ = err;
    co_return err;
  }
  // Most refused statements leave the transaction open, but the server ends it for some (a full
  // lock table; a snapshot conflict or a lock wait timeout, depending on its settings), and the
  // error does not say which. Asking costs a round trip on this failure path alone, and keeps
  // what the caller does next, its commit included, from running outside the transaction. An
  // error of the client's own (no server error number) leaves the server's side as it was.
  bool open = true;
  if (conn_->lastErrno() != 0) {
    Row row;
    Sink check{.first = &row};
    Error asked = co_await conn_->Run("SELECT @@in_transaction", {}, dl, check, sent);
    open = !asked && check.gotRow && row.Int(0) == 1;
  }
  if (!open) aborted_ = err;
  co_return err;
}

Task<Result<ExecResult>> Tx::exec(Context ctx, std::string sql, std::vector<Arg> args) {
  ExecResult r;
  Sink out{.exec = &r};
  Error err = co_await run(ctx, sql, args, out);
  if (err) co_return err;
  co_return r;
}

Task<Result<Rows>> Tx::query(Context ctx, std::string sql, std::vector<Arg> args) {
  Rows rows;
  Sink out{.rows = &rows};
  Error err = co_await run(ctx, sql, args, out);
  if (err) co_return err;
  co_return rows;
}

Task<Result<Row>> Tx::queryRow(Context ctx, std::string sql, std::vector<Arg> args) {
  Row row;
  Sink out{.first = &row};
  Error err = co_await run(ctx, sql, args, out);
  if (err) co_return err;
  if (!out.gotRow) co_return ErrNoRows;
  co_return row;
}

Task<Result<ExecResult>> Tx::ExecAsync(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  return exec(ctx, std::string(sql), std::move(args));
}
Task<Result<Rows>> Tx::QueryAsync(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  return query(ctx, std::string(sql), std::move(args));
}
Task<Result<Row>> Tx::QueryRowAsync(const Context& ctx, std::string_view sql, std::vector<Arg> args) {
  return queryRow(ctx, std::string(sql), std::move(args));
}

Task<Error> Tx::CommitAsync() {
  Error err = usable();
  if (!err) err = ctx_->Err();
  if (err) {
    if (conn_) (void)co_await RollbackAsync();
    co_return err;
  }
  // A COMMIT that has gone out gets a moment past the deadline for its answer. Cut at the
  // deadline, the caller would report a failure of a transaction the server may well have
  // committed, and the client's retry would move the money again. A server still silent after
  // the grace is stalled, and then the outcome stays open.
  const SteadyClock::time_point dl = std::max(*ctx_->Deadline(), SteadyClock::now() + kCommitGrace);
  err = co_await conn_->Commit(dl);
  if (err && !conn_->broken()) {
    Error rollbackErr = co_await conn_->Rollback(dl);
    if (rollbackErr) conn_->markBroken();
  }
  finish();
  co_return err;
}

Task<Error> Tx::RollbackAsync() {
  if (!conn_) co_return ErrTxDone;
  Error err;
  if (ctx_->Err()) {
    // No time is left to wait for the server: closing the connection rolls the transaction back
    // on the server's side just the same.
    conn_->markBroken();
  } else if (!conn_->broken()) {
    err = co_await conn_->Rollback(*ctx_->Deadline());
    // A connection whose rollback failed may still hold the transaction.
    if (err) conn_->markBroken();
  }
  finish();
  co_return err;
}

Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view sql, Args args) {
  return RunBlocking(exec(ctx, std::string(sql), copyOf(args)));
}
Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, Args args) {
  return RunBlocking(query(ctx, std::string(sql), copyOf(args)));
}
Result<Row> Tx::QueryRow(const Context& ctx, std::string_view sql, Args args) {
  return RunBlocking(queryRow(ctx, std::string(sql), copyOf(args)));
}
Error Tx::Commit() { return RunBlocking(CommitAsync()); }
Error Tx::Rollback() { return RunBlocking(RollbackAsync()); }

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

Task<Result<ExecResult>> DB::ExecAsync(const Context&, std::string_view, std::vector<Arg>) {
  co_return ErrNoDriver;
}
Task<Result<Rows>> DB::QueryAsync(const Context&, std::string_view, std::vector<Arg>) {
  co_return ErrNoDriver;
}
Task<Result<Row>> DB::QueryRowAsync(const Context&, std::string_view, std::vector<Arg>) {
  co_return ErrNoDriver;
}
Task<Result<Tx>> DB::BeginAsync(const Context&) { co_return ErrNoDriver; }
Task<Error> DB::PingAsync(const Context&) { co_return ErrNoDriver; }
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
Task<Result<ExecResult>> Tx::ExecAsync(const Context&, std::string_view, std::vector<Arg>) {
  co_return ErrTxDone;
}
Task<Result<Rows>> Tx::QueryAsync(const Context&, std::string_view, std::vector<Arg>) { co_return ErrTxDone; }
Task<Result<Row>> Tx::QueryRowAsync(const Context&, std::string_view, std::vector<Arg>) {
  co_return ErrTxDone;
}
Task<Error> Tx::CommitAsync() { co_return ErrTxDone; }
Task<Error> Tx::RollbackAsync() { co_return ErrTxDone; }

Result<std::shared_ptr<DB>> Open(const config::Config&, const PoolLimits&) { return ErrNoDriver; }
Result<std::shared_ptr<DB>> Open(const config::Config&) { return ErrNoDriver; }

}  // namespace ht::db

#endif
