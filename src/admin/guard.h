#pragma once
// The rule in front of every admin route: only the machine itself may use the console.
#include "http/message.h"

namespace ht::admin {

// True for a request from this machine that no web page of another site made:
// - the connection's peer is "127.0.0.1", "::1" or "localhost" and the request carries none of
//   X-Forwarded-For, X-Real-IP or Forwarded (a reverse proxy on this machine connects from
//   loopback too, and what it forwards comes from anywhere);
// - Host names the loopback (localhost, 127.0.0.0/8 or [::1], with or without a port), so a
//   rebound DNS name of a foreign site cannot read the answers;
// - Sec-Fetch-Site is not "cross-site" or "same-site", and an Origin, when sent, is an http(s)
//   loopback origin: a page the operator opens elsewhere can still send requests here.
[[nodiscard]] bool allowLocalhost(const http::Request& r);

// allowLocalhost, and a POST must declare a JSON body: a browser sends text/plain or form bodies
// from any page without asking first, application/json only after a preflight this server never
// grants.
[[nodiscard]] bool allowLocalJSON(const http::Request& r);

// Adds the headers that keep a page out of other sites' frames (no clickjacking of the console).
void denyFraming(http::Response& resp);

}  // namespace ht::admin
