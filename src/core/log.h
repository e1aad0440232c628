#pragma once
// The process logger: each line goes to stderr as "YYYY/MM/DD HH:MM:SS " (local time) + text,
// written with one write(2) so lines from many threads never interleave.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace ht::log {

// Writes one line; a trailing line feed is added when text lacks one.
void Print(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Tests may capture lines (the text without the time prefix); nullptr restores stderr.
void SetSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace ht::log
