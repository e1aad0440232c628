#pragma once
// Local wall time <-> microseconds since the epoch, in the process's zone (TZ). DATETIME columns
// carry no zone, so both directions go through the local zone.
#include <cstdint>
#include <string>

namespace ht::db {

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int micros = 0;
};

LocalTime toLocal(int64_t epochMicros);
int64_t fromLocal(const LocalTime& t);
// "YYYY-MM-DD HH:MM:SS", with ".ffffff" when the microseconds are not zero.
std::string formatLocalMicros(int64_t epochMicros);

}  // namespace ht::db
