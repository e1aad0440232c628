/*
 * Parses text the way Go's strconv.ParseFloat does. The special names are tried first. A single
 * pass then checks the sign, an optional 0x prefix, the mantissa and the exponent, and copies
 * everything except underscores into a clean string. Underscore placement is judged separately on
 * the original text, and only when an underscore was seen. ParseCDouble does the numeric
 * conversion of the cleaned text.
 */
#include "ecpmverify/gofloat.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/strings.h"

namespace ht::ecpmverify {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexLetter(char c) { return lower(c) >= 'a' && lower(c) <= 'f'; }

size_t commonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = 0;
  while (n < s.size() && n < prefix.size() && lower(s[n]) == prefix[n]) n++;
  return n;
}

// "inf", "infinity" (signed) and "nan" (unsigned), the whole text only.
std::optional<double> special(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    rest = s.substr(1);
  } else if (lower(s[0]) == 'n') {
    // Only the bare three letters match; a signed "-nan" takes the sign branch and fails the
    // infinity test.
    if (s.size() == 3 && commonPrefixLenIgnoreCase(s, "nan") == 3) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return std::nullopt;
  }
  size_t n = commonPrefixLenIgnoreCase(rest, "infinity");
  // A partial word is refused: "infin" matches 5 characters and is rejected, while "-Inf" yields
  // negative infinity.
  if ((n == 3 || n == 8) && n == rest.size()) return sign * std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // saw records the class of the previous character: '^' at the start, '0' after a digit or base
  // prefix, '_' after an underscore, and '!' after anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s = s.substr(1);
  bool hex = false;
  // The b, o and x prefixes all count as a digit before an underscore, but only x admits the
  // letters a to f as digits.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if (isDigit(s[i]) || (hex && isHexLetter(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must be followed by a digit, so "1_.5" fails here; "1__2" already failed at
    // the second underscore.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::optional<double> ParseGoFloat(std::string_view s) {
  if (auto v = special(s)) return v;

  // Check the syntax by Go's rules and collect the text without underscores; strtod then
  // does the correctly rounded conversion.
  std::string clean;
  clean.reserve(s.size());
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
  bool hex = false;
  // At least one character must follow "0x". A bare "0x" reads '0' as a digit and then stops at
  // 'x', so the length check below rejects it.
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    clean += "0x";
    i += 2;
  }
  bool underscores = false, sawDot = false, sawDigits = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second dot ends the scan, and the leftover text then fails the end-of-input check.
      if (sawDot) break;
      sawDot = true;
    } else if (isDigit(c) || (hex && isHexLetter(c))) {
      sawDigits = true;
    } else {
      break;
    }
    clean.push_back(c);
  }
  // Text like ".", "_" or "+" has no digits and is refused.
  if (!sawDigits) return std::nullopt;
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == expChar) {
    clean.push_back(expChar);
    i++;
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '+' || s[i] == '-') clean.push_back(s[i++]);
    // The exponent needs at least one digit after its optional sign.
    if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
    // Exponent digits are decimal even after a hexadecimal mantissa.
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      clean.push_back(s[i]);
    }
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != s.size()) return std::nullopt;
  if (underscores && !underscoreOK(s)) return std::nullopt;

  // For example, "1_000.5" reaches this point as "1000.5".
  return ParseCDouble(clean);
}

}  // namespace ht::ecpmverify
