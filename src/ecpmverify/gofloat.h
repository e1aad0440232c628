#pragma once
// The number rule shared with the ad platform's side, which writes its plaintexts for a Go reader:
// floats read the way strconv.ParseFloat(s, 64) reads them. (Its white space is Unicode white
// space as strings.TrimSpace knows it: TrimUnicodeSpace in core/strings.h.)
#include <optional>
#include <string_view>

namespace ht::ecpmverify {

// Decimal or hexadecimal (0x...p...) floating point with optional sign, "inf"/"infinity"/"nan"
// in any case, underscores only between digits; a value beyond the double range is refused
// (an underflow reads as the nearest value, possibly 0). nullopt on any syntax or range error.
[[nodiscard]] std::optional<double> ParseGoFloat(std::string_view s);

}  // namespace ht::ecpmverify
