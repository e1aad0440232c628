/*
 * Renders instants as local-zone text through localtime_r and strftime after cutting them to whole
 * seconds, and reads and formats the zone's current UTC offset.
 */
#include "core/timeutil.h"

#include <ctime>

namespace ht {

namespace {
std::string formatLocalSeconds(time_t secs, const char* format) {
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[128];
  // strftime gives 0 when the text exceeds 128 bytes, and the result is then empty.
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}
}  // namespace

std::string FormatLocal(SysClock::time_point t, const char* format) {
  return formatLocalSeconds(SysClock::to_time_t(t), format);
}

std::string FormatLocal(std::chrono::sys_time<std::chrono::microseconds> t, const char* format) {
  return formatLocalSeconds(
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count()), format);
}

long LocalUTCOffsetSeconds() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  return tm.tm_gmtoff;
}

std::string FormatUTCOffset(long off) {
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[32];
  // The sign is taken before the split, so -19800 gives '-', 05 and 30, which makes -05:30.
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return buf;
}

}  // namespace ht
