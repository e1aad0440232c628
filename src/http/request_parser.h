#pragma once
// A Beast parser that reads a request straight into our Request value. Beast's own message
// container throws std::length_error for a field or target of 64 KiB or more; this one never
// throws on input: an oversized field, name or target is reported as header_limit (answered
// 431) and the body is held to the route's cap. Used by the server only; Beast stays in http/.
//
// The head limit bounds the memory a head holds, not only its bytes on the wire: each stored
// field is charged its name and value plus kFieldOverhead against the same limit, so a head of
// many tiny fields ("a:\r\n", four bytes on the wire, an entry of some 64 bytes held) is refused
// like a head that is too long.
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>

#include "http/message.h"

namespace ht::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  // Longest request target, field name or field value (trailers included).
  static constexpr size_t kMaxFieldSize = 64 << 10;
  // The X-Request-Id header is echoed in answers and written into log lines.
  static constexpr size_t kMaxRequestIDSize = 256;

  // What each stored field costs beyond its name and value: the vector entry holding them.
  static constexpr size_t kFieldOverhead = sizeof(Headers::value_type);

  // headLimit: the most the head may take on the wire, and the most its stored fields may cost.
  RequestParser(Request& req, std::uint32_t headLimit) : req_(req), headBudget_(headLimit) {
    header_limit(headLimit);
  }

  unsigned Version() const { return version_; }
  bool ExpectContinue() const { return expectContinue_; }

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override { headerDone_ = true; }
  // Called while the head is parsed, before the length is checked against the route's cap.
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  Request& req_;
  size_t headBudget_;  // what the fields may still cost
  unsigned version_ = 11;
  bool headerDone_ = false;  // fields after the head are trailers
  bool expectContinue_ = false;
};

// The path of a request target: origin form as it is; absolute form ("http://host/p?q", which
// proxies send) by its path, "/" when it has none. The query is split off separately.
void SplitTarget(std::string_view target, std::string& path, std::string& query);

}  // namespace ht::http
