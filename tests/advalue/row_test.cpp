/*
 * Checks the conversions that turn loosely typed event values into row fields: the numeric and
 * boolean readings of each value kind, text fitting to a character count with invalid UTF-8
 * replaced, and the normalising of source, key kind, code and category. It also covers rowFromMap,
 * which applies all of these to a whole record, and literalOf. Every table is walked in a loop
 * that tags each failure with the case's name or input, so a single run reports every mismatching
 * case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "advalue/repo.h"

namespace ht::advalue {
namespace {

// The table pins down which kinds each reader accepts. Text is trimmed, may carry a sign or
// exponent, and is cut toward zero ("-12.7" gives -12). A reading out of the target's range gives
// 0, as with "1e30", or the unsigned maximum read as int64. In these cases asFloat64 reads only
// text, int64, double and float, and gives 0 for the 32-bit integer, uint64 and bool kinds.
TEST(RowConversion, Numbers) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    // Keeping the value optional lets a single table cover both a missing key and a present nil
    // value.
    std::optional<EventValue> v;  // nullopt: key absent
    uint64_t u;
    int64_t i;
    double f;
    bool b;
  } cases[] = {
      {"absent", std::nullopt, 0, 0, 0, false},
      {"nil", EventValue{}, 0, 0, 0, false},
      {"text 12.7", EventValue{std::string("12.7")}, 12, 12, 12.7, false},
      {"text 1e3", EventValue{std::string("1e3")}, 1000, 1000, 1000, false},
      {"text spaced 42", EventValue{std::string(" 42 ")}, 42, 42, 42, false},
      {"text abc", EventValue{std::string("abc")}, 0, 0, 0, false},
      {"text empty", EventValue{std::string("  ")}, 0, 0, 0, false},
      {"text -5", EventValue{std::string("-5")}, 0, -5, -5, false},
      {"text -12.7", EventValue{std::string("-12.7")}, 0, -12, -12.7, false},
      {"text +7", EventValue{std::string("+7")}, 7, 7, 7, false},
      {"text 1", EventValue{std::string("1")}, 1, 1, 1, true},
      {"text TRUE", EventValue{std::string(" TRUE ")}, 0, 0, 0, true},
      {"text yes", EventValue{std::string("Yes")}, 0, 0, 0, true},
      {"text on", EventValue{std::string("on")}, 0, 0, 0, false},
      {"text max uint64", EventValue{std::string("18446744073709551615")}, UINT64_MAX, 0,
       18446744073709551615.0, false},
      {"text 1e30 out of range", EventValue{std::string("1e30")}, 0, 0, 1e30, false},
      {"text inf", EventValue{std::string("inf")}, 0, 0, std::numeric_limits<double>::infinity(), false},
      {"text 1e400 refused", EventValue{std::string("1e400")}, 0, 0, 0, false},
      {"int64 5", EventValue{int64_t{5}}, 5, 5, 5, true},
      {"int64 -3", EventValue{int64_t{-3}}, 0, -3, -3, true},
      {"int64 0", EventValue{int64_t{0}}, 0, 0, 0, false},
      {"int32 7", EventValue{int32_t{7}}, 7, 7, 0, false},
      {"int32 -4", EventValue{int32_t{-4}}, 0, -4, 0, false},
      {"uint64 max", EventValue{UINT64_MAX}, UINT64_MAX, -1, 0, false},
      {"uint32 9", EventValue{uint32_t{9}}, 9, 9, 0, false},
      {"double 3.9", EventValue{3.9}, 3, 3, 3.9, true},
      {"double -2.5", EventValue{-2.5}, 0, -2, -2.5, true},
      {"double NaN", EventValue{nan}, 0, 0, nan, true},
      {"double 1e19", EventValue{1e19}, 10000000000000000000u, 0, 1e19, true},
      {"float 0.5", EventValue{0.5f}, 0, 0, 0.5, false},
      {"float 2.5", EventValue{2.5f}, 2, 2, 2.5, false},
      {"bool true", EventValue{true}, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    // An absent case becomes a null pointer, so each reader's handling of null input is exercised
    // through the same loop.
    const EventValue* v = c.v ? &*c.v : nullptr;
    EXPECT_EQ(toUint64(v), c.u) << c.name;
    EXPECT_EQ(toInt64(v), c.i) << c.name;
    double f = asFloat64(v);
    // NaN never compares equal to itself, so a NaN case can only be checked with isnan.
    if (std::isnan(c.f)) {
      EXPECT_TRUE(std::isnan(f)) << c.name;
    } else {
      EXPECT_EQ(f, c.f) << c.name;
    }
    // For text, asBool accepts "1", "TRUE" and "Yes" regardless of case or padding, but not "on".
    // Every double counts as true here, NaN included, while the int32 and float kinds read as
    // false.
    EXPECT_EQ(asBool(v), c.b) << c.name;
  }
}

TEST(RowConversion, Texts) {
  EventValue text{std::string("x")};
  EventValue num{int64_t{5}};
  // asString returns only a text value's own content, and "" for any other kind or for null.
  EXPECT_EQ(asString(&text), "x");
  EXPECT_EQ(asString(&num), "");
  EXPECT_EQ(asString(nullptr), "");

  std::string han;
  // Each "中" takes three bytes, so han is 768 bytes long and holds 256 characters; the cases check
  // that fit counts characters, not bytes.
  for (int i = 0; i < 256; i++) han += "中";
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {std::string(40, 'e'), 36, std::string(36, 'e')},
      {std::string(70, 'r'), 64, std::string(64, 'r')},
      {std::string(36, 'e'), 36, std::string(36, 'e')},
      {han.substr(0, 255 * 3), 255, han.substr(0, 255 * 3)},  // 765 bytes, 255 characters: whole
      {han, 255, han.substr(0, 255 * 3)},
      {"ab中文cd", 4, "ab中文"},
      {"ab\xff\xfe"
       "cdef",
       3, "ab\xEF\xBF\xBD"},  // an invalid byte counts as one character
      // Invalid bytes are replaced in texts that are not cut too: the columns refuse them.
      {"\xff", 32, "\xEF\xBF\xBD"},
      {"ab\xfe", 64, "ab\xEF\xBF\xBD"},
      {"\xe4\xb8", 64, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a cut sequence: one per byte
      {"\xc0\xaf!", 3, "\xEF\xBF\xBD\xEF\xBF\xBD!"},                 // overlong form, exactly n characters
      {"\xed\xa0\x80", 64, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xff\xff\xff\xff", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", 3, ""},
  };
  // fit cuts at n characters. Every invalid byte becomes one replacement sequence and counts as
  // one character, so four bad bytes fitted to 2 give two replacements.
  for (const auto& c : cases) EXPECT_EQ(fit(c.in, c.n), c.want) << c.in;
}

TEST(RowConversion, NormalisedValues) {
  // normalizeSource trims whitespace and keeps only the exact lowercase "ssv"; any other value,
  // including "SSV" or an empty one, becomes "client".
  EXPECT_EQ(normalizeSource(" ssv\n"), "ssv");
  EXPECT_EQ(normalizeSource("SSV"), "client");
  EXPECT_EQ(normalizeSource(""), "client");
  EXPECT_EQ(normalizeKeyKind(" server "), "server");
  EXPECT_EQ(normalizeKeyKind("client"), "client");
  // Key kinds also match only after trimming and in lowercase; everything else maps to "unknown".
  EXPECT_EQ(normalizeKeyKind("Server"), "unknown");
  EXPECT_EQ(normalizeKeyKind(""), "unknown");

  // Codes are clamped into the 0..65535 range.
  EXPECT_EQ(clampCode(-1), 0);
  EXPECT_EQ(clampCode(5104), 5104);
  EXPECT_EQ(clampCode(70000), 65535);

  struct Case {
    int64_t code;
    bool tampered, degraded;
    const char* want;
  } cases[] = {
      {0, false, false, "ok"},          {70000, false, false, "ok"},      {5104, true, false, "tampered"},
      {5104, false, false, "platform"}, {5110, false, false, "tampered"}, {5114, false, true, "tampered"},
      {5101, false, false, "platform"}, {0, false, true, "platform"},     {0, true, true, "tampered"},
      {5108, false, false, "ok"},
  };
  // In these cases the tampered flag wins over everything else. Codes 5110 and 5114 count as
  // tampered even when degraded is set, 5101 and 5104 count as platform, and degraded with code 0
  // gives platform. Codes 5108 and 70000 stay ok.
  for (const auto& c : cases) {
    EXPECT_EQ(categoryFromFlags(c.code, c.tampered, c.degraded), c.want)
        << c.code << c.tampered << c.degraded;
  }
}

TEST(RowConversion, RowFromRecord) {
  EventRecord kv;
  kv.Set("account_id", std::string(" 42 "));
  kv.Set("event_id", std::string(40, 'e'));
  kv.Set("source", std::string(" ssv "));
  kv.Set("key_kind", std::string("Server"));
  kv.Set("code", int64_t{70000});
  kv.Set("tampered", false);
  kv.Set("degraded", false);
  kv.Set("value_micros", std::string("1e3"));
  kv.Set("ecpm_usd", 1.5);
  // The record exercises each normaliser at once: a padded number, a 40-character event id fitted
  // to 36, a padded source, an upper-case key kind, an out-of-range code and an exponent in text.
  verifyLogRow r = rowFromMap(kv);
  EXPECT_EQ(r.AccountID, 42u);
  EXPECT_EQ(r.EventID, std::string(36, 'e'));
  EXPECT_EQ(r.Source, "ssv");
  EXPECT_EQ(r.KeyKind, "unknown");
  EXPECT_EQ(r.VerifyCode, 65535);
  EXPECT_EQ(r.Category, "ok");  // judged on the code before clamping
  EXPECT_EQ(r.ValueMicros, 1000);
  EXPECT_EQ(r.EcpmUSD, 1.5);
  // A key that is missing from the record leaves its text field empty.
  EXPECT_EQ(r.RequestID, "");

  EventValue s{std::string("abc")}, i{int64_t{-5}}, u{uint64_t{255}};
  EXPECT_EQ(literalOf(&s), "\"abc\"");
  EXPECT_EQ(literalOf(&i), "-5");
  // An unsigned value is printed in hex, a signed one in decimal, text in quotes, and null as
  // "<nil>".
  EXPECT_EQ(literalOf(&u), "0xff");
  EXPECT_EQ(literalOf(nullptr), "<nil>");
}

}  // namespace
}  // namespace ht::advalue
