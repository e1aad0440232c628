#pragma once
// The eCPM verifier: decrypts a report's eCPM, checks it against the plain values, prices the
// impression in micros (millionths of a yuan) and announces the outcome to an event sink.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ecpmverify/decrypt.h"
#include "ecpmverify/model.h"

namespace ht::ecpmverify {

// One typed value of an event record; monostate is a present but empty (nil) value.
using EventValue =
    std::variant<std::monostate, std::string, int64_t, int32_t, uint64_t, uint32_t, double, float, bool>;

// A flat record of named values, in the order they were added.
class EventRecord {
 public:
  void Set(std::string key, EventValue v);
  // nullptr when the key is absent.
  [[nodiscard]] const EventValue* Find(std::string_view key) const;
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] const std::vector<std::pair<std::string, EventValue>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, EventValue>> entries_;
};

// Receives each outcome ("ad_ecpm_verified", "ad_ecpm_tampered", "ad_ecpm_degraded") on the
// verifying thread.
using Sink = std::function<void(std::string_view event, const EventRecord& kv)>;

inline constexpr std::string_view EventVerified = "ad_ecpm_verified";
inline constexpr std::string_view EventTampered = "ad_ecpm_tampered";
inline constexpr std::string_view EventDegraded = "ad_ecpm_degraded";

class Verifier {
 public:
  // cfg is normalised here.
  Verifier(std::shared_ptr<const Decryptor> dec, Config cfg, Sink sink);

  // Never fails: every problem is a result code. Emits exactly one event.
  [[nodiscard]] VerifyResult Verify(const VerifyInput& in) const;

  [[nodiscard]] const Config& config() const { return cfg_; }

 private:
  VerifyResult tamper(VerifyResult base, int code, std::string_view reason, const VerifyInput& in,
                      KeyKind kind) const;
  VerifyResult degradeWithZero(VerifyResult base, int code, std::string_view reason, const VerifyInput& in,
                               KeyKind kind) const;
  VerifyResult degrade(VerifyResult base, int code, std::string_view reason, const VerifyInput& in,
                       KeyKind kind) const;
  void emit(std::string_view event, const VerifyResult& r, const VerifyInput& in, KeyKind kind) const;

  std::shared_ptr<const Decryptor> dec_;
  Config cfg_;
  Sink sink_;
};

[[nodiscard]] Verifier NewVerifier(std::shared_ptr<const Decryptor> dec, Config cfg, Sink sink);

// Yuan to micros, rounding half up; 0 for NaN, infinities, values not above 0 and values whose
// micros do not fit in 64 bits (such a price cannot be genuine).
[[nodiscard]] int64_t toMicros(double yuan);

}  // namespace ht::ecpmverify
