// The JSON decoder: Parse in both modes, and Fields binding every field type the handlers use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = ht::json::Parse(text, ht::json::Mode::Whole);
  auto first = ht::json::Parse(text, ht::json::Mode::FirstValue);
  // A text that parses whole must also yield its first value, so Whole accepting what FirstValue
  // rejects is reported by aborting.
  if (whole.ok() && !first.ok()) abort();
  if (whole.ok()) {
    ht::json::Writer w;
    // Writes the parsed tree back out, driving the writer over every value shape the parser
    // builds.
    w.Dom(*whole);
  }

  std::string s, secret;
  int64_t i = 0;
  int32_t i32 = 0;
  double f = 0;
  bool b = false;
  ht::json::Value any;
  ht::json::Fields fields;
  // One binding of each field kind; both modes then decode the same text, reaching type mismatches
  // and trailing data.
  fields.Str("code", &s)
      .Secret("token", &secret)
      .Int("task_id", &i)
      .Int32("n", &i32)
      .Float("ecpm", &f)
      .Bool("ok", &b)
      .Any("extra", &any);
  (void)fields.Decode(text, ht::json::Mode::FirstValue);
  (void)fields.Decode(text, ht::json::Mode::Whole);
  return 0;
}
