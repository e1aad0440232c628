/*
 * Checks the snowflake ID generator by feeding it fixed or queued clock readings. Each id keeps
 * milliseconds since kSnowflakeEpochMs above bit 22, the node in bits 12–21 and a per-millisecond
 * sequence in the low 12 bits, as the shifts and masks below read them back. The queued readings
 * push the generator into a spent sequence and into clock regressions, and a last test checks
 * which environment values nodeIDFromEnv accepts.
 */
#include "authapp/idgen.h"

#include <gtest/gtest.h>

#include <deque>

namespace ht::authapp {
namespace {

// A clock that hands out the given Unix milliseconds in order and then keeps the last one.
NowFunc scriptedClock(std::shared_ptr<std::deque<int64_t>> ms) {
  // The deque is shared, so every copy of the returned function uses the same queue. The last
  // reading is never popped, so calls past the end repeat it.
  return [ms] {
    int64_t v = ms->front();
    if (ms->size() > 1) ms->pop_front();
    return SysClock::time_point(std::chrono::milliseconds(v));
  };
}

constexpr int64_t kOneSecondIn = kSnowflakeEpochMs + 1000;  // 2026-01-01 00:00:01.000 UTC

TEST(Snowflake, LayoutOfAKnownInstant) {
  auto gen =
      newSnowflakeWithClock(1, [] { return SysClock::time_point(std::chrono::milliseconds(kOneSecondIn)); });
  auto id = gen->next();
  ASSERT_TRUE(id.ok());
  // 1000 ms << 22 is 4194304000; node 1 << 12 adds 4096; sequence 0 adds nothing: 4194308096.
  EXPECT_EQ(*id, 4194308096);
  EXPECT_EQ(*gen->next(), 4194308096 + 1);
}

TEST(Snowflake, The4097thIdOfAMillisecondWaitsForTheNext) {
  // 4097 readings of the same millisecond, then one of the next. Ids 1 to 4096 use sequences 0 to
  // 4095. The 4097th call finds the sequence spent and must read the clock again.
  auto ms = std::make_shared<std::deque<int64_t>>(4097, kOneSecondIn);
  ms->push_back(kOneSecondIn + 1);
  auto gen = newSnowflakeWithClock(3, scriptedClock(ms));
  int64_t prev = 0;
  for (int i = 0; i < 4096; i++) {
    auto id = gen->next();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id & 0xFFF, i);
    EXPECT_GT(*id, prev);
    prev = *id;
  }
  auto id = gen->next();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id >> 22, 1001);
  EXPECT_EQ((*id >> 12) & 0x3FF, 3);
  EXPECT_EQ(*id & 0xFFF, 0);
}

TEST(Snowflake, ClockGoingBackIsRefused) {
  struct Case {
    const char* name;
    std::deque<int64_t> ms;
    int idsBefore;  // ids handed out before the refusal
  };
  std::deque<int64_t> exhaustedThenBack(4097, kOneSecondIn);
  exhaustedThenBack.push_back(kOneSecondIn - 1);
  const Case cases[] = {
      {"back by a millisecond", {kOneSecondIn, kOneSecondIn - 1}, 1},
      {"before the epoch", {kSnowflakeEpochMs - 5}, 0},
      {"back while waiting for the next millisecond", exhaustedThenBack, 4096},
  };
  for (const Case& c : cases) {
    auto gen = newSnowflakeWithClock(1, scriptedClock(std::make_shared<std::deque<int64_t>>(c.ms)));
    for (int i = 0; i < c.idsBefore; i++) ASSERT_TRUE(gen->next().ok()) << c.name;
    auto id = gen->next();
    ASSERT_FALSE(id.ok()) << c.name;
    EXPECT_TRUE(Is(id.error(), ErrClockBackward)) << c.name;
  }
  EXPECT_EQ(ErrClockBackward.message(), "authapp: snowflake 时钟回拨（或系统时钟早于 epoch），拒绝生成 ID");
}

TEST(Snowflake, NodeFromTheEnvironment) {
  const std::pair<const char*, int64_t> cases[] = {
      {nullptr, 1}, {"", 1},   {"0", 0},    {"1023", 1023}, {"+7", 7},
      {"1024", 1},  {"-1", 1}, {"word", 1}, {"3.5", 1},
  };
  for (auto [value, want] : cases) EXPECT_EQ(nodeIDFromEnv(value), want) << (value ? value : "(unset)");
}

}  // namespace
}  // namespace ht::authapp
