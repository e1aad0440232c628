#include "kvstore/store.h"

#include <fmt/format.h>

namespace ht::kvstore {

const Error ErrNotFound = NewError("kvstore: key not found");
const Error errInvalidTTL = NewError("ttl must be positive");

Error expireInvalidTTL(std::string_view key) {
  return WrapMsg(errInvalidTTL, fmt::format("kvstore: EXPIRE {}: {}", key, errInvalidTTL.message()));
}

}  // namespace ht::kvstore
