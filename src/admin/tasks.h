#pragma once
// Task administration: list, create, edit and switch the task definitions of the task centre.
// Local requests only; plain JSON and plain-text answers, not the app envelope.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "appapi/deps.h"
#include "core/result.h"
#include "core/task.h"
#include "http/message.h"

namespace ht::admin {

// One task definition as exchanged with the page.
struct adminTaskDTO {
  int64_t ID = 0;
  std::string TaskKey;
  std::string Title;
  std::string Subtitle;  // empty: none (NULL)
  std::string Type;
  int64_t RewardCoins = 0;
  int64_t Target = 0;
  std::string ActionLabel;
  std::string IconCode;  // empty: the app's default (NULL)
  int64_t SortNo = 0;
  std::string RepeatType;
  int64_t Status = 0;
  std::optional<std::string> EffectiveFrom;  // "YYYY-MM-DDTHH:MM"; absent: immediately
  std::optional<std::string> EffectiveTo;    // absent: open-ended
};

// Decodes the first JSON value of body as one task definition.
[[nodiscard]] Result<adminTaskDTO> decodeTaskDTO(std::string_view body);
std::string encodeTaskDTO(const adminTaskDTO& t);

// Trims, maps older type names, fills defaults and checks the form; returns the operator's
// message for the first problem, or "" when the form is valid.
std::string normalizeTaskForm(adminTaskDTO& f);

// Coroutines for the I/O thread: their statements are awaited, never waited for on a thread.
Task<http::Response> handleAdminTasksList(const http::Request& r, Context& ctx, const appapi::appAPIDeps& d);
Task<http::Response> handleAdminTaskCreate(const http::Request& r, Context& ctx, const appapi::appAPIDeps& d);
Task<http::Response> handleAdminTaskUpdate(const http::Request& r, Context& ctx, const appapi::appAPIDeps& d);
Task<http::Response> handleAdminTaskStatus(const http::Request& r, Context& ctx, const appapi::appAPIDeps& d);

}  // namespace ht::admin
