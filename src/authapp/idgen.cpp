/*
 * Builds 64-bit ids from a millisecond clock, a node number and a per-millisecond sequence. One
 * process-wide generator, made on first use, hands them out under a mutex.
 */
#include "authapp/idgen.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/strings.h"

namespace ht::authapp {

const Error ErrClockBackward = NewError("authapp: snowflake 时钟回拨（或系统时钟早于 epoch），拒绝生成 ID");

int64_t snowflake::sinceEpochMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count() -
         kSnowflakeEpochMs;
}

Result<int64_t> snowflake::next() {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t t = sinceEpochMs();
  // Also a clock before the epoch on the first call, since last_ starts at 0.
  if (t < last_) return ErrClockBackward;
  if (t > last_) {
    last_ = t;
    seq_ = 0;
  } else if (seq_ < kMaxSeq) {
    seq_++;
  } else {
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      t = sinceEpochMs();
      if (t < last_) return ErrClockBackward;
    } while (t <= last_);
    last_ = t;
    seq_ = 0;
  }
  // Milliseconds are shifted left by 22 bits, the node by 12, and the sequence takes the low bits.
  // For example, t=5, node 1 and sequence 0 give 5*4194304 + 4096 = 20975616.
  return (last_ << 22) | (node_ << 12) | seq_;
}

int64_t nodeIDFromEnv(const char* value) {
  if (!value || !*value) return 1;
  auto n = ParseInt(value);
  // An out-of-range or unparsable value falls back to node 1, for example "2000" or "abc".
  if (!n.ok() || *n < 0 || *n > kMaxNode) return 1;
  return *n;
}

std::unique_ptr<snowflake> newSnowflakeWithClock(int64_t node, NowFunc now) {
  return std::make_unique<snowflake>(node, std::move(now));
}

std::unique_ptr<snowflake> newSnowflake() {
  return newSnowflakeWithClock(nodeIDFromEnv(std::getenv("SNOWFLAKE_NODE_ID")), SysClock::now);
}

snowflake& defaultGen() {
  static std::unique_ptr<snowflake> gen = newSnowflake();
  return *gen;
}

Result<int64_t> nextID() { return defaultGen().next(); }

}  // namespace ht::authapp
