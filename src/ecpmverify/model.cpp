/*
 * Defines the decryption error values, the names of key kinds, and the Config defaulting and eCPM
 * tolerance comparison used by the verifier.
 */
#include "ecpmverify/model.h"

#include <cmath>

namespace ht::ecpmverify {

const Error ErrKeyNotFound = NewError("ecpm: 私钥未配置");
const Error ErrBadKey = NewError("ecpm: 私钥 PEM 解析失败或非 RSA 密钥");
const Error ErrBadBase64 = NewError("ecpm: base64 解码失败");
const Error ErrDecrypt = NewError("ecpm: RSA 解密失败");
const Error ErrBadFormat = NewError("ecpm: 明文格式异常");

std::string_view ToString(KeyKind k) {
  switch (k) {
    case KeyKind::Server:
      return "server";
    case KeyKind::Client:
      return "client";
    default:
      return "unknown";
  }
}

void Config::Normalize() {
  // !(x > 0) also catches NaN.
  if (!(USDRate > 0)) USDRate = 7.2;
  if (!(EcpmCompareAbsTol > 0)) EcpmCompareAbsTol = 0.0001;
  if (!(EcpmCompareRelTol > 0)) EcpmCompareRelTol = 0.001;
  if (!(MaxReasonableEcpmUSD > 0)) MaxReasonableEcpmUSD = 500;
  // A zero fallback is kept; only negative values are clamped.
  if (FallbackValueMicros < 0) FallbackValueMicros = 0;
}

// With the defaults, 10 and 10.005 differ by 0.005, which is above the absolute tolerance, but
// 0.005/10.005 is about 0.0005, so they are equal. 1 and 1.01 give about 0.0099 and are unequal.
bool Config::ecpmEquals(double a, double b) const {
  if (a == b) return true;
  double d = std::fabs(a - b);
  if (d <= EcpmCompareAbsTol) return true;
  double m = std::fmax(std::fabs(a), std::fabs(b));
  // A NaN in either input makes d NaN, so the absolute test above fails and the result is false.
  if (std::isnan(m) || std::isnan(d)) return false;
  if (m <= 0) return true;
  return d / m <= EcpmCompareRelTol;
}

Config DefaultConfig() {
  Config c;
  c.Normalize();
  return c;
}

}  // namespace ht::ecpmverify
