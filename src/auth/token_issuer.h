#pragma once
// The server side of a login session in the key-value store: issuing token pairs, the refresh
// record they rest on, and the per-account revocation mark.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/timeutil.h"
#include "jwtkit/jwt.h"
#include "kvstore/store.h"

namespace ht::auth {

constexpr int64_t kAccessTTLSeconds = 7200;
constexpr std::chrono::hours kRefreshTTL{24 * 30};

extern const Error errNoKV;      // "tokenIssuer: KV 未接线，refresh hash 无法落库"
extern const Error errRevoked;   // "tokenIssuer: access_token 已被吊销"

// "auth:rts:" + the 64-character refresh digest.
std::string refreshSessionKey(std::string_view hash);
// "auth:revoke:" + the account id in decimal.
std::string revokeKey(int64_t accountID);

// The stored refresh record; only iat moves on rotation.
struct refreshSession {
  int64_t AccountID = 0;
  int64_t IdentityID = 0;
  int64_t RiskLevel = 0;
  int64_t IssuedAt = 0;
};
std::string encodeRefreshSession(const refreshSession& s);
// A record this server writes is under 120 bytes. A longer value was not written by it, and is
// refused before it is decoded: decoding builds a tree many times the text's size, and the store
// may hand back values of up to 64 MiB.
constexpr size_t kMaxRefreshRecord = 1024;
[[nodiscard]] Result<refreshSession> decodeRefreshSession(std::string_view json);

struct IssuedTokens {
  std::string accessToken;
  std::string refreshToken;
  int64_t expiresIn = 0;
};

// What the login service calls to hand out a session.
class TokenIssuer {
 public:
  virtual ~TokenIssuer() = default;
  // The coroutine form, for the login on the I/O threads: the store write suspends.
  [[nodiscard]] virtual Task<Result<IssuedTokens>> IssueAsync(const Context& ctx, int64_t accountID,
                                                              int64_t identityID, int64_t riskLevel) = 0;
  // Runs IssueAsync on the calling thread (core/loop.h RunBlocking).
  [[nodiscard]] Result<IssuedTokens> Issue(const Context& ctx, int64_t accountID, int64_t identityID,
                                           int64_t riskLevel);
  [[nodiscard]] virtual Error RevokeAll(const Context& ctx, int64_t accountID) = 0;
};

class tokenIssuer final : public TokenIssuer {
 public:
  tokenIssuer(std::string secret, std::shared_ptr<kvstore::Store> kv, NowFunc now = SysClock::now)
      : secret_(std::move(secret)), kv_(std::move(kv)), now_(std::move(now)) {}

  [[nodiscard]] Task<Result<IssuedTokens>> IssueAsync(const Context& ctx, int64_t accountID,
                                                      int64_t identityID, int64_t riskLevel) override;
  // Logs the account out everywhere: every token and refresh record issued up to now is refused.
  [[nodiscard]] Error RevokeAll(const Context& ctx, int64_t accountID) override;

 private:
  std::string secret_;
  std::shared_ptr<kvstore::Store> kv_;
  NowFunc now_;
};

std::shared_ptr<tokenIssuer> newTokenIssuer(std::string secret, std::shared_ptr<kvstore::Store> kv);

// Revocation marks as RFC 3339 text under "auth:revoke:<id>".
class kvRevoker final : public jwtkit::Revoker {
 public:
  explicit kvRevoker(kvstore::Store* kv) : kv_(kv) {}
  // Writes the mark in UTC with nanoseconds; it has no expiry, since a shorter one could let
  // a 30-day refresh record outlive it.
  [[nodiscard]] Error MarkRevokedAt(const Context& ctx, int64_t accountID, jwtkit::TimePoint at) override;
  [[nodiscard]] Result<std::optional<jwtkit::TimePoint>> RevokedAt(const Context& ctx, int64_t accountID) override;
  // Whether a token issued at issuedAt (Unix seconds) has been revoked since; for coroutines, the
  // store read suspends instead of blocking.
  Task<Result<bool>> RevokedSinceAsync(const Context& ctx, int64_t accountID, int64_t issuedAt);

 private:
  kvstore::Store* kv_;
};

// RFC 3339 with optional fractional seconds and "Z" or a numeric offset.
[[nodiscard]] Result<jwtkit::TimePoint> parseRFC3339(std::string_view text);
std::string formatRFC3339UTC(jwtkit::TimePoint t);

}  // namespace ht::auth
