/*
 * Builds the ad-value dependencies at start and serves POST /v1/ad/verify. wireAdvalue fills a key
 * store from the environment, opens the audit database and hands both, with fixed verifier
 * settings, to a Service; the advalueDeps it returns is what every request reads. handleAdVerify
 * checks the method and the caller token, decodes the JSON body into a VerifyInput, awaits
 * Service::Verify and writes the verdict as a small JSON object.
 */
#include "advalue/wire.h"

#include <openssl/crypto.h>

#include "core/json.h"
#include "core/log.h"
#include "db/db.h"

namespace ht::advalue {
namespace {

struct reqBody {
  std::string accountID;
  std::string slotID;
  std::string eventID;
  std::string encEcpm;
  std::string encEcpmCNY;
  std::string secretID;
  double plainEcpmUSD = 0;
  std::string requestID;
  std::string adSourceID;
  std::string source;
};

// Equal length and bytes, in time independent of where they differ.
bool tokenEquals(std::string_view got, std::string_view want) {
  // The length test comes first, so CRYPTO_memcmp only runs on equal sizes: a length mismatch is
  // answered at once, and only the byte comparison takes constant time.
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

http::Response emptyAnswer(int status) {
  http::Response r;
  r.status = status;
  return r;
}

// Tampered outranks degraded: a result with both flags set reports "tampered".
std::string_view category(const ecpmverify::VerifyResult& r) {
  if (r.Tampered) return "tampered";
  if (r.Degraded) return "platform";
  return "ok";
}

}  // namespace

Wired wireAdvalue(const config::Config& cfg, const config::Getenv& getenv) {
  Wired w;
  auto store = ecpmverify::NewMemoryKeyStore();
  const std::string secretID = getenv("ADVALUE_ECPM_SECRET_ID");
  const std::string pem = getenv("ADVALUE_ECPM_KEY_PEM");
  // Both variables must be non-empty; with either missing, the store stays empty and only a
  // warning is recorded, and the start goes on.
  if (!secretID.empty() && !pem.empty()) {
    store->SetSecretIDKey(secretID, pem);
  } else {
    w.warnings.push_back(
        "ADVALUE_ECPM_SECRET_ID / ADVALUE_ECPM_KEY_PEM 未配置：所有 eCPM 校验会走 5103 降级（价值记 "
        "0，不判作弊）");
  }

  std::shared_ptr<VerifyLogRepo> repo;
  auto handle = db::Open(cfg);
  // On failure repo stays null, so the service built below verifies without writing audit rows;
  // the warning is both logged now and returned in Wired.
  if (!handle.ok()) {
    std::string warning = "advalue 审计未接线（MySQL driver 不可用）: " + handle.error().message() +
                          "；生产部署请以 mysql_driver 构建选项编译，否则校验结果不会留下审计行";
    log::Printf("WARN: {}", warning);
    w.warnings.push_back(std::move(warning));
  } else {
    repo = NewVerifyLogRepo(*handle);
  }

  auto dec = ecpmverify::NewDecryptor(store);
  ecpmverify::Config vcfg;
  vcfg.USDRate = 7.2;
  vcfg.EcpmCompareAbsTol = 0.0001;
  vcfg.EcpmCompareRelTol = 0.001;
  vcfg.MaxReasonableEcpmUSD = 500;
  vcfg.FallbackValueMicros = 0;
  vcfg.StrictClientSource = false;
  w.deps.svc = NewService(dec, vcfg, repo);
  w.deps.appEnv = cfg.AppEnv;
  w.deps.getenv = getenv;
  return w;
}

std::pair<bool, int> advalueAuthorized(const http::Request& r, const advalueDeps& deps) {
  // A null getenv counts as an unset token.
  const std::string token = deps.getenv ? deps.getenv("ADVALUE_SSV_TOKEN") : std::string();
  if (token.empty()) {
    // Without a token, prod refuses with 503, while every other environment lets the request
    // through unchecked.
    if (deps.appEnv == "prod") {
      log::Printf("WARN: advalue: prod 未配置 ADVALUE_SSV_TOKEN，{} 已拒绝服务", "/v1/ad/verify");
      return {false, 503};
    }
    return {true, 200};
  }
  // An absent X-Advalue-Token header compares as empty, so it fails against the non-empty token
  // and gets 401.
  if (!tokenEquals(r.Header("X-Advalue-Token"), token)) return {false, 401};
  return {true, 200};
}

Task<http::Response> handleAdVerify(const http::Request& r, Context& ctx, const advalueDeps& deps) {
  if (r.method != "POST") co_return emptyAnswer(405);
  if (auto [ok, status] = advalueAuthorized(r, deps); !ok) co_return emptyAnswer(status);

  reqBody body;
  // An oversized body is refused before any decoding.
  if (r.bodyTooLarge) co_return http::TextError(400, "bad request");
  json::Fields f;
  f.Str("account_id", &body.accountID)
      .Str("slot_id", &body.slotID)
      .Str("event_id", &body.eventID)
      .Str("enc_ecpm", &body.encEcpm)
      .Str("enc_ecpm_cny", &body.encEcpmCNY)
      .Str("secret_id", &body.secretID)
      .Float("plain_ecpm_usd", &body.plainEcpmUSD)
      .Str("request_id", &body.requestID)
      .Str("ad_source_id", &body.adSourceID)
      .Str("source", &body.source);
  if (f.Decode(r.body, json::Mode::FirstValue)) co_return http::TextError(400, "bad request");
  // enc_ecpm is the only field that must be non-empty.
  if (body.encEcpm.empty()) co_return http::TextError(400, "enc_ecpm 必填");

  ecpmverify::VerifyInput in;
  in.UserID = std::move(body.accountID);
  in.SlotID = std::move(body.slotID);
  in.EventID = std::move(body.eventID);
  in.EncEcpm = std::move(body.encEcpm);
  in.EncEcpmCNY = std::move(body.encEcpmCNY);
  in.SecretID = std::move(body.secretID);
  in.PlainEcpmUSD = body.plainEcpmUSD;
  in.RequestID = std::move(body.requestID);
  in.AdSourceID = std::move(body.adSourceID);
  // An empty source becomes "ssv". The key hint is Client only for exactly "client", so "ssv",
  // "Client" or any other value selects the server key.
  in.Source = body.source.empty() ? "ssv" : std::move(body.source);
  in.KeyHint = in.Source == "client" ? ecpmverify::KeyKind::Client : ecpmverify::KeyKind::Server;
  in.Platform = "taku";
  in.AppCode = std::string(r.Header("X-App-Code"));

  // An error from Verify is only logged. A missing decryptor or a strict audit failure still
  // answers 200 with the result, and only a request that ended before its turn gets an empty 503.
  VerifyOutput out = co_await deps.svc->Verify(ctx, in);
  if (out.err) log::Printf("WARN: advalue verify: {}", out.err.message());
  if (out.notVerified) co_return emptyAnswer(503);
  const ecpmverify::VerifyResult& res = out.result;

  json::Writer w;
  w.BeginObject()
      .Field("code", res.Code)
      .Field("reason", res.Reason)
      .Field("usable", res.IsUsable())
      .Field("category", category(res))
      .Field("value_micros", res.ValueMicros)
      .Field("currency", res.Currency)
      .EndObject();
  std::string text = w.Take();
  text.push_back('\n');
  co_return http::Text(200, std::move(text), "application/json; charset=utf-8");
}

}  // namespace ht::advalue
