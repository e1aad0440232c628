#pragma once
// Task types and periods, shared by the task centre, the sign-in, the task administration and
// the H5 page.
#include <set>
#include <string>
#include <string_view>

#include "core/timeutil.h"

namespace ht::appapi {

// The type names a task definition may carry ("ad" and "browse" are older names).
extern const std::set<std::string, std::less<>> allowedTaskTypes;

// Maps the older names to the current ones: "ad" -> "watch_video", "browse" -> "custom".
std::string normalizeTaskType(std::string_view t);

// The progress period of a task at now: "ALL" for "once", the ISO week ("2025-W03") for
// "weekly", the local date ("20250115") for anything else.
std::string taskPeriod(std::string_view repeatType, SysClock::time_point now);

}  // namespace ht::appapi
