#pragma once
// Number and white-space rules shared with the ad platform's side, which writes its plaintexts
// for a Go reader: floats read the way strconv.ParseFloat(s, 64) reads them, and white space is
// Unicode white space as strings.TrimSpace knows it.
#include <optional>
#include <string_view>

namespace ht::ecpmverify {

// Decimal or hexadecimal (0x...p...) floating point with optional sign, "inf"/"infinity"/"nan"
// in any case, underscores only between digits; a value beyond the double range is refused
// (an underflow reads as the nearest value, possibly 0). nullopt on any syntax or range error.
[[nodiscard]] std::optional<double> ParseGoFloat(std::string_view s);

// Removes leading and trailing Unicode white space (ASCII space, \t \n \v \f \r, U+0085,
// U+00A0 and the Unicode space separators).
[[nodiscard]] std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace ht::ecpmverify
