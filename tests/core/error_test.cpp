/*
 * Checks that wrapped errors keep the identity they came from, that cancellation, deadlines and
 * values reach child contexts, and the exact texts of ParseInt and Quote.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/strings.h"

namespace ht {
namespace {

// Identity belongs to this value, not its text, as the same-text check below shows.
const Error ErrSentinel = NewError("thing: not found");

TEST(Error, WrapKeepsIdentityAndText) {
  Error e = Wrap(Wrap(ErrSentinel, "inner"), "outer");
  EXPECT_EQ(e.message(), "outer: inner: thing: not found");
  EXPECT_TRUE(Is(e, ErrSentinel));
  EXPECT_FALSE(Is(NewError("thing: not found"), ErrSentinel));  // same text, other identity
  // WrapMsg sets the whole text itself yet keeps the wrapped identity.
  EXPECT_TRUE(Is(WrapMsg(ErrSentinel, "read: thing: not found"), ErrSentinel));
  // A default Error is false, and two default Errors match each other.
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(Context, CancelAndDeadlineReachChildren) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(grandchild.Err());
  child.Cancel();
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(root.Err());

  // A negative timeout yields an already expired context. A child's longer timeout cannot push its
  // deadline past the parent's.
  Context expired = root.WithTimeout(std::chrono::seconds(-1));
  EXPECT_TRUE(Is(expired.WithCancel().Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(expired.WithTimeout(std::chrono::hours(1)).Deadline() <= Context::Clock::now());
}

TEST(Context, ValuesVisibleToChildren) {
  static const int key = 0;
  Context c = Context::Background();
  c.SetValue(&key, 42);
  Context child = c.WithCancel();
  ASSERT_NE(child.Value(&key), nullptr);
  EXPECT_EQ(std::any_cast<int>(*child.Value(&key)), 42);
  static const int other = 0;
  EXPECT_EQ(child.Value(&other), nullptr);
}

TEST(Strings, ParseIntAndQuote) {
  // A leading plus is accepted. An empty string or a leading space is refused, and one past
  // INT64_MAX reports out of range.
  EXPECT_EQ(*ParseInt("+42"), 42);
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt("9223372036854775808").error().message(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(ParseInt("1.5").error().message(), "strconv.ParseInt: parsing \"1.5\": invalid syntax");
  EXPECT_FALSE(ParseInt("").ok());
  EXPECT_FALSE(ParseInt(" 1").ok());
  EXPECT_EQ(Quote("a\"b\n\x01中"), "\"a\\\"b\\n\\x01中\"");
}

}  // namespace
}  // namespace ht
