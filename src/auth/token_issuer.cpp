/*
 * Keeps a login session's server state in the key-value store. IssueAsync signs an access token
 * and stores a JSON refresh record under the digest of a fresh refresh token. RevokeAll writes a
 * per-account time mark through kvRevoker as RFC 3339 text. RevokedSinceAsync reads that mark back
 * through parseRFC3339 and weighs it against a token's issue time. Whatever writes a key and
 * whatever reads it must build the key with the same function here.
 */
#include "auth/token_issuer.h"

#include <ctime>

#include "core/json.h"
#include "core/loop.h"
#include "core/strings.h"

namespace ht::auth {

const Error errNoKV = NewError("tokenIssuer: KV 未接线，refresh hash 无法落库");
const Error errRevoked = NewError("tokenIssuer: access_token 已被吊销");

std::string refreshSessionKey(std::string_view hash) { return "auth:rts:" + std::string(hash); }
std::string revokeKey(int64_t accountID) { return "auth:revoke:" + std::to_string(accountID); }

// Uses the same field names decodeRefreshSession reads, so renaming one side makes stored records
// unreadable.
std::string encodeRefreshSession(const refreshSession& s) {
  json::Writer w;
  w.BeginObject()
      .Field("account_id", s.AccountID)
      .Field("identity_id", s.IdentityID)
      .Field("risk_level", s.RiskLevel)
      .Field("iat", s.IssuedAt)
      .EndObject();
  return w.Take();
}

Result<refreshSession> decodeRefreshSession(std::string_view text) {
  if (text.size() > kMaxRefreshRecord) {
    return NewError("json: a refresh record is at most " + std::to_string(kMaxRefreshRecord) + " bytes");
  }
  refreshSession s;
  json::Fields f;
  f.Int("account_id", &s.AccountID)
      .Int("identity_id", &s.IdentityID)
      .Int("risk_level", &s.RiskLevel)
      .Int("iat", &s.IssuedAt);
  if (auto err = f.Decode(text, json::Mode::Whole)) return err;
  return s;
}

Result<IssuedTokens> TokenIssuer::Issue(const Context& ctx, int64_t accountID, int64_t identityID,
                                        int64_t riskLevel) {
  return RunBlocking(IssueAsync(ctx, accountID, identityID, riskLevel));
}

Task<Result<IssuedTokens>> tokenIssuer::IssueAsync(const Context& ctx, int64_t accountID, int64_t identityID,
                                                   int64_t riskLevel) {
  if (secret_.empty()) co_return jwtkit::ErrEmptySecret;
  if (!kv_) co_return errNoKV;
  // One now serves as the access token's issue time and expiry base and as the record's iat, which
  // the revocation check later compares against.
  int64_t now = UnixSeconds(now_());
  auto jti = jwtkit::NewJTI();
  if (!jti.ok()) co_return jti.error();
  auto access =
      jwtkit::Sign(secret_, {accountID, identityID, riskLevel, *jti, "access", now, now + kAccessTTLSeconds});
  if (!access.ok()) co_return access.error();
  auto refresh = jwtkit::NewRefreshToken();
  if (!refresh.ok()) co_return refresh.error();
  const std::string record = encodeRefreshSession({accountID, identityID, riskLevel, now});
  const std::string key = refreshSessionKey(refresh->hash);
  // SetNX rather than a plain write: on a digest collision the existing record is kept and the
  // issue fails instead of overwriting another session.
  auto stored = co_await kv_->SetNXAsync(ctx, key, record, kRefreshTTL);
  if (!stored.ok()) co_return Wrap(stored.error(), "tokenIssuer: 保存 refresh hash 失败");
  if (!*stored) co_return NewError("tokenIssuer: refresh hash 冲突，拒绝签发");
  co_return IssuedTokens{std::move(*access), std::move(refresh->raw), kAccessTTLSeconds};
}

Error tokenIssuer::RevokeAll(const Context& ctx, int64_t accountID) {
  if (!kv_) return errNoKV;
  // The mark uses this issuer's own clock, the same one IssueAsync stamps iat with, so both sides
  // of the later comparison come from one source.
  return kvRevoker(kv_.get()).MarkRevokedAt(ctx, accountID, now_());
}

std::shared_ptr<tokenIssuer> newTokenIssuer(std::string secret, std::shared_ptr<kvstore::Store> kv) {
  return std::make_shared<tokenIssuer>(std::move(secret), std::move(kv));
}

Error kvRevoker::MarkRevokedAt(const Context& ctx, int64_t accountID, jwtkit::TimePoint at) {
  if (!kv_) return errNoKV;
  return kv_->Set(ctx, revokeKey(accountID), formatRFC3339UTC(at), std::chrono::nanoseconds(0));
}

namespace {
// The stored mark as a time; a missing or empty mark is no revocation.
Result<std::optional<jwtkit::TimePoint>> revokedAtFrom(Result<std::string> v) {
  // A missing key and an empty value both mean no revocation. Any other store error is passed up,
  // so a failed read is never taken for no mark.
  if (!v.ok()) {
    if (Is(v.error(), kvstore::ErrNotFound)) return std::optional<jwtkit::TimePoint>();
    return v.error();
  }
  if (v->empty()) return std::optional<jwtkit::TimePoint>();
  // Text that does not parse is an error, not "no mark".
  auto t = parseRFC3339(*v);
  if (!t.ok()) return t.error();
  return std::optional<jwtkit::TimePoint>(*t);
}
}  // namespace

Result<std::optional<jwtkit::TimePoint>> kvRevoker::RevokedAt(const Context& ctx, int64_t accountID) {
  if (!kv_) return errNoKV;
  return revokedAtFrom(kv_->Get(ctx, revokeKey(accountID)));
}

Task<Result<bool>> kvRevoker::RevokedSinceAsync(const Context& ctx, int64_t accountID, int64_t issuedAt) {
  if (!kv_) co_return errNoKV;
  const std::string key = revokeKey(accountID);
  auto at = revokedAtFrom(co_await kv_->GetAsync(ctx, key));
  if (!at.ok()) co_return at.error();
  // True only when a mark exists and jwtkit::RevokedBy judges issuedAt to fall under it.
  co_return at->has_value() && jwtkit::RevokedBy(issuedAt, **at);
}

namespace {

// Reads exactly n decimal digits from pos, and fails if the range runs past the end or holds a
// non-digit.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int daysIn(int year, int mon) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return mon == 2 && leap ? 29 : kDays[mon - 1];
}

// A time point holds about 292 years either side of 1970. A mark beyond that is clamped rather
// than wrapped: one far in the future revokes every token issued so far, one far in the past none.
jwtkit::TimePoint clampedTime(int64_t secs, int64_t nanos) {
  using namespace std::chrono;
  using D = jwtkit::TimePoint::duration;
  constexpr int64_t maxSecs = duration_cast<seconds>(D::max()).count();
  constexpr int64_t minSecs = duration_cast<seconds>(D::min()).count();
  // Compared in whole seconds first, so converting the seconds into the time point's unit cannot
  // overflow.
  if (secs >= maxSecs) return jwtkit::TimePoint::max();
  if (secs <= minSecs) return jwtkit::TimePoint::min();
  return jwtkit::TimePoint(duration_cast<D>(seconds(secs)) + duration_cast<D>(nanoseconds(nanos)));
}

}  // namespace

Result<jwtkit::TimePoint> parseRFC3339(std::string_view s) {
  // The text comes from the store and is logged: at most a snippet of it is quoted.
  auto bad = [&] {
    return NewError("parsing time " + Quote(LogSnippet(s, 64)) + " as RFC 3339: cannot parse");
  };
  int year, mon, day, hour, min, sec;
  // Fixed layout YYYY-MM-DDTHH:MM:SS in the first 19 bytes; the size check of 20 leaves room for
  // at least the zone character that must follow.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, min) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  // Ranges are checked against the real month, so 2023-02-29 is refused; a seconds value of 60 is
  // refused too.
  if (mon < 1 || mon > 12 || day < 1 || day > daysIn(year, mon) || hour > 23 || min > 59 || sec > 59) {
    return bad();
  }
  size_t i = 19;
  int64_t nanos = 0;
  // Fraction digits fill nanoseconds from the tenths place down: ".5" gives 500000000 and ".123"
  // gives 123000000. Digits past the ninth are accepted but ignored, and a dot with no digit after
  // it is refused.
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // The offset is how far local time runs ahead of UTC, so it is subtracted below:
    // 12:00:00+08:00 becomes 04:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, unlike mktime, so the host's time zone never enters the
  // result.
  return clampedTime(static_cast<int64_t>(timegm(&tm)) - offset, nanos);
}

std::string formatRFC3339UTC(jwtkit::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a negative remainder is folded into the previous second:
  // -0.5 s becomes second -1 with fraction 500000000.
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // Trailing zeros are trimmed and a whole second gets no dot: 1.5 s prints ":01.5Z" and 2 s
  // prints ":02Z". parseRFC3339 reads both forms back.
  if (frac != 0) {
    char f[16];
    snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += "Z";
  return out;
}

}  // namespace ht::auth
