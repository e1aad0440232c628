/*
 * Turns values into JSON text. AppendString quotes and escapes a string, and AppendFloat formats a
 * double. Writer appends a stream of Begin/End, Key and value calls to out_, tracking how deep it
 * is and whether the innermost open container has had a value yet. beforeValue uses that flag to
 * place commas and indentation. Dom walks a Value tree through the same calls. Each Begin needs
 * its matching End, and each Key must be followed by exactly one value.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/json.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace ht::json {
namespace {

const char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHex[(v >> 12) & 15]);
  out.push_back(kHex[(v >> 8) & 15]);
  out.push_back(kHex[(v >> 4) & 15]);
  out.push_back(kHex[v & 15]);
}

// Bytes that go out as they are: printable ASCII but the quote, the backslash and the three
// characters escaped for HTML.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; c++) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // This reserves only the input plus two quotes; escapes make the string grow further.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain bytes are copied whole.
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) run++;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': appendU(out, c); break;
        default:
          if (c < 0x20) appendU(out, c);
          else out.push_back(static_cast<char>(c));
      }
      i++;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8SeqLen(s, i, &cp);
    // A length of 0 means no valid sequence starts here. Each such byte becomes one U+FFFD, and
    // scanning goes on at the next byte.
    if (n == 0) {
      out += "\\ufffd";
      i++;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) appendU(out, cp);
    else out.append(s.substr(i, n));
    i += n;
  }
  out.push_back('"');
}

void AppendFloat(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Zero, and magnitudes from 1e-6 up to but not including 1e21, use fixed form (2.0 gives "2",
  // 0.5 gives "0.5"). Other magnitudes use the exponent form (1e-7 gives "1e-07").
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    // Shorten a two-digit negative exponent with a leading zero: e-07 -> e-7.
    size_t n = t.size();
    // The 'e' test limits this to two-digit exponents, so "1e-07" becomes "1e-7" while "1e-100" is
    // left as it is.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out.push_back(t[n - 1]);
      return;
    }
  }
  out.append(t);
}

void Writer::setFirstInTop(bool v) {
  if (depth_ > kBitLevels) {
    deep_.back() = v;
    return;
  }
  // depth_ must be at least 1. Level 1 uses bit 0, and level kBitLevels uses the top bit.
  const uint64_t bit = uint64_t{1} << (depth_ - 1);
  bits_ = v ? bits_ | bit : bits_ & ~bit;
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  // Only the first value in a container gets no comma. With indentation on, each value starts a
  // new line indented depth_ times.
  if (!firstInTop()) out_.push_back(',');
  setFirstInTop(false);
  if (!indent_.empty()) {
    out_.push_back('\n');
    for (size_t k = 0; k < depth_; k++) out_ += indent_;
  }
}

void Writer::open(char c) {
  beforeValue();
  out_.push_back(c);
  // The entry is pushed before the increment, for the level that will exceed kBitLevels. That
  // matches setFirstInTop's test, which puts level kBitLevels+1 and deeper in deep_.
  if (depth_ >= kBitLevels) deep_.push_back(true);
  depth_++;
  if (depth_ <= kBitLevels) setFirstInTop(true);
}

void Writer::close(char c) {
  // If the container is still marked first, it had no values, so it closes on the same line as
  // "{}" or "[]".
  bool empty = firstInTop();
  if (depth_ > kBitLevels) deep_.pop_back();
  depth_--;
  if (!indent_.empty() && !empty) {
    out_.push_back('\n');
    for (size_t k = 0; k < depth_; k++) out_ += indent_;
  }
  out_.push_back(c);
}

Writer& Writer::BeginObject() {
  open('{');
  return *this;
}
Writer& Writer::EndObject() {
  close('}');
  return *this;
}
Writer& Writer::BeginArray() {
  open('[');
  return *this;
}
Writer& Writer::EndArray() {
  close(']');
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  beforeValue();
  AppendString(out_, k);
  out_.push_back(':');
  if (!indent_.empty()) out_.push_back(' ');
  // The flag makes the next value skip both the comma and the newline, so the value follows the
  // colon directly.
  afterKey_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
  return *this;
}
Writer& Writer::Int(int64_t v) {
  beforeValue();
  AppendInt(out_, v);
  return *this;
}
Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  AppendUint(out_, v);
  return *this;
}
Writer& Writer::Float(double v) {
  beforeValue();
  AppendFloat(out_, v);
  return *this;
}
Writer& Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}
Writer& Writer::Raw(std::string_view encoded) {
  beforeValue();
  out_.append(encoded);
  return *this;
}
Writer& Writer::Dom(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return Null();
    case Value::Kind::Bool: return Bool(v.boolean);
    // Number text is written verbatim, with no quoting.
    case Value::Kind::Number: return Raw(v.text);
    case Value::Kind::String: return String(v.text);
    case Value::Kind::Array:
      BeginArray();
      for (const auto& item : v.items) Dom(item);
      return EndArray();
    case Value::Kind::Object: {
      // Map semantics: one entry per key (the last wins), keys in byte order.
      std::vector<const std::pair<std::string, Value>*> ms;
      for (const auto& m : v.members) {
        // This is a linear search for each member. Replacing the pointer keeps the last value but
        // the first position: a:1,b:2,a:3 becomes a:3,b:2.
        auto it = std::find_if(ms.begin(), ms.end(), [&](auto* p) { return p->first == m.first; });
        if (it != ms.end()) *it = &m;
        else ms.push_back(&m);
      }
      std::sort(ms.begin(), ms.end(), [](auto* a, auto* b) { return a->first < b->first; });
      BeginObject();
      for (auto* m : ms) {
        Key(m->first);
        Dom(m->second);
      }
      return EndObject();
    }
  }
  return *this;
}

}  // namespace ht::json
