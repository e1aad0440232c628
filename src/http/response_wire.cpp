/*
 * Writes an answer's head into one string: the status line with Beast's reason phrase, the
 * handler's fields filtered by validity and ownership, then the server's Content-Type default,
 * Date, Connection and Content-Length. wireStatus turns an out-of-range status into 500 before
 * both StatusHasBody and AppendResponseHead look at it, so the two agree on whether a body goes
 * out.
 */
#include "http/response_wire.h"

#include <boost/beast/http/status.hpp>

#include "core/strings.h"

namespace ht::http {

namespace {

// RFC 9110 token characters.
bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61); '@' (0x40) becomes '`'
  // (0x60), still outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// Field values may hold visible characters, blanks and bytes above 0x7f, but no other controls.
bool validValue(std::string_view value) {
  for (unsigned char c : value) {
    // CR and LF are below 0x20, so a value holding either is dropped whole.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool serverOwned(std::string_view name) {
  return EqualFold(name, "Connection") || EqualFold(name, "Content-Length") ||
         EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Date");
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// A status a handler got wrong cannot go on the wire as it is.
int wireStatus(int status) { return status >= 100 && status <= 999 ? status : 500; }

}  // namespace

bool StatusHasBody(int status) {
  status = wireStatus(status);
  return status >= 200 && status != 204 && status != 304;
}

void AppendResponseHead(std::string& out, const Response& res, unsigned version, bool keepAlive,
                        size_t bodySize, std::string_view date) {
  const int status = wireStatus(res.status);
  // Clients that spoke HTTP/1.0 get 1.0 answers and its keep-alive rules; all others 1.1.
  const bool http10 = version < 11;
  out.append(http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendUint(out, static_cast<uint64_t>(status));
  out.push_back(' ');
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");

  bool hasType = false;
  for (const auto& [name, raw] : res.headers) {
    std::string_view value = TrimBlanks(raw);
    // Values are trimmed before they are checked; a field that fails is skipped, not repaired or
    // replaced.
    if (!validName(name) || !validValue(value) || serverOwned(name)) continue;
    if (EqualFold(name, "Content-Type")) hasType = true;
    appendField(out, name, value);
  }
  const bool hasBody = StatusHasBody(status);
  // Only when the handler named no Content-Type and there is something to describe.
  if (hasBody && !hasType && bodySize > 0) appendField(out, "Content-Type", "text/plain; charset=utf-8");
  appendField(out, "Date", date);
  // HTTP/1.0 defaults to closing and 1.1 to keeping alive, so a field is written only when the
  // choice differs from the default.
  if (http10 && keepAlive) appendField(out, "Connection", "keep-alive");
  if (!http10 && !keepAlive) appendField(out, "Connection", "close");
  // A 204 or 304 gets no Content-Length; for a HEAD request bodySize is still the length the body
  // would have.
  if (hasBody) {
    out.append("Content-Length: ");
    AppendUint(out, bodySize);
    out.append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace ht::http
