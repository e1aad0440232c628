#pragma once
// The H5 task page the app shows in its web view. The server only serves the page; its script
// talks to the authenticated /v1 API with the token the app hands over.
#include "http/message.h"

namespace ht::h5 {

// Any method, no login, no local-only rule; never cached, since the page carries no state.
http::Response handleTaskH5(const http::Request& r, Context& ctx);

}  // namespace ht::h5
