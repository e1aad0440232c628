#pragma once
// Access tokens (compact HS256 JWTs), refresh tokens (random, stored only as a SHA-256 digest),
// token ids, and the revocation rule. No state; the clock is read only inside Verify.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"

namespace ht::jwtkit {

extern const Error ErrEmptySecret;   // "jwtkit: 签名密钥为空"
extern const Error ErrMalformed;     // "jwtkit: token 格式非法"
extern const Error ErrBadSignature;  // "jwtkit: 签名校验失败"
extern const Error ErrExpired;       // "jwtkit: access_token 已过期"
extern const Error ErrWrongTyp;      // "jwtkit: token 类型不是 access"
extern const Error ErrBadAlg;        // "jwtkit: header.alg 必须为 HS256"

struct Claims {
  int64_t AccountID = 0;
  int64_t IdentityID = 0;
  int64_t RiskLevel = 0;
  std::string Jti;
  std::string Typ;
  int64_t Iat = 0;
  int64_t Exp = 0;
};

using TimePoint = std::chrono::system_clock::time_point;

// Reads and writes the per-account revocation mark.
class Revoker {
 public:
  virtual ~Revoker() = default;
  [[nodiscard]] virtual Error MarkRevokedAt(const Context& ctx, int64_t accountID, TimePoint at) = 0;
  // nullopt when no revocation is recorded.
  [[nodiscard]] virtual Result<std::optional<TimePoint>> RevokedAt(const Context& ctx, int64_t accountID) = 0;
};

[[nodiscard]] Result<std::string> Sign(std::string_view secret, const Claims& c);
[[nodiscard]] Result<Claims> Verify(std::string_view secret, std::string_view token);
// Verify against an explicit "now" in Unix seconds (Verify passes the system clock).
[[nodiscard]] Result<Claims> VerifyAt(std::string_view secret, std::string_view token, int64_t nowUnix);

[[nodiscard]] Result<std::string> NewJTI();
struct RefreshToken {
  std::string raw;
  std::string hash;
};
[[nodiscard]] Result<RefreshToken> NewRefreshToken();
// SHA-256 of the raw token, 64 lower-case hex characters.
std::string HashRefresh(std::string_view raw);

// iat (whole seconds) at or before the recorded revocation time means revoked.
[[nodiscard]] Result<bool> IsRevoked(const Context& ctx, Revoker* r, const Claims& c);
bool RevokedBy(int64_t iat, TimePoint revokedAt);

// base64url without padding; decoding refuses "=" and characters outside the alphabet.
std::string b64Encode(std::string_view bytes);
[[nodiscard]] Result<std::string> b64Decode(std::string_view text);

}  // namespace ht::jwtkit
