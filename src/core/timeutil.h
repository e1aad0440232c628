#pragma once
// Time helpers: every date shown, bound or compared uses the process's local zone (TZ).
#include <chrono>
#include <functional>
#include <string>

namespace ht {

using SysClock = std::chrono::system_clock;
// An injectable wall clock; production passes SysClock::now.
using NowFunc = std::function<SysClock::time_point()>;

// strftime in the local zone, e.g. FormatLocal(t, "%Y-%m-%d %H:%M:%S").
std::string FormatLocal(SysClock::time_point t, const char* format);
std::string FormatLocal(std::chrono::sys_time<std::chrono::microseconds> t, const char* format);
// The local zone's current offset from UTC in seconds (east positive); it moves with daylight
// saving.
long LocalUTCOffsetSeconds();
// An offset from UTC as "+08:00" / "-05:30".
std::string FormatUTCOffset(long seconds);
// The local zone's current offset from UTC as "+08:00" / "-05:30".
inline std::string LocalUTCOffset() { return FormatUTCOffset(LocalUTCOffsetSeconds()); }
// Whole seconds since 1970-01-01 UTC.
inline int64_t UnixSeconds(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace ht
