/*
 * Converts between microseconds since the epoch and broken-down wall time in the process's local
 * zone, using localtime_r one way and mktime the other. formatLocalMicros formats the result of
 * toLocal.
 */
#include "db/timeconv.h"

#include <fmt/format.h>

#include <ctime>

namespace ht::db {

LocalTime toLocal(int64_t epochMicros) {
  int64_t secs = epochMicros / 1000000;
  int64_t us = epochMicros % 1000000;
  // C++ division truncates toward zero, so -1 gives secs 0 and us -1. Borrowing one second turns
  // that into secs -1 and us 999999, which keeps us within 0..999999.
  if (us < 0) {
    us += 1000000;
    secs -= 1;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0, so both are shifted back to calendar numbers here
  // and reversed in fromLocal.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,          tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     static_cast<int>(us)};
}

int64_t fromLocal(const LocalTime& t) {
  struct tm tm {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;  // let the zone decide; DST gaps resolve the way mktime does
  time_t secs = mktime(&tm);
  return static_cast<int64_t>(secs) * 1000000 + t.micros;
}

std::string formatLocalMicros(int64_t epochMicros) {
  LocalTime t = toLocal(epochMicros);
  if (t.micros != 0) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", t.year, t.month, t.day, t.hour, t.minute,
                       t.second, t.micros);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

}  // namespace ht::db
