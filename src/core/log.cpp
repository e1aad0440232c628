#include "core/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "core/strings.h"

namespace ht::log {
namespace {
std::mutex g_sinkMu;
std::function<void(std::string_view)> g_sink;

// Appends text with its control characters escaped; everything else, UTF-8 and backslashes
// included, as it is.
void appendEscaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    size_t plain = 0;
    while (plain < text.size() && !IsControlByte(static_cast<unsigned char>(text[plain]))) plain++;
    out.append(text.substr(0, plain));
    if (plain == text.size()) return;
    AppendControlEscape(out, static_cast<unsigned char>(text[plain]));
    text.remove_prefix(plain + 1);
  }
}
}  // namespace

void Print(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  {
    std::lock_guard<std::mutex> lock(g_sinkMu);
    if (g_sink) {
      std::string escaped;
      appendEscaped(escaped, text);
      g_sink(escaped);
      return;
    }
  }
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(prefix, n);
  appendEscaped(line, text);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(2, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void SetSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(g_sinkMu);
  g_sink = std::move(sink);
}

}  // namespace ht::log
