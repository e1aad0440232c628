#pragma once
// Redis: the store on a Redis server, spoken to in RESP2 over one TCP connection. Concurrent
// callers' commands are pipelined: written together and their replies read in order. Whoever
// finds nobody serving the queue starts serving it: a coroutine starts a pump on its own loop (an
// I/O thread), which waits on the socket without holding the thread; a blocking caller serves in
// place until its own answer is in, then hands on. Each caller is answered on its own loop. It
// connects lazily and reconnects after any failure. Each caller waits to its own deadline: one
// whose time is up while its command is on the wire gives up alone, and its late reply is read
// and dropped. A command goes out a second time only when the kept
// connection proved dead before it could run, or when running it twice is harmless (GET, TTL,
// EXPIRE, plain SET, PING) and the failure was the network's.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvstore/resp.h"
#include "kvstore/store.h"
#include "kvstore/tcp_conn.h"

namespace ht::kvstore {

class Redis final : public Store {
 public:
  // Builds the client without connecting. A db of 0 or less sends no SELECT; an empty password
  // no AUTH. dialTimeout bounds connecting and, without a context deadline, each round trip.
  Redis(std::string addr, std::string password, int64_t db, std::chrono::nanoseconds dialTimeout);
  ~Redis() override;
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  [[nodiscard]] Error Del(const Context& ctx, std::string_view key) override;
  [[nodiscard]] Error Expire(const Context& ctx, std::string_view key, std::chrono::nanoseconds ttl) override;
  [[nodiscard]] Result<std::string> Get(const Context& ctx, std::string_view key) override;
  [[nodiscard]] Result<int64_t> Incr(const Context& ctx, std::string_view key) override;
  [[nodiscard]] Error Ping(const Context& ctx) override;
  [[nodiscard]] Error Set(const Context& ctx, std::string_view key, std::string_view value,
                          std::chrono::nanoseconds ttl) override;
  [[nodiscard]] Result<bool> SetNX(const Context& ctx, std::string_view key, std::string_view value,
                                   std::chrono::nanoseconds ttl) override;
  [[nodiscard]] Result<std::chrono::nanoseconds> TTL(const Context& ctx, std::string_view key) override;
  [[nodiscard]] Result<bool> Remove(const Context& ctx, std::string_view key) override;
  [[nodiscard]] Result<bool> RemoveIfHolds(const Context& ctx, std::string_view key,
                                           std::string_view value) override;

  Task<Result<std::string>> GetAsync(const Context& ctx, std::string_view key) override;
  Task<Error> SetAsync(const Context& ctx, std::string_view key, std::string_view value,
                       std::chrono::nanoseconds ttl) override;
  Task<Result<bool>> SetNXAsync(const Context& ctx, std::string_view key, std::string_view value,
                                std::chrono::nanoseconds ttl) override;
  Task<Error> DelAsync(const Context& ctx, std::string_view key) override;
  Task<Result<bool>> RemoveAsync(const Context& ctx, std::string_view key) override;
  Task<Result<bool>> RemoveIfHoldsAsync(const Context& ctx, std::string_view key,
                                        std::string_view value) override;
  Task<Result<int64_t>> IncrAsync(const Context& ctx, std::string_view key) override;
  Task<Error> ExpireAsync(const Context& ctx, std::string_view key, std::chrono::nanoseconds ttl) override;
  Task<Result<std::chrono::nanoseconds>> TTLAsync(const Context& ctx, std::string_view key) override;

  // Closes the connection if there is one; the next command connects again.
  [[nodiscard]] Error Close();

  // Commands waiting for their turn on the connection (not yet written).
  [[nodiscard]] size_t Waiting();

 private:
  using Args = std::initializer_list<std::string_view>;
  // A command's words, in the caller's frame for as long as the command is queued or in flight.
  using Words = std::span<const std::string_view>;

  struct Pending;
  class Submit;
  using Deadline = TCPConn::Deadline;

  // Blocking: waits for the reply. Coroutines co_await submit(...) instead.
  [[nodiscard]] Result<resp::Reply> do_(const Context& ctx, Args args);
  [[nodiscard]] Submit submit(const Context& ctx, Words words);
  void startPump();
  Task<void> pump(Pending* own);
  [[nodiscard]] Error leaveQueueLocked(Pending& me);
  Task<void> runBatch(std::vector<Pending*>& batch);
  void failBatch(std::vector<Pending*>& batch, const Error& err);
  [[nodiscard]] static Error batchFailure(std::exception_ptr thrown) noexcept;
  void answer(std::vector<Pending*>& batch, std::vector<std::optional<Result<resp::Reply>>>& res);
  void enqueueLocked(Pending* p);
  [[nodiscard]] Deadline deadlineOf(const std::vector<Pending*>& batch,
                                    const std::vector<size_t>& todo) const;
  [[nodiscard]] static bool giveUpExpired(const std::vector<Pending*>& batch,
                                          std::vector<std::optional<Result<resp::Reply>>>& res,
                                          const std::vector<size_t>& todo, size_t from);
  // The steps of serving; only the one serving the queue runs them, so they need no lock.
  [[nodiscard]] Task<Error> connect(const std::vector<Pending*>& batch, const std::vector<size_t>& todo);
  [[nodiscard]] Task<Error> handshake(const std::vector<Pending*>& batch, const std::vector<size_t>& todo);
  [[nodiscard]] Task<Result<resp::Reply>> roundTrip(Words words);
  [[nodiscard]] Task<Result<resp::Reply>> readReply();
  void dropLocked();

  const std::string addr_;
  const std::string password_;
  const int64_t db_;
  const std::chrono::nanoseconds dialTimeout_;

  // Callers queue their commands; the one serving takes every queued command (up to a bound),
  // writes them with one write and reads their replies in order, answering each caller with its
  // own. A blocking caller waits in the queue at most until its deadline (or dialTimeout without
  // one) and then leaves it unsent; a queued coroutine's command that is past its deadline when
  // its turn comes is answered without being sent, and one that would otherwise wait well past its
  // deadline (see horizon_) leaves the queue at its deadline by a timer of its loop.
  std::mutex qmu_;
  std::deque<Pending*> queue_;
  bool serving_ = false;
  std::condition_variable idle_;  // serving_ went false
  // The latest deadline (dialTimeout from its queueing for a command without one) among the
  // commands queued since the queue was last found empty: no batch ahead of a command just queued
  // holds the connection longer.
  Deadline horizon_;

  // Owned by whoever is serving.
  std::unique_ptr<TCPConn> conn_;  // conn_ and rd_ are set and cleared together
  resp::Decoder rd_;
  std::string wbuf_;  // the commands being sent; its capacity is kept between batches
};

[[nodiscard]] std::shared_ptr<Redis> NewRedis(std::string addr, std::string password, int64_t db,
                                              std::chrono::nanoseconds dialTimeout);

// Whole seconds for SET ... EX and EXPIRE: fractions dropped, 0 sent as 1.
[[nodiscard]] int64_t ttlSeconds(std::chrono::nanoseconds ttl);

}  // namespace ht::kvstore
