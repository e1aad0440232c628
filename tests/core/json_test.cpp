#include "core/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>

namespace ht::json {
namespace {

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"中文", "\"中文\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"run \"of\" <plain> text\x7f and\nmore", R"("run \"of\" \u003cplain\u003e text)" "\x7f" R"( and\nmore")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonEncode, FloatForms) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {12.34, "12.34"},
      {0.3, "0.3"},
      {5, "5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {-2.5e-8, "-2.5e-8"},
      {0, "0"},
      {123456789.125, "123456789.125"},
      {1.5e300, "1.5e+300"},
      {NAN, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonEncode, WriterOrderAndIndent) {
  Writer w;
  w.BeginObject()
      .Field("b", 1)
      .Field("a", "x")
      .Key("l")
      .BeginArray()
      .EndArray()
      .Key("o")
      .BeginObject()
      .EndObject();
  w.Field("t", true).Key("n").Null().EndObject();
  EXPECT_EQ(w.str(), R"({"b":1,"a":"x","l":[],"o":{},"t":true,"n":null})");

  Writer iw("  ");
  iw.BeginObject().Field("a", 1).Key("b").BeginArray().Int(1).Int(2).EndArray().EndObject();
  EXPECT_EQ(iw.str(), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

// Commas depend on each open container remembering whether it has an element yet, also past the
// depth where that memory changes form.
TEST(JsonEncode, WriterNestingDeepAndBack) {
  for (int depth : {1, 63, 64, 65, 130}) {
    Writer w;
    std::string want;
    for (int i = 0; i < depth; i++) {
      w.BeginArray().Int(i);
      want += "[" + std::to_string(i);
      if (i % 2 == 0) {
        w.BeginArray().EndArray();
        want += ",[]";
      }
      want += ",";
    }
    w.BeginObject().EndObject();
    want += "{}";
    for (int i = depth - 1; i >= 0; i--) {
      w.Bool(i % 3 == 0).EndArray();
      want += std::string(",") + (i % 3 == 0 ? "true" : "false") + "]";
    }
    EXPECT_EQ(w.str(), want) << "depth " << depth;
  }
}

TEST(JsonEncode, DomSortsKeys) {
  auto v = Parse(R"({"b":1,"a":{"z":null,"c":[true]},"b":2})");
  ASSERT_TRUE(v.ok());
  Writer w;
  w.Dom(*v);
  EXPECT_EQ(w.str(), R"({"a":{"c":[true],"z":null},"b":2})");
}

TEST(JsonDecode, FieldBinding) {
  std::string s = "keep";
  int64_t i = 7;
  int32_t i32 = 0;
  double d = 0;
  bool b = false;
  Fields f;
  f.Str("name", &s).Int("id", &i).Int32("small", &i32).Float("x", &d).Bool("flag", &b);

  ASSERT_FALSE(f.Decode(R"({"NAME":"a","Id":5,"small":-3,"x":1e3,"flag":true,"other":[1,{}]})", Mode::Whole));
  EXPECT_EQ(s, "a");
  EXPECT_EQ(i, 5);
  EXPECT_EQ(i32, -3);
  EXPECT_EQ(d, 1000);
  EXPECT_TRUE(b);

  // null leaves fields as they were; the last of repeated keys wins.
  ASSERT_FALSE(f.Decode(R"({"name":null,"id":1,"id":2})", Mode::Whole));
  EXPECT_EQ(s, "a");
  EXPECT_EQ(i, 2);
  // Each occurrence of a repeated key counts, in order: a later null keeps the earlier value, and
  // a value of the wrong type fails the decode even when a later one would fit.
  ASSERT_FALSE(f.Decode(R"({"name":"b","NAME":null,"id":3,"Id":null})", Mode::Whole));
  EXPECT_EQ(s, "b");
  EXPECT_EQ(i, 3);
  EXPECT_TRUE(f.Decode(R"({"id":"4","id":4})", Mode::Whole));
  // An exact name is preferred to one that matches with case folded.
  std::string lower, upper;
  Fields pair;
  pair.Str("key", &lower).Str("KEY", &upper);
  ASSERT_FALSE(pair.Decode(R"({"KEY":"u","key":"l"})", Mode::Whole));
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "u");
  // A top-level null binds nothing.
  EXPECT_FALSE(f.Decode("null", Mode::Whole));
}

// A number beyond a double is refused and one below its smallest reads as zero, told apart by the
// value and not by the sign of the exponent.
TEST(JsonDecode, FloatsOutOfRange) {
  const std::string zeros(400, '0');
  const struct {
    std::string in;
    bool ok;
    double want;
  } cases[] = {
      {"1e400", false, 0},
      {"-1e400", false, 0},
      {"1" + std::string(320, '0') + "e-1", false, 0},
      {"1e-400", true, 0},
      {"-1e-400", true, -0.0},
      {"0." + zeros + "1", true, 0},
      {"0." + zeros + "1e5", true, 0},
      {"5e-324", true, 5e-324},
      {"1.5", true, 1.5},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in, Mode::Whole);
    ASSERT_TRUE(v.ok()) << c.in;
    auto d = ToFloat(*v);
    ASSERT_EQ(d.ok(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(*d, c.want) << c.in;
    EXPECT_EQ(std::signbit(*d), std::signbit(c.want)) << c.in;
  }
}

TEST(JsonDecode, TypeErrors) {
  const char* bad[] = {
      R"({"id":"5"})", R"({"id":1.5})",      R"({"id":1e3})",           R"({"id":9223372036854775808})",
      R"({"name":5})", R"({"flag":"true"})", R"({"small":2147483648})", R"({"x":1e400})",
      R"([1,2])",      R"("text")",
  };
  for (const char* in : bad) {
    std::string s;
    int64_t i = 0;
    int32_t i32 = 0;
    double d = 0;
    bool b = false;
    Fields f;
    f.Str("name", &s).Int("id", &i).Int32("small", &i32).Float("x", &d).Bool("flag", &b);
    EXPECT_TRUE(f.Decode(in, Mode::Whole)) << in;
  }
}

TEST(JsonDecode, SyntaxAndModes) {
  const char* bad[] = {"",  "{",       R"({"a":})", "[1,]",      "01",      "1.",
                       "-", R"("\x")", "tru",       "{\"a\" 1}", "\"a\nb\""};
  for (const char* in : bad) EXPECT_FALSE(Parse(in, Mode::Whole).ok()) << in;
  // Only the first value counts when reading a body; the whole text must be one value otherwise.
  EXPECT_TRUE(Parse(R"({"a":1} trailing)", Mode::FirstValue).ok());
  EXPECT_FALSE(Parse(R"({"a":1} trailing)", Mode::Whole).ok());
  EXPECT_EQ(Parse("  ", Mode::FirstValue).error().message(), "EOF");
  EXPECT_EQ(Parse("", Mode::Whole).error().message(), "unexpected end of JSON input");
}

// The offending byte is shown in single quotes, escaped as the log would escape it.
TEST(JsonDecode, InvalidCharacterTexts) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'", R"(invalid character '\'' looking for beginning of value)"},
      {R"({"a":1,})", R"(invalid character '}' looking for beginning of object key string)"},
      {"{\"a\":\"\x01\"}", R"(invalid character '\x01' in string literal)"},
      {"\"\t\"", R"(invalid character '\t' in string literal)"},
      {"[1e]", "invalid character ']' in exponent of numeric literal"},
      // Bytes past ASCII are quoted as the code point of the same number, as Go does.
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {"\x85", R"(invalid character '\u0085' looking for beginning of value)"},
      {"\xA0", R"(invalid character '\u00a0' looking for beginning of value)"},
      {"\xAD", R"(invalid character '\u00ad' looking for beginning of value)"},
      {"\xFF", "invalid character 'ÿ' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.in, Mode::Whole).error().message(), c.want) << c.in;
}

TEST(JsonDecode, StringsAndUnicode) {
  auto v = Parse(R"(["\u4e2d\ud83d\ude00", "\ud800x", "a\/b"])");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->items[0].text, "中😀");
  EXPECT_EQ(v->items[1].text, "\xef\xbf\xbdx");
  EXPECT_EQ(v->items[2].text, "a/b");
  auto raw = Parse("\"ok\xff\"");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->text, "ok\xef\xbf\xbd");
  // Plain runs are taken whole: each thing that ends a run, at its start, middle and end.
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("abc")", "abc"},
      {R"("ab\"cd\"")", "ab\"cd\""},
      {R"("\\ab\\cd\\")", "\\ab\\cd\\"},
      {"\"ab\xe4\xb8\xad" "cd\xe4\xb8\xad\"", "ab\xe4\xb8\xad" "cd\xe4\xb8\xad"},
      {"\"\x7f~ \"", "\x7f~ "},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->text, c.want) << c.in;
  }
  for (const char* in : {"\"abc", "\"ab\tc\"", "\"abc\\"}) EXPECT_FALSE(Parse(in).ok()) << in;
}

// Runs fn on a thread with a small stack, far smaller than any thread of the server has.
void onSmallStack(size_t stack, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  pthread_t t;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// The decoder, the value's destructor and the writer recurse per level; the bound keeps that
// within a 256 KiB stack (under the sanitizers as well), with arrays and objects mixed.
TEST(JsonDecode, NestingDepthIsBounded) {
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; i++) {
      open += i % 2 ? "{\"k\":" : "[";
      close.insert(0, i % 2 ? "}" : "]");
    }
    return open + "1" + close;
  };
  onSmallStack(256 << 10, [&] {
    auto atLimit = Parse(nested(kMaxDepth));
    ASSERT_TRUE(atLimit.ok()) << atLimit.error().message();
    Writer w;
    w.Dom(*atLimit);
    EXPECT_EQ(w.Take(), nested(kMaxDepth));

    for (int depth : {kMaxDepth + 1, 100000}) {
      auto past = Parse(nested(depth));
      ASSERT_FALSE(past.ok()) << depth;
      EXPECT_EQ(past.error().message(), "json: exceeded max depth");
    }
    // A body of the API nested too deep is a decode failure like any other.
    Fields f;
    std::string code;
    f.Str("code", &code);
    EXPECT_TRUE(f.Decode("{\"x\":" + nested(kMaxDepth) + "}", Mode::FirstValue));
  });
}

TEST(JsonDecode, SecretFieldErrorsDoNotQuoteTheValue) {
  std::string pass, name;
  Fields f;
  f.Secret("db_pass", &pass).Str("db_name", &name);
  EXPECT_EQ(f.Decode(R"({"db_pass":98765432123})", Mode::Whole).message(),
            "json: cannot unmarshal number into field db_pass of type string");
  EXPECT_EQ(f.Decode(R"({"db_name":12})", Mode::Whole).message(),
            "json: cannot unmarshal number 12 into field db_name of type string");
  ASSERT_FALSE(f.Decode(R"({"db_pass":"p"})", Mode::Whole));
  EXPECT_EQ(pass, "p");
}

}  // namespace
}  // namespace ht::json
