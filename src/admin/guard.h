#pragma once
// The rule in front of every admin route: only the machine itself may use the console.
#include "http/message.h"

namespace ht::admin {

// True when the connection's peer is this machine ("127.0.0.1", "::1" or "localhost") and the
// request carries none of X-Forwarded-For, X-Real-IP or Forwarded: a reverse proxy on this
// machine connects from loopback too, and what it forwards comes from anywhere.
[[nodiscard]] bool allowLocalhost(const http::Request& r);

}  // namespace ht::admin
