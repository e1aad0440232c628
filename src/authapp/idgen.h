#pragma once
// Time-ordered 64-bit ids: milliseconds since 2026-01-01 UTC (41 bits), node (10 bits),
// sequence within the millisecond (12 bits).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/result.h"
#include "core/timeutil.h"

namespace ht::authapp {

// "authapp: snowflake 时钟回拨（或系统时钟早于 epoch），拒绝生成 ID"
extern const Error ErrClockBackward;

constexpr int64_t kSnowflakeEpochMs = 1767225600000;  // 2026-01-01 00:00:00 UTC
constexpr int64_t kMaxNode = 1023;
constexpr int64_t kMaxSeq = 4095;

class snowflake {
 public:
  snowflake(int64_t node, NowFunc now) : node_(node), now_(std::move(now)) {}

  // At most 4096 ids per millisecond: the next one waits for the following millisecond, holding
  // the lock so every caller of the process waits with it.
  [[nodiscard]] Result<int64_t> next();
  int64_t node() const { return node_; }

 private:
  int64_t sinceEpochMs() const;

  std::mutex mu_;
  const int64_t node_;
  int64_t last_ = 0;
  int64_t seq_ = 0;
  NowFunc now_;
};

// SNOWFLAKE_NODE_ID's value: a decimal 0..1023 (sign allowed) is the node; unset, empty or
// anything else is node 1. Two processes must run with different nodes.
int64_t nodeIDFromEnv(const char* value);
std::unique_ptr<snowflake> newSnowflake();
std::unique_ptr<snowflake> newSnowflakeWithClock(int64_t node, NowFunc now);

// The generator of the process, made on first use with the node from the environment.
snowflake& defaultGen();
[[nodiscard]] Result<int64_t> nextID();

}  // namespace ht::authapp
