#pragma once
// The task centre: the list with the caller's progress, completion of self-service tasks, claims.
#include "appapi/deps.h"
#include "core/task.h"
#include "http/message.h"

namespace ht::appapi {

Task<http::Response> handleTasks(const http::Request& r, Context& ctx, const appAPIDeps& d);
// Body {"task_id": <id>}.
Task<http::Response> handleTaskComplete(const http::Request& r, Context& ctx, const appAPIDeps& d);
// Body {"task_id": <id>}.
Task<http::Response> handleTaskClaim(const http::Request& r, Context& ctx, const appAPIDeps& d);

}  // namespace ht::appapi
