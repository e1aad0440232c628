#include "core/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ht {
namespace {

TEST(Strings, TruncateUTF8NeverSplitsASequence) {
  const std::string han = "任务";  // two 3-byte sequences
  const struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {han, 6, han},
      {han, 5, "任"},
      {han, 4, "任"},
      {han, 3, "任"},
      {han, 2, ""},
      {"a\xF0\x9F\x98\x80"
       "b",
       4, "a"},
      {"a\xF0\x9F\x98\x80"
       "b",
       5, "a\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateUTF8(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(Strings, LogSnippetCapsClientText) {
  EXPECT_EQ(LogSnippet("device-1"), "device-1");
  const std::string fp(10000, 'f');
  EXPECT_EQ(LogSnippet(fp), std::string(64, 'f') + "…(10000 bytes)");
  EXPECT_EQ(LogSnippet(fp, 8), "ffffffff…(10000 bytes)");
}

// HTTP field values lose only their spaces and tabs; a CR or LF stays, for the caller to refuse.
TEST(Strings, TrimUnicodeSpaceRemovesEveryWhiteSpaceAtTheEnds) {
  const struct {
    std::string in, want;
  } cases[] = {
      {" \t\n\v\f\rx\r\n", "x"},
      {"\u3000任务\u3000", "任务"},
      {"\u00a0\u0085a b\u00a0", "a b"},
      {"\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205fz\u205f\u202f", "z"},
      {"\u3000\u3000", ""},
      {" \t\r\n x y \v\f", "x y"},
      {"中\u0085", "中"},  // after a three-byte character
      {"   ", ""},
      {"a\u3000b", "a\u3000b"},
      // Not white space: zero-width space, byte-order mark, U+200B just past the range.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      {"\u3001", "\u3001"},
      // Broken sequences stay as they are.
      {"\xe3\x80", "\xe3\x80"},
      {"x\x80\x80\x80", "x\x80\x80\x80"},
      {"\xc2 ", "\xc2"},
      {"\xa0x\xc2", "\xa0x\xc2"},
      {"😀\u3000", "😀"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << Quote(c.in);
  // The ASCII trim stays ASCII for its callers.
  EXPECT_EQ(TrimSpace("\u3000x"), "\u3000x");
}

TEST(Strings, TrimBlanksAndDecimals) {
  EXPECT_EQ(TrimBlanks(" \t a b \t"), "a b");
  EXPECT_EQ(TrimBlanks("\r\nx\n"), "\r\nx\n");
  EXPECT_EQ(TrimBlanks(" \t "), "");
  std::string out = "n=";
  AppendInt(out, INT64_MIN);
  out += ",";
  AppendUint(out, UINT64_MAX);
  out += ",";
  AppendInt(out, 0);
  EXPECT_EQ(out, "n=-9223372036854775808,18446744073709551615,0");
}

}  // namespace
}  // namespace ht
