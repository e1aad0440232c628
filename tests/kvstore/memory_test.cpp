/*
 * Tests the in-memory store under an injected clock. It checks that expiry falls exactly at set
 * time plus ttl, and how SetNX, Incr, Expire and Remove behave on expired entries. It also checks
 * that a failed Incr keeps the stored value, and that the background sweeper and its shutdown
 * work. Each Memory is built from opts(), whose now reads the fixture's FakeClock, so time moves
 * only when a test advances it or sets elapsed.
 */
#include "kvstore/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kvstore/support.h"

namespace ht::kvstore {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  // Atomic because the sweeper thread reads now() while the test thread advances time.
  std::atomic<Memory::Clock::duration> elapsed{Memory::Clock::duration::zero()};
  const Memory::Clock::time_point start = Memory::Clock::time_point() + 1000h;
  Memory::Clock::time_point now() const { return start + elapsed.load(); }
  // A load followed by a store; only the test thread writes elapsed.
  void advance(std::chrono::nanoseconds d) { elapsed = elapsed.load() + d; }
};

class MemoryTest : public ::testing::Test {
 protected:
  Memory::Options opts() {
    Memory::Options o;
    // The lambda captures the fixture, so a Memory must not outlive it.
    o.now = [this] { return clock_.now(); };
    return o;
  }
  FakeClock clock_;
  Context ctx_ = Context::Background();
};

TEST_F(MemoryTest, ExpiresExactlyAtExpireAt) {
  const struct {
    std::chrono::nanoseconds after;
    bool live;
    std::chrono::nanoseconds ttl;
  } cases[] = {
      {0s, true, 10s},
      {10s - 1ns, true, 1ns},
      {10s, false, 0s},
      {11s, false, 0s},
  };
  for (const auto& c : cases) {
    Memory m(opts());
    // The clock is shared by all cases while each Memory is new, so every case restarts at zero.
    clock_.elapsed = 0s;
    ASSERT_NO_ERR(m.Set(ctx_, "k", "v", 10s));
    clock_.advance(c.after);
    auto got = m.Get(ctx_, "k");
    auto ttl = m.TTL(ctx_, "k");
    // At 10 s less 1 ns exactly 1 ns remains; at 10 s the entry is already gone.
    if (c.live) {
      EXPECT_EQ(*got, "v") << c.after.count();
      EXPECT_EQ(*ttl, c.ttl) << c.after.count();
    } else {
      EXPECT_TRUE(Is(got.error(), ErrNotFound)) << c.after.count();
      EXPECT_TRUE(Is(ttl.error(), ErrNotFound)) << c.after.count();
      EXPECT_EQ(m.Len(), 0u) << "a lookup removes what it finds expired";
    }
  }
}

TEST_F(MemoryTest, SetNXOverExpiredEntrySucceeds) {
  Memory m(opts());
  ASSERT_TRUE(*m.SetNX(ctx_, "k", "old", 1s));
  clock_.advance(1s);
  auto won = m.SetNX(ctx_, "k", "new", 5s);
  ASSERT_TRUE(won.ok());
  EXPECT_TRUE(*won);
  EXPECT_EQ(*m.Get(ctx_, "k"), "new");
  EXPECT_EQ(*m.TTL(ctx_, "k"), 5s);
}

TEST_F(MemoryTest, IncrKeepsTheWindowAndRestartsAfterIt) {
  Memory m(opts());
  EXPECT_EQ(*m.Incr(ctx_, "n"), 1);
  ASSERT_NO_ERR(m.Expire(ctx_, "n", 10s));
  clock_.advance(4s);
  EXPECT_EQ(*m.Incr(ctx_, "n"), 2);
  // The expiry set at t = 0 with 10 s has 6 s left after 4 s; Incr leaves the expiry alone.
  EXPECT_EQ(*m.TTL(ctx_, "n"), 6s);
  clock_.advance(6s);
  EXPECT_EQ(*m.Incr(ctx_, "n"), 1) << "an expired counter starts over";
  // A TTL of -1s means the restarted counter has no expiry.
  EXPECT_EQ(*m.TTL(ctx_, "n"), -1s);
}

TEST_F(MemoryTest, IncrErrors) {
  Memory m(opts());
  ASSERT_NO_ERR(m.Set(ctx_, "word", "abc", 0s));
  // This is the largest int64, so one more overflows.
  ASSERT_NO_ERR(m.Set(ctx_, "max", "9223372036854775807", 0s));
  const struct {
    const char* key;
    const char* want;
    const char* kept;
  } cases[] = {
      {"word",
       "kvstore: INCR word: value is not an integer: strconv.ParseInt: parsing \"abc\": invalid syntax",
       "abc"},
      {"max", "kvstore: INCR max: increment would overflow", "9223372036854775807"},
  };
  for (const auto& c : cases) {
    auto n = m.Incr(ctx_, c.key);
    ASSERT_FALSE(n.ok()) << c.key;
    EXPECT_EQ(n.error().message(), c.want);
    // A failed Incr leaves the stored value unchanged.
    EXPECT_EQ(*m.Get(ctx_, c.key), c.kept);
  }
}

TEST_F(MemoryTest, ExpireOnExpiredKeyCreatesNothing) {
  Memory m(opts());
  ASSERT_NO_ERR(m.Set(ctx_, "k", "v", 1s));
  clock_.advance(2s);
  // Expire on an expired key returns no error and does not bring the key back.
  EXPECT_NO_ERR(m.Expire(ctx_, "k", 60s));
  EXPECT_TRUE(Is(m.Get(ctx_, "k").error(), ErrNotFound));
}

TEST_F(MemoryTest, RemoveOfExpiredKeyRemovesNothing) {
  Memory m(opts());
  ASSERT_NO_ERR(m.Set(ctx_, "k", "v", 1s));
  // At exactly 1 s the entry counts as expired, so Remove reports that nothing was removed.
  clock_.advance(1s);
  auto removed = m.Remove(ctx_, "k");
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_FALSE(*removed);
}

TEST_F(MemoryTest, SweeperRemovesExpiredEntries) {
  Memory::Options o = opts();
  o.sweepEvery = 1ms;
  Memory m(o);
  ASSERT_NO_ERR(m.Set(ctx_, "short", "v", 1s));
  ASSERT_NO_ERR(m.Set(ctx_, "long", "v", 1h));
  ASSERT_NO_ERR(m.Set(ctx_, "forever", "v", 0s));
  clock_.advance(1s);
  // Polls for up to about 5 s while the 1 ms sweeper runs on its own thread.
  for (int i = 0; i < 5000 && m.Len() != 2; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(m.Len(), 2u);
  m.Close();
  // A second Close is expected to return normally.
  m.Close();
  EXPECT_EQ(*m.Get(ctx_, "forever"), "v") << "Close stops only the sweeper";
}

TEST_F(MemoryTest, DestructorStopsTheSweeper) {
  // With the default 60 s period the destructor must not wait for a tick.
  auto m = NewMemory();
  ASSERT_NO_ERR(m->Set(ctx_, "k", "v", 0s));
  m.reset();
}

}  // namespace
}  // namespace ht::kvstore
