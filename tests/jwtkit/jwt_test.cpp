/*
 * Checks HS256 token signing and verification against a reference token built here from OpenSSL's
 * base64 and HMAC. It also covers malformed and refused tokens, strict expiry, the failure of both
 * calls when no MAC can be had, sub-second revocation times, base64url decoding, and random
 * refresh tokens and JTIs. refToken builds tokens without going through Sign. So the known-answer
 * test compares against bytes the library did not produce, and the refusal cases can sign headers
 * and payloads that Sign would never write. The no-MAC test changes OpenSSL's process-wide default
 * properties and restores them before asserting anything.
 */
#include "jwtkit/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace ht::jwtkit {
namespace {

const std::string kSecret = "test-secret-0123456789";

// Independent base64url for the known-answer vector: OpenSSL's standard base64, translated.
std::string refB64URL(const std::string& in) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a
  // terminating NUL; a 32-byte MAC needs 4 * 11 + 1 = 45.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // n counts the characters without the NUL, so the resize drops it; the padding is then stripped,
  // since token segments are unpadded.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Translates the standard alphabet's '+' and '/' into the URL-safe '-' and '_'.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string refToken(const std::string& secret, const std::string& header, const std::string& payload) {
  std::string input = refB64URL(header) + "." + refB64URL(payload);
  // HMAC-SHA-256 yields 32 bytes; len receives the count actually written.
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + refB64URL(std::string(reinterpret_cast<char*>(mac), len));
}

// Claims are filled in the order in which the expected payload JSON below lists them, with only
// exp varying.
Claims sample(int64_t exp) { return {42, 7, 1, "0123456789abcdef0123456789abcdef", "access", 1000, exp}; }

TEST(Jwt, KnownAnswerVector) {
  // The expiry lies far enough ahead that Verify, which checks against the current time, accepts
  // the token.
  auto tok = Sign(kSecret, sample(4102444800));
  ASSERT_TRUE(tok.ok());
  std::string want =
      refToken(kSecret, R"({"alg":"HS256","typ":"JWT"})",
               R"({"account_id":42,"identity_id":7,"risk_level":1,)"
               R"("jti":"0123456789abcdef0123456789abcdef","typ":"access","iat":1000,"exp":4102444800})");
  EXPECT_EQ(*tok, want);
  // The header JSON is 27 bytes, nine whole groups of three, so it encodes to 36 characters with
  // no tail.
  EXPECT_EQ(tok->substr(0, tok->find('.')).size(), 36u);
  // 32 MAC bytes are ten groups of three (40 characters) plus two bytes, which take 3 more
  // characters, for 43 in all.
  EXPECT_EQ(tok->substr(tok->rfind('.') + 1).size(), 43u);
  auto c = Verify(kSecret, *tok);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->AccountID, 42);
  EXPECT_EQ(c->Jti, "0123456789abcdef0123456789abcdef");
  // The signature spelled another way decodes to the same MAC and is accepted too: a line break
  // inside, or other bits in the last character's unused low two.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string loose = *tok;
  // The last of those 3 characters holds 18 bits for 16 real ones; flipping the lowest bit of its
  // alphabet index touches only an unused bit.
  loose.back() = alphabet[alphabet.find(loose.back()) ^ 1];
  EXPECT_TRUE(Verify(kSecret, loose).ok());
  EXPECT_TRUE(Verify(kSecret, tok->substr(0, tok->size() - 10) + "\n" + tok->substr(tok->size() - 10)).ok());
  // A header written another way (keys reordered, spaced) is decoded and accepted too.
  auto other = Verify(kSecret, refToken(kSecret, R"({"typ": "JWT", "alg": "HS256"})",
                                        R"({"account_id":43,"typ":"access","exp":4102444800})"));
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(other->AccountID, 43);
  // An empty secret is refused on both sides, even for an otherwise valid token.
  EXPECT_TRUE(Is(Sign("", sample(1)).error(), ErrEmptySecret));
  EXPECT_TRUE(Is(Verify("", *tok).error(), ErrEmptySecret));
}

TEST(Jwt, MalformedAndRefusedTokens) {
  // Splits a valid token at its first and last dots into the header, payload and signature
  // segments, which the cases reassemble.
  const std::string good = *Sign(kSecret, sample(4102444800));
  const std::string h = good.substr(0, good.find('.'));
  const std::string p = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  const std::string s = good.substr(good.rfind('.') + 1);
  // A well-formed claims body, so that the header-only cases fail for their header alone.
  const std::string goodPayload =
      R"({"account_id":42,"identity_id":7,"risk_level":1,"jti":"x","typ":"access","iat":1000,"exp":4102444800})";
  struct Case {
    std::string name, token;
    const Error* want;
    std::string detail;
  } cases[] = {
      {"empty", "", &ErrMalformed, "期望 3 段，实际 1 段"},
      {"two", h + "." + p, &ErrMalformed, "期望 3 段，实际 2 段"},
      {"four", good + ".x", &ErrMalformed, "期望 3 段，实际 4 段"},
      {"padded header", h + "=." + p + "." + s, &ErrMalformed, "header 不是合法的 base64url"},
      {"foreign char", h + "." + p + "." + s.substr(0, 42) + "+", &ErrMalformed,
       "签名段不是合法的 base64url"},
      {"header not json", refB64URL("nope") + "." + p + "." + s, &ErrMalformed, "header 不是合法 JSON"},
      // The header is decoded before the signature is checked: anyone can send one nested without end.
      {"header nested deep",
       refB64URL(R"({"alg":"HS256","x":)" + std::string(200000, '[') + "]}") + "." + p + "." + s,
       &ErrMalformed, "header 不是合法 JSON"},
      {"alg none", refToken(kSecret, R"({"alg":"none","typ":"JWT"})", goodPayload), &ErrBadAlg,
       "实际为 \"none\""},
      {"header typ", refToken(kSecret, R"({"alg":"HS256","typ":"JWS"})", goodPayload), &ErrWrongTyp,
       "header.typ 实际为 \"JWS\""},
      {"short signature", h + "." + p + "." + s.substr(0, 40), &ErrBadSignature, ""},
      {"long signature", h + "." + p + "." + s + "AAAA", &ErrBadSignature, ""},
      {"other secret", *Sign("other", sample(4102444800)), &ErrBadSignature, ""},
      {"claims typ",
       refToken(kSecret, R"({"alg":"HS256","typ":"JWT"})", R"({"typ":"refresh","exp":4102444800})"),
       &ErrWrongTyp, "claims.typ 实际为 \"refresh\""},
      {"fraction", refToken(kSecret, R"({"alg":"HS256","typ":"JWT"})", R"({"typ":"access","exp":1.5})"),
       &ErrMalformed, "payload 不是合法 JSON"},
      {"no exp", refToken(kSecret, R"({"alg":"HS256","typ":"JWT"})", R"({"typ":"access"})"), &ErrExpired,
       "exp=0"},
  };
  for (const auto& c : cases) {
    auto r = Verify(kSecret, c.token);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
    // With no detail expected, the message must equal the sentinel's exactly, with nothing
    // appended.
    if (c.detail.empty()) {
      EXPECT_EQ(r.error().message(), c.want->message()) << c.name;
    } else {
      // The fixed message, ": ", then the detail (followed by the decoder's error where there is one).
      EXPECT_EQ(r.error().message().rfind(c.want->message() + ": " + c.detail, 0), 0u)
          << c.name << ": " << r.error().message();
    }
  }
}

TEST(Jwt, ExpiryIsStrict) {
  auto tok = *Sign(kSecret, sample(5000));
  // A token whose exp equals the verification time is already expired; one second earlier it is
  // valid.
  EXPECT_TRUE(Is(VerifyAt(kSecret, tok, 5000).error(), ErrExpired));
  EXPECT_TRUE(VerifyAt(kSecret, tok, 4999).ok());
}

// With no MAC to be had (here: the default provider query names no provider, as a broken
// OpenSSL configuration would), nothing is signed and nothing verifies, an empty signature
// segment included.
TEST(Jwt, NoMacMeansNoTokenAndNoVerification) {
  const std::string secret = "a-secret-no-other-test-keyed";
  const std::string good = *Sign(secret, sample(4102444800));
  // Keeps the final dot, so the signature segment is present but empty.
  const std::string unsignedToken = good.substr(0, good.rfind('.') + 1);
  EXPECT_TRUE(Is(Verify(secret, unsignedToken).error(), ErrBadSignature));

  // Naming a provider that does not exist makes OpenSSL's algorithm fetches fail, so no HMAC can
  // be computed; each call below uses a secret not used before in this test.
  ASSERT_EQ(EVP_set_default_properties(nullptr, "provider=none-such"), 1);
  auto signedNow = Sign(secret + "-fresh", sample(4102444800));
  auto verifiedEmpty = Verify(secret + "-fresh", unsignedToken);
  auto verifiedGood = Verify(secret + "-other", good);
  // Restored before any assertion, because a failing ASSERT returns early and would leave the
  // process-wide setting broken for later tests.
  ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);

  EXPECT_FALSE(signedNow.ok());
  ASSERT_FALSE(verifiedEmpty.ok());
  EXPECT_TRUE(Is(verifiedEmpty.error(), ErrBadSignature)) << verifiedEmpty.error().message();
  ASSERT_FALSE(verifiedGood.ok());
  EXPECT_TRUE(Is(verifiedGood.error(), ErrBadSignature)) << verifiedGood.error().message();
  // Once the library works again, so does signing.
  EXPECT_TRUE(Verify(secret + "-fresh", *Sign(secret + "-fresh", sample(4102444800))).ok());
}

// Stores only the last revocation time and reports it for every account id.
struct FixedRevoker : Revoker {
  std::optional<TimePoint> at;
  Error MarkRevokedAt(const Context&, int64_t, TimePoint t) override {
    at = t;
    return {};
  }
  Result<std::optional<TimePoint>> RevokedAt(const Context&, int64_t) override { return at; }
};

TEST(Jwt, RevocationKeepsSubSecondPrecision) {
  using namespace std::chrono;
  FixedRevoker r;
  auto ctx = Context::Background();
  Claims c = sample(0);
  c.Iat = 43200;  // 12:00:00
  EXPECT_FALSE(*IsRevoked(ctx, &r, c));
  // With no revoker, nothing is revoked.
  EXPECT_FALSE(*IsRevoked(ctx, nullptr, c));
  // A revocation at 43200.5 s falls after an iat of 43200 and revokes the token, but falls before
  // an iat of 43201, so that token stays valid.
  r.at = TimePoint(seconds(43200) + milliseconds(500));  // 12:00:00.5
  EXPECT_TRUE(*IsRevoked(ctx, &r, c));
  c.Iat = 43201;
  EXPECT_FALSE(*IsRevoked(ctx, &r, c));
}

// Every length of input (so every tail after the whole quanta), with and without a line break, and
// a foreign byte at every position, which is reported where it stands.
TEST(Jwt, Base64URLDecodesEveryLengthAndPointsAtTheBadByte) {
  std::string bytes;
  // Lengths 0 to 70 give tails of zero, one and two bytes many times over.
  for (int len = 0; len <= 70; len++) {
    const std::string enc = refB64URL(bytes);
    auto dec = b64Decode(enc);
    ASSERT_TRUE(dec.ok()) << len << ": " << dec.error().message();
    EXPECT_EQ(*dec, bytes) << len;
    // A CR LF is inserted at the start, in the middle and at the end; each must decode to the same
    // bytes.
    for (size_t at : {size_t{0}, enc.size() / 2, enc.size()}) {
      auto broken = b64Decode(enc.substr(0, at) + "\r\n" + enc.substr(at));
      ASSERT_TRUE(broken.ok()) << len << " break at " << at;
      EXPECT_EQ(*broken, bytes) << len << " break at " << at;
    }
    for (size_t at = 0; at < enc.size(); at++) {
      std::string bad = enc;
      // '+' lies outside the URL-safe alphabet, and the error must name its exact offset.
      bad[at] = '+';
      auto r = b64Decode(bad);
      ASSERT_FALSE(r.ok()) << len << " bad at " << at;
      EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(at));
    }
    // When the encoding has no tail, one more symbol is a lone 6-bit tail, and the expected error
    // offset is enc.size() + 1.
    if (enc.size() % 4 == 0) {
      auto r = b64Decode(enc + "A");  // one symbol alone carries less than a byte
      ASSERT_FALSE(r.ok()) << len;
      EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(enc.size() + 1));
    }
    // The next byte varies with len, so the input holds many different byte values.
    bytes.push_back(static_cast<char>(len * 37 + 11));
  }
}

TEST(Jwt, RandomValuesAndDigest) {
  auto a = NewRefreshToken();
  auto b = NewRefreshToken();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->raw.size(), 43u);
  EXPECT_NE(a->raw, b->raw);
  EXPECT_EQ(a->hash, HashRefresh(a->raw));
  EXPECT_NE(HashRefresh(a->raw + " "), a->hash);
  // The empty-input digest is the well-known SHA-256 of nothing, which pins HashRefresh to hex
  // SHA-256.
  EXPECT_EQ(HashRefresh(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto j = NewJTI();
  ASSERT_TRUE(j.ok());
  // A JTI is 32 lowercase hex characters.
  EXPECT_EQ(j->size(), 32u);
  EXPECT_EQ(j->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace ht::jwtkit
