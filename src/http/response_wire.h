#pragma once
// The bytes of an answer's status line and header fields, written by hand. Beast's serializer
// walked nested buffer views field by field and cost more than all the rest of a small request's
// user-space work; a response here is one string and the body beside it.
#include <string>
#include <string_view>

#include "http/message.h"

namespace ht::http {

// Whether an answer with this status carries a body (1xx, 204 and 304 never do). A status outside
// 100-999 goes out as 500.
bool StatusHasBody(int status);

// Appends the status line, the handler's fields, a default Content-Type for a non-empty body, Date,
// Connection as keep-alive needs it for the request's version (10 for HTTP/1.0, 11), Content-Length
// where the status has a body, and the blank line.
// Fields whose name is not a token or whose value holds a control character are dropped, so that
// nothing a handler echoes can split the answer; values lose their leading and trailing blanks.
// The framing fields (Connection, Content-Length, Transfer-Encoding, Date) are the server's own.
// bodySize is the length the body has or, for a HEAD request, would have.
void AppendResponseHead(std::string& out, const Response& res, unsigned version, bool keepAlive,
                        size_t bodySize, std::string_view date);

}  // namespace ht::http
