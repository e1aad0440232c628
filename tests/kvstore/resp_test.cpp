/*
 * Checks the RESP decoder and encoder by feeding byte strings to a Decoder and comparing the reply
 * or error message it yields. The local decode helper runs each input either whole or one byte at
 * a time, so every table case also shows that the decoder keeps its partial state across Feed
 * calls. Further tests cover incomplete input, several replies in one buffer, and the limits on
 * line length, nesting depth and total reply size. The last test checks the exact bytes the
 * command encoder writes.
 */
#include "kvstore/resp.h"

#include <gtest/gtest.h>

#include <ostream>

namespace ht::kvstore::resp {

// Lets gtest print a Reply in failure messages. It writes the kind name, then the quoted text for
// status, error and bulk replies, the number for integers, and each element in turn for arrays.
// Any other kind, such as nil, prints only its name.
void PrintTo(const Reply& r, std::ostream* os) {
  *os << KindName(r.kind);
  switch (r.kind) {
    case Reply::Kind::kStatus:
    case Reply::Kind::kError:
    case Reply::Kind::kBulk:
      *os << " \"" << r.str << "\"";
      break;
    case Reply::Kind::kInteger:
      *os << " " << r.integer;
      break;
    case Reply::Kind::kArray:
      *os << " [";
      for (const auto& e : r.elems) {
        PrintTo(e, os);
        *os << ", ";
      }
      *os << "]";
      break;
    default:
      break;
  }
}

namespace {

using Status = Decoder::Status;

// One decode attempt: the last status Next returned, the reply it filled, and the error's message
// text.
struct Outcome {
  Status status;
  Reply reply;
  std::string err;
};

// Feeds the bytes whole or one at a time and decodes one reply.
Outcome decode(std::string_view bytes, bool byteByByte) {
  Decoder d;
  // Starts as kNeedMore so that the bytewise loop keeps feeding while input remains, and an empty
  // input reports kNeedMore.
  Outcome o{Status::kNeedMore, {}, {}};
  Error err;
  if (!byteByByte) {
    d.Feed(bytes);
    o.status = d.Next(&o.reply, &err);
  } else {
    // Stops at the first byte that completes a reply or an error, so any bytes after that point
    // are never fed.
    for (size_t i = 0; i < bytes.size() && o.status == Status::kNeedMore; i++) {
      d.Feed(bytes.substr(i, 1));
      o.status = d.Next(&o.reply, &err);
    }
  }
  o.err = err.message();
  return o;
}

// Each case must decode to exactly one reply, fed whole and fed bytewise. The table fixes lenient
// parsing: a line may end in LF alone, every trailing CR is dropped, any negative bulk length
// means nil, and the two bytes after a bulk's payload are not checked to be CR LF.
TEST(RespDecoder, Replies) {
  const struct {
    const char* name;
    std::string in;
    Reply want;
  } cases[] = {
      {"status", "+OK\r\n", Reply::Status("OK")},
      {"status ended by LF alone", "+OK\n", Reply::Status("OK")},
      {"every trailing CR stripped", "+OK\r\r\n", Reply::Status("OK")},
      {"error reply", "-ERR wrong type\r\n", Reply::Err("ERR wrong type")},
      {"integer", ":42\r\n", Reply::Integer(42)},
      {"negative integer", ":-2\r\n", Reply::Integer(-2)},
      {"int64 min", ":-9223372036854775808\r\n", Reply::Integer(INT64_MIN)},
      {"bulk", "$3\r\nabc\r\n", Reply::Bulk("abc")},
      {"empty bulk", "$0\r\n\r\n", Reply::Bulk("")},
      {"bulk holding CR LF", "$4\r\na\r\nb\r\n", Reply::Bulk("a\r\nb")},
      {"bulk trailer unexamined", "$3\r\nabcXY", Reply::Bulk("abc")},
      {"null bulk", "$-1\r\n", Reply::NilBulk()},
      {"any negative length is null", "$-7\r\n", Reply::NilBulk()},
      {"null array", "*-1\r\n", Reply::NilArray()},
      {"empty array", "*0\r\n", Reply::Array({})},
      {"array", "*3\r\n$1\r\na\r\n:1\r\n$-1\r\n",
       Reply::Array({Reply::Bulk("a"), Reply::Integer(1), Reply::NilBulk()})},
      {"nested arrays", "*2\r\n*1\r\n+x\r\n*0\r\n",
       Reply::Array({Reply::Array({Reply::Status("x")}), Reply::Array({})})},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      Outcome o = decode(c.in, bytewise);
      EXPECT_EQ(o.status, Status::kReply) << c.name << " bytewise=" << bytewise << " err=" << o.err;
      EXPECT_EQ(o.reply, c.want) << c.name << " bytewise=" << bytewise;
    }
  }
}

// Each malformed input must end in kError with exactly this message, fed whole or bytewise.
// Lengths are checked on the length line itself, so "$67108865" fails before any payload arrives.
// A breach nested inside an array fails the whole reply.
TEST(RespDecoder, ProtocolErrors) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty line", "\r\n", "empty reply line"},
      {"empty line inside array", "*2\r\n:1\r\n\n", "empty reply line"},
      {"bad integer", ":abc\r\n",
       R"(bad integer reply ":abc": strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"integer out of range", ":9223372036854775808\r\n",
       R"(bad integer reply ":9223372036854775808": strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"bad bulk length", "$1x\r\n",
       R"(bad bulk length "$1x": strconv.ParseInt: parsing "1x": invalid syntax)"},
      {"bulk over the limit", "$67108865\r\n", "bulk length 67108865 exceeds limit 67108864"},
      {"bad array length", "*\r\n", R"(bad array length "*": strconv.ParseInt: parsing "": invalid syntax)"},
      {"array over the limit", "*1048577\r\n", "array length 1048577 exceeds limit 1048576"},
      {"nested array over the limit", "*2\r\n:1\r\n*1048577\r\n",
       "array length 1048577 exceeds limit 1048576"},
      {"unknown type", "!oops\r\n", R"(unknown reply type "!")"},
      {"unprintable type", "\x01\r\n", R"(unknown reply type "\x01")"},
      {"RESP3 type", "_\r\n", R"(unknown reply type "_")"},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      Outcome o = decode(c.in, bytewise);
      EXPECT_EQ(o.status, Status::kError) << c.name << " bytewise=" << bytewise;
      EXPECT_EQ(o.err, c.want) << c.name << " bytewise=" << bytewise;
    }
  }
}

// Each input lacks a terminator or an element, so Next must ask for more instead of failing; for
// example "*2\r\n:1\r\n" holds only one of its two elements.
TEST(RespDecoder, NeedsMoreUntilTheReplyIsComplete) {
  for (std::string in : {"+OK", "$3\r\nab", "$3\r\nabc\r", "*2\r\n:1\r\n", "*1\r\n*1\r\n", ":1"}) {
    Outcome o = decode(in, false);
    EXPECT_EQ(o.status, Status::kNeedMore) << in;
  }
}

// After two complete replies, a bulk header split at its CR leaves the decoder Partial. Feeding
// the LF and the payload then completes the reply and clears Partial.
TEST(RespDecoder, SeveralRepliesInOneRead) {
  Decoder d;
  d.Feed("+a\r\n:2\r\n$1\r");
  Reply r;
  Error err;
  ASSERT_EQ(d.Next(&r, &err), Status::kReply);
  EXPECT_EQ(r, Reply::Status("a"));
  ASSERT_EQ(d.Next(&r, &err), Status::kReply);
  EXPECT_EQ(r, Reply::Integer(2));
  EXPECT_EQ(d.Next(&r, &err), Status::kNeedMore);
  EXPECT_TRUE(d.Partial());
  d.Feed("\nb\r\n");
  ASSERT_EQ(d.Next(&r, &err), Status::kReply);
  EXPECT_EQ(r, Reply::Bulk("b"));
  EXPECT_FALSE(d.Partial());
}

// Status, error, integer and length lines are held to 64 KiB, ended or not: their text is copied
// (and quoted) into errors that reach every caller of a batch.
TEST(RespDecoder, LongLinesAreRefused) {
  // One type byte, kMaxLineLen-3 bytes and CR LF make a line exactly kMaxLineLen bytes long, which
  // is still accepted.
  const std::string atLimit = "-" + std::string(kMaxLineLen - 3, 'x') + "\r\n";
  Outcome o = decode(atLimit, false);
  ASSERT_EQ(o.status, Status::kReply) << o.err;
  EXPECT_EQ(o.reply.str.size(), kMaxLineLen - 3);
  // Both lines run a few bytes past the limit: an integer line of kMaxLineLen unprintable bytes,
  // and the at-limit line made two bytes longer.
  for (const std::string& line : {":" + std::string(kMaxLineLen, '\x01') + "\r\n", "+x" + atLimit}) {
    o = decode(line, false);
    EXPECT_EQ(o.status, Status::kError);
    EXPECT_EQ(o.err, "reply line exceeds limit 65536");
  }

  // An unended line grows by 4 KiB per round. After 16 chunks it holds 1 + 65536 bytes, past the
  // limit, so the error must come within the 17 rounds allowed.
  Decoder d;
  const std::string chunk(4 << 10, 'x');
  d.Feed("+");
  Reply r;
  Error err;
  Status st = Status::kNeedMore;
  for (int i = 0; i < 17 && st == Status::kNeedMore; i++) {
    d.Feed(chunk);
    st = d.Next(&r, &err);
  }
  EXPECT_EQ(st, Status::kError) << "an unended line is refused without waiting for its end";
  EXPECT_EQ(err.message(), "reply line exceeds limit 65536");
}

// A broken or hostile peer nesting arrays without end: refused at a fixed depth instead of
// building a value whose recursive destructor would run off the stack.
TEST(RespDecoder, NestingIsBounded) {
  // kMaxDepth nested one-element arrays around an integer must still decode; the loop below walks
  // down each level.
  std::string atLimit;
  for (size_t i = 0; i < kMaxDepth; i++) atLimit += "*1\r\n";
  Outcome o = decode(atLimit + ":7\r\n", false);
  ASSERT_EQ(o.status, Status::kReply) << o.err;
  const Reply* r = &o.reply;
  for (size_t i = 0; i < kMaxDepth; i++) {
    ASSERT_EQ(r->kind, Reply::Kind::kArray);
    r = &r->elems.at(0);
  }
  EXPECT_EQ(r->integer, 7);

  // A million array headers fed whole, or a single header past the limit fed bytewise, must both
  // fail with the depth error.
  std::string flood;
  for (int i = 0; i < 1000000; i++) flood += "*1\r\n";
  for (bool bytewise : {false, true}) {
    Outcome deep = decode(bytewise ? atLimit + "*1\r\n" : flood, bytewise);
    EXPECT_EQ(deep.status, Status::kError);
    EXPECT_EQ(deep.err, "reply nesting exceeds depth 8");
  }
}

// Many small elements cost far more memory than their bytes on the wire: a reply's total cost is
// bounded, not only each bulk and each array's count.
TEST(RespDecoder, TotalReplySizeIsBounded) {
  // The array header declares the maximum count and each 64 KiB bulk passes on its own, so only
  // the running total can stop decoding. 68157440 is 1040 × 65536, so the error comes after
  // roughly 1040 bulks, under the 1100 allowed.
  Decoder d;
  d.Feed("*1048576\r\n");
  const std::string bulk = "$65536\r\n" + std::string(65536, 'x') + "\r\n";
  Reply r;
  Error err;
  Status st = Status::kNeedMore;
  int fed = 0;
  for (; fed < 2000 && st == Status::kNeedMore; fed++) {
    d.Feed(bulk);
    st = d.Next(&r, &err);
  }
  EXPECT_EQ(st, Status::kError);
  EXPECT_EQ(err.message(), "reply exceeds limit 68157440 bytes");
  EXPECT_LT(fed, 1100) << "stopped near 65 MiB of payload";

  // A reply under the bound decodes, and the next reply starts counting from zero.
  Decoder ok;
  // Both rounds use the same Decoder, so the second success shows that the size tally starts again
  // for each reply.
  for (int i = 0; i < 2; i++) {
    ok.Feed("*2\r\n" + bulk + bulk);
    ASSERT_EQ(ok.Next(&r, &err), Status::kReply) << err.message();
    EXPECT_EQ(r.elems.size(), 2u);
  }
}

// Arguments become bulk strings prefixed by their byte length, so empty arguments and arguments
// holding CR LF pass through unchanged.
TEST(RespEncoder, ArrayOfBulkStrings) {
  std::string out;
  AppendCommand(out, {"SET", "k", "", "a\r\nb"});
  EXPECT_EQ(out, "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n$4\r\na\r\nb\r\n");
}

}  // namespace
}  // namespace ht::kvstore::resp
