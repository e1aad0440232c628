// The Redis client's coroutine forms: many coroutines on one loop thread share the connection,
// each gets its own reply, and a silent server ends their waits at their deadlines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/task.h"
#include "http/event_loop.h"
#include "kvstore/redis.h"
#include "kvstore/support.h"

namespace ht::kvstore {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;

// One coroutine's mixed commands on its own keys; any mismatch is reported with its index.
Task<std::string> mixed(Redis& r, const Context& ctx, int i, std::atomic<int>& suspendedAtOnce) {
  const std::string key = "async:k" + std::to_string(i);
  const std::string value = "v" + std::to_string(i);
  if (auto err = co_await r.SetAsync(ctx, key, value, 60s)) co_return "set " + err.message();
  auto got = co_await r.GetAsync(ctx, key);
  if (!got.ok() || *got != value) co_return "get " + key;
  auto n = co_await r.IncrAsync(ctx, "async:counter");
  if (!n.ok() || *n < 1) co_return "incr";
  auto ttl = co_await r.TTLAsync(ctx, key);
  if (!ttl.ok() || *ttl <= 0s) co_return "ttl " + key;
  auto removed = co_await r.RemoveAsync(ctx, key);
  if (!removed.ok() || !*removed) co_return "remove " + key;
  auto again = co_await r.GetAsync(ctx, key);
  if (!Is(again.error(), ErrNotFound)) co_return "gone " + key;
  co_return "";
}

// Starts one GetAsync per key in one loop turn, so that their commands share a batch, and waits
// for all: each entry is the value, or the error's message.
Task<std::vector<std::string>> getInOneTurn(Redis& r, const Context& ctx,
                                            std::vector<std::string_view> keys) {
  std::vector<std::string> got(keys.size());
  size_t left = keys.size();
  std::coroutine_handle<> waiter;
  // The closures outlive the coroutines; the index is a parameter, copied into each frame.
  auto one = [&](size_t i) -> Task<void> {
    auto v = co_await r.GetAsync(ctx, keys[i]);
    got[i] = v.ok() ? *v : v.error().message();
  };
  auto done = [&] {
    if (--left == 0 && waiter) waiter.resume();
  };
  for (size_t i = 0; i < keys.size(); i++) Spawn(one(i), done, [&](std::exception_ptr) { done(); });
  struct Wait {
    size_t& left;
    std::coroutine_handle<>& waiter;
    bool await_ready() { return left == 0; }
    void await_suspend(std::coroutine_handle<> h) { waiter = h; }
    void await_resume() {}
  };
  co_await Wait{left, waiter};
  co_return got;
}

// loop.Run(t), for a test whose fault would be a caller that is never answered: past limit the
// process ends with a message instead of hanging until the suite's timeout.
template <class T>
T runWithin(http::EventLoop& loop, Task<T> t, std::chrono::seconds limit) {
  std::promise<void> finished;
  std::thread watchdog([done = finished.get_future(), limit]() mutable {
    if (done.wait_for(limit) == std::future_status::ready) return;
    std::fprintf(stderr, "a caller was still waiting after %llds\n", static_cast<long long>(limit.count()));
    std::_Exit(1);
  });
  T out = loop.Run(std::move(t));
  finished.set_value();
  watchdog.join();
  return out;
}

TEST(RedisAsync, ManyCoroutinesOnOneThreadEachGetTheirOwnReplies) {
  if (testing::TestRedisAddr().empty()) GTEST_SKIP() << "HT_TEST_REDIS_ADDR not set";
  RedisServer srv;
  Redis r(srv.Addr(), "", 0, 3s);
  http::EventLoop loop;
  constexpr int kCoroutines = 500;
  std::atomic<int> unused{0};
  auto all = [&]() -> Task<std::vector<std::string>> {
    // All started before any finishes: their commands meet in the client's queue.
    std::vector<std::string> out(kCoroutines);
    std::atomic<int> left{kCoroutines};
    std::coroutine_handle<> waiter;
    struct Wait {
      std::atomic<int>& left;
      std::coroutine_handle<>& waiter;
      bool await_ready() { return left.load() == 0; }
      void await_suspend(std::coroutine_handle<> h) { waiter = h; }
      void await_resume() {}
    };
    Context ctx = Context::Background().WithTimeout(20s);
    for (int i = 0; i < kCoroutines; i++) {
      Spawn(
          mixed(r, ctx, i, unused),
          [&, i](std::string res) {
            out[i] = std::move(res);
            if (--left == 0 && waiter) waiter.resume();
          },
          [&](std::exception_ptr) {
            if (--left == 0 && waiter) waiter.resume();
          });
    }
    co_await Wait{left, waiter};
    co_return out;
  };
  auto out = loop.Run(all());
  for (int i = 0; i < kCoroutines; i++) EXPECT_EQ(out[i], "") << i;
  EXPECT_EQ(*r.Get(Context::Background(), "async:counter"), std::to_string(kCoroutines));
}

TEST(RedisAsync, SilentServerEndsEachWaitAtItsDeadlineWithoutHoldingTheLoop) {
  if (testing::TestRedisAddr().empty()) GTEST_SKIP() << "HT_TEST_REDIS_ADDR not set";
  // A real server, connected to and then stopped: its socket stays open and silent.
  RedisServer srv;
  Redis r(srv.Addr(), "", 0, 3s);
  ASSERT_NO_ERR(r.Set(Context::Background(), "k", "v", 0s));
  srv.Pause();
  http::EventLoop loop;
  auto t = [&]() -> Task<std::pair<Error, Error>> {
    Context ctx = Context::Background().WithTimeout(200ms);
    auto got = co_await r.GetAsync(ctx, "k");
    // The loop was free meanwhile: a wait with a later deadline still runs to its own end.
    Context later = Context::Background().WithTimeout(300ms);
    auto n = co_await r.IncrAsync(later, "n");
    co_return std::make_pair(got.error(), n.error());
  };
  auto start = std::chrono::steady_clock::now();
  auto [getErr, incrErr] = loop.Run(t());
  EXPECT_TRUE(Is(getErr, ErrTimeout) || Is(getErr, ErrDeadlineExceeded)) << getErr.message();
  EXPECT_TRUE(Is(incrErr, ErrTimeout) || Is(incrErr, ErrDeadlineExceeded)) << incrErr.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  srv.Resume();
  // The late replies of the abandoned commands are not handed to the next caller.
  EXPECT_EQ(*r.Get(Context::Background().WithTimeout(3s), "k"), "v");
}

// Commands that the coroutines of one loop turn queue go out in one write: the peer answers only
// once it has all five, which a client that wrote the first on its own and waited for its reply
// would never send.
TEST(RedisAsync, CommandsQueuedInOneTurnGoOutInOneWrite) {
  testing::FakePeer peer([](testing::PeerConn& conn, int) {
    std::string replies;
    for (int i = 0; i < 5; i++) {
      auto c = conn.ReadCommand();
      if (!c) return;
      replies += "$2\r\nv" + c->at(1).substr(1) + "\r\n";
    }
    conn.Write(replies);
    conn.WaitClosed();
  });
  Redis r(peer.Addr(), "", 0, 3s);
  http::EventLoop loop;
  auto all = [&]() -> Task<std::vector<std::string>> {
    const Context ctx = Context::Background().WithTimeout(2s);
    const std::vector<std::string_view> keys{"k0", "k1", "k2", "k3", "k4"};
    co_return co_await getInOneTurn(r, ctx, keys);
  };
  EXPECT_EQ(loop.Run(all()), (std::vector<std::string>{"v0", "v1", "v2", "v3", "v4"}));
  EXPECT_EQ(peer.Accepted(), 1);
}

// A batch whose serving throws (here a key no string can hold: encoding it throws before touching
// its bytes, as a failed allocation would) answers its callers with an error instead of leaving
// them, and every command after them, waiting for ever; the next command is served as usual.
TEST(RedisAsync, ABatchThatThrowsAnswersItsCallersAndTheQueueIsServedOn) {
  testing::FakePeer peer([](testing::PeerConn& conn, int) {
    while (auto c = conn.ReadCommand()) conn.Write("$2\r\nv" + c->at(1).substr(1) + "\r\n");
  });
  Redis r(peer.Addr(), "", 0, 3s);
  http::EventLoop loop;
  const char byte = 'k';
  const std::string_view unencodable(&byte, std::string().max_size() + 1);
  auto all = [&]() -> Task<std::vector<std::string>> {
    const Context ctx = Context::Background().WithTimeout(2s);
    const std::vector<std::string_view> batch{"k0", unencodable, "k2"}, after{"k3"};
    auto got = co_await getInOneTurn(r, ctx, batch);
    auto next = co_await getInOneTurn(r, ctx, after);
    got.push_back(next[0]);
    co_return got;
  };
  const std::string failed = "kvstore: command failed: basic_string::append";
  EXPECT_EQ(runWithin(loop, all(), 10s), (std::vector<std::string>{failed, failed, failed, "v3"}));
}

// A command issued late in its request's life, queued behind a batch whose caller has more time and
// that Redis does not answer, leaves the queue at its own deadline, unsent, instead of waiting for
// that batch's deadline.
TEST(RedisAsync, QueuedCommandLeavesAtItsDeadlineWhileAnUnansweredBatchHoldsTheConnection) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testing::FakePeer peer([&](testing::PeerConn& conn, int) {
    if (!conn.ReadCommand()) return;
    released.wait();
    conn.Write("+PONG\r\n");
    while (auto c = conn.ReadCommand()) conn.Write("$1\r\nv\r\n");
  });
  Redis r(peer.Addr(), "", 0, 3s);
  Error held;
  std::thread holder([&] { held = r.Ping(Context::Background().WithTimeout(5s)); });
  while (peer.Commands().empty()) std::this_thread::sleep_for(1ms);

  http::EventLoop loop;
  const auto start = std::chrono::steady_clock::now();
  auto late = [&]() -> Task<Error> {
    const Context ctx = Context::Background().WithTimeout(200ms);
    auto got = co_await r.GetAsync(ctx, "k");
    co_return got.error();
  };
  const Error err = loop.Run(late());
  const auto waited = std::chrono::steady_clock::now() - start;
  release.set_value();
  holder.join();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.message();
  EXPECT_LT(waited, 2s) << "waited for the batch ahead of it";
  EXPECT_NO_ERR(held);
  EXPECT_EQ(peer.Commands(), (std::vector<std::vector<std::string>>{{"PING"}}))
      << "the late command was sent";
}

}  // namespace
}  // namespace ht::kvstore
