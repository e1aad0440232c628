/*
 * Verify takes a report through checks in a fixed order. A missing ciphertext or secret ID
 * degrades the result to the fallback value. Decryption errors become tampered results or degraded
 * results with zero value. The decrypted plaintext is then compared with the reported fields and
 * with the eCPM bounds. Finally the yuan value comes from the optional yuan ciphertext, or from
 * the configured rate. Every outcome goes through emit, which builds an EventRecord and passes it
 * to the sink when one is set.
 */
#include "ecpmverify/verify.h"

#include <cmath>

namespace ht::ecpmverify {
namespace {
// Without a decryptor no key can be used; reported like any other unusable key.
const Error errNoDecryptor = NewError("ecpm: no decryptor");
}  // namespace

// Keys keep their first insertion order; setting an existing key replaces its value in place,
// found by a linear scan.
void EventRecord::Set(std::string key, EventValue v) {
  for (auto& [k, val] : entries_) {
    if (k == key) {
      val = std::move(v);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(v));
}

// The pointer points into entries_ and may dangle after a later Set appends and reallocates.
const EventValue* EventRecord::Find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

int64_t toMicros(double yuan) {
  // NaN, infinities, zero and negatives all give 0.
  if (!std::isfinite(yuan) || !(yuan > 0)) return 0;
  // Adding 0.5 and flooring rounds halves upward, so a product of 2.5 becomes 3.
  double micros = std::floor(yuan * 1000000.0 + 0.5);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (!(micros < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(micros);
}

Verifier::Verifier(std::shared_ptr<const Decryptor> dec, Config cfg, Sink sink)
    : dec_(std::move(dec)), cfg_(cfg), sink_(std::move(sink)) {
  // A caller's zero Config gets its defaults here, and both the rate and the ceiling used in
  // Verify depend on them.
  cfg_.Normalize();
}

Verifier NewVerifier(std::shared_ptr<const Decryptor> dec, Config cfg, Sink sink) {
  return Verifier(std::move(dec), cfg, std::move(sink));
}

// The value is forced to 0 and Tampered is set, so IsUsable is false whatever the fallback.
VerifyResult Verifier::tamper(VerifyResult base, int code, std::string_view reason, const VerifyInput& in,
                              KeyKind kind) const {
  base.Code = code;
  base.Reason = std::string(reason);
  base.Tampered = true;
  base.ValueMicros = 0;
  emit(EventTampered, base, in, kind);
  return base;
}

// The result is degraded but worth nothing, so it is not usable either.
VerifyResult Verifier::degradeWithZero(VerifyResult base, int code, std::string_view reason,
                                       const VerifyInput& in, KeyKind kind) const {
  base.Code = code;
  base.Reason = std::string(reason);
  base.Degraded = true;
  base.ValueMicros = 0;
  emit(EventDegraded, base, in, kind);
  return base;
}

VerifyResult Verifier::degrade(VerifyResult base, int code, std::string_view reason, const VerifyInput& in,
                               KeyKind kind) const {
  base.Code = code;
  base.Reason = std::string(reason);
  base.Degraded = true;
  base.ValueMicros = cfg_.FallbackValueMicros;
  // EcpmCNY shows the fallback in yuan; for example, 50000 micros gives 0.05.
  base.EcpmCNY = static_cast<double>(cfg_.FallbackValueMicros) / 1000000.0;
  emit(EventDegraded, base, in, kind);
  return base;
}

void Verifier::emit(std::string_view event, const VerifyResult& r, const VerifyInput& in,
                    KeyKind kind) const {
  // Without a sink, no record is built.
  if (!sink_) return;
  EventRecord kv;
  kv.Set("account_id", in.UserID);
  kv.Set("event_id", r.EventID);
  kv.Set("request_id", r.Plain.RequestID);
  kv.Set("ad_source_id", r.Plain.AdSourceID);
  kv.Set("slot", r.SlotID);
  kv.Set("platform", in.Platform);
  kv.Set("app_code", in.AppCode);
  kv.Set("secret_id", in.SecretID);
  kv.Set("source", r.Source);
  // None appears as "unknown" in records of results returned before the kind is settled.
  kv.Set("key_kind", std::string(ToString(kind)));
  kv.Set("code", static_cast<int64_t>(r.Code));
  kv.Set("reason", r.Reason);
  kv.Set("tampered", r.Tampered);
  kv.Set("degraded", r.Degraded);
  kv.Set("value_micros", r.ValueMicros);
  kv.Set("ecpm_usd", r.EcpmUSD);
  kv.Set("ecpm_cny", r.EcpmCNY);
  kv.Set("used_rate", r.UsedRate);
  sink_(event, kv);
}

VerifyResult Verifier::Verify(const VerifyInput& in) const {
  VerifyResult base;
  // An empty source counts as "client", so only an explicit "ssv" or the strict setting picks the
  // first wording below.
  base.Source = in.Source.empty() ? "client" : in.Source;
  base.SlotID = in.SlotID;
  base.EventID = in.EventID;
  base.Currency = "CNY";

  // Until the kind is settled the record shows the hint as it came.
  KeyKind kind = in.KeyHint;
  if (in.EncEcpm.empty()) {
    if (base.Source == "ssv" || cfg_.StrictClientSource) {
      return degrade(std::move(base), CodeMissingCipher, "加密串缺失", in, kind);
    }
    return degrade(std::move(base), CodeMissingCipher, "客户端加密串缺失", in, kind);
  }
  if (in.SecretID.empty()) return degrade(std::move(base), CodeMissingSecretID, "SecretID 缺失", in, kind);

  // The default to Server applies only after the input checks, so degraded results above still
  // record the original hint.
  if (kind == KeyKind::None) kind = KeyKind::Server;

  // errNoDecryptor matches none of the errors tested below, so it ends in the generic
  // key-unavailable result.
  Result<EcpmPlain> plain =
      dec_ ? dec_->Decrypt(kind, in.SecretID, in.EncEcpm) : Result<EcpmPlain>(errNoDecryptor);
  if (!plain.ok()) {
    const Error& err = plain.error();
    // Bad base64 or a malformed plaintext counts as tampering; a failed RSA decryption and key
    // problems degrade with zero value.
    if (Is(err, ErrBadBase64)) return tamper(std::move(base), CodeBadBase64, "base64 解码失败", in, kind);
    if (Is(err, ErrDecrypt))
      return degradeWithZero(std::move(base), CodeDecryptFailed, "RSA 解密失败", in, kind);
    if (Is(err, ErrBadFormat)) return tamper(std::move(base), CodeBadPlaintext, "明文格式异常", in, kind);
    if (Is(err, ErrKeyNotFound)) {
      return degradeWithZero(std::move(base), CodeKeyUnavailable,
                             "私钥未配置（后台未生成 Key 或 Key ID 不匹配）", in, kind);
    }
    if (Is(err, ErrBadKey)) {
      return degradeWithZero(std::move(base), CodeBadKey, "私钥 PEM 解析失败（配置内容有误）", in, kind);
    }
    return degradeWithZero(std::move(base), CodeKeyUnavailable, "密钥不可用", in, kind);
  }

  base.Plain = std::move(*plain);
  base.EcpmUSD = base.Plain.EcpmUSD;
  const double usd = base.EcpmUSD;

  // A reported 0 means not reported, and the comparison is skipped.
  if (in.PlainEcpmUSD > 0 && !cfg_.ecpmEquals(in.PlainEcpmUSD, usd)) {
    return tamper(std::move(base), CodeEcpmMismatch, "解密 eCPM 与明文 eCPM 不一致", in, kind);
  }
  // Request and ad source IDs are compared only when both sides carry one.
  if (!in.RequestID.empty() && !base.Plain.RequestID.empty() && in.RequestID != base.Plain.RequestID) {
    return tamper(std::move(base), CodeRequestIDMismatch, "RequestId 不一致", in, kind);
  }
  if (!in.AdSourceID.empty() && !base.Plain.AdSourceID.empty() && in.AdSourceID != base.Plain.AdSourceID) {
    return tamper(std::move(base), CodeAdSourceMismatch, "广告源 ID 不一致", in, kind);
  }
  // NaN passes both bounds, as neither comparison holds for it.
  if (usd <= 0) return tamper(std::move(base), CodeNonPositiveEcpm, "eCPM 非正数", in, kind);
  if (usd > cfg_.MaxReasonableEcpmUSD)
    return tamper(std::move(base), CodeEcpmTooHigh, "eCPM 超出合理上限", in, kind);

  double cny = 0, rate = 0;
  // The yuan ciphertext uses the same kind and secret ID, and its plaintext's number is read as
  // yuan. A failure here never fails the verification.
  if (!in.EncEcpmCNY.empty() && dec_) {
    auto yuan = dec_->Decrypt(kind, in.SecretID, in.EncEcpmCNY);
    // The yuan figure prices the impression, so it is held to the same ceiling as the dollar one
    // (expressed in yuan); a figure above it is treated like a failed decryption and the dollar
    // eCPM is converted at the rate instead.
    const double ceiling = cfg_.MaxReasonableEcpmUSD * cfg_.USDRate;
    // With the defaults, the ceiling is 500 × 7.2 = 3600 yuan.
    if (yuan.ok() && yuan->EcpmUSD > 0 && yuan->EcpmUSD <= ceiling) cny = yuan->EcpmUSD;
  }
  // For example, 2.5 USD at the default rate gives 18 yuan and 18000000 micros. UsedRate stays 0
  // when the yuan figure was used.
  if (!(cny > 0)) {
    rate = cfg_.USDRate;
    cny = usd * rate;
  }
  base.EcpmCNY = cny;
  base.UsedRate = rate;
  base.ValueMicros = toMicros(cny);
  base.OK = true;
  base.Code = 0;
  base.Reason.clear();
  // Every successful result is recorded here, with a Code of 0 and an empty reason.
  emit(EventVerified, base, in, kind);
  return base;
}

}  // namespace ht::ecpmverify
