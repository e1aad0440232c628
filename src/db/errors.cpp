// What a driver or server error number means to callers: the refusal kinds they act on, and
// whether the connection survived. The numbers are MariaDB's (errmsg.h, mysqld_error.h), written
// out so that a build without the client library keeps the same errors.
#include "db/errors.h"

#include <fmt/format.h>

#include "db/db.h"

namespace ht::db {

const Error ErrStatementRefused = NewError("sql: statement refused by the server");
const Error ErrDuplicateKey = WrapMsg(ErrStatementRefused, "sql: duplicate key");
const Error ErrDeadlock = WrapMsg(ErrStatementRefused, "sql: deadlock victim");
const Error ErrLockWaitTimeout = WrapMsg(ErrStatementRefused, "sql: lock wait timeout");
const Error ErrConnectionLost = NewError("sql: connection lost");

namespace {

// Client-side codes (CR_*) span 2000..2999; two network codes of the connector lie outside it.
constexpr unsigned kClientMin = 2000, kClientMax = 2999;
constexpr unsigned kErrNetRead = 5013, kErrNetWrite = 5014;

// Server codes.
constexpr unsigned kDupKey = 1022, kDupEntry = 1062, kDupEntryWithKeyName = 1586;
constexpr unsigned kLockWaitTimeout = 1205, kLockDeadlock = 1213;

}  // namespace

namespace detail {

bool connectionLost(unsigned code) {
  switch (code) {
    // Client errors about the use of a statement leave the connection usable.
    case 2030:  // CR_NO_PREPARE_STMT
    case 2031:  // CR_PARAMS_NOT_BOUND
    case 2034:  // CR_INVALID_PARAMETER_NO
    case 2035:  // CR_INVALID_BUFFER_USE
    case 2036:  // CR_UNSUPPORTED_PARAM_TYPE
    case 2051:  // CR_NO_DATA
    case 2052:  // CR_NO_STMT_METADATA
    case 2054:  // CR_NOT_IMPLEMENTED
    case 2056:  // CR_STMT_CLOSED
    case 2057:  // CR_NEW_STMT_METADATA
      return false;
    default:
      break;
  }
  if (code >= kClientMin && code <= kClientMax) return true;
  if (code == kErrNetRead || code == kErrNetWrite) return true;
  switch (code) {
    case 1927:  // ER_CONNECTION_KILLED
    case 1053:  // ER_SERVER_SHUTDOWN
    case 1158:  // ER_NET_READ_ERROR
    case 1159:  // ER_NET_READ_INTERRUPTED
    case 1160:  // ER_NET_ERROR_ON_WRITE
    case 1161:  // ER_NET_WRITE_INTERRUPTED
    case 1153:  // ER_NET_PACKET_TOO_LARGE
    case 1156:  // ER_NET_PACKETS_OUT_OF_ORDER
      return true;
    default:
      return false;
  }
}

}  // namespace detail

Error driverError(unsigned code, std::string_view sqlstate, std::string_view msg) {
  std::string text = fmt::format("Error {} ({}): {}", code, sqlstate.empty() ? "HY000" : sqlstate, msg);
  if (detail::connectionLost(code)) return WrapMsg(ErrConnectionLost, std::move(text));
  // Other client-side errors never reached the server: no refusal, nothing to classify.
  if (code >= kClientMin && code <= kClientMax) return NewError(std::move(text));
  switch (code) {
    case kDupKey:
    case kDupEntry:
    case kDupEntryWithKeyName:
      return WrapMsg(ErrDuplicateKey, std::move(text));
    case kLockDeadlock:
      return WrapMsg(ErrDeadlock, std::move(text));
    case kLockWaitTimeout:
      return WrapMsg(ErrLockWaitTimeout, std::move(text));
    default:
      return WrapMsg(ErrStatementRefused, std::move(text));
  }
}

}  // namespace ht::db
