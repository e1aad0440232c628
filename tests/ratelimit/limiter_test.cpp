/*
 * Tests Limiter::Allow, a fixed-window limiter over a Counter offering Incr, Expire and TTL. Each
 * hit Incrs the key, and the hit whose count is 1 sets the window with Expire. A count within the
 * limit is allowed with no further call. A count above the limit is refused, with retryAfter taken
 * from the key's TTL rounded up to whole seconds, and a refused key with no expiry is given a
 * fresh window. Window tests run on a Memory store driven by a hand-moved clock, with MockCounter
 * wrapping it to fail or lose single calls. A failed Incr makes Allow fail open, and each problem
 * is reported as one warning line, to the given WarnFunc or else to the process log.
 */
#include "ratelimit/limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/log.h"
#include "kvstore/memory.h"
#include "kvstore/redis.h"

namespace ht::ratelimit {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::Return;

// Lets single counter calls fail or return chosen values. Tests either forward them to a real
// store or, under StrictMock, reject any call that was not expected.
class MockCounter : public Counter {
 public:
  MOCK_METHOD(Error, Expire, (const Context&, std::string_view, std::chrono::nanoseconds), (override));
  MOCK_METHOD(Result<int64_t>, Incr, (const Context&, std::string_view), (override));
  MOCK_METHOD(Result<std::chrono::nanoseconds>, TTL, (const Context&, std::string_view), (override));
};

// Collects warning lines. The returned function captures this, so the Warnings must outlive the
// Limiter that uses it.
struct Warnings {
  std::vector<std::string> lines;
  Limiter::WarnFunc fn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// Time moves only when a test adds to now, so TTLs and retry hints come out exact.
struct FakeClock {
  kvstore::Memory::Clock::time_point now = kvstore::Memory::Clock::time_point() + 1000h;
};

class LimiterWindow : public ::testing::Test {
 protected:
  LimiterWindow() {
    kvstore::Memory::Options o;
    // The Memory store reads its time from clock_, so advancing clock_.now expires keys without
    // sleeping.
    o.now = [this] { return clock_.now; };
    store_ = std::make_shared<kvstore::Memory>(o);
  }
  FakeClock clock_;
  std::shared_ptr<kvstore::Memory> store_;
  Warnings warn_;
  Context ctx_ = Context::Background();
};

TEST_F(LimiterWindow, FixedWindowWithRetryHint) {
  Limiter l(StoreCounter(store_), warn_.fn());
  for (int i = 1; i <= 10; i++) {
    Decision d = l.Allow(ctx_, "k", 10, 60s);
    EXPECT_TRUE(d.allowed) << "hit " << i;
    EXPECT_EQ(d.retryAfter, 0);
  }
  const struct {
    std::chrono::nanoseconds advance;
    int64_t retry;
  } refused[] = {{0s, 60}, {500ms, 60}, {29s, 31}, {500ms, 30}, {1ns, 30}, {29600ms - 1ns, 1}};
  for (const auto& r : refused) {
    clock_.now += r.advance;
    Decision d = l.Allow(ctx_, "k", 10, 60s);
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.retryAfter, r.retry) << "after " << r.advance.count() << "ns more";
    EXPECT_FALSE(d.err);
  }
  // Ten allowed hits plus six refused hits make 16.
  EXPECT_EQ(*store_->Get(ctx_, "k"), "16") << "refused hits still count";

  // The window ends 60 s after its first hit, however many hits were refused; 0.4 s were left.
  clock_.now += 400ms;
  Decision d = l.Allow(ctx_, "k", 10, 60s);
  EXPECT_TRUE(d.allowed);
  // A count of 1 with a full 60 s TTL shows a new window rather than a continued one.
  EXPECT_EQ(*store_->Get(ctx_, "k"), "1");
  EXPECT_EQ(*store_->TTL(ctx_, "k"), 60s);
  EXPECT_TRUE(warn_.lines.empty());
}

TEST_F(LimiterWindow, LostExpiryIsRepairedSoTheLockoutEnds) {
  // The first hit's Expire fails (or its answer is lost), leaving the counter without expiry.
  auto mock = std::make_shared<MockCounter>();
  auto inner = StoreCounter(store_);
  EXPECT_CALL(*mock, Incr(_, _)).WillRepeatedly([&](const Context& c, std::string_view k) {
    return inner->Incr(c, k);
  });
  EXPECT_CALL(*mock, TTL(_, _)).WillRepeatedly([&](const Context& c, std::string_view k) {
    return inner->TTL(c, k);
  });
  // Only the first Expire fails, so the repair made on the refused hit can reach the store.
  EXPECT_CALL(*mock, Expire(_, _, _))
      .WillOnce(Return(NewError("boom")))
      .WillRepeatedly([&](const Context& c, std::string_view k, std::chrono::nanoseconds ttl) {
        return inner->Expire(c, k, ttl);
      });
  Limiter l(mock, warn_.fn());
  EXPECT_TRUE(l.Allow(ctx_, "k", 2, 60s).allowed);
  // The store reports -1 s here: the key exists with no expiry.
  EXPECT_EQ(store_->TTL(ctx_, "k")->count(), std::chrono::nanoseconds(-1s).count());
  // An hour later the key is still there, so without a repair the count would never reset.
  clock_.now += 1h;
  EXPECT_TRUE(l.Allow(ctx_, "k", 2, 60s).allowed);
  EXPECT_EQ(store_->TTL(ctx_, "k")->count(), std::chrono::nanoseconds(-1s).count())
      << "an allowed hit does not look at the window";
  Decision d = l.Allow(ctx_, "k", 2, 60s);
  EXPECT_EQ(*store_->TTL(ctx_, "k"), 60s) << "the first refused hit gives the counter its window";
  EXPECT_FALSE(d.allowed);
  // The repair gives a full window from now, so retryAfter is 60.
  EXPECT_EQ(d.retryAfter, 60);
  clock_.now += 60s;
  EXPECT_TRUE(l.Allow(ctx_, "k", 2, 60s).allowed) << "no lockout beyond one window";
  // Only the failed Expire warns; the repair adds no line.
  EXPECT_EQ(warn_.lines,
            std::vector<std::string>{
                "WARN: ratelimit: Expire 失败，窗口可能不回收（限流偏严），继续放行: key=k err=boom"});
}

// Hits whose count ran but whose request did not see it through: the INCR's answer was lost, or
// the request ended (its client hung up) right after it. The window still gets its end either way,
// and an end already set is not moved.
TEST_F(LimiterWindow, WindowGetsItsEndWhenTheHitsRequestFailsOrEnds) {
  auto inner = StoreCounter(store_);
  auto mock = std::make_shared<MockCounter>();
  // The mocked Incr cancels this context right after counting, as if the client hung up.
  Context req = Context::Background().WithCancel();
  bool loseAnswer = false;
  EXPECT_CALL(*mock, Incr(_, _)).WillRepeatedly([&](const Context& c, std::string_view k) -> Result<int64_t> {
    auto n = inner->Incr(c, k);
    // The count is stored before the error is returned, like an INCR whose reply was lost.
    if (loseAnswer) return NewError("kvstore: read: i/o timeout");
    req.Cancel();
    return n;
  });
  EXPECT_CALL(*mock, TTL(_, _)).WillRepeatedly([&](const Context& c, std::string_view k) {
    return inner->TTL(c, k);
  });
  EXPECT_CALL(*mock, Expire(_, _, _))
      .WillRepeatedly([&](const Context& c, std::string_view k, std::chrono::nanoseconds ttl) {
        return inner->Expire(c, k, ttl);
      });
  Limiter l(mock, warn_.fn());

  EXPECT_TRUE(l.Allow(req, "ended", 10, 60s).allowed);
  // The Expire still landed although the request context was cancelled right after the Incr.
  EXPECT_EQ(*store_->TTL(ctx_, "ended"), 60s);

  loseAnswer = true;
  Decision d = l.Allow(ctx_, "lost", 10, 60s);
  EXPECT_TRUE(d.allowed);
  // Allow fails open and reports the error, yet the key holding 1 still gets its 60 s window.
  EXPECT_TRUE(d.err);
  EXPECT_EQ(*store_->Get(ctx_, "lost"), "1");
  EXPECT_EQ(*store_->TTL(ctx_, "lost"), 60s);
  // The next hit has count 2, not 1, so it does not set the window again.
  clock_.now += 20s;
  EXPECT_TRUE(l.Allow(ctx_, "lost", 10, 60s).allowed);
  EXPECT_EQ(*store_->TTL(ctx_, "lost"), 40s) << "the window's end stays where the first hit put it";
}

TEST_F(LimiterWindow, RefusedCounterWithoutExpiryGetsAWindow) {
  // A counter already past the limit and without expiry (left by an older process or a lost
  // EXPIRE) is refused for one window from now, then lets hits through again.
  ASSERT_FALSE(store_->Set(ctx_, "k", "50", 0s));
  Limiter l(StoreCounter(store_), warn_.fn());
  // Incr makes 51, above 10. TTL shows no expiry, so the refused hit sets a 60 s window and
  // reports 60.
  Decision d = l.Allow(ctx_, "k", 10, 60s);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.retryAfter, 60);
  clock_.now += 60s;
  EXPECT_TRUE(l.Allow(ctx_, "k", 10, 60s).allowed);
}

TEST_F(LimiterWindow, ConcurrentHitsAllowExactlyTheLimit) {
  Limiter l(StoreCounter(store_), warn_.fn());
  std::atomic<int> allowed{0};
  std::vector<std::thread> ts;
  // 8 threads of 50 hits make 400 hits against a limit of 100. Exactly 100 must be allowed, one
  // for each count from 1 to 100 that Incr returned.
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        if (l.Allow(ctx_, "k", 100, 60s).allowed) allowed++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(allowed.load(), 100);
  // The clock never moves, so the first hit's window still shows its full 60 s.
  EXPECT_EQ(*store_->TTL(ctx_, "k"), 60s);
}

// An allowed hit is one Incr (and the Expire of a window's first hit): no TTL round trip, so a
// store whose TTL misbehaves cannot put warnings on hits that pass.
TEST(Limiter, AllowedHitsNeverAskTheWindowsEnd) {
  for (int64_t limit : {1, 2, 10}) {
    auto mock = std::make_shared<::testing::StrictMock<MockCounter>>();
    int64_t n = 0;
    // Incr returns 1, 2 and so on up to limit, so every hit is allowed. StrictMock fails on any
    // call beyond these.
    EXPECT_CALL(*mock, Incr(_, _)).Times(static_cast<int>(limit)).WillRepeatedly([&] { return ++n; });
    // Expire is expected exactly once, for the hit whose count is 1, with the given window length.
    EXPECT_CALL(*mock, Expire(_, "k", std::chrono::nanoseconds(60s))).WillOnce(Return(Error{}));
    EXPECT_CALL(*mock, TTL(_, _)).Times(0);
    Warnings warn;
    Limiter l(mock, warn.fn());
    for (int64_t i = 1; i <= limit; i++) {
      Decision d = l.Allow(Context::Background(), "k", limit, 60s);
      EXPECT_TRUE(d.allowed) << "limit " << limit << " hit " << i;
      EXPECT_FALSE(d.err);
    }
    EXPECT_TRUE(warn.lines.empty()) << "limit " << limit << ": " << warn.lines.front();
  }
}

TEST(Limiter, NonPositiveLimitLetsEverythingThrough) {
  // With no expectations on a StrictMock, a non-positive limit must make no counter call at all;
  // each such hit warns once.
  auto mock = std::make_shared<::testing::StrictMock<MockCounter>>();
  Warnings warn;
  Limiter l(mock, warn.fn());
  for (int64_t limit : {0, -1}) {
    Decision d = l.Allow(Context::Background(), "rl:x", limit, 60s);
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.retryAfter, 0);
    EXPECT_FALSE(d.err);
  }
  EXPECT_EQ(warn.lines, (std::vector<std::string>{"WARN: ratelimit: limit=0<=0，视为不限流: key=rl:x",
                                                  "WARN: ratelimit: limit=-1<=0，视为不限流: key=rl:x"}));
}

TEST(Limiter, FailsOpenWhenIncrFails) {
  auto mock = std::make_shared<::testing::StrictMock<MockCounter>>();
  const Error boom = NewError("kvstore: dial 127.0.0.1:6379: connection refused");
  EXPECT_CALL(*mock, Incr(_, _)).Times(3).WillRepeatedly(Return(boom));
  // Whether a count the failed INCR may have left has its window is asked; the store is down.
  EXPECT_CALL(*mock, TTL(_, _)).Times(3).WillRepeatedly(Return(boom));
  Warnings warn;
  Limiter l(mock, warn.fn());
  // Each failing hit yields exactly one warning line, although its TTL call fails too.
  for (int i = 0; i < 3; i++) {
    Decision d = l.Allow(Context::Background(), "k", 1, 60s);
    EXPECT_TRUE(d.allowed);
    // The hit is allowed, and the store's error is handed back in d.err.
    EXPECT_TRUE(Is(d.err, boom));
  }
  ASSERT_EQ(warn.lines.size(), 3u);
  EXPECT_EQ(warn.lines[0],
            "WARN: ratelimit: Incr 失败，fail-open 放行: key=k err=kvstore: dial 127.0.0.1:6379: connection "
            "refused");
}

TEST(Limiter, RetryHintWhenTTLFails) {
  const struct {
    Error err;
    std::string warning;
  } cases[] = {
      {kvstore::ErrNotFound, "WARN: ratelimit: TTL 时 key 已不存在，可能是窗口刚过期: key=k"},
      {Wrap(ErrNotFound, "counter"), "WARN: ratelimit: TTL 时 key 已不存在，可能是窗口刚过期: key=k"},
      {NewError("read: i/o timeout"),
       "WARN: ratelimit: TTL 失败，回落默认 retry_after=1s: key=k err=read: i/o timeout"},
  };
  for (const auto& c : cases) {
    auto mock = std::make_shared<::testing::StrictMock<MockCounter>>();
    // A count of 4 over limit 3 is refused, so TTL is asked for the retry hint.
    EXPECT_CALL(*mock, Incr(_, _)).WillOnce(Return(int64_t{4}));
    EXPECT_CALL(*mock, TTL(_, _)).WillOnce(Return(c.err));
    Warnings warn;
    Limiter l(mock, warn.fn());
    Decision d = l.Allow(Context::Background(), "k", 3, 60s);
    EXPECT_FALSE(d.allowed);
    // Whatever the TTL failure, the hint falls back to 1 s and d.err stays empty. A missing key,
    // even when wrapped, gets its own warning text.
    EXPECT_EQ(d.retryAfter, 1);
    EXPECT_FALSE(d.err);
    EXPECT_EQ(warn.lines, std::vector<std::string>{c.warning});
  }
}

TEST(Limiter, WarningsGoToTheProcessLogByDefault) {
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  // New without a WarnFunc sends warnings to the process log, captured here by the test sink. A
  // limit of 0 makes no counter call, so the StrictMock stays idle.
  auto l = New(std::make_shared<::testing::StrictMock<MockCounter>>());
  EXPECT_TRUE(l->Allow(Context::Background(), "k", 0, 60s).allowed);
  // The sink captures lines by reference, so it is removed before lines goes out of scope.
  log::SetSinkForTest(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"WARN: ratelimit: limit=0<=0，视为不限流: key=k"});
}

TEST(Limiter, OverRedis) {
  const char* addr = std::getenv("HT_TEST_REDIS_ADDR");
  if (!addr) GTEST_SKIP() << "HT_TEST_REDIS_ADDR not set";
  auto l = New(kvstore::NewRedis(addr, "", 0, 2s));
  // rand and the PID make the key unique to this run, so a shared Redis cannot carry over a count.
  const std::string key =
      LoginDeviceKey("limiter-test-" + std::to_string(std::rand()) + std::to_string(getpid()));
  const Context ctx = Context::Background();
  EXPECT_TRUE(l->Allow(ctx, key, 2, 1s).allowed);
  EXPECT_TRUE(l->Allow(ctx, key, 2, 1s).allowed);
  Decision d = l->Allow(ctx, key, 2, 1s);
  EXPECT_FALSE(d.allowed);
  // With limit 2 and a 1 s window, the third hit is refused and its remaining TTL rounds up to 1.
  EXPECT_EQ(d.retryAfter, 1);
  // Sleeping past the 1 s TTL lets Redis expire the key itself.
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(l->Allow(ctx, key, 2, 1s).allowed) << "a new window after the key expired";
}

TEST(Limiter, UnreachableRedisFailsOpen) {
  auto l = New(kvstore::NewRedis("127.0.0.1:1", "", 0, 1s));
  std::vector<std::string> lines;
  // The sink is set after New, so only the warning from Allow is caught.
  log::SetSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  Decision d = l->Allow(Context::Background(), "k", 1, 60s);
  log::SetSinkForTest(nullptr);
  EXPECT_TRUE(d.allowed);
  EXPECT_TRUE(d.err);
  ASSERT_EQ(lines.size(), 1u);
  // Only the prefix is compared; the rest of the dial error text is not checked.
  EXPECT_EQ(
      lines[0].rfind("WARN: ratelimit: Incr 失败，fail-open 放行: key=k err=kvstore: dial 127.0.0.1:1: ", 0),
      0u)
      << lines[0];
}

TEST(LoginDeviceKey, HashesTheFingerprint) {
  const struct {
    std::string fp, want;
  } cases[] = {
      {"", "rl:auth:login:dev:e3b0c44298fc1c149afbf4c8996fb924"},
      {"abc", "rl:auth:login:dev:ba7816bf8f01cfea414140de5dae2223"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoginDeviceKey(c.fp), c.want);
    // The key is the 18-character prefix plus 32 hex characters, 50 in all.
    EXPECT_EQ(LoginDeviceKey(c.fp).size(), 50u);
  }
}

}  // namespace
}  // namespace ht::ratelimit
