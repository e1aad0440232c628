#pragma once
// Small text helpers whose behaviour other parts of the system (and their peers) rely on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ht {

// Go's %q: double-quoted with unprintable characters escaped.
std::string Quote(std::string_view s);
// The ASCII control bytes: below 0x20, and DEL.
constexpr bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }
// Appends a control byte as Go writes it inside quotes: \a \b \f \n \r \t \v, or \xHH.
void AppendControlEscape(std::string& out, unsigned char c);
// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
// Removes leading and trailing Unicode white space from UTF-8 text: the ASCII set above and U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 (the ideographic space a
// Chinese input method types). Invalid sequences are kept.
std::string_view TrimUnicodeSpace(std::string_view s);
// Removes leading and trailing spaces and tabs only (HTTP's optional white space around a field
// value).
std::string_view TrimBlanks(std::string_view s);
// Appends v in decimal.
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);
// Base-10 signed 64-bit integer: an optional sign and digits only. Errors read like
// `strconv.ParseInt: parsing "x": invalid syntax` or `...: value out of range`.
Result<int64_t> ParseInt(std::string_view s);
// A floating-point text in strtod's syntax (hexadecimal included), read in the C locale whatever
// the process's: the nearest double, an underflow as zero (or a denormal); nullopt when text is
// not wholly a number or is too large for a double.
std::optional<double> ParseCDouble(const std::string& text);
// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view bytes);
// The value of one hexadecimal digit (either case), or -1 for any other character.
int HexDigit(char c);
// The system's text for an errno value, first letter lower-cased ("connection refused"), the way
// errors read elsewhere in the log.
std::string ErrnoText(int errnum);
// At most max bytes of s, cut before a UTF-8 sequence that would not fit whole.
std::string_view TruncateUTF8(std::string_view s, size_t max);
// Client-chosen text for a log line: as it is up to max bytes, otherwise its first max bytes
// followed by "…(N bytes)", so one request cannot write megabytes into the log.
std::string LogSnippet(std::string_view s, size_t max = 64);

}  // namespace ht
