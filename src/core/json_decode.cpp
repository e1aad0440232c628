/*
 * Reads JSON text into a Value tree and binds an object's members to typed fields. A Parser walks
 * the input once with a single cursor, recursing through value, object and array, and each error
 * names either the byte at the cursor or the end of input. Numbers are kept as their literal text
 * and are converted only by ToInt and ToFloat when a field asks. Fields collects key, type and
 * destination-pointer entries. Decode parses, then Bind visits each member in input order, finds
 * its field and writes through assign, so every destination must outlive the Fields' use.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/json.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace ht::json {
namespace {

// The documents this server reads nest a few levels. The parser, the value's destructor and the
// writer all recurse once per level, so the bound keeps every thread's stack safe with room to
// spare (tested at the bound on a 256 KiB stack under the sanitizers).
constexpr int kMaxDepth = json::kMaxDepth;

// Views the input without copying it, so the text must outlive the parser. i_ is the one cursor
// all methods share, and each method leaves it just past what it consumed.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Only an opening bracket is checked against the limit, so a scalar may sit at any depth. With
  // the top-level value at depth 0, 64 nested containers parse and a 65th fails before recursing.
  Error value(Value& out, int depth) {
    skipSpace();
    if (i_ >= s_.size()) return eof();
    char c = s_[i_];
    // depth counts the arrays and objects around this value.
    if ((c == '{' || c == '[') && depth >= kMaxDepth) return NewError("json: exceeded max depth");
    switch (c) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        out.kind = Value::Kind::String;
        return string(out.text);
      case 't':
        return literal("true", out, Value::Kind::Bool, true);
      case 'f':
        return literal("false", out, Value::Kind::Bool, false);
      case 'n':
        return literal("null", out, Value::Kind::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return invalid("looking for beginning of value");
    }
  }

  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  }
  size_t pos() const { return i_; }
  bool atEnd() const { return i_ >= s_.size(); }
  // Quotes the byte at the cursor, so callers first rule out end of input and leave i_ on the
  // offending byte: {"a" 1} gives invalid character '1' after object key.
  Error invalid(const char* context) {
    return NewError("invalid character " + quoteChar(s_[i_]) + " " + context);
  }
  static Error eof() { return NewError("unexpected end of JSON input"); }

 private:
  // The apostrophe and double quote are answered directly for single-quote rules: the apostrophe
  // escaped, the double quote bare. Other bytes go through Quote, with its outer double quotes
  // swapped for single ones.
  static std::string quoteChar(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    // Go quotes a byte past ASCII as the code point of the same number: 0xEF (a BOM's first byte)
    // is 'ï', and the Latin-1 ones Go does not count as printable are escaped, 0x85 as '\u0085'.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 && (b <= 0xA0 || b == 0xAD)) return fmt::format("'\\u{:04x}'", b);
    // Encodes a byte from 0x80 up as the two-byte UTF-8 of the code point with the same number:
    // 0xE9 becomes C3 A9.
    const char asRune[2] = {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
    const std::string q = b < 0x80 ? Quote(std::string_view(&c, 1)) : Quote(std::string_view(asRune, 2));
    std::string out = "'";
    out.append(q, 1, q.size() - 2);  // Quote's own double quotes give way to single ones
    out += '\'';
    return out;
  }

  // Compares byte by byte so a mismatch points at the first wrong byte: for tru] the cursor moves
  // three bytes and the error quotes ']'. Input ending inside the word, as in tr, is end of input
  // instead.
  Error literal(std::string_view word, Value& out, Value::Kind kind, bool b) {
    for (size_t k = 0; k < word.size(); k++) {
      if (i_ + k >= s_.size()) return eof();
      if (s_[i_ + k] != word[k]) {
        i_ += k;
        return invalid("in literal");
      }
    }
    i_ += word.size();
    out.kind = kind;
    out.boolean = b;
    return {};
  }

  // Checks the number grammar without converting: a lone 0 or a nonzero-led digit run, then an
  // optional fraction and exponent, each needing a digit. 01 stops after the 0, leaving 1 to fail
  // in Whole mode; 1. and 1e+ at the end are end of input; 1.x fails after the decimal point.
  Error number(Value& out) {
    size_t start = i_;
    if (s_[i_] == '-') i_++;
    if (i_ >= s_.size()) return eof();
    if (s_[i_] == '0') {
      i_++;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && isDigit(s_[i_])) i_++;
    } else {
      return invalid("in numeric literal");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      i_++;
      if (i_ >= s_.size()) return eof();
      if (!isDigit(s_[i_])) return invalid("after decimal point in numeric literal");
      while (i_ < s_.size() && isDigit(s_[i_])) i_++;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (i_ >= s_.size()) return eof();
      if (!isDigit(s_[i_])) return invalid("in exponent of numeric literal");
      while (i_ < s_.size() && isDigit(s_[i_])) i_++;
    }
    out.kind = Value::Kind::Number;
    // The literal is stored as written, so -0, 1.50 and 1E3 keep their spelling for ToInt and
    // ToFloat to read later.
    out.text.assign(s_.substr(start, i_ - start));
    return {};
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // Encodes a code point as UTF-8 in one to four bytes chosen by range: U+00E9 gives C3 A9, and
  // U+1F600 gives F0 9F 98 80.
  static void appendRune(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads exactly four hex digits into v and advances only on success, so on failure the cursor
  // still sits on the first of them.
  bool hex4(uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; k++) {
      int d = HexDigit(s_[i_ + k]);
      if (d < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    i_ += 4;
    return true;
  }

  // Invalid UTF-8 and unpaired surrogates become U+FFFD, as the peers' decoders do.
  Error string(std::string& out) {
    i_++;  // opening quote
    out.clear();
    while (true) {
      if (i_ >= s_.size()) return eof();
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        i_++;
        return {};
      }
      if (c < 0x20) return invalid("in string literal");
      if (c == '\\') {
        i_++;
        if (i_ >= s_.size()) return eof();
        char e = s_[i_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            uint32_t cp;
            if (!hex4(cp)) {
              // Fewer than four bytes left counts as end of input, even when one of them is not a
              // hex digit. Otherwise the error quotes the byte right after the u.
              if (i_ + 4 > s_.size()) return eof();
              return invalid("in \\u hexadecimal character escape");
            }
            if (cp >= 0xD800 && cp < 0xDC00) {
              uint32_t lo;
              size_t save = i_;
              if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                i_ += 2;
                if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
                  appendRune(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                  break;
                }
              }
              // No low half followed, so the cursor goes back to save and whatever came next,
              // another escape included, is read on its own. The lone high half becomes U+FFFD.
              i_ = save;
              cp = 0xFFFD;
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            appendRune(out, cp);
            break;
          }
          default:
            // Steps back onto the unknown escape letter so the error quotes it, for example 'x'
            // for \x.
            i_--;
            return invalid("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        // A run of plain ASCII, the bulk of most strings, goes in at once.
        size_t j = i_ + 1;
        while (j < s_.size()) {
          auto d = static_cast<unsigned char>(s_[j]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          j++;
        }
        // Copies the run in one append, and the cursor lands on the byte that ended it.
        out.append(s_.data() + i_, j - i_);
        i_ = j;
        continue;
      }
      uint32_t cp = 0;
      // A zero length is taken as an invalid sequence. Only that one byte is replaced by U+FFFD,
      // and scanning resumes at the next byte.
      size_t n = Utf8SeqLen(s_, i_, &cp);
      if (n == 0) {
        appendRune(out, 0xFFFD);
        i_++;
      } else {
        out.append(s_.substr(i_, n));
        i_ += n;
      }
    }
  }

  // Entered on the opening brace. Keys go through string, so escapes in keys are decoded. Each
  // member value is parsed at depth + 1, and members are appended in input order with repeats
  // kept. A trailing comma reaches the key check and fails on the closing brace.
  Error object(Value& out, int depth) {
    out.kind = Value::Kind::Object;
    i_++;
    skipSpace();
    if (i_ >= s_.size()) return eof();
    if (s_[i_] == '}') {
      i_++;
      return {};
    }
    while (true) {
      skipSpace();
      if (i_ >= s_.size()) return eof();
      if (s_[i_] != '"') return invalid("looking for beginning of object key string");
      std::string key;
      if (auto err = string(key)) return err;
      skipSpace();
      if (i_ >= s_.size()) return eof();
      if (s_[i_] != ':') return invalid("after object key");
      i_++;
      Value v;
      if (auto err = value(v, depth + 1)) return err;
      out.members.emplace_back(std::move(key), std::move(v));
      skipSpace();
      if (i_ >= s_.size()) return eof();
      if (s_[i_] == ',') {
        i_++;
        continue;
      }
      if (s_[i_] == '}') {
        i_++;
        return {};
      }
      return invalid("after object key:value pair");
    }
  }

  // Works like object without keys. A trailing comma before ] fails inside value as looking for
  // beginning of value.
  Error array(Value& out, int depth) {
    out.kind = Value::Kind::Array;
    i_++;
    skipSpace();
    if (i_ >= s_.size()) return eof();
    if (s_[i_] == ']') {
      i_++;
      return {};
    }
    while (true) {
      Value v;
      if (auto err = value(v, depth + 1)) return err;
      out.items.push_back(std::move(v));
      skipSpace();
      if (i_ >= s_.size()) return eof();
      if (s_[i_] == ',') {
        i_++;
        continue;
      }
      if (s_[i_] == ']') {
        i_++;
        return {};
      }
      return invalid("after array element");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Any fraction or exponent marks the literal as non-integer, so ToInt refuses 1.0 and 1e3 even
// though their values are whole.
bool isIntegerLiteral(const std::string& t) { return t.find_first_of(".eE") == std::string::npos; }

// Names the JSON kind and, for a number not bound to a secret field, its literal: a 3.5 sent for
// count gives json: cannot unmarshal number 3.5 into field count of type int64.
Error typeError(const Value& v, const std::string& key, const char* type, bool secret = false) {
  std::string what = v.KindName();
  if (v.kind == Value::Kind::Number && !secret) what += " " + v.text;
  return NewError("json: cannot unmarshal " + what + " into field " + key + " of type " + type);
}

}  // namespace

// Scans every member rather than stopping at the first match, so the last of repeated keys wins;
// the cost is linear in the member count.
const Value* Value::Find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& m : members) {
    if (EqualFold(m.first, key)) found = &m.second;
  }
  return found;
}

const char* Value::KindName() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  // Reached only for a kind outside the enum's listed values.
  return "value";
}

// On blank input the two modes differ: FirstValue returns a plain EOF error, while Whole returns
// the unexpected end of JSON input one. In FirstValue mode {"a":1} garbage succeeds; in Whole mode
// it fails quoting 'g'.
Result<Value> Parse(std::string_view text, Mode mode) {
  Parser p(text);
  Value v;
  p.skipSpace();
  if (p.atEnd()) return mode == Mode::FirstValue ? NewError("EOF") : Parser::eof();
  if (auto err = p.value(v, 0)) return err;
  if (mode == Mode::Whole) {
    p.skipSpace();
    if (!p.atEnd()) return p.invalid("after top-level value");
  }
  return v;
}

// Requires a Number kind and an integer literal, then needs from_chars to consume the whole text.
// 9223372036854775808 overflows int64 and gives integer out of range; -0 reads as 0.
Result<int64_t> ToInt(const Value& v) {
  if (v.kind != Value::Kind::Number || !isIntegerLiteral(v.text)) return NewError("not an integer");
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc() || ptr != v.text.data() + v.text.size()) return NewError("integer out of range");
  return out;
}

// Only a Number kind is read. A conversion failure other than range gives not a number.
Result<double> ToFloat(const Value& v) {
  if (v.kind != Value::Kind::Number) return NewError("not a number");
  double out = 0;
  auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused. Which one it is shows in the value, not in the
    // exponent's sign: 1 and 320 zeros then e-1 is too large, 0.000…1 with 400 zeros too small.
    // Rare, so the text is copied for strtod.
    auto near = ParseCDouble(std::string(v.text));
    if (!near) return NewError("number out of range");
    return *near;
  }
  if (ec != std::errc()) return NewError("not a number");
  return out;
}

void Fields::add(Field f) {
  // Most callers bind a handful of fields: one allocation instead of one per doubling.
  if (fields_.empty()) fields_.reserve(8);
  fields_.push_back(std::move(f));
}

// Each binder records the destination pointer without touching it, so the pointee must still be
// alive when Decode or Bind runs. The returned reference allows chaining.
Fields& Fields::Str(std::string key, std::string* dst) {
  add({std::move(key), Type::Str, dst});
  return *this;
}
// Same binding as Str; only the flag differs, and it keeps a number's text out of the type error.
Fields& Fields::Secret(std::string key, std::string* dst) {
  add({std::move(key), Type::Str, dst, true});
  return *this;
}
Fields& Fields::Int(std::string key, int64_t* dst) {
  add({std::move(key), Type::Int, dst});
  return *this;
}
Fields& Fields::Int32(std::string key, int32_t* dst) {
  add({std::move(key), Type::Int32, dst});
  return *this;
}
Fields& Fields::Float(std::string key, double* dst) {
  add({std::move(key), Type::Float, dst});
  return *this;
}
Fields& Fields::Bool(std::string key, bool* dst) {
  add({std::move(key), Type::Bool, dst});
  return *this;
}
Fields& Fields::Any(std::string key, Value* dst) {
  add({std::move(key), Type::Any, dst});
  return *this;
}

// A parse error is returned as the parser made it, and nothing is bound unless the parse succeeds.
Error Fields::Decode(std::string_view text, Mode mode) const {
  auto v = Parse(text, mode);
  if (!v.ok()) return v.error();
  return Bind(*v);
}

// With fields ID and id both bound, a key id takes the exact id, while Id takes whichever of the
// two was registered first.
const Fields::Field* Fields::find(std::string_view key) const {
  // An exact name first, then any that matches it with case folded.
  for (const auto& f : fields_) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields_) {
    if (EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

// Writes through the stored pointer after casting it back to the type its Type tag names, so the
// tag and the pointer's real type must agree.
Error Fields::assign(const Field& f, const Value& m) {
  if (m.kind == Value::Kind::Null) {
    // An Any field receives the Null value itself, replacing what it held; every other field keeps
    // its earlier value.
    if (f.type == Type::Any) *static_cast<Value*>(f.dst) = m;
    return {};
  }
  switch (f.type) {
    case Type::Str:
      if (m.kind != Value::Kind::String) return typeError(m, f.key, "string", f.secret);
      *static_cast<std::string*>(f.dst) = m.text;
      return {};
    case Type::Bool:
      if (m.kind != Value::Kind::Bool) return typeError(m, f.key, "bool");
      *static_cast<bool*>(f.dst) = m.boolean;
      return {};
    case Type::Int: {
      auto n = ToInt(m);
      if (!n.ok()) return typeError(m, f.key, "int64");
      *static_cast<int64_t*>(f.dst) = *n;
      return {};
    }
    case Type::Int32: {
      auto n = ToInt(m);
      // Range is checked on the int64 result: 3000000000 reads fine but exceeds INT32_MAX, so it
      // is reported as a type error of type int.
      if (!n.ok() || *n < INT32_MIN || *n > INT32_MAX) return typeError(m, f.key, "int");
      *static_cast<int32_t*>(f.dst) = static_cast<int32_t>(*n);
      return {};
    }
    case Type::Float: {
      auto d = ToFloat(m);
      if (!d.ok()) return typeError(m, f.key, "float64");
      *static_cast<double*>(f.dst) = *d;
      return {};
    }
    case Type::Any:
      *static_cast<Value*>(f.dst) = m;
      return {};
  }
  // Reached only for a type outside the enum.
  return {};
}

// Unknown keys are skipped. With a count field bound, {"count":"x","count":2} stores 2 yet still
// returns the error about the string.
Error Fields::Bind(const Value& v) const {
  if (v.kind == Value::Kind::Null) return {};
  if (v.kind != Value::Kind::Object) {
    return NewError(std::string("json: cannot unmarshal ") + v.KindName() + " into a value of type object");
  }
  // Every member in order, like the peers' decoders: a repeated key's later value overwrites the
  // earlier one, except that a null leaves it as it was; a value of the wrong type, wherever it
  // stands, fails the decode, and the first such error is reported once all are bound.
  Error first;
  for (const auto& [key, m] : v.members) {
    const Field* f = find(key);
    if (!f) continue;
    Error err = assign(*f, m);
    // Later errors are dropped, but the members after them are still bound.
    if (err && !first) first = std::move(err);
  }
  return first;
}

}  // namespace ht::json
