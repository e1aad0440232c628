/*
 * Turns the cells of a result row into the caller's C++ types and defines the sentinel errors that
 * the driver returns. Each scan helper looks at the cell's kind and either converts the value or
 * builds a scan error that names the column's index and name. The plain accessors (Int, Uint,
 * Double, Bool, String, Time) call those helpers and return a zero value on any failure or
 * out-of-range index, so a real zero and a failed conversion look alike. Integers pass through
 * __int128, so both signed and unsigned 64-bit values fit before the range check.
 */
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "db/db.h"
#include "db/timeconv.h"

namespace ht::db {

// Callers compare against these values. ErrNoRows comes from a QueryRow that matched nothing,
// ErrTxDone from a Tx whose connection is gone, and ErrNoDriver from a build without the driver.
const Error ErrNoRows = NewError("sql: no rows in result set");
const Error ErrTxDone = NewError("sql: transaction has already been committed or rolled back");
const Error ErrNoDriver = NewError("sql: unknown driver \"mysql\" (forgotten import?)");

namespace {

const char* kindName(Cell::Kind k) {
  switch (k) {
    case Cell::Kind::Null:
      return "NULL";
    case Cell::Kind::Int:
      return "int64";
    case Cell::Kind::Uint:
      return "uint64";
    case Cell::Kind::Double:
      return "float64";
    case Cell::Kind::Text:
      return "text";
    case Cell::Kind::Time:
      return "time";
  }
  // Reached only for a value outside the enum's named kinds.
  return "?";
}

// Decimal integer text (DECIMAL results such as SUM come as text): an optional sign and digits.
bool parseInteger(std::string_view s, __int128& out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A lone sign has no digits and is rejected. Leading zeros pass, but any whitespace fails.
  if (i == s.size()) return false;
  __int128 v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    // The cap keeps v * 10 far from __int128 overflow while still leaving out-of-range values for
    // the callers to catch. For example, "18446744073709551616" (2^64) parses here, and Uint then
    // rejects it as above its maximum.
    if (v > (static_cast<__int128>(1) << 70)) return false;  // far beyond any 64-bit value
  }
  out = neg ? -v : v;
  return true;
}

std::string int128Text(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Negating the most negative __int128 would overflow, so the value is shifted by one first. For
  // v = -5: -(v + 1) = 4, then 4 + 1 = 5.
  unsigned __int128 u =
      neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string out;
  while (u) {
    // Digits come out least significant first, so each one is prepended.
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

}  // namespace

std::string Row::rangeText(__int128 v, const char* type) {
  return fmt::format("converting driver.Value type int64 (\"{}\") to a {}: value out of range", int128Text(v),
                     type);
}

Error Row::scanError(size_t i, std::string_view what) const {
  return NewError(fmt::format("sql: Scan error on column index {}, name \"{}\": {}", i, ColumnName(i), what));
}

Error Row::scanCountError(size_t n) const {
  return NewError(fmt::format("sql: expected {} destination arguments in Scan, not {}", cells_.size(), n));
}

std::string_view Row::ColumnName(size_t i) const {
  // With no names or an index past them, the name in the error text is empty.
  if (!names_ || i >= names_->size()) return {};
  return (*names_)[i];
}

Error Row::scanInteger(size_t i, __int128& v, const char* type) const {
  const Cell& c = cells_[i];
  switch (c.kind) {
    case Cell::Kind::Int:
      v = c.i;
      return {};
    case Cell::Kind::Uint:
      v = c.u;
      return {};
    case Cell::Kind::Double:
      // Only a finite, whole double below 1e19 in magnitude converts. For example, 3.0 gives 3,
      // while 3.5 gives an invalid-syntax error. The caller checks the exact 64-bit range.
      if (std::isfinite(c.d) && std::trunc(c.d) == c.d && std::fabs(c.d) < 1e19) {
        v = static_cast<__int128>(c.d);
        return {};
      }
      return scanError(
          i, fmt::format("converting driver.Value type float64 ({}) to a {}: invalid syntax", c.d, type));
    case Cell::Kind::Text:
      if (parseInteger(c.s, v)) return {};
      return scanError(
          i, fmt::format("converting driver.Value type []uint8 (\"{}\") to a {}: invalid syntax", c.s, type));
    case Cell::Kind::Null:
      return scanError(i, fmt::format("converting NULL to {} is unsupported", type));
    // A time cell falls through to the unsupported-scan error below.
    case Cell::Kind::Time:
      break;
  }
  return scanError(
      i, fmt::format("unsupported Scan, storing driver.Value type {} into type {}", kindName(c.kind), type));
}

Error Row::scanDouble(size_t i, double& v, const char* type) const {
  const Cell& c = cells_[i];
  switch (c.kind) {
    case Cell::Kind::Int:
      v = static_cast<double>(c.i);
      return {};
    case Cell::Kind::Uint:
      v = static_cast<double>(c.u);
      return {};
    case Cell::Kind::Double:
      v = c.d;
      return {};
    case Cell::Kind::Text: {
      // An empty text fails here, because strtod would read nothing from it.
      if (!c.s.empty()) {
        char* end = nullptr;
        errno = 0;
        double d = std::strtod(c.s.c_str(), &end);
        // The whole text must be consumed and strtod must not report ERANGE. So "1.5x" and "1e999"
        // fail, while strtod's own forms such as "nan" pass.
        if (end == c.s.c_str() + c.s.size() && errno == 0) {
          v = d;
          return {};
        }
      }
      return scanError(
          i, fmt::format("converting driver.Value type []uint8 (\"{}\") to a {}: invalid syntax", c.s, type));
    }
    case Cell::Kind::Null:
      return scanError(i, fmt::format("converting NULL to {} is unsupported", type));
    case Cell::Kind::Time:
      break;
  }
  return scanError(
      i, fmt::format("unsupported Scan, storing driver.Value type {} into type {}", kindName(c.kind), type));
}

Error Row::scanString(size_t i, std::string& v) const {
  const Cell& c = cells_[i];
  switch (c.kind) {
    case Cell::Kind::Text:
      v = c.s;
      return {};
    case Cell::Kind::Int:
      v = std::to_string(c.i);
      return {};
    case Cell::Kind::Uint:
      v = std::to_string(c.u);
      return {};
    case Cell::Kind::Double:
      v = fmt::format("{}", c.d);
      return {};
    case Cell::Kind::Time:
      // A time cell keeps its microseconds since the epoch in i, the same value that scanTime
      // reads.
      v = formatLocalMicros(c.i);
      return {};
    case Cell::Kind::Null:
      break;
  }
  return scanError(i, "converting NULL to string is unsupported");
}

Error Row::scanTime(size_t i, TimePoint& v) const {
  const Cell& c = cells_[i];
  if (c.kind == Cell::Kind::Time) {
    v = TimePoint(std::chrono::microseconds(c.i));
    return {};
  }
  return scanError(
      i, fmt::format("unsupported Scan, storing driver.Value type {} into type time.Time", kindName(c.kind)));
}

Error Row::scanBool(size_t i, bool& v) const {
  const Cell& c = cells_[i];
  // -1 marks "not convertible". Only 0 and 1 become a bool, so an integer 2, a double or a time
  // cell all end in the error below.
  __int128 n = -1;
  if (c.kind == Cell::Kind::Int)
    n = c.i;
  else if (c.kind == Cell::Kind::Uint)
    n = c.u;
  else if (c.kind == Cell::Kind::Text) {
    if (c.s == "true")
      n = 1;
    else if (c.s == "false")
      n = 0;
    else if (!parseInteger(c.s, n))
      n = -1;
  } else if (c.kind == Cell::Kind::Null) {
    return scanError(i, "converting NULL to bool is unsupported");
  }
  if (n == 0 || n == 1) {
    v = n == 1;
    return {};
  }
  return scanError(i, fmt::format("sql/driver: couldn't convert {} value into type bool", kindName(c.kind)));
}

int64_t Row::Int(size_t i) const {
  if (i >= cells_.size()) return 0;
  __int128 v = 0;
  // A returned Error counts as failure. Any failure, or a value outside int64, yields 0.
  if (scanInteger(i, v, "int64") || v < std::numeric_limits<int64_t>::min() ||
      v > std::numeric_limits<int64_t>::max()) {
    return 0;
  }
  return static_cast<int64_t>(v);
}

uint64_t Row::Uint(size_t i) const {
  if (i >= cells_.size()) return 0;
  __int128 v = 0;
  if (scanInteger(i, v, "uint64") || v < 0 || v > std::numeric_limits<uint64_t>::max()) return 0;
  return static_cast<uint64_t>(v);
}

double Row::Double(size_t i) const {
  double v = 0;
  if (i >= cells_.size() || scanDouble(i, v, "float64")) return 0;
  return v;
}

bool Row::Bool(size_t i) const {
  bool v = false;
  if (i >= cells_.size() || scanBool(i, v)) return false;
  return v;
}

std::string Row::String(size_t i) const {
  std::string v;
  if (i >= cells_.size() || scanString(i, v)) return {};
  return v;
}

TimePoint Row::Time(size_t i) const {
  TimePoint v{};
  if (i >= cells_.size() || scanTime(i, v)) return {};
  return v;
}

std::optional<std::string> Row::NullString(size_t i) const {
  // A NULL cell becomes nullopt. Any other cell goes through String, so a conversion failure still
  // yields an empty string rather than nullopt.
  if (IsNull(i)) return std::nullopt;
  return String(i);
}

std::optional<TimePoint> Row::NullTime(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  TimePoint v{};
  // A non-time cell also gives nullopt, so it cannot be told apart from NULL.
  if (scanTime(i, v)) return std::nullopt;
  return v;
}

const std::vector<std::string>& Rows::Columns() const {
  // The empty static lets a reference be returned when the column names are unset.
  static const std::vector<std::string> kNone;
  return names_ ? *names_ : kNone;
}

}  // namespace ht::db
