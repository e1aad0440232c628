#include "advalue/repo.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/log.h"
#include "core/strings.h"
#include "ecpmverify/gofloat.h"

namespace ht::advalue {

const Error ErrNoDB = NewError("advalue: VerifyLogRepo 未绑定数据库");
const Error ErrEmptyEvent = NewError("advalue: sink 事件 kv 为空，已丢弃该行审计");
const Error ErrMissingAccountID = NewError("advalue: 缺少 account_id，已丢弃该行审计");
const Error ErrNoDecryptor = NewError("advalue: 未注入 ecpmverify.Decryptor");

namespace {

using ecpmverify::ParseGoFloat;

std::optional<uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Floats outside the target range (and NaN) have no meaningful integer; they read as 0, which
// for an account drops the row rather than charging it to a made-up account.
uint64_t truncUint(double d) {
  if (!(d > 0) || !(d < 18446744073709551616.0)) return 0;
  return static_cast<uint64_t>(d);
}
int64_t truncInt(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(d);
}

// One UTF-8 character at s[i]: its length, or 0 for a byte that starts no valid character.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// DOUBLE columns refuse NaN and infinities, and refusing would lose the row of exactly the
// reports that carried such a value; store the nearest value the column holds instead.
double storable(double d) {
  if (std::isnan(d)) return 0;
  if (std::isinf(d))
    return d > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return d;
}

}  // namespace

void defaultWarn(const std::string& msg) { log::Print("[advalue] " + msg); }

std::shared_ptr<VerifyLogRepo> NewVerifyLogRepo(std::shared_ptr<db::DB> db) {
  return std::make_shared<VerifyLogRepo>(std::move(db));
}

std::string asString(const EventValue* v) {
  if (v == nullptr) return "";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return "";
}

std::string fit(std::string s, size_t n) {
  // The text columns are utf8mb4 under a strict server, which refuses the whole row for one byte
  // that is not UTF-8; these texts come from the report (the decrypted plaintext, headers), so a
  // forged report would leave no audit row. Every invalid byte becomes U+FFFD, cut or not, and
  // counts as one character.
  std::string out;
  out.reserve(s.size());
  size_t chars = 0, cutAt = 0, i = 0;
  bool clean = true;
  while (i < s.size()) {
    size_t len = utf8Len(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      clean = false;
      i++;
    } else {
      out.append(s, i, len);
      i += len;
    }
    if (++chars == n) cutAt = out.size();
  }
  // Cut after n characters only when the text is longer than n bytes and n characters.
  if (s.size() > n && chars > n) {
    out.resize(cutAt);
    return out;
  }
  return clean ? s : out;
}

std::string normalizeSource(std::string_view s) { return TrimUnicodeSpace(s) == "ssv" ? "ssv" : "client"; }

std::string normalizeKeyKind(std::string_view s) {
  std::string_view t = TrimUnicodeSpace(s);
  if (t == "client" || t == "server") return std::string(t);
  return "unknown";
}

uint16_t clampCode(int64_t code) {
  if (code < 0) return 0;
  if (code > 65535) return 65535;
  return static_cast<uint16_t>(code);
}

std::string categoryFromFlags(int64_t code, bool tampered, bool degraded) {
  if (tampered || ecpmverify::IsTampered(code)) return "tampered";
  if (degraded || ecpmverify::IsPlatformSide(code)) return "platform";
  return "ok";
}

uint64_t toUint64(const EventValue* v) {
  if (v == nullptr) return 0;
  return std::visit(
      [](const auto& x) -> uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          std::string_view s = TrimUnicodeSpace(x);
          if (s.empty()) return 0;
          if (auto u = parseUint(s)) return *u;
          if (auto f = ParseGoFloat(s)) return truncUint(*f);
          return 0;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int32_t>) {
          return x > 0 ? static_cast<uint64_t>(x) : 0;
        } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, uint32_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          return truncUint(static_cast<double>(x));
        } else {
          return 0;
        }
      },
      *v);
}

int64_t toInt64(const EventValue* v) {
  if (v == nullptr) return 0;
  return std::visit(
      [](const auto& x) -> int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          std::string_view s = TrimUnicodeSpace(x);
          if (s.empty()) return 0;
          if (auto i = ParseInt(s); i.ok()) return *i;
          if (auto f = ParseGoFloat(s)) return truncInt(*f);
          return 0;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::monostate>) {
          return 0;
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          return truncInt(static_cast<double>(x));
        } else {
          return static_cast<int64_t>(x);  // an unsigned 64-bit value is read as signed
        }
      },
      *v);
}

double asFloat64(const EventValue* v) {
  if (v == nullptr) return 0;
  if (const auto* s = std::get_if<std::string>(v)) {
    std::string_view t = TrimUnicodeSpace(*s);
    if (t.empty()) return 0;
    return ParseGoFloat(t).value_or(0);
  }
  if (const auto* i = std::get_if<int64_t>(v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(v)) return *d;
  if (const auto* f = std::get_if<float>(v)) return static_cast<double>(*f);
  return 0;
}

bool asBool(const EventValue* v) {
  if (v == nullptr) return false;
  if (const auto* s = std::get_if<std::string>(v)) {
    std::string t(TrimUnicodeSpace(*s));
    for (char& c : t) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return t == "1" || t == "true" || t == "yes";
  }
  if (const auto* b = std::get_if<bool>(v)) return *b;
  if (const auto* i = std::get_if<int64_t>(v)) return *i != 0;
  if (const auto* d = std::get_if<double>(v)) return *d != 0;
  return false;
}

std::string literalOf(const EventValue* v) {
  if (v == nullptr) return "<nil>";
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return "<nil>";
        else if constexpr (std::is_same_v<T, std::string>)
          return Quote(x);
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, uint32_t>)
          return fmt::format("{:#x}", x);
        else
          return fmt::format("{}", x);
      },
      *v);
}

verifyLogRow rowFromMap(const EventRecord& kv) {
  verifyLogRow r;
  r.AccountID = toUint64(kv.Find("account_id"));
  r.EventID = fit(asString(kv.Find("event_id")), 36);
  r.RequestID = fit(asString(kv.Find("request_id")), 64);
  r.AdSourceID = fit(asString(kv.Find("ad_source_id")), 64);
  r.AdSlot = fit(asString(kv.Find("slot")), 64);
  r.Platform = fit(asString(kv.Find("platform")), 32);
  r.AppCode = fit(asString(kv.Find("app_code")), 32);
  r.SecretID = fit(asString(kv.Find("secret_id")), 64);
  r.Source = normalizeSource(asString(kv.Find("source")));
  r.KeyKind = normalizeKeyKind(asString(kv.Find("key_kind")));
  const int64_t code = toInt64(kv.Find("code"));
  r.VerifyCode = clampCode(code);
  r.IsTampered = asBool(kv.Find("tampered"));
  r.IsDegraded = asBool(kv.Find("degraded"));
  r.Category = categoryFromFlags(code, r.IsTampered, r.IsDegraded);
  r.Reason = fit(asString(kv.Find("reason")), 255);
  r.ValueMicros = toInt64(kv.Find("value_micros"));
  r.EcpmUSD = asFloat64(kv.Find("ecpm_usd"));
  r.EcpmCNY = asFloat64(kv.Find("ecpm_cny"));
  r.UsedRate = asFloat64(kv.Find("used_rate"));
  return r;
}

Task<Error> VerifyLogRepo::SaveFromMap(const Context& ctx, std::string_view event,
                                       const EventRecord* kv) const {
  if (kv == nullptr || kv->empty()) {
    warnf(
        fmt::format("advalue: 丢弃一行审计：事件 {} 的 kv 为空（info 全丢），account_id 也无法归属", event));
    co_return ErrEmptyEvent;
  }
  verifyLogRow row = rowFromMap(*kv);
  if (row.AccountID == 0) {
    warnf(fmt::format("advalue: 丢弃一行审计：事件 {} 的 account_id 缺失（原始值={} code={} slot={}）", event,
                      LogSnippet(literalOf(kv->Find("account_id"))), row.VerifyCode, row.AdSlot));
    co_return ErrMissingAccountID;
  }
  co_return co_await insert(ctx, event, std::move(row));
}

Task<Error> VerifyLogRepo::insert(const Context& ctx, std::string_view event, verifyLogRow row) const {
  if (!db_) co_return ErrNoDB;
  Error err = ctx.Err();
  if (!err) err = co_await batcher_->WriteAsync(ctx, row);
  if (err) {
    warnf(fmt::format("advalue: 事件 {} 落库失败（account_id={} code={}）: {}", event, row.AccountID,
                      row.VerifyCode, err.message()));
    co_return Wrap(err, "advalue: 写 advalue_verify_log 失败");
  }
  co_return Error{};
}

namespace {

constexpr std::string_view kInsertHead =
    "INSERT INTO `advalue_verify_log` (`account_id`,`event_id`,`request_id`,`ad_source_id`,"
    "`ad_slot`,`platform`,`app_code`,`secret_id`,`source`,`key_kind`,`verify_code`,`category`,"
    "`is_tampered`,`is_degraded`,`reason`,`value_micros`,`ecpm_usd`,`ecpm_cny`,`used_rate`,"
    "`created_at`) VALUES ";
constexpr std::string_view kRowValues = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,NOW(3))";

// The statement for n rows, built once per size.
const std::string& insertStatement(size_t n) {
  static const auto statements = [] {
    std::vector<std::string> all(insertBatcher::kMaxRows + 1);
    for (size_t k = 1; k < all.size(); k++) {
      all[k] = kInsertHead;
      for (size_t i = 0; i < k; i++) {
        if (i > 0) all[k] += ',';
        all[k] += kRowValues;
      }
    }
    return all;
  }();
  return statements[n];
}

void appendArgs(std::vector<db::Arg>& args, const verifyLogRow& row) {
  args.insert(args.end(),
              {row.AccountID, row.EventID, row.RequestID, row.AdSourceID, row.AdSlot, row.Platform,
               row.AppCode, row.SecretID, row.Source, row.KeyKind, row.VerifyCode, row.Category,
               int64_t{row.IsTampered ? 1 : 0}, int64_t{row.IsDegraded ? 1 : 0}, row.Reason, row.ValueMicros,
               storable(row.EcpmUSD), storable(row.EcpmCNY), storable(row.UsedRate)});
}

}  // namespace

// One statement for the whole batch, under the batcher's context: it carries the earliest deadline
// of the batch's callers but not their cancellation, since the batch holds other callers' rows too.
Task<void> VerifyLogRepo::writeBatch(const Context& ctx, std::span<BatchItem* const> items) const {
  std::vector<db::Arg> args;
  args.reserve(items.size() * 19);
  for (const BatchItem* item : items) appendArgs(args, *item->row);
  auto res = co_await db_->ExecAsync(ctx, insertStatement(items.size()), std::move(args));
  Error err = res.error();
  if (err && items.size() > 1 && Is(err, db::ErrStatementRefused)) {
    // The server refused the statement as a whole, so none of it was written: write the rows one
    // by one, so that a row the table cannot take does not cost the others their audit.
    for (BatchItem* item : items) {
      std::vector<db::Arg> one;
      appendArgs(one, *item->row);
      auto single = co_await db_->ExecAsync(ctx, insertStatement(1), std::move(one));
      item->err = single.error();
    }
    co_return;
  }
  for (BatchItem* item : items) item->err = err;
}

}  // namespace ht::advalue
