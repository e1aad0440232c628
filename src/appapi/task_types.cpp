/*
 * Holds the accepted task type names, maps the older names to current ones, and derives a task's
 * progress period key from its repeat type.
 */
#include "appapi/task_types.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace ht::appapi {

// std::less<> lets find and count take a string_view without building a string.
const std::set<std::string, std::less<>> allowedTaskTypes = {
    "signin", "watch_video", "invite", "withdraw", "bind_phone", "custom", "ad", "browse",
};

std::string normalizeTaskType(std::string_view t) {
  if (t == "ad") return "watch_video";
  if (t == "browse") return "custom";
  return std::string(t);
}

std::string taskPeriod(std::string_view repeatType, SysClock::time_point now) {
  if (repeatType == "once") return "ALL";
  if (repeatType == "weekly") {
    time_t secs = SysClock::to_time_t(now);
    struct tm tm;
    localtime_r(&secs, &tm);
    // %G and %V are the ISO-8601 week-numbering year and week.
    char year[16], week[8];
    // The ISO year can differ from the calendar year in the first and last days of a year.
    strftime(year, sizeof year, "%G", &tm);
    strftime(week, sizeof week, "%V", &tm);
    return fmt::format("{:04d}-W{:02d}", std::atoi(year), std::atoi(week));
  }
  return FormatLocal(now, "%Y%m%d");
}

}  // namespace ht::appapi
