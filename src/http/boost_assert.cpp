// Boost's assertions in checked builds (the sanitizer build, the fuzz build): fatal like assert(),
// except one that is wrong in Beast 1.81, which any client could otherwise use to abort a checked
// server. When a chunked body's last chunk "0\r\n" has arrived but not the end of its trailers, the
// parser asks for more and, on the next call, asserts that at least 5 bytes are held; a body that
// is only the last chunk comes back with 4 ("0\r\n" and one byte), which the code after the
// assertion parses correctly. Release builds (NDEBUG) never check it.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::string_view(expr) == "n >= 5" &&
      std::string_view(function).find("parse_chunk_header") != std::string_view::npos) {
    return;
  }
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
