#pragma once
// The one JSON encoder and decoder of the wire format.
//
// Out: UTF-8 as is; inside strings <, >, & as \u003c \u003e \u0026, U+2028/U+2029 escaped and
// invalid UTF-8 as \ufffd; fields in the order written; DOM object keys sorted by bytes;
// integers as integers; floats in the shortest form that reads back to the same double
// (12.34, 0.3, 5, 1e+21, 1e-7).
// In: keys matched ASCII-case-insensitively, unknown keys ignored, a value of the wrong JSON
// type fails, integer fields refuse fractions and exponents, null leaves the field as it was,
// a repeated key's last value wins.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ht::json {

// ---------- decoding ----------

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's content, or a number's literal as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // in input order, duplicates kept

  // Declared here and defaulted below the class: clang with libstdc++ refuses to define them
  // while Value is still incomplete inside pair<string, Value>.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  bool isNull() const { return kind == Kind::Null; }
  // The member for key (case-insensitive; the last of repeated keys wins), or nullptr.
  const Value* Find(std::string_view key) const;
  // "string", "number", "bool", "array", "object" or "null" (the words of type errors).
  const char* KindName() const;
};
inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

enum class Mode {
  FirstValue,  // read the first JSON value of the input; what follows it is not looked at
  Whole,       // the input must be exactly one JSON value (surrounding white space allowed)
};

// Arrays and objects nested deeper than this fail to parse.
inline constexpr int kMaxDepth = 64;
[[nodiscard]] Result<Value> Parse(std::string_view text, Mode mode = Mode::Whole);

// Binds the members of one JSON object to fields. Used as
//   Fields f; f.Str("code", &req.code).Int("task_id", &req.taskID);
//   if (auto err = f.Decode(body, json::Mode::FirstValue)) ...
class Fields {
 public:
  Fields& Str(std::string key, std::string* dst);
  // A string holding a secret: an error about its value never quotes the value.
  Fields& Secret(std::string key, std::string* dst);
  Fields& Int(std::string key, int64_t* dst);
  Fields& Int32(std::string key, int32_t* dst);
  Fields& Float(std::string key, double* dst);
  Fields& Bool(std::string key, bool* dst);
  // Any JSON value, null included, kept as a DOM.
  Fields& Any(std::string key, Value* dst);

  // Decodes text and binds it; a top-level null binds nothing and is not an error.
  [[nodiscard]] Error Decode(std::string_view text, Mode mode) const;
  // Binds an already parsed value.
  [[nodiscard]] Error Bind(const Value& v) const;

 private:
  enum class Type { Str, Int, Int32, Float, Bool, Any };
  struct Field {
    std::string key;
    Type type;
    void* dst;
    bool secret = false;
  };
  void add(Field f);
  // The field a member's key names, or nullptr.
  const Field* find(std::string_view key) const;
  // Binds one member's value to its field; a null binds nothing (an Any field takes it).
  static Error assign(const Field& f, const Value& m);
  std::vector<Field> fields_;
};

// Typed conversions used by Fields and by callers that walk a DOM themselves.
[[nodiscard]] Result<int64_t> ToInt(const Value& v);
[[nodiscard]] Result<double> ToFloat(const Value& v);

// ---------- encoding ----------

void AppendString(std::string& out, std::string_view s);
// Appends the shortest round-trip form; NaN and infinities, which JSON cannot hold, as null.
void AppendFloat(std::string& out, double d);

class Writer {
 public:
  // A non-empty indent writes one member or element per line (the form of a config dump).
  explicit Writer(std::string indent = {}) : indent_(std::move(indent)) { out_.reserve(kInitialRoom); }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Float(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A value already in wire form (for example a nested encoded record).
  Writer& Raw(std::string_view encoded);
  // A DOM value; object keys come out sorted by bytes like map keys.
  Writer& Dom(const Value& v);

  // Key followed by a value of a natural C++ type.
  template <class T>
  Writer& Field(std::string_view k, const T& v) {
    Key(k);
    return Put(v);
  }
  template <class T>
  Writer& Put(const T& v) {
    if constexpr (std::is_same_v<T, bool>)
      return Bool(v);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
      return Int(static_cast<int64_t>(v));
    else if constexpr (std::is_integral_v<T>)
      return Uint(static_cast<uint64_t>(v));
    else if constexpr (std::is_floating_point_v<T>)
      return Float(static_cast<double>(v));
    else
      return String(std::string_view(v));
  }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  // Most answers are a small object: one allocation holds them.
  static constexpr size_t kInitialRoom = 128;
  // Open containers, innermost last, each with whether no element is written in it yet. The first
  // 64 levels sit in bits; deeper ones (a DOM from outside) in a vector.
  static constexpr size_t kBitLevels = 64;
  void open(char c);
  bool firstInTop() const { return depth_ <= kBitLevels ? (bits_ >> (depth_ - 1)) & 1 : deep_.back(); }
  void setFirstInTop(bool v);
  void beforeValue();
  void close(char c);
  std::string out_;
  std::string indent_;
  uint64_t bits_ = 0;
  std::vector<bool> deep_;
  size_t depth_ = 0;
  bool afterKey_ = false;
};

}  // namespace ht::json
