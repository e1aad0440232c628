#include "kvstore/redis.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "core/loop.h"
#include "core/strings.h"

namespace ht::kvstore {
namespace {

using resp::Reply;
using Kind = resp::Reply::Kind;

Error unexpected(const char* cmd, const Reply& r) {
  return NewError(fmt::format("kvstore: unexpected {} reply type {}", cmd, resp::KindName(r.kind)));
}

Error serverError(const Reply& r) { return NewError(r.str); }

struct Decimal {
  char buf[24];
  std::string_view view;
  explicit Decimal(int64_t n) {
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    view = std::string_view(buf, static_cast<size_t>(r.ptr - buf));
  }
};

}  // namespace

int64_t ttlSeconds(std::chrono::nanoseconds ttl) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  return s == 0 ? 1 : s;
}

Redis::Redis(std::string addr, std::string password, int64_t db, std::chrono::nanoseconds dialTimeout)
    : addr_(std::move(addr)), password_(std::move(password)), db_(db), dialTimeout_(dialTimeout) {}

Redis::~Redis() {
  // A pump still serving holds this object; it ends once its batch is answered. One suspended on
  // a loop that was stopped never resumes, so the wait is bounded.
  std::unique_lock<std::mutex> ql(qmu_);
  idle_.wait_for(ql, std::chrono::seconds(5), [&] { return !serving_; });
}

std::shared_ptr<Redis> NewRedis(std::string addr, std::string password, int64_t db,
                                std::chrono::nanoseconds dialTimeout) {
  return std::make_shared<Redis>(std::move(addr), std::move(password), db, dialTimeout);
}

Error Redis::Close() {
  std::unique_lock<std::mutex> ql(qmu_);
  idle_.wait(ql, [&] { return !serving_; });
  if (!conn_) return {};
  Error err = conn_->Close();
  conn_.reset();
  rd_.Reset();
  return err;
}

void Redis::dropLocked() {
  if (conn_) (void)conn_->Close();
  conn_.reset();
  rd_.Reset();
}

struct Redis::Pending {
  const Context* ctx;
  Words args;
  std::optional<Result<Reply>> result;
  std::condition_variable wake;  // a blocking caller waits on it
  bool promoted = false;         // a blocking caller asked to take over serving
  Loop* home = nullptr;          // a coroutine caller is resumed on its loop
  std::coroutine_handle<> h;
  std::unique_ptr<LoopTimer> leave;  // a coroutine caller's deadline while it waits in the queue
};

// co_await submit(ctx, args): queues the command and suspends until its answer. When nobody is
// serving the queue, a pump starts on the caller's loop.
class Redis::Submit {
 public:
  Submit(Redis& r, const Context& ctx, Words words)
      : r_(r), p_{&ctx, words, std::nullopt, {}, false, nullptr, {}, nullptr} {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    p_.home = CurrentLoop();
    p_.h = h;
    bool start = false;
    {
      std::lock_guard<std::mutex> ql(r_.qmu_);
      start = !r_.serving_;
      // Before this command counts in it: how long the batches ahead of it may hold the connection.
      if (!start) leaveAtDeadlineIfHeldLocked();
      r_.enqueueLocked(&p_);
      r_.serving_ = true;
    }
    if (!start) return;
    // It starts once this loop has run what was ready, so the commands the requests of this turn
    // queue go out in its first write; it answers us through our loop, never inline.
    if (p_.home) {
      Redis* r = &r_;
      p_.home->Post([r] { r->startPump(); });
    } else {
      r_.startPump();
    }
  }
  Result<Reply> await_resume() {
    p_.leave.reset();
    return std::move(*p_.result);
  }

 private:
  // A command issued late in its request's life may queue behind commands with more time left;
  // if Redis has stopped answering, their batches hold the connection until their deadlines, well
  // past ours. Only then is a timer armed (most commands are issued early in their request and
  // never need one): at our deadline, a command still queued leaves unsent with the context's
  // error.
  void leaveAtDeadlineIfHeldLocked() {
    constexpr auto kSlack = std::chrono::milliseconds(100);
    const auto deadline = p_.ctx->Deadline();
    if (!deadline || !p_.home || !p_.home->Reactive()) return;
    if (!r_.horizon_ || *r_.horizon_ <= *deadline + kSlack) return;
    Redis* r = &r_;
    Pending* me = &p_;
    p_.leave = p_.home->After(*deadline, [r, me] {
      {
        std::lock_guard<std::mutex> ql(r->qmu_);
        // Taken into a batch meanwhile: that batch answers it by its deadline.
        if (std::find(r->queue_.begin(), r->queue_.end(), me) == r->queue_.end()) return;
        me->result.emplace(r->leaveQueueLocked(*me));
      }
      me->h.resume();
    });
  }

  Redis& r_;
  Pending p_;
};

Redis::Submit Redis::submit(const Context& ctx, Words words) { return Submit(*this, ctx, words); }

void Redis::startPump() {
  Spawn(pump(nullptr), [] {}, [](std::exception_ptr) {});
}

// Serves the queue in batches until it is empty. A blocking caller's pump (own set) stops once its
// own command is answered and a few batches more have gone out, and hands the queue on: to a
// blocking waiter, or to a new pump on a waiting coroutine's loop.
Task<void> Redis::pump(Pending* own) {
  // Bounds one write (and the replies one read pass waits for) so a burst is cut into batches.
  constexpr size_t kMaxBatch = 64;
  // A blocking caller hands over after this many batches, so it is not kept serving others long.
  constexpr int kMaxBatches = 4;
  std::vector<Pending*> batch;
  for (int n = 0;; n++) {
    {
      std::lock_guard<std::mutex> ql(qmu_);
      if (queue_.empty()) {
        serving_ = false;
        horizon_.reset();
        idle_.notify_all();
        co_return;
      }
      if (own && own->result && n >= kMaxBatches) {
        Pending* next = queue_.front();
        if (!next->h) {
          next->promoted = true;
          next->wake.notify_one();
          co_return;
        }
        if (next->home) {
          next->home->Post([this] { startPump(); });
          co_return;
        }
        // A coroutine without a loop cannot host a pump: keep serving.
      }
      batch.clear();
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(queue_.front());
        queue_.pop_front();
      }
    }
    // A batch that throws (an allocation that fails, above all) must still answer its callers and
    // leave the queue served: otherwise they, and every command after them, wait for ever.
    std::exception_ptr thrown;
    try {
      co_await runBatch(batch);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) failBatch(batch, batchFailure(thrown));
  }
}

// What the callers of a batch that threw are told; never throws itself.
Error Redis::batchFailure(std::exception_ptr thrown) noexcept {
  static const Error kFailed = NewError("kvstore: command failed");
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    try {
      return NewError(fmt::format("kvstore: command failed: {}", e.what()));
    } catch (...) {
    }
  } catch (...) {
  }
  return kFailed;
}

// The stream may be anywhere inside the batch: drop it, and answer whoever is still waiting.
void Redis::failBatch(std::vector<Pending*>& batch, const Error& err) {
  dropLocked();
  std::vector<std::optional<Result<Reply>>> res(batch.size());
  for (size_t i = 0; i < batch.size(); i++) {
    if (batch[i]) res[i] = err;
  }
  answer(batch, res);
}

// The socket deadline for a batch: the earliest of its commands' deadlines, where a command
// without a context deadline has dialTimeout from now. Callers already answered do not count.
TCPConn::Deadline Redis::deadlineOf(const std::vector<Pending*>& batch,
                                    const std::vector<size_t>& todo) const {
  Deadline earliest;
  std::optional<TCPConn::Clock::time_point> fallback;
  if (dialTimeout_ > std::chrono::nanoseconds::zero()) {
    fallback = TCPConn::Clock::now() + std::chrono::duration_cast<TCPConn::Clock::duration>(dialTimeout_);
  }
  for (size_t i : todo) {
    if (!batch[i]) continue;
    Deadline d = batch[i]->ctx->Deadline();
    if (!d) d = fallback;
    if (d && (!earliest || *d < *earliest)) earliest = d;
  }
  return earliest;
}

void Redis::enqueueLocked(Pending* p) {
  queue_.push_back(p);
  Deadline d = p->ctx->Deadline();
  if (!d) d = TCPConn::Clock::now() + std::chrono::duration_cast<TCPConn::Clock::duration>(dialTimeout_);
  if (!horizon_ || *d > *horizon_) horizon_ = d;
}

Task<Error> Redis::connect(const std::vector<Pending*>& batch, const std::vector<size_t>& todo) {
  Deadline deadline = deadlineOf(batch, todo);
  if (dialTimeout_ > std::chrono::nanoseconds::zero()) {
    auto d = TCPConn::Clock::now() + std::chrono::duration_cast<TCPConn::Clock::duration>(dialTimeout_);
    if (!deadline || d < *deadline) deadline = d;
  }
  auto c = co_await TCPConn::Dial(addr_, deadline);
  if (!c.ok()) co_return WrapMsg(c.error(), fmt::format("kvstore: dial {}: {}", addr_, c.error().message()));
  conn_ = std::move(*c);
  rd_.Reset();
  Error err = co_await handshake(batch, todo);
  if (err) {
    dropLocked();
    co_return err;
  }
  co_return Error{};
}

Task<Error> Redis::handshake(const std::vector<Pending*>& batch, const std::vector<size_t>& todo) {
  if (!password_.empty()) {
    conn_->SetDeadline(deadlineOf(batch, todo));
    const std::string_view words[] = {"AUTH", password_};
    auto r = co_await roundTrip(words);
    if (!r.ok()) co_return WrapMsg(r.error(), "kvstore: AUTH: " + r.error().message());
    if (r->kind == Kind::kError) co_return WrapMsg(serverError(*r), "kvstore: AUTH rejected: " + r->str);
  }
  if (db_ >= 1) {
    conn_->SetDeadline(deadlineOf(batch, todo));
    Decimal db(db_);
    const std::string_view words[] = {"SELECT", db.view};
    auto r = co_await roundTrip(words);
    if (!r.ok()) co_return WrapMsg(r.error(), fmt::format("kvstore: SELECT {}: {}", db_, r.error().message()));
    if (r->kind == Kind::kError) {
      co_return WrapMsg(serverError(*r), fmt::format("kvstore: SELECT {} rejected: {}", db_, r->str));
    }
  }
  co_return Error{};
}

Task<Result<Reply>> Redis::roundTrip(Words words) {
  wbuf_.clear();
  resp::AppendCommand(wbuf_, words);
  Error err = co_await conn_->Write(wbuf_);
  if (err) co_return WrapMsg(err, "write: " + err.message());
  auto r = co_await readReply();
  if (!r.ok()) co_return WrapMsg(r.error(), "read: " + r.error().message());
  co_return r;
}

Task<Result<Reply>> Redis::readReply() {
  constexpr size_t kChunk = 16 << 10;
  // Right after a write nothing can have arrived yet: wait before the first recv.
  bool waitFirst = !rd_.Partial();
  for (;;) {
    Reply reply;
    Error err;
    switch (rd_.Next(&reply, &err)) {
      case resp::Decoder::Status::kReply:
        co_return reply;
      case resp::Decoder::Status::kError:
        co_return err;
      case resp::Decoder::Status::kNeedMore:
        break;
    }
    char* p = rd_.Prepare(kChunk);
    auto n = co_await conn_->Read(p, rd_.Room(), waitFirst);
    waitFirst = false;
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF) && rd_.Partial()) co_return ErrUnexpectedEOF;
      co_return n.error();
    }
    rd_.Commit(*n);
  }
}

size_t Redis::Waiting() {
  std::lock_guard<std::mutex> ql(qmu_);
  return queue_.size();
}

// Gives up the wait of a caller whose time ran out while still in the queue (never sent).
Error Redis::leaveQueueLocked(Pending& me) {
  queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
  if (Error err = me.ctx->Err()) return err;
  return WrapMsg(ErrTimeout, "kvstore: wait for the connection: i/o timeout");
}

Result<Reply> Redis::do_(const Context& ctx, Args args) {
  Pending me{&ctx, Words(args.begin(), args.size()), std::nullopt, {}, false, nullptr, {}, nullptr};
  std::unique_lock<std::mutex> ql(qmu_);
  enqueueLocked(&me);
  if (serving_) {
    auto ready = [&] { return me.result.has_value() || me.promoted; };
    std::optional<Context::Clock::time_point> until = ctx.Deadline();
    if (!until && dialTimeout_ > std::chrono::nanoseconds::zero()) {
      until = Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(dialTimeout_);
    }
    if (!until) {
      me.wake.wait(ql, ready);
    } else if (!me.wake.wait_until(ql, *until, ready)) {
      if (std::find(queue_.begin(), queue_.end(), &me) != queue_.end()) return leaveQueueLocked(me);
      // Already taken into a batch: that batch's deadline is no later than ours.
      me.wake.wait(ql, ready);
    }
    if (me.result) return std::move(*me.result);
    // Promoted: serving passed to us.
  }
  serving_ = true;
  ql.unlock();
  // This thread may block, so it serves in place (its waits poll) until its own answer is in.
  RunBlocking(pump(&me));
  return std::move(*me.result);
}

// Commands whose second run changes nothing the first did not: they may be sent again after a
// failure that leaves open whether Redis ran them. INCR, SET NX and DEL may not: a second INCR
// counts twice, a second SET NX reports a collision, a second DEL reports nothing removed, and a
// late DEL may remove a key someone else has set since.
namespace {
bool harmlessToRepeat(std::span<const std::string_view> args) {
  if (args.size() == 0) return false;
  const std::string_view cmd = *args.begin();
  if (EqualFold(cmd, "GET") || EqualFold(cmd, "EXISTS") || EqualFold(cmd, "TTL") ||
      EqualFold(cmd, "EXPIRE") || EqualFold(cmd, "PING")) {
    return true;
  }
  if (!EqualFold(cmd, "SET")) return false;
  size_t i = 0;
  for (std::string_view a : args) {
    // SET key value [options]: only the options can say NX or XX.
    if (i++ >= 3 && (EqualFold(a, "NX") || EqualFold(a, "XX") || EqualFold(a, "GET"))) return false;
  }
  return true;
}
}  // namespace

// Hands every settled result to its caller at once, so nobody waits for the rest of the batch
// (a second attempt above all). A caller's Pending may be gone as soon as it is answered.
void Redis::answer(std::vector<Pending*>& batch, std::vector<std::optional<Result<Reply>>>& res) {
  std::vector<std::pair<Loop*, std::coroutine_handle<>>> resume;
  // Room first: nothing below may fail between taking a caller out of the batch and waking it.
  resume.reserve(batch.size());
  {
    std::lock_guard<std::mutex> ql(qmu_);
    for (size_t i = 0; i < batch.size(); i++) {
      if (!batch[i] || !res[i]) continue;
      batch[i]->result.emplace(std::move(*res[i]));
      if (batch[i]->h) {
        resume.emplace_back(batch[i]->home, batch[i]->h);
      } else {
        batch[i]->wake.notify_one();
      }
      batch[i] = nullptr;
    }
  }
  // Outside the lock: a coroutine without a loop continues right here.
  for (auto& [loop, h] : resume) ResumeOn(loop, h);
}

// When the socket's deadline passes with replies outstanding from todo[from] on, the callers whose
// own time is up get their context's error; their replies are still read when they come, and
// dropped, so the stream stays in step for the rest. True when some were given up and others are
// still waiting, so the read goes on; false when the wait was everybody's (Redis is stalled).
bool Redis::giveUpExpired(const std::vector<Pending*>& batch, std::vector<std::optional<Result<Reply>>>& res,
                          const std::vector<size_t>& todo, size_t from) {
  bool gaveUp = false, waiting = false;
  for (size_t k = from; k < todo.size(); k++) {
    const size_t i = todo[k];
    if (!batch[i]) continue;
    if (Error err = batch[i]->ctx->Err()) {
      res[i] = err;
      gaveUp = true;
    } else {
      waiting = true;
    }
  }
  return gaveUp && waiting;
}

Task<void> Redis::runBatch(std::vector<Pending*>& batch) {
  std::vector<std::optional<Result<Reply>>> res(batch.size());
  std::vector<Error> last(batch.size());
  std::vector<size_t> todo;
  for (int attempt = 0; attempt < 2; attempt++) {
    todo.clear();
    bool expired = false;
    for (size_t i = 0; i < batch.size(); i++) {
      if (res[i]) continue;
      // Past its deadline before being written: answered, never sent.
      if (Error err = batch[i]->ctx->Err()) {
        res[i] = err;
        expired = true;
      } else {
        todo.push_back(i);
      }
    }
    if (expired || attempt > 0) answer(batch, res);
    if (todo.empty()) break;
    const bool reused = conn_ != nullptr;
    if (!conn_) {
      Error err = co_await connect(batch, todo);
      if (err) {
        for (size_t i : todo) res[i] = err;
        break;
      }
    }
    conn_->SetDeadline(deadlineOf(batch, todo));
    wbuf_.clear();
    for (size_t i : todo) resp::AppendCommand(wbuf_, batch[i]->args);
    size_t got = 0;
    Error err = co_await conn_->Write(wbuf_);
    if (err) {
      err = WrapMsg(err, "write: " + err.message());
    } else {
      while (got < todo.size()) {
        auto r = co_await readReply();
        if (!r.ok()) {
          // The socket waited for the earliest deadline among the batch's callers: that caller
          // gives up, and the others keep waiting for their replies, each to its own deadline.
          if (Is(r.error(), ErrTimeout) && giveUpExpired(batch, res, todo, got)) {
            answer(batch, res);
            conn_->SetDeadline(deadlineOf(batch, todo));
            continue;
          }
          err = WrapMsg(r.error(), "read: " + r.error().message());
          break;
        }
        // A caller already answered (given up at its deadline) has no use for its late reply.
        if (batch[todo[got]]) res[todo[got]] = std::move(*r);
        got++;
      }
    }
    if (!err) {
      // Bytes beyond the last reply answer nothing we sent: the stream is out of step.
      if (rd_.Partial()) dropLocked();
      break;
    }
    // Whatever went wrong, the stream may be out of step with the commands sent.
    dropLocked();
    // Callers whose replies arrived keep them. A kept connection that the server had already
    // closed (idle timeout, restart) fails at once with a reset or an end of stream before any
    // reply: nothing of the batch ran, so it all goes out again on a new one. After any other
    // failure (a timeout above all) Redis may have run each unanswered command.
    const bool staleConn = reused && got == 0 && IsPeerGone(err);
    for (size_t k = got; k < todo.size(); k++) {
      const size_t i = todo[k];
      if (!batch[i]) continue;  // answered already
      last[i] = err;
      if (!staleConn && !(harmlessToRepeat(batch[i]->args) && IsNetErr(err))) res[i] = err;
    }
  }
  for (size_t i = 0; i < batch.size(); i++) {
    if (batch[i] && !res[i]) res[i] = last[i];
  }
  answer(batch, res);
}

namespace {

// What each command's reply means; shared by the blocking and the coroutine forms.
Result<bool> setNXReply(Result<Reply> r) {
  if (!r.ok()) return r.error();
  switch (r->kind) {
    case Kind::kBulk:
      return true;
    case Kind::kNilBulk:
      return false;
    case Kind::kStatus:
      return EqualFold(r->str, "OK");
    case Kind::kError:
      return serverError(*r);
    default:
      return unexpected("SET", *r);
  }
}

Error setReply(Result<Reply> r) {
  if (!r.ok()) return r.error();
  switch (r->kind) {
    case Kind::kStatus:
      return {};
    case Kind::kError:
      return serverError(*r);
    default:
      return unexpected("SET", *r);
  }
}

// The value, or a null bulk for a missing key.
Result<std::string> bulkOrNotFound(const char* cmd, Result<Reply> r) {
  if (!r.ok()) return r.error();
  switch (r->kind) {
    case Kind::kBulk:
      return std::move(r->str);
    case Kind::kNilBulk:
      return ErrNotFound;
    case Kind::kError:
      return serverError(*r);
    default:
      return unexpected(cmd, *r);
  }
}

// An integer reply's value; the commands below read it, or only that the command succeeded.
Result<int64_t> integerReply(const char* cmd, Result<Reply> r) {
  if (!r.ok()) return r.error();
  switch (r->kind) {
    case Kind::kInteger:
      return r->integer;
    case Kind::kError:
      return serverError(*r);
    default:
      return unexpected(cmd, *r);
  }
}

Error integerStatus(const char* cmd, Result<Reply> r) {
  auto n = integerReply(cmd, std::move(r));
  return n.ok() ? Error{} : n.error();
}

Result<bool> removedReply(const char* cmd, Result<Reply> r) {
  auto n = integerReply(cmd, std::move(r));
  if (!n.ok()) return n.error();
  return *n > 0;
}

Result<std::chrono::nanoseconds> ttlReply(Result<Reply> r) {
  if (!r.ok()) return r.error();
  switch (r->kind) {
    case Kind::kInteger: {
      const int64_t n = r->integer;
      if (n == -2) return ErrNotFound;
      if (n < 0) return std::chrono::nanoseconds(std::chrono::seconds(-1));
      constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
      if (n > kMaxSeconds) return std::chrono::nanoseconds::max();
      return std::chrono::nanoseconds(std::chrono::seconds(n));
    }
    case Kind::kError:
      return serverError(*r);
    default:
      return unexpected("TTL", *r);
  }
}

}  // namespace

Result<bool> Redis::SetNX(const Context& ctx, std::string_view key, std::string_view value,
                          std::chrono::nanoseconds ttl) {
  const bool expires = ttl > std::chrono::nanoseconds::zero();
  Decimal secs(expires ? ttlSeconds(ttl) : 0);
  return setNXReply(expires ? do_(ctx, {"SET", key, value, "NX", "EX", secs.view})
                            : do_(ctx, {"SET", key, value, "NX"}));
}

Task<Result<bool>> Redis::SetNXAsync(const Context& ctx, std::string_view key, std::string_view value,
                                     std::chrono::nanoseconds ttl) {
  const bool expires = ttl > std::chrono::nanoseconds::zero();
  Decimal secs(expires ? ttlSeconds(ttl) : 0);
  const std::string_view words[] = {"SET", key, value, "NX", "EX", secs.view};
  co_return setNXReply(co_await submit(ctx, Words(words, expires ? 6 : 4)));
}

Error Redis::Set(const Context& ctx, std::string_view key, std::string_view value,
                 std::chrono::nanoseconds ttl) {
  const bool expires = ttl > std::chrono::nanoseconds::zero();
  Decimal secs(expires ? ttlSeconds(ttl) : 0);
  return setReply(expires ? do_(ctx, {"SET", key, value, "EX", secs.view}) : do_(ctx, {"SET", key, value}));
}

Task<Error> Redis::SetAsync(const Context& ctx, std::string_view key, std::string_view value,
                            std::chrono::nanoseconds ttl) {
  const bool expires = ttl > std::chrono::nanoseconds::zero();
  Decimal secs(expires ? ttlSeconds(ttl) : 0);
  const std::string_view words[] = {"SET", key, value, "EX", secs.view};
  co_return setReply(co_await submit(ctx, Words(words, expires ? 5 : 3)));
}

Result<std::string> Redis::Get(const Context& ctx, std::string_view key) {
  return bulkOrNotFound("GET", do_(ctx, {"GET", key}));
}
Task<Result<std::string>> Redis::GetAsync(const Context& ctx, std::string_view key) {
  const std::string_view words[] = {"GET", key};
  co_return bulkOrNotFound("GET", co_await submit(ctx, words));
}

Error Redis::Del(const Context& ctx, std::string_view key) {
  return integerStatus("DEL", do_(ctx, {"DEL", key}));
}
Task<Error> Redis::DelAsync(const Context& ctx, std::string_view key) {
  const std::string_view words[] = {"DEL", key};
  co_return integerStatus("DEL", co_await submit(ctx, words));
}
// DEL answers how many keys it removed; Redis runs commands one at a time, so of concurrent DELs of
// one key exactly one counts it.
Result<bool> Redis::Remove(const Context& ctx, std::string_view key) {
  return removedReply("DEL", do_(ctx, {"DEL", key}));
}
Task<Result<bool>> Redis::RemoveAsync(const Context& ctx, std::string_view key) {
  const std::string_view words[] = {"DEL", key};
  co_return removedReply("DEL", co_await submit(ctx, words));
}

// Redis runs a script as one step, so no other client's command falls between the GET and the DEL.
// Not sent twice (EVAL is not on the harmless list): a release whose outcome is lost leaves the key
// to lapse.
constexpr std::string_view kRemoveIfHoldsScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";
Result<bool> Redis::RemoveIfHolds(const Context& ctx, std::string_view key, std::string_view value) {
  return removedReply("EVAL", do_(ctx, {"EVAL", kRemoveIfHoldsScript, "1", key, value}));
}
Task<Result<bool>> Redis::RemoveIfHoldsAsync(const Context& ctx, std::string_view key,
                                             std::string_view value) {
  const std::string_view words[] = {"EVAL", kRemoveIfHoldsScript, "1", key, value};
  co_return removedReply("EVAL", co_await submit(ctx, words));
}

Result<int64_t> Redis::Incr(const Context& ctx, std::string_view key) {
  return integerReply("INCR", do_(ctx, {"INCR", key}));
}
Task<Result<int64_t>> Redis::IncrAsync(const Context& ctx, std::string_view key) {
  const std::string_view words[] = {"INCR", key};
  co_return integerReply("INCR", co_await submit(ctx, words));
}

Error Redis::Expire(const Context& ctx, std::string_view key, std::chrono::nanoseconds ttl) {
  if (ttl <= std::chrono::nanoseconds::zero()) return expireInvalidTTL(key);
  Decimal secs(ttlSeconds(ttl));
  return integerStatus("EXPIRE", do_(ctx, {"EXPIRE", key, secs.view}));
}
Task<Error> Redis::ExpireAsync(const Context& ctx, std::string_view key, std::chrono::nanoseconds ttl) {
  if (ttl <= std::chrono::nanoseconds::zero()) co_return expireInvalidTTL(key);
  Decimal secs(ttlSeconds(ttl));
  const std::string_view words[] = {"EXPIRE", key, secs.view};
  co_return integerStatus("EXPIRE", co_await submit(ctx, words));
}

Result<std::chrono::nanoseconds> Redis::TTL(const Context& ctx, std::string_view key) {
  return ttlReply(do_(ctx, {"TTL", key}));
}
Task<Result<std::chrono::nanoseconds>> Redis::TTLAsync(const Context& ctx, std::string_view key) {
  const std::string_view words[] = {"TTL", key};
  co_return ttlReply(co_await submit(ctx, words));
}

Error Redis::Ping(const Context& ctx) {
  auto r = do_(ctx, {"PING"});
  if (!r.ok()) return r.error();
  if (r->kind == Kind::kError) return serverError(*r);
  return {};
}

}  // namespace ht::kvstore
