#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace ht::http {
namespace {

constexpr std::uint32_t kHeadLimit = 1 << 20;  // the server's default

std::string headWith(size_t count, const std::string& field) {
  std::string head = "POST /v1/tasks/claim HTTP/1.1\r\nHost: x\r\n";
  head.reserve(head.size() + count * (field.size() + 2) + 2);
  for (size_t i = 0; i < count; i++) head.append(field).append("\r\n");
  return head + "\r\n";
}

// The head limit holds the memory the stored fields take, not only the head's bytes on the wire:
// a field of four wire bytes is held in an entry of some 64.
TEST(RequestParser, HeadLimitChargesEachStoredField) {
  const std::string bigValue(60000, 'v');
  const struct {
    const char* name;
    size_t count;
    std::string field;
    bool refused;
  } cases[] = {
      {"a head of the limit's size in tiny fields", 250000, "a:", true},
      {"80 KB of tiny fields", 20000, "a:", true},
      {"fifteen thousand tiny fields", 15000, "a:", false},
      {"five thousand ordinary fields", 5000, "X-Forwarded-For: 10.0.0.1", false},
      {"fifteen fields of 60 KB", 15, "X-Big: " + bigValue, false},
  };
  for (const auto& c : cases) {
    const std::string head = headWith(c.count, c.field);
    ASSERT_LT(head.size(), kHeadLimit) << c.name;
    Request req;
    RequestParser parser(req, kHeadLimit);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    if (c.refused) {
      EXPECT_EQ(ec, boost::beast::http::error::header_limit) << c.name;
      continue;
    }
    EXPECT_FALSE(ec) << c.name << ": " << ec.message();
    EXPECT_TRUE(parser.is_header_done()) << c.name;
    EXPECT_EQ(req.headers.size(), c.count + 1) << c.name;
  }
}

}  // namespace
}  // namespace ht::http
