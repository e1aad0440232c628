#include "core/timeutil.h"

#include <ctime>

namespace ht {

std::string FormatLocal(SysClock::time_point t, const char* format) {
  time_t secs = SysClock::to_time_t(t);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[128];
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string LocalUTCOffset() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[32];
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return buf;
}

}  // namespace ht
