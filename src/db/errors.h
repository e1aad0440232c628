#pragma once
// Driver-internal view of error numbers.
namespace ht::db::detail {

// True for errors after which the connection cannot be trusted: transport failures and the
// server ending the session.
bool connectionLost(unsigned code);

}  // namespace ht::db::detail
