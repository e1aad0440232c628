/*
 * Builds the MySQL connection string from the configuration and parses such a string back into
 * ConnParams. DSN always emits charset=utf8mb4, parseTime=true and loc=Local, all of which
 * ParseDSN accepts. ParseDSN splits the text from the outside in: database name and parameters
 * after the last '/', credentials before the last '@', then network, host and port. The two
 * helpers decode percent escapes and boolean spellings for the parameter values.
 */
#include <fmt/format.h>

#include "core/strings.h"
#include "db/db.h"

namespace ht::db {

namespace {

// %XX escapes; '+' is a space only in query values.
bool unescape(std::string_view s, bool query, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // A '%' needs two more characters: "%4" at the end is rejected. "%2F" decodes to 2*16+15 =
      // 47, a '/'.
      if (i + 2 >= s.size()) return false;
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return true;
}

// Only these eight spellings count; anything else leaves out untouched and reports failure.
bool parseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

std::string DSN(const config::Config& cfg) {
  return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8mb4&parseTime=true&loc=Local", cfg.DBUser, cfg.DBPass,
                     cfg.DBHost, cfg.DBPort, cfg.DBName);
}

// The grammar is [user[:password]@]net(addr)/dbname[?param=value&...]: the last '/' ends the
// address part, the last '@' before it ends the credentials, so a password may hold '@' and '/'.
Result<ConnParams> ParseDSN(std::string_view dsn) {
  ConnParams p;
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return NewError("invalid DSN: missing the slash separating the database name");
  }
  std::string_view left = dsn.substr(0, slash);
  std::string_view netAddr = left;
  if (size_t at = left.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = left.substr(0, at);
    // The first ':' splits the credentials, so "a:b:c" gives user "a" and password "b:c".
    size_t colon = cred.find(':');
    p.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) p.password = std::string(cred.substr(colon + 1));
    netAddr = left.substr(at + 1);
  }
  std::string_view net = netAddr, addr;
  if (size_t open = netAddr.find('('); open != std::string_view::npos) {
    if (netAddr.back() != ')') {
      // A ')' that is not the last character usually means an unescaped ')' inside a later part.
      if (netAddr.substr(open + 1).find(')') != std::string_view::npos) {
        return NewError("invalid DSN: did you forget to escape a param value?");
      }
      return NewError("invalid DSN: network address not terminated (missing closing brace)");
    }
    net = netAddr.substr(0, open);
    // Takes the text between the parentheses: "tcp(db:3307)" gives "db:3307".
    addr = netAddr.substr(open + 1, netAddr.size() - open - 2);
  }
  if (net != "tcp") return NewError(fmt::format("invalid DSN: unsupported network \"{}\"", net));

  std::string_view host = addr, port;
  // The last ':' separates the port, so "[::1]:3306" keeps "[::1]" as host before its brackets are
  // stripped.
  if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  } else {
    port = "3306";
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find_first_of("[]()/@ ") != std::string_view::npos) {
    return NewError(fmt::format("invalid DSN: invalid host \"{}\"", host));
  }
  p.host = host.empty() ? "127.0.0.1" : std::string(host);
  unsigned portNum = 0;
  // At most five digits keeps portNum from overflowing; "99999" still fails the 65535 check, and
  // port 0 is refused.
  bool portOK = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9')
      portOK = false;
    else
      portNum = portNum * 10 + static_cast<unsigned>(c - '0');
  }
  if (!portOK || portNum == 0 || portNum > 65535) {
    return NewError(fmt::format("invalid DSN: invalid port \"{}\"", port));
  }
  p.port = portNum;

  std::string_view rest = dsn.substr(slash + 1);
  std::string_view dbname = rest, params;
  // The database name runs up to the first '?' and is unescaped without treating '+' as a space.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    dbname = rest.substr(0, q);
    params = rest.substr(q + 1);
  }
  if (!unescape(dbname, false, p.dbName)) {
    return NewError(fmt::format("invalid dbname \"{}\": invalid URL escape", dbname));
  }
  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view kv = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    // Empty pairs from "&&" or a trailing '&' are skipped.
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos)
      return NewError(fmt::format("invalid DSN: parameter \"{}\" has no value", kv));
    std::string_view key = kv.substr(0, eq);
    std::string value;
    // Only the value is unescaped; the key is compared as written.
    if (!unescape(kv.substr(eq + 1), true, value)) {
      return NewError(fmt::format("invalid DSN: invalid escape in the value of \"{}\"", key));
    }
    if (key == "charset") {
      if (value.empty() ||
          value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
        return NewError(fmt::format("invalid DSN: invalid charset \"{}\"", value));
      }
      p.charset = value;
    } else if (key == "parseTime") {
      if (!parseBool(value, p.parseTime)) return NewError(fmt::format("invalid bool value: {}", value));
    } else if (key == "loc") {
      // Only the process's own zone is supported; DATETIME values are local wall times.
      if (value != "Local") return NewError(fmt::format("invalid DSN: unsupported loc \"{}\"", value));
      p.locLocal = true;
    } else {
      // Unknown keys are refused, not ignored; a repeated known key takes its last value.
      return NewError(fmt::format("invalid DSN: unknown parameter \"{}\"", key));
    }
  }
  return p;
}

}  // namespace ht::db
