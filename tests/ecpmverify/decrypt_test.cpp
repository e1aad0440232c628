#include "ecpmverify/decrypt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <thread>

#include "core/strings.h"
#include "ecpmverify/gofloat.h"
#include "ecpmverify/test_keys.h"

namespace ht::ecpmverify {
namespace {

const std::string kReq = "0123456789abcdefABCDEF0123456789";

TEST(ParseGoFloat, AcceptsGoSyntax) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"0.52", 0.52},
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"-2", -2},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {".5", 0.5},
      {"1.", 1},
      {"007", 7},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"0x.8p1", 1},
      {"-0x1Fp+0", -31},
      {"1_000", 1000},
      {"1_000.000_5", 1000.0005},
      {"0x_1p0", 1},
      {"1e1_0", 1e10},
      {"0_1", 1},
      {"inf", inf},
      {"+Inf", inf},
      {"-infinity", -inf},
      {"INFINITY", inf},
      {"1e-400", 0},
      {"0e99999", 0},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
  };
  for (const auto& c : cases) {
    auto got = ParseGoFloat(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (const char* nan : {"nan", "NaN", "NAN"}) {
    auto got = ParseGoFloat(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

TEST(ParseGoFloat, RefusesWhatGoRefuses) {
  for (const char* in :
       {"",        "abc",    "1_",       "_1",    "1__0", "1_.5", "1._5", "+nan", "-NaN",  "infin", "inf1",
        "infinit", "0x1",    "0x",       "0x1.8", "1e",   "1e+",  "1e_1", "1p3",  "1.2.3", " 1",    "1 ",
        "1e400",   "-1e400", "0x1p2000", "1,5",   "1.5f", "+",    "-.",   ".",    "0b101", "1e5_",  "١"}) {
    EXPECT_FALSE(ParseGoFloat(in).has_value()) << in;
  }
}

TEST(ParsePlain, Fields) {
  struct Case {
    std::string in;
    std::string source;
    double ecpm;
    std::string req;
  } cases[] = {
      {"src_0.52", "src", 0.52, ""},
      {"  src_0.52 \n", "src", 0.52, ""},
      {"a_b_1.5_" + kReq, "a_b", 1.5, kReq},
      {"src_1.5_123", "src_1.5", 123, ""},  // not 32 hex digits: the last part is the eCPM
      // 33 digits: too long for a request ID, so it is the eCPM.
      {"s_1.5_" + std::string(33, '1'), "s_1.5", 111111111111111111111111111111111.0, ""},
      {"x_-3", "x", -3, ""},
      {"x_inf", "x", std::numeric_limits<double>::infinity(), ""},
      {"x_0x1p-1_" + kReq, "x", 0.5, kReq},
  };
  for (const auto& c : cases) {
    auto p = parsePlain(c.in);
    ASSERT_TRUE(p.ok()) << c.in;
    EXPECT_EQ(p->AdSourceID, c.source) << c.in;
    EXPECT_EQ(p->EcpmUSD, c.ecpm) << c.in;
    EXPECT_EQ(p->RequestID, c.req) << c.in;
    EXPECT_EQ(p->Raw, std::string(TrimUnicodeSpace(c.in))) << c.in;
  }
}

TEST(ParsePlain, BadFormats) {
  std::string withG = kReq;
  withG[5] = 'g';
  for (const std::string& in : {std::string("src_1.5_") + withG, "src_" + kReq, std::string("_1.5"),
                                std::string("src_"), std::string("1.5"), std::string("src_abc"),
                                std::string(""), std::string(" \n "), std::string("src_1.5 x"), "_" + kReq}) {
    auto p = parsePlain(in);
    ASSERT_FALSE(p.ok()) << in;
    EXPECT_TRUE(Is(p.error(), ErrBadFormat)) << in;
  }
}

TEST(DecodeBase64, StandardWithPaddingSkippingLineBreaks) {
  struct Case {
    const char* in;
    bool ok;
    const char* want;
  } cases[] = {
      {"", true, ""},          {"QQ==", true, "A"},       {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},   {"QU\r\nJD", true, "ABC"}, {"QUJD\n", true, "ABC"},
      {"QQ=\r\n=", true, "A"}, {"QR==", true, "A"},       {"+/+/", true, "\xfb\xff\xbf"},
      {"QQ", false, ""},       {"QQ=", false, ""},        {"Q===", false, ""},
      {"====", false, ""},     {"QQ==QQ==", false, ""},   {"QUI=QQ==", false, ""},
      {"QU JD", false, ""},    {"QUJD-", false, ""},      {"-_-_", false, ""},
      {"QUJDQ", false, ""},    {"QUI==", false, ""},      {"QUJD\t", false, ""},
  };
  // Whole quanta first, then padding, a line break, a stray byte or a short quantum after them.
  Case afterQuanta[] = {
      {"QUJDQUJDQQ==", true, "ABCABCA"},
      {"QUJDQUJD\nQUI=", true, "ABCABCAB"},
      {"QUJDQUJD@@@@", false, ""},
      {"QUJDQUJDQUJ", false, ""},
  };
  for (const auto& list : {std::span<const Case>(cases), std::span<const Case>(afterQuanta)}) {
    for (const auto& c : list) {
      auto got = decodeBase64(c.in);
      ASSERT_EQ(got.ok(), c.ok) << c.in;
      if (c.ok) {
        EXPECT_EQ(*got, c.want) << c.in;
      }
    }
  }
}

TEST(MemoryKeyStore, SecretIDFirstThenKind) {
  MemoryKeyStore s;
  EXPECT_FALSE(s.PEM(KeyKind::Server, "sid").has_value());
  s.SetKindKey(KeyKind::Server, "kind-pem");
  s.SetSecretIDKey("sid", "sid-pem");
  s.SetSecretIDKey("blank", "");
  EXPECT_EQ(s.PEM(KeyKind::Server, "sid"), "sid-pem");
  EXPECT_EQ(s.PEM(KeyKind::Client, "sid"), "sid-pem");
  EXPECT_EQ(s.PEM(KeyKind::Server, ""), "kind-pem");       // empty secret ID skips the table
  EXPECT_EQ(s.PEM(KeyKind::Server, "blank"), "kind-pem");  // a stored empty text is absent
  EXPECT_EQ(s.PEM(KeyKind::Server, "other"), "kind-pem");
  EXPECT_FALSE(s.PEM(KeyKind::Client, "other").has_value());
  s.SetSecretIDKey("sid", "replaced");
  EXPECT_EQ(s.PEM(KeyKind::Client, "sid"), "replaced");
}

TEST(KeyKind, Names) {
  EXPECT_EQ(ToString(KeyKind::Server), "server");
  EXPECT_EQ(ToString(KeyKind::Client), "client");
  EXPECT_EQ(ToString(KeyKind::None), "unknown");
  EXPECT_EQ(ToString(static_cast<KeyKind>(7)), "unknown");
}

TEST(ParsePrivateKey, FormsAccepted) {
  const auto& k = testkeys::Rsa();
  std::string relabelled = k.pkcs8;
  for (auto [from, to] : {std::pair{"BEGIN PRIVATE KEY", "BEGIN RSA PRIVATE KEY"},
                          std::pair{"END PRIVATE KEY", "END RSA PRIVATE KEY"}}) {
    relabelled.replace(relabelled.find(from), std::string_view(from).size(), to);
  }
  for (const std::string& pem :
       {k.pkcs8, k.pkcs1, relabelled, "key follows:\n" + k.pkcs1 + "trailer\n" + k.pkcs8}) {
    auto key = parsePrivateKey(pem);
    ASSERT_TRUE(key.ok()) << pem;
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  }
}

TEST(ParsePrivateKey, FormsRefused) {
  std::string garbageBlock = "-----BEGIN PRIVATE KEY-----\n" + testkeys::base64("not a key at all") +
                             "\n-----END PRIVATE KEY-----\n";
  for (const std::string& pem :
       {testkeys::ecPkcs8Pem(), std::string("no pem here"), std::string(""), garbageBlock}) {
    auto key = parsePrivateKey(pem);
    ASSERT_FALSE(key.ok()) << pem;
    EXPECT_TRUE(Is(key.error(), ErrBadKey));
  }
}

class DecryptorTest : public ::testing::Test {
 protected:
  DecryptorTest() : store(NewMemoryKeyStore()), dec(store) {
    store->SetSecretIDKey("sid", testkeys::Rsa().pkcs8);
  }
  std::shared_ptr<MemoryKeyStore> store;
  Decryptor dec;
};

TEST_F(DecryptorTest, DecryptsGenuineCiphertexts) {
  std::string cipher = testkeys::encrypt("a_b_1.5_" + kReq);
  // Line-wrapped the way PEM-minded tools write base64, with surrounding white space.
  std::string wrapped = " \n";
  for (size_t i = 0; i < cipher.size(); i += 64) wrapped += cipher.substr(i, 64) + "\r\n";
  for (const std::string& in : {cipher, wrapped}) {
    auto p = dec.Decrypt(KeyKind::Server, "sid", in);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->AdSourceID, "a_b");
    EXPECT_EQ(p->EcpmUSD, 1.5);
    EXPECT_EQ(p->RequestID, kReq);
    EXPECT_EQ(p->Raw, "a_b_1.5_" + kReq);
  }
  // A PKCS#1 key under another secret ID, used twice so the second call is served from the cache.
  store->SetSecretIDKey("sid1", testkeys::Rsa().pkcs1);
  for (int i = 0; i < 2; i++) {
    auto p = dec.Decrypt(KeyKind::Client, "sid1", testkeys::encrypt(" src_0.52\n"));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->Raw, "src_0.52");
  }
}

TEST_F(DecryptorTest, Failures) {
  auto& rsa = testkeys::Rsa();
  store->SetSecretIDKey("ec", testkeys::ecPkcs8Pem());
  store->SetSecretIDKey("junk", "junk");
  std::string good = testkeys::encrypt("src_1");
  std::string oaep = testkeys::base64(testkeys::encryptRaw(rsa.key.get(), "src_1", RSA_PKCS1_OAEP_PADDING));
  std::string otherKey = testkeys::base64(testkeys::encryptRaw(testkeys::OtherRsa().key.get(), "src_1"));
  std::string shortCipher = testkeys::base64(testkeys::encryptRaw(rsa.key.get(), "src_1").substr(1));
  struct Case {
    const char* name;
    std::string secretID;
    std::string cipher;
    const Error& want;
  } cases[] = {
      {"empty cipher, even without a key", "none", "", ErrBadFormat},
      {"no key, cipher not base64", "none", "!!!", ErrKeyNotFound},
      {"empty secret ID, empty kind table", "", good, ErrKeyNotFound},
      {"EC key judged before the cipher", "ec", "!!!", ErrBadKey},
      {"unparsable key", "junk", good, ErrBadKey},
      {"not base64", "sid", "@@@@", ErrBadBase64},
      {"url-safe alphabet", "sid", "-_-_", ErrBadBase64},
      {"spaces only decode to nothing", "sid", "   ", ErrDecrypt},
      {"wrong length", "sid", testkeys::base64("0123456789"), ErrDecrypt},
      {"one byte short", "sid", shortCipher, ErrDecrypt},
      {"other key's size", "sid", otherKey, ErrDecrypt},
      {"OAEP padding", "sid", oaep, ErrDecrypt},
      {"plaintext without eCPM", "sid", testkeys::encrypt("src_abc"), ErrBadFormat},
      {"empty plaintext", "sid", testkeys::encrypt(""), ErrBadFormat},
  };
  for (const auto& c : cases) {
    auto p = dec.Decrypt(KeyKind::Server, c.secretID, c.cipher);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_TRUE(Is(p.error(), c.want)) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->AdSourceID, "");
    EXPECT_EQ(p->EcpmUSD, 0);
  }
  // The kind table serves an empty secret ID.
  store->SetKindKey(KeyKind::Server, rsa.pkcs8);
  EXPECT_TRUE(dec.Decrypt(KeyKind::Server, "", good).ok());
  EXPECT_TRUE(Is(dec.Decrypt(KeyKind::Client, "", good).error(), ErrKeyNotFound));
}

// Each thread keeps decryption state per key; replacing keys and using more keys than it keeps
// must never decrypt with a key that is no longer the one asked for.
TEST_F(DecryptorTest, ReplacedAndManyKeys) {
  const std::string forRsa = testkeys::encrypt("src_1");
  const std::string forOther =
      testkeys::base64(testkeys::encryptRaw(testkeys::OtherRsa().key.get(), "src_2"));
  for (int round = 0; round < 3; round++) {
    store->SetSecretIDKey("sid", testkeys::OtherRsa().pkcs8);
    EXPECT_EQ(dec.Decrypt(KeyKind::Server, "sid", forOther)->Raw, "src_2") << round;
    EXPECT_TRUE(Is(dec.Decrypt(KeyKind::Server, "sid", forRsa).error(), ErrDecrypt)) << round;
    store->SetSecretIDKey("sid", testkeys::Rsa().pkcs8);
    EXPECT_EQ(dec.Decrypt(KeyKind::Server, "sid", forRsa)->Raw, "src_1") << round;
    EXPECT_TRUE(Is(dec.Decrypt(KeyKind::Server, "sid", forOther).error(), ErrDecrypt)) << round;
  }
  // Six secret IDs, alternating between the two keys in both PEM forms.
  for (int i = 0; i < 6; i++) {
    const auto& k = i % 2 ? testkeys::OtherRsa() : testkeys::Rsa();
    store->SetSecretIDKey("k" + std::to_string(i), i % 3 ? k.pkcs8 : k.pkcs1);
  }
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < 6; i++) {
      auto p = dec.Decrypt(KeyKind::Server, "k" + std::to_string(i), i % 2 ? forOther : forRsa);
      ASSERT_TRUE(p.ok()) << i << ": " << p.error().message();
      EXPECT_EQ(p->Raw, i % 2 ? "src_2" : "src_1");
    }
  }
}

TEST_F(DecryptorTest, SharedAcrossThreads) {
  std::string cipher = testkeys::encrypt("src_2.5");
  int okCount[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) okCount[t] += dec.Decrypt(KeyKind::Server, "sid", cipher).ok() ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int n : okCount) EXPECT_EQ(n, 5);
}

}  // namespace
}  // namespace ht::ecpmverify
