// The request parser driven the way the server's session drives it: the head under the header
// limit with no body limit, then the route's cap for the body, the bytes arriving in pieces
// into a buffer that never grows past head limit + slack, and pipelined requests parsed one
// after another from what is left.
#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "http/request_parser.h"

namespace {
namespace bhttp = boost::beast::http;
using ht::http::Request;
using ht::http::RequestParser;

// The server's default head limit, and a small one that inputs of a few hundred bytes reach.
constexpr size_t kHeaderLimits[] = {1 << 20, 256};
constexpr size_t kBufSlack = 16 << 10;
// No body, a tiny cap, the refresh/login cap, the default cap.
constexpr size_t kBodyLimits[] = {0, 16, 8192, 1 << 20};

// The bytes of the connection, handed out in reads of a size chosen by the input.
struct Wire {
  std::string_view data;
  size_t step;
  bool Read(boost::beast::flat_buffer& buf) {
    if (data.empty()) return false;
    size_t room = buf.max_size() - buf.size();
    if (room == 0) return false;
    size_t n = std::min({data.size(), step, room});
    auto mb = buf.prepare(n);
    std::memcpy(mb.data(), data.data(), n);
    buf.commit(n);
    data.remove_prefix(n);
    return true;
  }
};

// Feeds the parser until it stops wanting bytes; the error as the read operation would give it.
boost::beast::error_code drive(RequestParser& p, boost::beast::flat_buffer& buf, Wire& wire, bool head) {
  boost::beast::error_code ec;
  for (;;) {
    if (head ? p.is_header_done() : p.is_done()) return {};
    if (buf.size() > 0) {
      size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec && ec != bhttp::error::need_more) return ec;
      ec = {};
      if (used > 0) continue;
    }
    if (!wire.Read(buf)) {
      if (buf.size() == buf.max_size()) return bhttp::error::buffer_overflow;
      // As Beast's read does at the end of the stream.
      if (!p.got_some()) return bhttp::error::end_of_stream;
      p.put_eof(ec);
      if (ec) return ec;
      if (!(head ? p.is_header_done() : p.is_done())) return bhttp::error::partial_message;
      return {};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t bodyLimit = kBodyLimits[data[0] & 3];
  const size_t headerLimit = kHeaderLimits[(data[0] >> 2) & 1];
  Wire wire{std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), size_t(data[1]) + 1};
  boost::beast::flat_buffer buf(headerLimit + kBufSlack);

  for (int n = 0; n < 8; n++) {
    Request req;
    std::optional<RequestParser> parser;
    parser.emplace(req, static_cast<std::uint32_t>(headerLimit));
    parser->body_limit(boost::none);
    parser->eager(false);
    if (drive(*parser, buf, wire, true)) return 0;

    if (auto len = parser->content_length(); len && *len > bodyLimit) return 0;
    if (!parser->is_done()) {
      parser->body_limit(bodyLimit);
      parser->eager(true);
      if (drive(*parser, buf, wire, false)) return 0;
    }
    if (req.body.size() > bodyLimit) abort();
    if (req.target.size() > RequestParser::kMaxFieldSize) abort();
    for (const auto& [name, value] : req.headers) {
      if (name.size() > RequestParser::kMaxFieldSize || value.size() > RequestParser::kMaxFieldSize) abort();
    }
    if (!parser->keep_alive()) return 0;
  }
  return 0;
}
