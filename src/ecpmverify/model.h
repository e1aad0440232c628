#pragma once
// The ad-value verification domain: key kinds, the decrypted plaintext, the verifier's input,
// result and settings, its result codes and the decryption errors.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ht::ecpmverify {

// Whose key pair is meant. None (0) means no kind was given; the verifier reads it as Server.
enum class KeyKind : int { None = 0, Server = 1, Client = 2 };
// "server", "client", or "unknown" for anything else.
[[nodiscard]] std::string_view ToString(KeyKind k);

struct EcpmPlain {
  std::string AdSourceID;
  double EcpmUSD = 0;
  std::string RequestID;  // empty when the plaintext carries none
  std::string Raw;        // the whole plaintext, trimmed
};

extern const Error ErrKeyNotFound;  // "ecpm: 私钥未配置"
extern const Error ErrBadKey;       // "ecpm: 私钥 PEM 解析失败或非 RSA 密钥"
extern const Error ErrBadBase64;    // "ecpm: base64 解码失败"
extern const Error ErrDecrypt;      // "ecpm: RSA 解密失败"
extern const Error ErrBadFormat;    // "ecpm: 明文格式异常"

// Verifier settings; Normalize fills the defaults.
struct Config {
  double USDRate = 0;               // yuan per US dollar when no yuan eCPM is available
  double EcpmCompareAbsTol = 0;     // |decrypted - reported| allowed
  double EcpmCompareRelTol = 0;     // the same relative to the larger magnitude
  double MaxReasonableEcpmUSD = 0;  // largest believable eCPM
  int64_t FallbackValueMicros = 0;  // value of an impression that could not be judged
  bool StrictClientSource = false;  // only changes the wording of code 5101

  // Non-positive (or NaN) floats take their defaults; a negative fallback becomes 0.
  void Normalize();
  // Tolerance comparison of a reported and a decrypted eCPM.
  [[nodiscard]] bool ecpmEquals(double a, double b) const;
};

// The settings the system runs with.
[[nodiscard]] Config DefaultConfig();

struct VerifyInput {
  std::string EncEcpm;     // base64 ciphertext of "<ad source>_<usd>[_<request id>]"
  std::string EncEcpmCNY;  // optional ciphertext of the same form holding the yuan eCPM
  std::string SecretID;
  double PlainEcpmUSD = 0;  // 0 when not reported
  std::string RequestID;
  std::string AdSourceID;
  std::string Source;  // "ssv" or "client"
  KeyKind KeyHint = KeyKind::None;
  std::string SlotID;
  std::string UserID;
  std::string EventID;
  std::string Currency;  // not read by the verifier
  std::string Platform;
  std::string AppCode;
};

struct VerifyResult {
  bool OK = false;
  int Code = 0;
  std::string Reason;
  std::string Source;
  std::string SlotID;
  std::string EventID;
  int64_t ValueMicros = 0;
  std::string Currency;
  double EcpmUSD = 0;
  double EcpmCNY = 0;
  double UsedRate = 0;
  EcpmPlain Plain;
  bool Degraded = false;
  bool Tampered = false;

  // Worth something and not forged; a degraded result with a fallback value counts.
  [[nodiscard]] bool IsUsable() const { return ValueMicros > 0 && !Tampered; }
};

// Result codes.
inline constexpr int CodeMissingCipher = 5101;
inline constexpr int CodeMissingSecretID = 5102;
inline constexpr int CodeKeyUnavailable = 5103;
inline constexpr int CodeBadBase64 = 5104;
inline constexpr int CodeDecryptFailed = 5105;
inline constexpr int CodeBadPlaintext = 5106;
inline constexpr int CodeBadKey = 5107;
inline constexpr int CodeEcpmMismatch = 5110;
inline constexpr int CodeRequestIDMismatch = 5111;
inline constexpr int CodeAdSourceMismatch = 5112;
inline constexpr int CodeNonPositiveEcpm = 5113;
inline constexpr int CodeEcpmTooHigh = 5114;

// 5101..5107: the platform or the server could not judge.
[[nodiscard]] constexpr bool IsPlatformSide(int64_t code) { return code >= 5101 && code <= 5107; }
// 5110..5114: the report contradicts itself or is not genuine.
[[nodiscard]] constexpr bool IsTampered(int64_t code) { return code >= 5110 && code <= 5114; }

}  // namespace ht::ecpmverify
