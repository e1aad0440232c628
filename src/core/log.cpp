#include "core/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace ht::log {
namespace {
std::mutex g_sinkMu;
std::function<void(std::string_view)> g_sink;
}  // namespace

void Print(std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(g_sinkMu);
    if (g_sink) {
      std::string_view t = text;
      if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
      g_sink(t);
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
  line.append(prefix, n).append(text);
  if (line.back() != '\n') line.push_back('\n');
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
