// The conventions callers rely on, checked against both stores (Redis when the suite has one).
#include <gtest/gtest.h>

#include "kvstore/memory.h"
#include "kvstore/redis.h"
#include "kvstore/support.h"

namespace ht::kvstore {
namespace {

using namespace std::chrono_literals;
using testing::UniquePrefix;

// A named factory for a Store. The name becomes the test's suffix, and make returns null when that
// backend is unavailable.
struct Backend {
  std::string name;
  std::function<std::shared_ptr<Store>()> make;
};

// Every TEST_P runs once per Backend. SetUp builds a fresh store and a random key prefix, so runs
// against a shared Redis clash neither with each other nor with leftover keys.
class StoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_ = GetParam().make();
    // Only the Redis factory returns null, which it does when HT_TEST_REDIS_ADDR is empty.
    if (!store_) GTEST_SKIP() << "HT_TEST_REDIS_ADDR not set";
    prefix_ = UniquePrefix();
  }
  // Puts a key under this test's prefix.
  std::string k(std::string_view name) const { return prefix_ + std::string(name); }

  Context ctx_ = Context::Background();
  std::shared_ptr<Store> store_;
  std::string prefix_;
};

// Reads of an absent key fail with ErrNotFound. Del and Expire succeed as no-ops, and Remove
// succeeds but reports false.
TEST_P(StoreContract, MissingKey) {
  auto got = store_->Get(ctx_, k("missing"));
  EXPECT_TRUE(Is(got.error(), ErrNotFound));
  EXPECT_EQ(got.error().message(), "kvstore: key not found");
  EXPECT_TRUE(Is(store_->TTL(ctx_, k("missing")).error(), ErrNotFound));
  auto removed = store_->Remove(ctx_, k("missing"));
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_FALSE(*removed);
  EXPECT_NO_ERR(store_->Del(ctx_, k("missing")));
  EXPECT_NO_ERR(store_->Expire(ctx_, k("missing"), 60s));
  EXPECT_TRUE(Is(store_->Get(ctx_, k("missing")).error(), ErrNotFound)) << "Expire must not create the key";
}

TEST_P(StoreContract, ValuesAreByteStrings) {
  // Eleven bytes holding CR LF, an embedded NUL and non-ASCII bytes. The explicit length keeps the
  // NUL from ending the string. They are used both as a key suffix and as a value.
  const std::string odd("a\r\nb\0c \xe4\xbd\xa0", 11);
  const struct {
    std::string key, value;
  } cases[] = {{k("empty"), ""}, {k("bin") + odd, odd}, {k("plain"), "v"}};
  for (const auto& c : cases) {
    ASSERT_NO_ERR(store_->Set(ctx_, c.key, c.value, 0s));
    auto got = store_->Get(ctx_, c.key);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.value);
  }
}

// The losing SetNX must change neither the value nor the 60 s expiry. A zero ttl means no expiry,
// which TTL reports as -1s.
TEST_P(StoreContract, SetNXStoresOnlyWhenAbsent) {
  auto first = store_->SetNX(ctx_, k("nx"), "one", 60s);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(*first);
  auto second = store_->SetNX(ctx_, k("nx"), "two", 0s);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(*second);
  EXPECT_EQ(*store_->Get(ctx_, k("nx")), "one");
  auto ttl = store_->TTL(ctx_, k("nx"));
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(*ttl, 0s) << "the losing SetNX must keep the winner's expiry";
  EXPECT_LE(*ttl, 60s);

  ASSERT_TRUE(*store_->SetNX(ctx_, k("forever"), "x", 0s));
  EXPECT_EQ(*store_->TTL(ctx_, k("forever")), -1s);
}

// Set with ttl 0 clears the earlier 60 s expiry as well as replacing the value.
TEST_P(StoreContract, SetOverwritesValueAndExpiry) {
  ASSERT_NO_ERR(store_->Set(ctx_, k("s"), "a", 60s));
  ASSERT_NO_ERR(store_->Set(ctx_, k("s"), "b", 0s));
  EXPECT_EQ(*store_->Get(ctx_, k("s")), "b");
  EXPECT_EQ(*store_->TTL(ctx_, k("s")), -1s);
}

// Incr creates a missing counter at 1 with no expiry; on an existing numeric string it keeps the
// key's expiry.
TEST_P(StoreContract, IncrCounts) {
  EXPECT_EQ(*store_->Incr(ctx_, k("n")), 1);
  EXPECT_EQ(*store_->TTL(ctx_, k("n")), -1s) << "a counter starts without expiry";
  EXPECT_EQ(*store_->Incr(ctx_, k("n")), 2);

  ASSERT_TRUE(*store_->SetNX(ctx_, k("windowed"), "41", 60s));
  EXPECT_EQ(*store_->Incr(ctx_, k("windowed")), 42);
  auto ttl = store_->TTL(ctx_, k("windowed"));
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(*ttl, 0s) << "Incr must keep the expiry";
}

// A non-numeric value makes Incr fail and leaves the stored value untouched.
TEST_P(StoreContract, IncrOfAWordFailsAndKeepsIt) {
  ASSERT_NO_ERR(store_->Set(ctx_, k("word"), "abc", 0s));
  auto n = store_->Incr(ctx_, k("word"));
  EXPECT_FALSE(n.ok());
  EXPECT_EQ(*store_->Get(ctx_, k("word")), "abc");
}

// Zero and negative durations are refused with errInvalidTTL, and the key still has no expiry
// afterwards.
TEST_P(StoreContract, ExpireRefusesNonPositiveTTL) {
  ASSERT_NO_ERR(store_->Set(ctx_, k("e"), "v", 0s));
  for (auto ttl : {0ns, -1ns, std::chrono::nanoseconds(-5s)}) {
    Error err = store_->Expire(ctx_, k("e"), ttl);
    EXPECT_TRUE(Is(err, errInvalidTTL));
    EXPECT_EQ(err.message(), "kvstore: EXPIRE " + k("e") + ": ttl must be positive");
  }
  EXPECT_EQ(*store_->TTL(ctx_, k("e")), -1s);
}

// A later Expire replaces the earlier one instead of capping it: 60 s followed by 3600 s leaves
// more than 3500 s.
TEST_P(StoreContract, ExpireReplacesExpiry) {
  ASSERT_NO_ERR(store_->Set(ctx_, k("e"), "v", 0s));
  ASSERT_NO_ERR(store_->Expire(ctx_, k("e"), 60s));
  auto ttl = store_->TTL(ctx_, k("e"));
  EXPECT_GT(*ttl, 58s);
  EXPECT_LE(*ttl, 60s);
  ASSERT_NO_ERR(store_->Expire(ctx_, k("e"), 3600s));
  EXPECT_GT(*store_->TTL(ctx_, k("e")), 3500s);
}

// Remove's bool tells two callers which one deleted the key: only the first gets true.
TEST_P(StoreContract, RemoveTellsWhoRemovedTheKey) {
  ASSERT_NO_ERR(store_->Set(ctx_, k("rt"), "session", 60s));
  auto first = store_->Remove(ctx_, k("rt"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(*first);
  auto second = store_->Remove(ctx_, k("rt"));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(*second);
  EXPECT_TRUE(Is(store_->Get(ctx_, k("rt")).error(), ErrNotFound));
}

// The release of a lock: only the value's holder removes the key, and only while it holds it.
TEST_P(StoreContract, RemoveIfHoldsRemovesOnlyWhileTheKeyHoldsTheValue) {
  // The key now holds another holder's value, so the lapsed holder's release must return false and
  // leave the key in place.
  ASSERT_NO_ERR(store_->Set(ctx_, k("lock"), "next-holder", 60s));
  auto stale = store_->RemoveIfHolds(ctx_, k("lock"), "lapsed-holder");
  ASSERT_TRUE(stale.ok()) << stale.error().message();
  EXPECT_FALSE(*stale);
  EXPECT_EQ(*store_->Get(ctx_, k("lock")), "next-holder");
  auto own = store_->RemoveIfHolds(ctx_, k("lock"), "next-holder");
  ASSERT_TRUE(own.ok()) << own.error().message();
  EXPECT_TRUE(*own);
  EXPECT_TRUE(Is(store_->Get(ctx_, k("lock")).error(), ErrNotFound));
  auto missing = store_->RemoveIfHolds(ctx_, k("lock"), "next-holder");
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(*missing);
}

// Every operation on an already-cancelled context must fail with ErrCanceled. The reads afterwards
// show that the value, the absence of expiry and the absence of c2 are all unchanged.
TEST_P(StoreContract, CancelledContextChangesNothing) {
  ASSERT_NO_ERR(store_->Set(ctx_, k("c"), "7", 0s));
  Context done = ctx_.WithCancel();
  done.Cancel();
  const std::string key = k("c");
  const std::pair<const char*, std::function<Error()>> ops[] = {
      {"Del", [&] { return store_->Del(done, key); }},
      {"Expire", [&] { return store_->Expire(done, key, 60s); }},
      {"Get", [&] { return store_->Get(done, key).error(); }},
      {"Remove", [&] { return store_->Remove(done, key).error(); }},
      {"RemoveIfHolds", [&] { return store_->RemoveIfHolds(done, key, "7").error(); }},
      {"Incr", [&] { return store_->Incr(done, key).error(); }},
      {"Ping", [&] { return store_->Ping(done); }},
      {"Set", [&] { return store_->Set(done, key, "x", 0s); }},
      {"SetNX", [&] { return store_->SetNX(done, k("c2"), "x", 0s).error(); }},
      {"TTL", [&] { return store_->TTL(done, key).error(); }},
  };
  for (const auto& [name, op] : ops) {
    EXPECT_TRUE(Is(op(), ErrCanceled)) << name;
  }
  EXPECT_EQ(*store_->Get(ctx_, key), "7");
  EXPECT_EQ(*store_->TTL(ctx_, key), -1s);
  EXPECT_TRUE(Is(store_->Get(ctx_, k("c2")).error(), ErrNotFound));
}

// 8 threads each making 200 increments, so the counter must end at 1600.
TEST_P(StoreContract, AtomicUnderConcurrency) {
  testing::ExpectAtomicUnderConcurrency(*store_, prefix_, 8, 200);
}

// Memory always runs. Redis connects to HT_TEST_REDIS_ADDR with no password, database 0 and a 3 s
// timeout, or its tests are skipped.
INSTANTIATE_TEST_SUITE_P(Stores, StoreContract,
                         ::testing::Values(Backend{"Memory",
                                                   [] { return std::shared_ptr<Store>(NewMemory()); }},
                                           Backend{"Redis",
                                                   []() -> std::shared_ptr<Store> {
                                                     std::string addr = testing::TestRedisAddr();
                                                     if (addr.empty()) return nullptr;
                                                     return NewRedis(addr, "", 0, 3s);
                                                   }}),
                         [](const ::testing::TestParamInfo<Backend>& p) { return p.param.name; });

}  // namespace
}  // namespace ht::kvstore
