#pragma once
// The audit log of ad-value verifications: turns the verifier's event record into a typed row
// (lenient conversions, length limits, normalised values) and inserts it into
// advalue_verify_log.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "advalue/insert_batcher.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "db/db.h"
#include "ecpmverify/verify.h"

namespace ht::advalue {

extern const Error ErrNoDB;              // "advalue: VerifyLogRepo 未绑定数据库"
extern const Error ErrEmptyEvent;        // "advalue: sink 事件 kv 为空，已丢弃该行审计"
extern const Error ErrMissingAccountID;  // "advalue: 缺少 account_id，已丢弃该行审计"
extern const Error ErrNoDecryptor;       // "advalue: 未注入 ecpmverify.Decryptor"

// Receives a warning's text; defaultWarn writes it to the process log after "[advalue] ".
using WarnFunc = std::function<void(const std::string&)>;
void defaultWarn(const std::string& msg);

using ecpmverify::EventRecord;
using ecpmverify::EventValue;

struct verifyLogRow {
  uint64_t AccountID = 0;
  std::string EventID;
  std::string RequestID;
  std::string AdSourceID;
  std::string AdSlot;
  std::string Platform;
  std::string AppCode;
  std::string SecretID;
  std::string Source;
  std::string KeyKind;
  uint16_t VerifyCode = 0;
  std::string Category;
  bool IsTampered = false;
  bool IsDegraded = false;
  std::string Reason;
  int64_t ValueMicros = 0;
  double EcpmUSD = 0;
  double EcpmCNY = 0;
  double UsedRate = 0;
};

class VerifyLogRepo {
 public:
  // db may be null: every insert then fails with ErrNoDB.
  explicit VerifyLogRepo(std::shared_ptr<db::DB> db)
      : db_(std::move(db)),
        warn_(defaultWarn),
        batcher_(std::make_unique<insertBatcher>(
            [this](const Context& ctx, std::span<BatchItem* const> items) { return writeBatch(ctx, items); },
            [this] { return onTheWay_.load(std::memory_order_relaxed); })) {}
  VerifyLogRepo(const VerifyLogRepo&) = delete;
  VerifyLogRepo& operator=(const VerifyLogRepo&) = delete;

  // Converts one event record and writes it; a record without entries or without an account
  // is dropped (ErrEmptyEvent, ErrMissingAccountID). The caller keeps ctx, event and kv alive
  // until the task ends.
  [[nodiscard]] Task<Error> SaveFromMap(const Context& ctx, std::string_view event,
                                        const EventRecord* kv) const;

  // A row on its way, from before the work that produces it (the decryption) until that work is
  // done: concurrent inserts wait a little for such rows, to share a statement with them.
  class RowOnItsWay {
   public:
    explicit RowOnItsWay(const VerifyLogRepo& repo) : n_(&repo.onTheWay_) { n_->fetch_add(1); }
    RowOnItsWay(const RowOnItsWay&) = delete;
    RowOnItsWay& operator=(const RowOnItsWay&) = delete;
    ~RowOnItsWay() { n_->fetch_sub(1); }

   private:
    std::atomic<int>* const n_;
  };

  // Replaces the warning receiver; call before the repository is shared.
  void SetWarn(WarnFunc w) { warn_ = std::move(w); }

 private:
  [[nodiscard]] Task<Error> insert(const Context& ctx, std::string_view event, verifyLogRow row) const;
  Task<void> writeBatch(const Context& ctx, std::span<BatchItem* const> items) const;
  void warnf(const std::string& msg) const {
    if (warn_) warn_(msg);
  }

  std::shared_ptr<db::DB> db_;
  WarnFunc warn_;
  mutable std::atomic<int> onTheWay_{0};   // RowOnItsWay's count
  std::unique_ptr<insertBatcher> batcher_;  // concurrent inserts share statements
};

[[nodiscard]] std::shared_ptr<VerifyLogRepo> NewVerifyLogRepo(std::shared_ptr<db::DB> db);

// Row conversion, exposed for tests.
[[nodiscard]] verifyLogRow rowFromMap(const EventRecord& kv);
[[nodiscard]] std::string asString(const EventValue* v);
// Keeps at most n code points, and only cuts a text that is longer than n bytes too; every byte
// that is not part of valid UTF-8 becomes U+FFFD, cut or not.
[[nodiscard]] std::string fit(std::string s, size_t n);
[[nodiscard]] std::string normalizeSource(std::string_view s);
[[nodiscard]] std::string normalizeKeyKind(std::string_view s);
[[nodiscard]] uint16_t clampCode(int64_t code);
[[nodiscard]] std::string categoryFromFlags(int64_t code, bool tampered, bool degraded);
[[nodiscard]] uint64_t toUint64(const EventValue* v);
[[nodiscard]] int64_t toInt64(const EventValue* v);
[[nodiscard]] double asFloat64(const EventValue* v);
[[nodiscard]] bool asBool(const EventValue* v);
// A value written the way the warning shows it: texts quoted, absent as <nil>.
[[nodiscard]] std::string literalOf(const EventValue* v);

}  // namespace ht::advalue
