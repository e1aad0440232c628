#pragma once
// Access tokens this thread has verified lately. A client sends the same access token with every
// request until it expires, and checking its signature and decoding its claims was the largest part
// of authenticating a request. A token is answered from here only when it is, byte for byte, one
// that passed verification with the same secret, and it has not expired since; any other token goes
// through jwtkit::VerifyAt. Revocation is not remembered: callers check it on every request.
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "jwtkit/jwt.h"

namespace ht::auth {

[[nodiscard]] Result<jwtkit::Claims> VerifyRemembered(std::string_view secret, std::string_view token,
                                                      int64_t nowUnix);

}  // namespace ht::auth
