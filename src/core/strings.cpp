/*
 * Text helpers: Go-style quoting and control escapes, ASCII and Unicode trimming, decimal and
 * hexadecimal conversion, integer and C-locale float parsing, errno text, and UTF-8-safe
 * truncation for log lines. Quote and TrimUnicodeSpace decode bytes of 0x80 and above with
 * Utf8SeqLen, so invalid UTF-8 is escaped or kept rather than misread.
 */
#include "core/strings.h"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/utf8.h"

namespace ht {
// Valid multi-byte UTF-8 passes through unchanged, and a byte that starts no valid sequence
// becomes \xHH on its own, so a, quote, 0xFF gives "a\"\xff".
std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t cp = 0;
      size_t n = Utf8SeqLen(s, i, &cp);
      if (n == 0) {
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
        i++;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    i++;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (IsControlByte(c)) {
          AppendControlEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Only the seven C escapes get letters; any other control byte, DEL included, becomes two
// lower-case hex digits, so 0x1B gives \x1b.
void AppendControlEscape(std::string& out, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  switch (c) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
  }
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// U+0085 and U+00A0 match only as two-byte UTF-8, because spaceAt decodes every byte of 0x80 and
// above.
bool unicodeSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// Length of the white-space character that starts at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return unicodeSpace(c) ? 1 : 0;
  uint32_t cp = 0;
  size_t n = Utf8SeqLen(s, i, &cp);
  return n != 0 && unicodeSpace(cp) ? n : 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = spaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last character starts at most three continuation bytes before the end.
    size_t start = s.size() - 1;
    // Example: a then E3 80 80 (U+3000) walks start from 3 to 1, and that space ends exactly at
    // s.size(), so it is removed. An invalid sequence, or one that ends before s.size(), stops the
    // trimming.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      start--;
    size_t n = spaceAt(s, start);
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  // The longest results are 20 characters. to_chars writes no terminator, so only the bytes up to
  // r.ptr are appended.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<int64_t> ParseInt(std::string_view s) {
  auto fail = [&](const char* why) { return NewError("strconv.ParseInt: parsing " + Quote(s) + ": " + why); };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    // This trips only when appending a digit would give at least 18446744073709551610, which is
    // already beyond int64. Scanning goes on, so a later non-digit still reports invalid syntax.
    if (v > (UINT64_MAX - 9) / 10) overflow = true;
    if (!overflow) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // A minus sign allows 2^63: for -9223372036854775808, 0 - v wraps to the bits that the cast
  // reads as INT64_MIN.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) return fail("value out of range");
  if (neg) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

std::optional<double> ParseCDouble(const std::string& text) {
  // Made once and reused; reading with it keeps a process locale that uses a decimal comma from
  // changing results.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, cLocale);
  // Empty text needs its own check, because its end pointer equals its start and would pass.
  // Leading white space, which strtod skips, is accepted.
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  // ERANGE with a finite result is an underflow and is kept.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

std::string HexEncode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); i++) {
    auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = hex[c >> 4];
    out[2 * i + 1] = hex[c & 15];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ErrnoText(int errnum) {
  std::string s = std::strerror(errnum);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string_view TruncateUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  // Back off over continuation bytes to the start of the sequence the cut falls into.
  size_t back = 0;
  // s[n] exists because s is longer than max, and a continuation byte there means the cut splits a
  // character. So 61 C3 A9 at max 2 returns just 61.
  while (n > 0 && back < 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
    n--;
    back++;
  }
  return s.substr(0, n);
}

std::string LogSnippet(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  std::string out(TruncateUTF8(s, max));
  // The suffix goes beyond max and gives the full length, so 100 bytes at max 64 ends with …(100
  // bytes).
  out += "…(" + std::to_string(s.size()) + " bytes)";
  return out;
}

}  // namespace ht
