/*
 * Unit tests for Row scanning, Row's lenient accessors, Arg binding and driverError, none of which
 * needs a database. makeRow builds rows in memory from Cells made by the small helpers, so each
 * test sets the exact kind and payload of every column. Scan is checked two ways: that it converts
 * correctly, and that it returns the expected error text when a destination cannot hold a value.
 * The index accessors are checked to fall back to zero values instead. driverError is checked to
 * format server codes and to map them onto sentinels that Is matches, even through Wrap.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db.h"

namespace ht::db {
namespace {

// Each helper sets kind and the one payload field that kind uses: i carries integers and, for Time
// cells, microseconds since the epoch.
Cell intCell(int64_t v) {
  Cell c;
  c.kind = Cell::Kind::Int;
  c.i = v;
  return c;
}
Cell textCell(std::string s) {
  Cell c;
  c.kind = Cell::Kind::Text;
  c.s = std::move(s);
  return c;
}
// A default-constructed Cell is what every test here treats as a NULL column.
Cell nullCell() { return Cell{}; }
// 9999-12-31 23:59:59 UTC, the last second a DATETIME holds.
Cell farCell() {
  Cell c;
  c.kind = Cell::Kind::Time;
  // 253402299799 seconds times 1,000,000 microseconds; the tests below read it back as seconds, as
  // a nanosecond clock and as days.
  c.i = 253402300799000000;
  return c;
}

// Cells and the column-name list are set together; each test passes one name per cell, and Scan
// errors quote the name by index.
Row makeRow(std::vector<Cell> cells, std::vector<std::string> names) {
  Row r;
  r.mutableCells() = std::move(cells);
  r.setColumns(std::make_shared<const std::vector<std::string>>(std::move(names)));
  return r;
}

TEST(RowScan, ReadsTypedValues) {
  Cell t;
  t.kind = Cell::Kind::Time;
  t.i = 1736907630000000;  // 2025-01-15 02:20:30 UTC
  // Six cells against six destinations, one conversion each: Int to int64, numeric text to int64,
  // Text to string, NULL to optional, Time to TimePoint and Int 1 to bool.
  Row r = makeRow({intCell(7), textCell("12345"), textCell("hi"), nullCell(), t, intCell(1)},
                  {"id", "total", "name", "subtitle", "at", "flag"});
  int64_t id = 0;
  int64_t total = 0;  // DECIMAL results (SUM) arrive as text
  std::string name;
  // Starts engaged, so the test proves that a NULL column empties the optional rather than leaving
  // the old value.
  std::optional<std::string> subtitle = "stale";
  TimePoint at;
  bool flag = false;
  // Scan returns an Error that converts to false on success, so ASSERT_FALSE means every column
  // converted.
  ASSERT_FALSE(r.Scan(id, total, name, subtitle, at, flag));
  EXPECT_EQ(id, 7);
  EXPECT_EQ(total, 12345);
  EXPECT_EQ(name, "hi");
  EXPECT_FALSE(subtitle.has_value());
  // The Time cell held microseconds; truncating to seconds gives back 1736907630.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count(), 1736907630);
  EXPECT_TRUE(flag);
}

TEST(RowScan, RefusesWhatTheDestinationCannotHold) {
  // Each case scans a one-column row named "level" and looks for want as a substring of the error,
  // so some cases pin the whole message and others only a key phrase.
  struct Case {
    const char* name;
    Cell cell;
    std::function<Error(const Row&)> scan;
    const char* want;
  };
  const Case cases[] = {
      {"NULL into int64", nullCell(),
       [](const Row& r) {
         int64_t v;
         return r.Scan(v);
       },
       "sql: Scan error on column index 0, name \"level\": converting NULL to int64 is unsupported"},
      {"NULL into string", nullCell(),
       [](const Row& r) {
         std::string v;
         return r.Scan(v);
       },
       "sql: Scan error on column index 0, name \"level\": converting NULL to string is unsupported"},
      {"NULL into time", nullCell(),
       [](const Row& r) {
         TimePoint v;
         return r.Scan(v);
       },
       "into type time.Time"},
      {"256 into uint8", intCell(256),
       [](const Row& r) {
         // 256 is one above uint8's maximum and -1 is below its minimum; both are refused, so no
         // value wraps around.
         uint8_t v;
         return r.Scan(v);
       },
       "value out of range"},
      {"-1 into uint8", intCell(-1),
       [](const Row& r) {
         uint8_t v;
         return r.Scan(v);
       },
       "value out of range"},
      {"3e9 into int32", intCell(3000000000),
       [](const Row& r) {
         // The case assumes a 32-bit int: 3,000,000,000 exceeds 2,147,483,647.
         int v;
         return r.Scan(v);
       },
       "value out of range"},
      {"fraction into int64", textCell("12.5"),
       [](const Row& r) {
         // Text fills an integer only when it parses as one; a decimal fraction or a word fails
         // with invalid syntax.
         int64_t v;
         return r.Scan(v);
       },
       "invalid syntax"},
      {"word into int64", textCell("abc"),
       [](const Row& r) {
         int64_t v;
         return r.Scan(v);
       },
       "invalid syntax"},
      {"2 into bool", intCell(2),
       [](const Row& r) {
         // An Int of 1 scans as true in the first test, but 2 is refused with a message naming
         // bool.
         bool v;
         return r.Scan(v);
       },
       "bool"},
      {"text into time", textCell("2025-01-15"),
       [](const Row& r) {
         TimePoint v;
         return r.Scan(v);
       },
       "time.Time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Row r = makeRow({c.cell}, {"level"});
    Error err = c.scan(r);
    // ASSERT returns from the whole test, so a case that wrongly succeeds also skips the later
    // cases and the boundary checks below.
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
  // The limit that must still pass: 255 is uint8's maximum, next to the refused 256.
  Row r = makeRow({intCell(255)}, {"level"});
  uint8_t level = 0;
  EXPECT_FALSE(r.Scan(level));
  EXPECT_EQ(level, 255);
  // The last DATETIME second must scan without error into three time types, each of which keeps
  // what its own range allows.
  Row far = makeRow({farCell()}, {"never"});
  TimePoint at;
  EXPECT_FALSE(far.Scan(at));
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count(), 253402300799);
  // A nanosecond clock ends in 2262: the date is held at its end, still later than any other.
  std::chrono::system_clock::time_point fine;
  EXPECT_FALSE(far.Scan(fine));
  EXPECT_EQ(fine, std::chrono::system_clock::time_point::max());
  std::chrono::sys_days day;
  EXPECT_FALSE(far.Scan(day));
  // Only whole days remain: 2932896 × 86400 = 253402214400, and the 86399 seconds left of that day
  // are dropped.
  EXPECT_EQ(day.time_since_epoch().count(), 2932896);  // 9999-12-31
}

// The message reports the column count first and the destination count second.
TEST(RowScan, CountMismatchFails) {
  Row r = makeRow({intCell(1), intCell(2)}, {"a", "b"});
  int64_t a;
  Error err = r.Scan(a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "sql: expected 2 destination arguments in Scan, not 1");
}

// The index accessors return plain values with no error: NULL, unparsable text and a missing
// column all give zero or empty, and String renders an Int cell as decimal text.
TEST(RowAccessors, AreLenient) {
  Row r = makeRow({nullCell(), textCell("42"), textCell("x"), intCell(5)}, {"a", "b", "c", "d"});
  EXPECT_EQ(r.Int(0), 0);
  EXPECT_EQ(r.String(0), "");
  EXPECT_FALSE(r.NullString(0).has_value());
  EXPECT_EQ(r.Int(1), 42);
  EXPECT_EQ(r.Int(2), 0);
  EXPECT_EQ(r.String(3), "5");
  EXPECT_EQ(r.Int(9), 0);  // no such column
  EXPECT_EQ(r.ColumnName(1), "b");
}

// Each element is an Arg converted from a different C++ type, and the view reports the kind that
// each conversion chose.
TEST(Args, BindKinds) {
  std::optional<int64_t> none;
  std::optional<std::string> some = "x";
  TimePoint t{std::chrono::seconds(100)};
  std::vector<Arg> args = {
      nullptr, int64_t{-1}, uint64_t{18446744073709551615ull}, 1.5, true, "s", std::string("t"), none, some,
      t};
  Args view(args);
  ASSERT_EQ(view.size(), 10u);
  EXPECT_EQ(view[0].kind(), Arg::Kind::Null);
  EXPECT_EQ(view[1].kind(), Arg::Kind::Int);
  EXPECT_EQ(view[2].kind(), Arg::Kind::Uint);
  // The largest uint64 keeps a Uint kind of its own and reads back unchanged.
  EXPECT_EQ(view[2].uintValue(), 18446744073709551615ull);
  EXPECT_EQ(view[3].kind(), Arg::Kind::Double);
  EXPECT_EQ(view[4].kind(), Arg::Kind::Bool);
  EXPECT_EQ(view[5].text(), "s");
  // An empty optional binds as Null; an engaged one binds as its value, so index 8 reads "x".
  EXPECT_EQ(view[7].kind(), Arg::Kind::Null);
  EXPECT_EQ(view[8].text(), "x");
  EXPECT_EQ(view[9].kind(), Arg::Kind::Time);
  // A time binds as microseconds since the epoch: 100 seconds gives 100,000,000.
  EXPECT_EQ(view[9].intValue(), 100000000);
}

// kind names the sentinel Is must find even through Wrap; refused says whether the error also
// counts as ErrStatementRefused. Duplicate, deadlock and lock-wait errors do, while lost
// connections do not.
TEST(DriverErrorTest, KindsOfServerAndTransportErrors) {
  struct Case {
    unsigned code;
    const char* sqlstate;
    const char* msg;
    const Error* kind;  // the most specific sentinel, or nullptr for none
    bool refused;
  } cases[] = {
      {1366, "22007", "Incorrect string value: '\\xFF' for column `reason` at row 3", &ErrStatementRefused,
       true},
      {1062, "23000", "Duplicate entry 'k' for key 'uk_task_key'", &ErrDuplicateKey, true},
      {1586, "23000", "Duplicate entry 'k' for key 'uk'", &ErrDuplicateKey, true},
      {1213, "40001", "Deadlock found when trying to get lock", &ErrDeadlock, true},
      {1205, "HY000", "Lock wait timeout exceeded; try restarting transaction", &ErrLockWaitTimeout, true},
      {4025, "23000", "CONSTRAINT failed", &ErrStatementRefused, true},
      {2013, "HY000", "Lost connection to server during query", &ErrConnectionLost, false},
      {2006, "HY000", "Server has gone away", &ErrConnectionLost, false},
      {1927, "70100", "Connection was killed", &ErrConnectionLost, false},
      {1053, "08S01", "Server shutdown in progress", &ErrConnectionLost, false},
      {1158, "08S01", "Got an error reading communication packets", &ErrConnectionLost, false},
      {5013, "HY000", "Read error", &ErrConnectionLost, false},
      {2031, "HY000", "No data supplied for parameters in prepared statement", nullptr, false},
  };
  for (const auto& c : cases) {
    Error err = driverError(c.code, c.sqlstate, c.msg);
    // The message is always "Error code (sqlstate): msg", whatever family the code falls into.
    EXPECT_EQ(err.message(), fmt::format("Error {} ({}): {}", c.code, c.sqlstate, c.msg));
    if (c.kind) {
      EXPECT_TRUE(Is(Wrap(err, "step"), *c.kind)) << c.code;
    }
    // On the unwrapped error, only the duplicate codes match ErrDuplicateKey and only the
    // transport codes match ErrConnectionLost.
    EXPECT_EQ(Is(err, ErrStatementRefused), c.refused) << c.code;
    EXPECT_EQ(Is(err, ErrDuplicateKey), c.kind == &ErrDuplicateKey) << c.code;
    EXPECT_EQ(Is(err, ErrConnectionLost), c.kind == &ErrConnectionLost) << c.code;
  }
  // An empty SQLSTATE is shown as HY000.
  EXPECT_EQ(driverError(1062, "", "x").message(), "Error 1062 (HY000): x");
  // Neither an error made without driverError nor an empty Error matches a sentinel.
  EXPECT_FALSE(Is(NewError("context canceled"), ErrStatementRefused));
  EXPECT_FALSE(Is(Error(), ErrStatementRefused));
}

}  // namespace
}  // namespace ht::db
