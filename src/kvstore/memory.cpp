/*
 * Keeps keys in one mutex-guarded hash map, each with an optional steady-clock expiry, and serves
 * the Store commands from it. Expired entries go lazily: most commands look keys up through
 * lookup, which erases an entry it finds expired, while a background thread started in the
 * constructor sweeps the whole map every sweepEvery. Close stops that thread through stopMu_ and
 * stopCv_; the destructor calls it, so the thread never outlives the object. Every time comes from
 * the injected now function, so tests can move the clock.
 */
#include "kvstore/memory.h"

#include <fmt/format.h>

#include <limits>

#include "core/strings.h"

namespace ht::kvstore {

Memory::Memory(Options opts) : now_(std::move(opts.now)), sweepEvery_(opts.sweepEvery) {
  // sweeper_ is declared last, so every member the thread reads is built before it starts.
  sweeper_ = std::thread([this] { sweepLoop(); });
}

Memory::~Memory() { Close(); }

std::shared_ptr<Memory> NewMemory() { return std::make_shared<Memory>(); }

void Memory::Close() {
  // call_once makes any later Close, including the destructor's, a no-op once the thread is
  // joined.
  std::call_once(once_, [this] {
    {
      std::lock_guard<std::mutex> lock(stopMu_);
      // Set under stopMu_ so the wait predicate cannot check stop_ and then sleep past the notify.
      stop_ = true;
    }
    stopCv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
  });
}

void Memory::sweepLoop() {
  std::unique_lock<std::mutex> lock(stopMu_);
  while (!stop_) {
    // wait_for returns the predicate, true only once stop_ is set; a timeout with stop_ false
    // falls through to a sweep.
    if (stopCv_.wait_for(lock, sweepEvery_, [this] { return stop_; })) return;
    // Released during the sweep so Close can set stop_ while sweep waits for or holds mu_.
    lock.unlock();
    sweep(now_());
    lock.lock();
  }
}

void Memory::sweep(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(data_, [now](const auto& kv) { return expired(kv.second, now); });
}

size_t Memory::Len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_.size();
}

std::optional<Memory::Clock::time_point> Memory::expiryFor(Clock::time_point now,
                                                           std::chrono::nanoseconds ttl) {
  // Zero or negative ttl means the entry never expires.
  if (ttl <= std::chrono::nanoseconds::zero()) return std::nullopt;
  // A ttl past the clock's range means "practically never"; saturate instead of wrapping.
  if (now.time_since_epoch() > Clock::duration::max() - ttl) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(ttl);
}

Memory::Map::iterator Memory::lookup(std::string_view key, Clock::time_point now) {
  auto it = data_.find(key);
  if (it == data_.end()) return it;
  // An expired entry is erased here, so every caller of lookup treats it as absent.
  if (expired(it->second, now)) {
    data_.erase(it);
    return data_.end();
  }
  return it;
}

Result<std::string> Memory::Get(const Context& ctx, std::string_view key) {
  if (Error err = ctx.Err()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lookup(key, now_());
  if (it == data_.end()) return ErrNotFound;
  return it->second.value;
}

Result<bool> Memory::Remove(const Context& ctx, std::string_view key) {
  if (Error err = ctx.Err()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lookup(key, now_());
  if (it == data_.end()) return false;
  data_.erase(it);
  return true;
}

Result<bool> Memory::RemoveIfHolds(const Context& ctx, std::string_view key, std::string_view value) {
  if (Error err = ctx.Err()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lookup(key, now_());
  if (it == data_.end() || it->second.value != value) return false;
  data_.erase(it);
  return true;
}

Result<bool> Memory::SetNX(const Context& ctx, std::string_view key, std::string_view value,
                           std::chrono::nanoseconds ttl) {
  if (Error err = ctx.Err()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = now_();
  // An expired holder was just erased by lookup, so the key counts as free and SetNX succeeds.
  if (lookup(key, now) != data_.end()) return false;
  data_.emplace(std::string(key), entry{std::string(value), expiryFor(now, ttl)});
  return true;
}

Error Memory::Set(const Context& ctx, std::string_view key, std::string_view value,
                  std::chrono::nanoseconds ttl) {
  if (Error err = ctx.Err()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = now_();
  entry e{std::string(value), expiryFor(now, ttl)};
  // Replaces value and expiry together: a ttl of zero clears an expiry the key had.
  if (auto it = data_.find(key); it != data_.end()) {
    it->second = std::move(e);
  } else {
    data_.emplace(std::string(key), std::move(e));
  }
  return {};
}

Error Memory::Del(const Context& ctx, std::string_view key) {
  if (Error err = ctx.Err()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  // find rather than lookup: an expired entry is erased like a live one.
  if (auto it = data_.find(key); it != data_.end()) data_.erase(it);
  return {};
}

Result<int64_t> Memory::Incr(const Context& ctx, std::string_view key) {
  if (Error err = ctx.Err()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lookup(key, now_());
  if (it == data_.end()) {
    // A missing or expired key starts over at 1 with no expiry.
    data_.emplace(std::string(key), entry{"1", std::nullopt});
    return int64_t{1};
  }
  auto n = ParseInt(it->second.value);
  if (!n.ok()) {
    return WrapMsg(n.error(),
                   fmt::format("kvstore: INCR {}: value is not an integer: {}", key, n.error().message()));
  }
  // Wrapping to the minimum would hand out a count that looks like a fresh window.
  if (*n == std::numeric_limits<int64_t>::max()) {
    return NewError(fmt::format("kvstore: INCR {}: increment would overflow", key));
  }
  const int64_t next = *n + 1;
  // Only the value changes; the expiry stays, so "41" becomes "42" in the same window.
  it->second.value = std::to_string(next);
  return next;
}

Error Memory::Expire(const Context& ctx, std::string_view key, std::chrono::nanoseconds ttl) {
  if (Error err = ctx.Err()) return err;
  // Checked before locking; a valid ttl on a missing key still returns no error.
  if (ttl <= std::chrono::nanoseconds::zero()) return expireInvalidTTL(key);
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = now_();
  auto it = lookup(key, now);
  if (it != data_.end()) it->second.expireAt = expiryFor(now, ttl);
  return {};
}

Result<std::chrono::nanoseconds> Memory::TTL(const Context& ctx, std::string_view key) {
  if (Error err = ctx.Err()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = now_();
  auto it = lookup(key, now);
  if (it == data_.end()) return ErrNotFound;
  // Minus one second marks a key without expiry; one expiring 3 s ahead yields 3000000000 ns.
  if (!it->second.expireAt) return std::chrono::nanoseconds(std::chrono::seconds(-1));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*it->second.expireAt - now);
}

Error Memory::Ping(const Context& ctx) { return ctx.Err(); }

}  // namespace ht::kvstore
