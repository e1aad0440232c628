// Remembered verifications answer exactly as a fresh verification would: the same claims, expiry
// still enforced, nothing carried over to another secret or to a token that differs in one byte.
#include "auth/verified_tokens.h"

#include <gtest/gtest.h>

#include <vector>

namespace ht::auth {
namespace {

constexpr std::string_view kSecret = "remembered-tokens-secret-0123456789";
constexpr int64_t kNow = 1'800'000'000;

std::string sign(std::string_view secret, int64_t account, int64_t exp) {
  return *jwtkit::Sign(secret,
                       {account, account + 1, 2, "jti-" + std::to_string(account), "access", kNow - 10, exp});
}

TEST(VerifiedTokens, ARememberedTokenGetsItsClaimsUntilItExpires) {
  const std::string token = sign(kSecret, 41, kNow + 60);
  for (int round = 0; round < 2; round++) {  // verified, then remembered
    auto c = VerifyRemembered(kSecret, token, kNow);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->AccountID, 41);
    EXPECT_EQ(c->IdentityID, 42);
    EXPECT_EQ(c->Jti, "jti-41");
    EXPECT_EQ(c->Exp, kNow + 60);
  }
  auto late = VerifyRemembered(kSecret, token, kNow + 60);
  EXPECT_TRUE(Is(late.error(), jwtkit::ErrExpired)) << late.error().message();
  EXPECT_EQ(late.error().message(), jwtkit::VerifyAt(kSecret, token, kNow + 60).error().message());
}

TEST(VerifiedTokens, NothingCarriesOverToAnotherSecretOrAnAlteredToken) {
  const std::string token = sign(kSecret, 7, kNow + 60);
  ASSERT_TRUE(VerifyRemembered(kSecret, token, kNow).ok());

  EXPECT_TRUE(Is(VerifyRemembered("another-secret", token, kNow).error(), jwtkit::ErrBadSignature));
  ASSERT_TRUE(VerifyRemembered(kSecret, token, kNow).ok());

  // One byte changed in the signature's middle, and one in the payload: the end that picks the
  // slot is the same, so each meets the remembered token and must still be refused.
  std::string badSig = token, badBody = token;
  badSig[token.size() - 20] = badSig[token.size() - 20] == 'A' ? 'B' : 'A';
  badBody[token.find('.') + 5] ^= 1;
  for (const std::string& t : {badSig, badBody}) {
    auto r = VerifyRemembered(kSecret, t, kNow);
    EXPECT_FALSE(r.ok()) << t;
  }
  EXPECT_FALSE(VerifyRemembered(kSecret, token.substr(0, token.size() - 1), kNow).ok());
  ASSERT_TRUE(VerifyRemembered(kSecret, token, kNow).ok());
}

// Far more tokens than slots: evictions never make a token answer for another.
TEST(VerifiedTokens, EveryTokenKeepsItsOwnClaimsThroughEvictions) {
  std::vector<std::string> tokens;
  for (int64_t a = 1; a <= 6000; a++) tokens.push_back(sign(kSecret, a, kNow + 600));
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < tokens.size(); i++) {
      auto c = VerifyRemembered(kSecret, tokens[i], kNow);
      ASSERT_TRUE(c.ok()) << c.error().message();
      ASSERT_EQ(c->AccountID, static_cast<int64_t>(i) + 1);
    }
  }
}

}  // namespace
}  // namespace ht::auth
