#include "ecpmverify/verify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ecpmverify/test_keys.h"

namespace ht::ecpmverify {
namespace {

const std::string kReq = "0123456789abcdefABCDEF0123456789";

struct Emitted {
  std::string event;
  EventRecord kv;
};

class VerifierTest : public ::testing::Test {
 protected:
  VerifierTest() : store(NewMemoryKeyStore()), dec(NewDecryptor(store)) {
    store->SetSecretIDKey("sid", testkeys::Rsa().pkcs8);
    store->SetSecretIDKey("bad", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  }

  VerifyResult run(const VerifyInput& in, Config cfg = {}, std::shared_ptr<const Decryptor> d = nullptr) {
    events.clear();
    Verifier v(d ? d : dec, cfg, [this](std::string_view e, const EventRecord& kv) {
      events.push_back({std::string(e), kv});
    });
    return v.Verify(in);
  }

  static VerifyInput report(const std::string& plaintext) {
    VerifyInput in;
    in.EncEcpm = testkeys::encrypt(plaintext);
    in.SecretID = "sid";
    in.Source = "ssv";
    in.UserID = "42";
    in.SlotID = "slot-1";
    in.EventID = "ev-1";
    in.Platform = "taku";
    in.AppCode = "app";
    return in;
  }

  std::shared_ptr<MemoryKeyStore> store;
  std::shared_ptr<Decryptor> dec;
  std::vector<Emitted> events;
};

std::string str(const EventRecord& kv, std::string_view key) {
  const EventValue* v = kv.Find(key);
  return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "<missing>";
}

TEST_F(VerifierTest, OutcomeCodes) {
  auto withPlain = [](VerifyInput in, double plain) {
    in.PlainEcpmUSD = plain;
    return in;
  };
  auto with = [](VerifyInput in, auto field, std::string v) {
    in.*field = std::move(v);
    return in;
  };
  VerifyInput noCipher;
  noCipher.SecretID = "sid";
  struct Case {
    const char* name;
    VerifyInput in;
    int code;
    std::string reason;
    bool tampered;
    std::string event;
  } cases[] = {
      {"no cipher, client", noCipher, 5101, "客户端加密串缺失", false, "ad_ecpm_degraded"},
      {"no cipher, ssv", with(noCipher, &VerifyInput::Source, "ssv"), 5101, "加密串缺失", false,
       "ad_ecpm_degraded"},
      {"no secret id, garbage cipher",
       with(with(noCipher, &VerifyInput::EncEcpm, "!!"), &VerifyInput::SecretID, ""), 5102, "SecretID 缺失",
       false, "ad_ecpm_degraded"},
      {"unknown secret id", with(report("s_1"), &VerifyInput::SecretID, "nope"), 5103,
       "私钥未配置（后台未生成 Key 或 Key ID 不匹配）", false, "ad_ecpm_degraded"},
      {"not base64", with(report("s_1"), &VerifyInput::EncEcpm, "@@@@"), 5104, "base64 解码失败", true,
       "ad_ecpm_tampered"},
      {"wrong length", with(report("s_1"), &VerifyInput::EncEcpm, "QUJD"), 5105, "RSA 解密失败", false,
       "ad_ecpm_degraded"},
      {"bad plaintext", report("s_abc"), 5106, "明文格式异常", true, "ad_ecpm_tampered"},
      {"broken key", with(report("s_1"), &VerifyInput::SecretID, "bad"), 5107,
       "私钥 PEM 解析失败（配置内容有误）", false, "ad_ecpm_degraded"},
      {"plain ecpm differs", withPlain(report("s_1.002"), 1.0), 5110, "解密 eCPM 与明文 eCPM 不一致", true,
       "ad_ecpm_tampered"},
      {"request id differs (case counts)",
       with(report("s_1_" + kReq), &VerifyInput::RequestID, "0123456789abcdefabcdef0123456789"), 5111,
       "RequestId 不一致", true, "ad_ecpm_tampered"},
      {"ad source differs", with(report("s_1"), &VerifyInput::AdSourceID, "t"), 5112, "广告源 ID 不一致",
       true, "ad_ecpm_tampered"},
      {"zero ecpm", report("s_0"), 5113, "eCPM 非正数", true, "ad_ecpm_tampered"},
      {"negative ecpm", report("s_-1"), 5113, "eCPM 非正数", true, "ad_ecpm_tampered"},
      {"above cap", report("s_500.01"), 5114, "eCPM 超出合理上限", true, "ad_ecpm_tampered"},
      {"infinite", report("s_+Inf"), 5114, "eCPM 超出合理上限", true, "ad_ecpm_tampered"},
  };
  for (const auto& c : cases) {
    VerifyResult r = run(c.in);
    EXPECT_FALSE(r.OK) << c.name;
    EXPECT_EQ(r.Code, c.code) << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    EXPECT_EQ(r.Tampered, c.tampered) << c.name;
    EXPECT_EQ(r.Degraded, !c.tampered) << c.name;
    EXPECT_EQ(r.ValueMicros, 0) << c.name;
    EXPECT_FALSE(r.IsUsable()) << c.name;
    EXPECT_EQ(r.Currency, "CNY") << c.name;
    // 5104 and 5106 are tampered outcomes inside the platform-side code range.
    EXPECT_EQ(IsPlatformSide(r.Code), c.code <= 5107) << c.name;
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].event, c.event) << c.name;
    // Only results that got as far as the plaintext carry it.
    bool decrypted = c.code >= 5110;
    EXPECT_EQ(r.Plain.AdSourceID.empty(), !decrypted) << c.name;
    EXPECT_EQ(str(events[0].kv, "ad_source_id"), decrypted ? "s" : "") << c.name;
  }
  // Source defaults to "client"; strict mode changes only the wording.
  EXPECT_EQ(run(noCipher).Source, "client");
  Config strict;
  strict.StrictClientSource = true;
  EXPECT_EQ(run(noCipher, strict).Reason, "加密串缺失");
  // A decryptor-less verifier cannot use any key.
  VerifyResult r = Verifier(nullptr, {}, nullptr).Verify(report("s_1"));
  EXPECT_EQ(r.Code, 5103);
  EXPECT_EQ(r.Reason, "密钥不可用");
}

TEST_F(VerifierTest, FallbackValueForMissingData) {
  Config cfg;
  cfg.FallbackValueMicros = 250000;
  VerifyInput in;
  VerifyResult r = run(in, cfg);
  EXPECT_EQ(r.Code, 5101);
  EXPECT_EQ(r.ValueMicros, 250000);
  EXPECT_EQ(r.EcpmCNY, 0.25);
  EXPECT_TRUE(r.IsUsable());
  in.EncEcpm = "x";
  EXPECT_EQ(run(in, cfg).ValueMicros, 250000);  // 5102 too
  // Key and decryption failures are worth nothing whatever the fallback.
  EXPECT_EQ(run(report("s_abc"), cfg).ValueMicros, 0);
  VerifyInput noKey = report("s_1");
  noKey.SecretID = "nope";
  EXPECT_EQ(run(noKey, cfg).ValueMicros, 0);
}

TEST_F(VerifierTest, VerifiedPricing) {
  auto cny = [](VerifyInput in, std::string enc) {
    in.EncEcpmCNY = std::move(enc);
    return in;
  };
  auto reported = [](VerifyInput in, double plain, std::string req = "") {
    in.PlainEcpmUSD = plain;
    in.RequestID = std::move(req);
    return in;
  };
  struct Case {
    const char* name;
    VerifyInput in;
    double ecpmCNY;
    double rate;
    int64_t micros;
  } cases[] = {
      {"default rate", report("s_1.5"), 10.8, 7.2, 10800000},
      {"yuan ciphertext", cny(report("s_1.5"), testkeys::encrypt("other_11")), 11, 0, 11000000},
      {"yuan ciphertext broken", cny(report("s_1.5"), "@@"), 10.8, 7.2, 10800000},
      {"yuan ciphertext zero", cny(report("s_1.5"), testkeys::encrypt("s_0")), 10.8, 7.2, 10800000},
      {"within absolute tolerance", reported(report("s_1.5"), 1.5001), 10.8, 7.2, 10800000},
      {"within relative tolerance", reported(report("s_1.0005"), 1.0), 1.0005 * 7.2, 7.2, 7203600},
      {"no reported plain ecpm", reported(report("s_2"), 0), 14.4, 7.2, 14400000},
      {"negative reported plain ecpm", reported(report("s_2"), -3), 14.4, 7.2, 14400000},
      {"plaintext without request id", reported(report("s_2.5"), 2.5, kReq), 18, 7.2, 18000000},
      {"matching request id", reported(report("s_2.5_" + kReq), 0, kReq), 18, 7.2, 18000000},
      {"at the cap", report("s_500"), 3600, 7.2, 3600000000},
      {"half a micro rounds up", cny(report("s_1"), testkeys::encrypt("s_0.0000005")), 0.0000005, 0, 1},
      {"under half a micro", cny(report("s_1"), testkeys::encrypt("s_0.0000004")), 0.0000004, 0, 0},
      // The yuan figure is bounded by the dollar ceiling in yuan (500 x 7.2); above it the dollar
      // eCPM is converted at the rate, as when the yuan ciphertext does not decrypt.
      {"yuan at the ceiling", cny(report("s_1.5"), testkeys::encrypt("x_3600")), 3600, 0, 3600000000},
      {"yuan above the ceiling", cny(report("s_1.5"), testkeys::encrypt("x_3600.01")), 10.8, 7.2, 10800000},
      {"yuan huge", cny(report("s_1.5"), testkeys::encrypt("x_1e12")), 10.8, 7.2, 10800000},
      {"yuan beyond the integer range", cny(report("s_1.5"), testkeys::encrypt("x_1e300")), 10.8, 7.2,
       10800000},
      {"yuan infinite", cny(report("s_1.5"), testkeys::encrypt("x_inf")), 10.8, 7.2, 10800000},
  };
  for (const auto& c : cases) {
    VerifyResult r = run(c.in);
    EXPECT_TRUE(r.OK) << c.name;
    EXPECT_EQ(r.Code, 0) << c.name;
    EXPECT_EQ(r.Reason, "") << c.name;
    EXPECT_FALSE(r.Tampered || r.Degraded) << c.name;
    EXPECT_DOUBLE_EQ(r.EcpmCNY, c.ecpmCNY) << c.name;
    EXPECT_EQ(r.UsedRate, c.rate) << c.name;
    EXPECT_EQ(r.ValueMicros, c.micros) << c.name;
    EXPECT_EQ(r.IsUsable(), c.micros > 0) << c.name;
    EXPECT_EQ(r.Currency, "CNY") << c.name;
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].event, "ad_ecpm_verified") << c.name;
  }
  // A lower cap and another rate from the settings.
  Config cfg;
  cfg.MaxReasonableEcpmUSD = 2;
  cfg.USDRate = 7;
  EXPECT_EQ(run(report("s_2.01"), cfg).Code, 5114);
  EXPECT_EQ(run(report("s_2"), cfg).ValueMicros, 14000000);
  // The yuan ceiling follows both settings: 2 x 7 here.
  VerifyInput in = cny(report("s_1"), testkeys::encrypt("x_14"));
  EXPECT_EQ(run(in, cfg).ValueMicros, 14000000);
  in.EncEcpmCNY = testkeys::encrypt("x_14.5");
  EXPECT_EQ(run(in, cfg).ValueMicros, 7000000);
}

TEST_F(VerifierTest, NotANumberEcpm) {
  // NaN passes both bounds: verified, priced only by a yuan ciphertext.
  VerifyResult r = run(report("s_NaN"));
  EXPECT_TRUE(r.OK);
  EXPECT_TRUE(std::isnan(r.EcpmUSD));
  EXPECT_EQ(r.ValueMicros, 0);
  EXPECT_FALSE(r.IsUsable());
  VerifyInput in = report("s_nan");
  in.EncEcpmCNY = testkeys::encrypt("s_3");
  r = run(in);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.ValueMicros, 3000000);
  EXPECT_EQ(r.UsedRate, 0);
  in.PlainEcpmUSD = 1;
  EXPECT_EQ(run(in).Code, 5110);
}

TEST_F(VerifierTest, EmittedRecord) {
  VerifyInput in = report("src_1.5_" + kReq);
  in.RequestID = "";
  in.AdSourceID = "src";
  VerifyResult r = run(in);
  ASSERT_EQ(events.size(), 1u);
  const EventRecord& kv = events[0].kv;
  std::vector<std::string> keys;
  for (const auto& [k, v] : kv.entries()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "event_id", "request_id", "ad_source_id", "slot",
                                            "platform", "app_code", "secret_id", "source", "key_kind", "code",
                                            "reason", "tampered", "degraded", "value_micros", "ecpm_usd",
                                            "ecpm_cny", "used_rate"}));
  EXPECT_EQ(str(kv, "account_id"), "42");
  EXPECT_EQ(str(kv, "event_id"), "ev-1");
  EXPECT_EQ(str(kv, "request_id"), kReq);  // from the plaintext
  EXPECT_EQ(str(kv, "ad_source_id"), "src");
  EXPECT_EQ(str(kv, "slot"), "slot-1");
  EXPECT_EQ(str(kv, "platform"), "taku");
  EXPECT_EQ(str(kv, "app_code"), "app");
  EXPECT_EQ(str(kv, "secret_id"), "sid");
  EXPECT_EQ(str(kv, "source"), "ssv");
  EXPECT_EQ(str(kv, "key_kind"), "server");  // hint 0 is read as the server key
  EXPECT_EQ(str(kv, "reason"), "");
  EXPECT_EQ(std::get<int64_t>(*kv.Find("code")), 0);
  EXPECT_EQ(std::get<bool>(*kv.Find("tampered")), false);
  EXPECT_EQ(std::get<bool>(*kv.Find("degraded")), false);
  EXPECT_EQ(std::get<int64_t>(*kv.Find("value_micros")), 10800000);
  EXPECT_EQ(std::get<double>(*kv.Find("ecpm_usd")), 1.5);
  EXPECT_EQ(std::get<double>(*kv.Find("ecpm_cny")), r.EcpmCNY);
  EXPECT_EQ(std::get<double>(*kv.Find("used_rate")), 7.2);

  // Before the kind is settled the hint shows as it came; a client hint stays client.
  in.SecretID = "";
  run(in);
  EXPECT_EQ(str(events[0].kv, "key_kind"), "unknown");
  EXPECT_EQ(std::get<int64_t>(*events[0].kv.Find("code")), 5102);
  EXPECT_EQ(str(events[0].kv, "request_id"), "");
  in = report("s_1");
  in.KeyHint = KeyKind::Client;
  in.Source = "client";
  run(in);
  EXPECT_EQ(str(events[0].kv, "key_kind"), "client");
  EXPECT_EQ(str(events[0].kv, "source"), "client");
}

TEST(VerifierConfig, NormalizeAndTolerance) {
  Config c;
  c.USDRate = -1;
  c.EcpmCompareAbsTol = std::nan("");
  c.FallbackValueMicros = -5;
  c.MaxReasonableEcpmUSD = 100;
  c.Normalize();
  EXPECT_EQ(c.USDRate, 7.2);
  EXPECT_EQ(c.EcpmCompareAbsTol, 0.0001);
  EXPECT_EQ(c.EcpmCompareRelTol, 0.001);
  EXPECT_EQ(c.MaxReasonableEcpmUSD, 100);
  EXPECT_EQ(c.FallbackValueMicros, 0);

  Config d = DefaultConfig();
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    double a, b;
    bool eq;
  } cases[] = {
      {1, 1, true},        {0, -0.0, true},    {1.0, 1.0001, true},    {1.0, 1.0005, true},
      {1.0, 1.002, false}, {1000, 1001, true}, {1000, 1001.01, false}, {0.00005, 0, true},
      {0.0002, 0, false},  {-1, 1, false},     {inf, inf, true},       {inf, 1, false},
      {nan, nan, false},   {nan, 1, false},    {1, nan, false},
  };
  for (const auto& c : cases) EXPECT_EQ(d.ecpmEquals(c.a, c.b), c.eq) << c.a << " vs " << c.b;
}

TEST(ToMicros, RoundsHalfUpAndRefusesNonsense) {
  struct Case {
    double yuan;
    int64_t micros;
  } cases[] = {
      {10.8, 10800000},
      {0.0000005, 1},
      {0.0000004, 0},
      {0.0000015, 2},
      {0, 0},
      {-1, 0},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {9.2e12, 9200000000000000000},
      {1e13, 0},  // beyond 64 bits: no genuine impression is worth that
  };
  for (const auto& c : cases) EXPECT_EQ(toMicros(c.yuan), c.micros) << c.yuan;
}

TEST(ResultCodes, Ranges) {
  for (int code : {5100, 5101, 5107, 5108, 5109, 5110, 5114, 5115, 0}) {
    EXPECT_EQ(IsPlatformSide(code), code >= 5101 && code <= 5107) << code;
    EXPECT_EQ(IsTampered(code), code >= 5110 && code <= 5114) << code;
  }
}

}  // namespace
}  // namespace ht::ecpmverify
