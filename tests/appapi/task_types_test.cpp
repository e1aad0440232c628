// Task type names, period keys and the day keys behind "today", in the process's local zone.
#include "appapi/task_types.h"

#include <gtest/gtest.h>

#include "appapi/handler.h"
#include "support.h"

namespace ht::appapi {
namespace {

using testing::localTime;

// allowedTaskTypes uses the transparent comparator std::less<>, so the expected set is built with
// the same comparator; otherwise the two would be different types and could not be compared.
TEST(TaskTypes, AllowedSetHoldsTheEightNames) {
  EXPECT_EQ(allowedTaskTypes,
            (std::set<std::string, std::less<>>{"signin", "watch_video", "invite", "withdraw", "bind_phone",
                                                "custom", "ad", "browse"}));
}

TEST(TaskTypes, NormalizeMapsOlderNames) {
  // Only "ad" and "browse" are renamed, to "watch_video" and "custom". Every other input comes
  // back unchanged, including "AD", because the mapping is case-sensitive.
  const std::pair<const char*, const char*> cases[] = {
      {"ad", "watch_video"},
      {"browse", "custom"},
      {"custom", "custom"},
      {"watch_video", "watch_video"},
      {"signin", "signin"},
      {"invite", "invite"},
      {"", ""},
      {"AD", "AD"},
      {"other", "other"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeTaskType(in), want) << in;
}

TEST(TaskPeriod, KeysByRepeatType) {
  struct Case {
    const char* repeat;
    SysClock::time_point at;
    const char* want;
  };
  // "once" gives the fixed key "ALL". "daily", "monthly" and an empty repeat type all give the day
  // key yyyymmdd, and "weekly" gives the ISO year-week. For example, Monday 2024-12-30 has its
  // Thursday on 2025-01-02, so it falls in 2025-W01. The last two cases show the week turning over
  // between Sunday 23:59:59 and Monday 00:00:00.
  const Case cases[] = {
      {"once", localTime(2025, 1, 15), "ALL"},
      {"daily", localTime(2025, 1, 15), "20250115"},
      {"", localTime(2025, 1, 15), "20250115"},
      {"monthly", localTime(2025, 1, 15), "20250115"},
      {"weekly", localTime(2025, 1, 15), "2025-W03"},
      // ISO weeks belong to the year of their Thursday.
      {"weekly", localTime(2024, 12, 30), "2025-W01"},
      {"weekly", localTime(2021, 1, 3), "2020-W53"},
      {"weekly", localTime(2027, 1, 1), "2026-W53"},
      {"weekly", localTime(2025, 1, 5, 23, 59, 59), "2025-W01"},
      {"weekly", localTime(2025, 1, 6, 0, 0, 0), "2025-W02"},
  };
  for (const Case& c : cases) EXPECT_EQ(taskPeriod(c.repeat, c.at), c.want) << c.repeat << " " << c.want;
}

// Both day formats follow the local calendar date, so one second across midnight changes them. A
// daily task's period is exactly the day key.
TEST(TaskPeriod, TodayChangesAtLocalMidnight) {
  auto before = localTime(2025, 3, 31, 23, 59, 59);
  auto after = localTime(2025, 4, 1, 0, 0, 0);
  EXPECT_EQ(dayKey(before), "20250331");
  EXPECT_EQ(dateText(before), "2025-03-31");
  EXPECT_EQ(dayKey(after), "20250401");
  EXPECT_EQ(dateText(after), "2025-04-01");
  EXPECT_EQ(taskPeriod("daily", after), dayKey(after));
}

}  // namespace
}  // namespace ht::appapi
