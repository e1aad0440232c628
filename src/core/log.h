#pragma once
// The process logger: each line goes to stderr as "YYYY/MM/DD HH:MM:SS " (local time) + text,
// whole and in the order printed. A stderr that stops taking lines never holds up the thread that
// logs: lines then wait for a writer thread of the logger's own; past 1 MiB waiting they are
// dropped, and their number is logged once stderr takes lines again.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace ht::log {

// Writes one line; a trailing line feed is added when text lacks one. Control characters inside
// the text (CR, LF, ESC, any other below 0x20, DEL) are written escaped as Go quotes them (\r, \n,
// \t, \x1b, ...), and so are the Unicode ones a reader may split lines at (C1 controls such as NEL,
// U+2028, U+2029: \u0085): messages carry client values, and one of them must not start a line of
// its own.
void Print(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Waits until every line printed so far has been written, at most `within`; false if stderr did
// not take them in time. Call it before leaving the process by _Exit.
bool Flush(std::chrono::milliseconds within);

// Tests may capture lines (the text as written, without the time prefix and the line feed);
// nullptr restores stderr.
void SetSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace ht::log
