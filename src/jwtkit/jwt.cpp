#include "jwtkit/jwt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <climits>
#include <string>

#include "core/json.h"
#include "core/strings.h"

namespace ht::jwtkit {

const Error ErrEmptySecret = NewError("jwtkit: 签名密钥为空");
const Error ErrMalformed = NewError("jwtkit: token 格式非法");
const Error ErrBadSignature = NewError("jwtkit: 签名校验失败");
const Error ErrExpired = NewError("jwtkit: access_token 已过期");
const Error ErrWrongTyp = NewError("jwtkit: token 类型不是 access");
const Error ErrBadAlg = NewError("jwtkit: header.alg 必须为 HS256");

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Error wrapf(const Error& base, const std::string& detail) { return WrapMsg(base, base.message() + ": " + detail); }

Result<std::string> randBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return NewError("jwtkit: 读取加密随机源失败: RAND_bytes failed");
  }
  return out;
}

// HMAC-SHA256 keyed once per thread and secret: the one-shot HMAC() looks the algorithm up and
// derives the key's pads on every call, which costs five times the MAC of a token itself.
class keyedMac {
 public:
  keyedMac() = default;
  keyedMac(const keyedMac&) = delete;
  keyedMac& operator=(const keyedMac&) = delete;
  ~keyedMac() { reset(); }

  // False when OpenSSL refused a step; the caller then falls back to the one-shot form.
  bool sign(std::string_view secret, std::string_view input, unsigned char* out, size_t& len) {
    if (!ctx_ || secret != key_) {
      reset();
      if (!rekey(secret)) return false;
    } else if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) {
      return false;
    }
    return EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1 &&
           EVP_MAC_final(ctx_, out, &len, EVP_MAX_MD_SIZE) == 1;
  }

 private:
  bool rekey(std::string_view secret) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return false;
    ctx_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    if (!ctx_) return false;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), params) != 1) {
      reset();
      return false;
    }
    key_.assign(secret);
    return true;
  }
  void reset() {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

  std::string key_;
  EVP_MAC_CTX* ctx_ = nullptr;
};

constexpr size_t kMacSize = 32;

const Error errMacFailed = NewError("jwtkit: HMAC-SHA256 计算失败");

// The MAC, exactly 32 bytes, or an error: a MAC that could not be computed must never become an
// empty one, which an empty signature segment would match.
Result<std::string> sign(std::string_view secret, std::string_view input) {
  thread_local keyedMac keyed;
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (keyed.sign(secret, input, mac, len) && len == kMacSize) {
    return std::string(reinterpret_cast<char*>(mac), len);
  }
  unsigned int oneShot = 0;
  if (secret.size() > static_cast<size_t>(INT_MAX) ||
      HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &oneShot) == nullptr ||
      oneShot != kMacSize) {
    return errMacFailed;
  }
  return std::string(reinterpret_cast<char*>(mac), oneShot);
}

const std::string& encodeHeader() {
  // The header never changes: {"alg":"HS256","typ":"JWT"}.
  static const std::string seg = b64Encode(R"({"alg":"HS256","typ":"JWT"})");
  return seg;
}

std::string encodeClaims(const Claims& c) {
  json::Writer w;
  w.BeginObject()
      .Field("account_id", c.AccountID)
      .Field("identity_id", c.IdentityID)
      .Field("risk_level", c.RiskLevel)
      .Field("jti", c.Jti)
      .Field("typ", c.Typ)
      .Field("iat", c.Iat)
      .Field("exp", c.Exp)
      .EndObject();
  return b64Encode(w.str());
}

}  // namespace

namespace {

// Writes the encoding of in to out, which has room for (in.size() * 4 + 2) / 3 characters;
// returns how many it wrote.
size_t encodeInto(std::string_view in, char* out) {
  char* o = out;
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
  }
  return static_cast<size_t>(o - out);
}

// True when the signature segment is exactly the encoding we write of the expected MAC, compared
// in constant time.
bool canonicalSignature(std::string_view seg, const std::string& mac) {
  char enc[(EVP_MAX_MD_SIZE * 4 + 2) / 3];
  const size_t n = encodeInto(mac, enc);
  return seg.size() == n && CRYPTO_memcmp(seg.data(), enc, n) == 0;
}

}  // namespace

std::string b64Encode(std::string_view in) {
  std::string out((in.size() * 4 + 2) / 3, '\0');
  out.resize(encodeInto(in, out.data()));
  return out;
}

Result<std::string> b64Decode(std::string_view text) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int k = 0; k < 64; k++) t[static_cast<unsigned char>(kAlphabet[k])] = static_cast<int8_t>(k);
    return t;
  }();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Every token decodes its payload on every request: whole quanta of four symbols go three bytes
  // at a time; the first line break or bad byte leaves the rest to the symbol-by-symbol loop.
  std::string out(n / 4 * 3 + 3, '\0');
  char* o = out.data();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    if ((a | b | c | d) < 0) break;
    const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                       static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  uint32_t acc = 0;
  int bits = 0;
  size_t count = i;
  for (; i < n; i++) {
    const unsigned char c = in[i];
    // Line breaks are skipped, as the usual decoders do.
    if (c == '\r' || c == '\n') continue;
    int8_t v = table[c];
    if (v < 0) return NewError("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    count++;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (count % 4 == 1) return NewError("illegal base64 data at input byte " + std::to_string(n));
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

Result<std::string> Sign(std::string_view secret, const Claims& c) {
  if (secret.empty()) return ErrEmptySecret;
  std::string input;
  input.reserve(256);
  input.append(encodeHeader()).push_back('.');
  input.append(encodeClaims(c));
  auto mac = sign(secret, input);
  if (!mac.ok()) return mac.error();
  input.push_back('.');
  input.append(b64Encode(*mac));
  return input;
}

Result<Claims> Verify(std::string_view secret, std::string_view token) {
  return VerifyAt(secret, token, static_cast<int64_t>(time(nullptr)));
}

Result<Claims> VerifyAt(std::string_view secret, std::string_view token, int64_t nowUnix) {
  if (secret.empty()) return ErrEmptySecret;
  size_t dots = 0;
  for (char c : token) dots += c == '.';
  if (dots != 2) return wrapf(ErrMalformed, "期望 3 段，实际 " + std::to_string(dots + 1) + " 段");
  size_t d1 = token.find('.');
  size_t d2 = token.find('.', d1 + 1);
  std::string_view seg1 = token.substr(0, d1), seg2 = token.substr(d1 + 1, d2 - d1 - 1), seg3 = token.substr(d2 + 1);

  // Our own tokens carry exactly the header we write; any other is decoded and checked.
  if (seg1 != encodeHeader()) {
    auto headerJSON = b64Decode(seg1);
    if (!headerJSON.ok()) return wrapf(ErrMalformed, "header 不是合法的 base64url: " + headerJSON.error().message());
    std::string alg, typ;
    json::Fields hf;
    hf.Str("alg", &alg).Str("typ", &typ);
    if (auto err = hf.Decode(*headerJSON, json::Mode::Whole)) {
      return wrapf(ErrMalformed, "header 不是合法 JSON: " + err.message());
    }
    if (alg != "HS256") return wrapf(ErrBadAlg, "实际为 " + Quote(alg));
    if (typ != "JWT") return wrapf(ErrWrongTyp, "header.typ 实际为 " + Quote(typ));
  }

  // Without a MAC nothing can be vouched for: the token is refused, whatever its third segment.
  auto mac = sign(secret, token.substr(0, d2));
  if (!mac.ok() || mac->size() != kMacSize) return ErrBadSignature;
  const std::string& expected = *mac;
  // The spelling we write is compared as it stands; any other (line breaks, other trailing bits)
  // is decoded first.
  if (!canonicalSignature(seg3, expected)) {
    auto sig = b64Decode(seg3);
    if (!sig.ok()) return wrapf(ErrMalformed, "签名段不是合法的 base64url: " + sig.error().message());
    if (sig->size() != expected.size() || CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0) {
      return ErrBadSignature;
    }
  }

  auto payload = b64Decode(seg2);
  if (!payload.ok()) return wrapf(ErrMalformed, "payload 不是合法的 base64url: " + payload.error().message());
  Claims c;
  json::Fields cf;
  cf.Int("account_id", &c.AccountID)
      .Int("identity_id", &c.IdentityID)
      .Int("risk_level", &c.RiskLevel)
      .Str("jti", &c.Jti)
      .Str("typ", &c.Typ)
      .Int("iat", &c.Iat)
      .Int("exp", &c.Exp);
  if (auto err = cf.Decode(*payload, json::Mode::Whole)) {
    return wrapf(ErrMalformed, "payload 不是合法 JSON: " + err.message());
  }
  if (c.Typ != "access") return wrapf(ErrWrongTyp, "claims.typ 实际为 " + Quote(c.Typ));
  if (c.Exp <= nowUnix) return wrapf(ErrExpired, "exp=" + std::to_string(c.Exp));
  return c;
}

Result<std::string> NewJTI() {
  auto b = randBytes(16);
  if (!b.ok()) return b.error();
  return HexEncode(*b);
}

Result<RefreshToken> NewRefreshToken() {
  auto b = randBytes(32);
  if (!b.ok()) return b.error();
  RefreshToken t;
  t.raw = b64Encode(*b);
  t.hash = HashRefresh(t.raw);
  return t;
}

std::string HashRefresh(std::string_view raw) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), d);
  return HexEncode(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

bool RevokedBy(int64_t iat, TimePoint revokedAt) {
  // iat has no fraction, so iat <= revokedAt exactly when iat <= revokedAt's whole second; compared
  // in seconds, neither side can overflow whatever the two hold.
  return iat <= std::chrono::floor<std::chrono::seconds>(revokedAt).time_since_epoch().count();
}

Result<bool> IsRevoked(const Context& ctx, Revoker* r, const Claims& c) {
  if (!r) return false;
  auto at = r->RevokedAt(ctx, c.AccountID);
  if (!at.ok()) return at.error();
  if (!at->has_value()) return false;
  return RevokedBy(c.Iat, **at);
}

}  // namespace ht::jwtkit
