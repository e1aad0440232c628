// Parameters and column values through the binary protocol, and local time on both sides.
#include <cstdlib>
#include <ctime>

#include "core/log.h"
#include "core/timeutil.h"
#include "suite.h"

#ifdef HT_MYSQL_DRIVER

namespace ht::db {
namespace {

// Gives the suite base the name under which it creates this suite's throw-away database; the base
// reads nothing else from the tag.
struct ValuesTag {
  static constexpr const char* kName = "values";
};
// Adds one probe table to the suite's database, with a nullable column of each kind the tests bind
// or read. The table is shared by every test in the suite, so rows from earlier tests remain, and
// queries pick their rows by the new id or by values set aside for them.
class ValuesTest : public DatabaseSuite<ValuesTag> {
 protected:
  static void SetUpTestSuite() {
    DatabaseSuite<ValuesTag>::SetUpTestSuite();
    // Without a database the base left tdb null and SetUp skips every test, so there is no table
    // to create.
    if (!tdb) return;
    std::string err;
    // TEXT and utf8mb4 let the round-trip test store 1000 characters and a four-byte emoji;
    // DATETIME and DATETIME(6) differ only in keeping the fraction of a second.
    ASSERT_TRUE(tdb->Exec(
        "CREATE TABLE probe (id BIGINT AUTO_INCREMENT PRIMARY KEY, i BIGINT NULL, u BIGINT UNSIGNED NULL, "
        "d DOUBLE NULL, s TEXT NULL, b TINYINT NULL, dt DATETIME NULL, dt6 DATETIME(6) NULL, day DATE NULL, "
        "dec2 DECIMAL(20,2) NULL, tm TIME NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
        &err))
        << err;
  }
};

// Turns a wall-clock reading in the process's zone, as TZ stands at the call, into an instant.
// tm_isdst = -1 lets mktime decide whether daylight saving applies, so the same arguments give
// instants eight hours apart under Asia/Shanghai and UTC. mktime works in whole seconds, so the
// microseconds are added after the cast.
TimePoint localTime(int y, int mo, int d, int h, int mi, int s, int micros = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::time_point_cast<std::chrono::microseconds>(
             std::chrono::system_clock::from_time_t(mktime(&tm))) +
         std::chrono::microseconds(micros);
}

// Each case is inserted, then read back by its new id, and every column must equal what was bound
// exactly. That includes the int64 minimum, a uint64 maximum that fits no signed type, doubles
// compared with ==, and an empty string.
TEST_F(ValuesTest, EveryParameterKindRoundTrips) {
  const std::string longText(1000, 'x');
  // Mixes CJK, a four-byte emoji and markup characters, all of which must come back byte for byte.
  const std::string emoji = "签到🎉<&>";
  struct Case {
    const char* name;
    std::vector<Arg> args;  // i, u, d, s, b
  };
  const Case cases[] = {
      {"limits",
       {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), -0.5, emoji, true}},
      {"long text", {int64_t{0}, uint64_t{0}, 1e-7, longText, false}},
      {"empty text", {int64_t{1}, uint64_t{1}, 12.34, "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ins = db->Exec(ctx, "INSERT INTO probe (i, u, d, s, b) VALUES (?, ?, ?, ?, ?)", c.args);
    ASSERT_TRUE(ins.ok()) << ins.error().message();
    // The AUTO_INCREMENT id of the new row; the read below uses it because the table also holds
    // the other cases' rows.
    ASSERT_GT(ins->LastInsertID, 0);
    auto row = db->QueryRow(ctx, "SELECT i, u, d, s, b FROM probe WHERE id = ?", {ins->LastInsertID});
    ASSERT_TRUE(row.ok()) << row.error().message();
    int64_t i;
    uint64_t u;
    double d;
    std::string s;
    bool b;
    // Scan fills the variables in column order; the assertion expects a false result when every
    // column converts.
    ASSERT_FALSE(row->Scan(i, u, d, s, b));
    EXPECT_EQ(i, c.args[0].intValue());
    EXPECT_EQ(u, c.args[1].uintValue());
    EXPECT_EQ(d, c.args[2].doubleValue());
    EXPECT_EQ(s, c.args[3].text());
    // TINYINT stores the bool as 1 or 0, and the bound bool's intValue is compared with 1.
    EXPECT_EQ(b, c.args[4].intValue() == 1);
  }
}

// NULL is bound in three forms: an empty optional of two types and nullptr. DECIMAL and TIME go in
// as text.
TEST_F(ValuesTest, NullsAndComputedColumns) {
  auto ins =
      db->Exec(ctx, "INSERT INTO probe (i, s, dt, dec2, tm) VALUES (?, ?, ?, ?, ?)",
               {std::optional<int64_t>(), std::optional<std::string>(), nullptr, "12345.00", "01:02:03"});
  ASSERT_TRUE(ins.ok()) << ins.error().message();
  auto row = db->QueryRow(
      ctx, "SELECT i, s, dt, dec2, tm, COUNT(*) OVER (), SUM(dec2) OVER () FROM probe WHERE id = ?",
      {ins->LastInsertID});
  ASSERT_TRUE(row.ok()) << row.error().message();
  // These are preset to values so that the expectations show Scan empties them on NULL rather than
  // leaving them as they were.
  std::optional<int64_t> i = 1;
  std::optional<std::string> s = "x";
  std::optional<TimePoint> dt = TimePoint{};
  std::string dec, tm;
  int64_t count = 0;
  std::string sum;
  // COUNT(*) OVER () counts the rows the WHERE keeps, here one. The SUM window is scanned into a
  // string but not checked.
  ASSERT_FALSE(row->Scan(i, s, dt, dec, tm, count, sum));
  EXPECT_FALSE(i.has_value());
  EXPECT_FALSE(s.has_value());
  EXPECT_FALSE(dt.has_value());
  EXPECT_EQ(dec, "12345.00");
  EXPECT_EQ(tm, "01:02:03");
  EXPECT_EQ(count, 1);
  EXPECT_EQ(row->ColumnName(0), "i");

  // This test's own row has i NULL. When the suite runs in declared order, the one row with i = 1
  // is the empty-text case of EveryParameterKindRoundTrips.
  auto sums = db->QueryRow(ctx, "SELECT COALESCE(SUM(i), 0) FROM probe WHERE i = ?", {1});
  ASSERT_TRUE(sums.ok());
  int64_t total = -1;  // a DECIMAL sum, scanned as an integer
  ASSERT_FALSE(sums->Scan(total));
  EXPECT_EQ(total, 1);
}

// i runs from 101 to 105, with texts of (i − 100) × 30 characters. Descending order with OFFSET 1
// and LIMIT 3 leaves 104, 103 and 102, with lengths of 120, 90 and 60.
TEST_F(ValuesTest, QueryReturnsEveryRowInOrder) {
  for (int n = 1; n <= 5; n++) {
    ASSERT_TRUE(
        db->Exec(ctx, "INSERT INTO probe (i, s) VALUES (?, ?)", {n + 100, std::string(n * 30, 'a')}).ok());
  }
  auto rows =
      db->Query(ctx, "SELECT i, s FROM probe WHERE i > ? ORDER BY i DESC LIMIT ? OFFSET ?", {100, 3, 1});
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"i", "s"}));
  int64_t want = 104;
  for (const Row& r : *rows) {
    EXPECT_EQ(r.Int(0), want);
    EXPECT_EQ(r.String(1).size(), static_cast<size_t>((want - 100) * 30));
    want--;
  }
  // A query matching nothing succeeds with an empty set, not an error.
  auto none = db->Query(ctx, "SELECT i FROM probe WHERE i = ?", {-12345});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Sets TZ for its lifetime and then restores the earlier value, or removes TZ if none was set.
// tzset makes the C library's local-time functions, mktime among them, see each change at once. TZ
// belongs to the whole process.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    // This is copied, because the string getenv points to may not survive the setenv that follows.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// DATETIME has no zone: what the process binds in its local time comes back as the same wall
// time, and NOW() on the connection is the process's local time, whatever the server's zone.
TEST_F(ValuesTest, DatetimeKeepsLocalWallTimeInAnyZone) {
  // Asia/Shanghai is +08:00 and UTC is +00:00, so the same wall time binds to instants eight hours
  // apart, yet both must read back as that wall time.
  for (const char* zone : {"Asia/Shanghai", "UTC"}) {
    SCOPED_TRACE(zone);
    ScopedTZ tz(zone);
    auto d = openOther();  // new connections take the zone's offset
    ASSERT_TRUE(d);

    // The session zone must be the process's offset in MariaDB's text form, for example +08:00.
    auto sessionZone = d->QueryRow(ctx, "SELECT @@session.time_zone");
    ASSERT_TRUE(sessionZone.ok());
    EXPECT_EQ(sessionZone->String(0), LocalUTCOffset());

    TimePoint at = localTime(2025, 1, 15, 10, 20, 30, 123456);
    auto ins = d->Exec(ctx, "INSERT INTO probe (dt, dt6, day) VALUES (?, ?, ?)", {at, at, "2025-01-15"});
    ASSERT_TRUE(ins.ok()) << ins.error().message();
    auto row = d->QueryRow(
        ctx, "SELECT DATE_FORMAT(dt, '%Y-%m-%d %H:%i:%s'), dt, dt6, day, NOW() FROM probe WHERE id = ?",
        {ins->LastInsertID});
    ASSERT_TRUE(row.ok()) << row.error().message();
    // dt keeps no fraction, so 10:20:30.123456 reads back as 10:20:30. dt6 keeps all six digits
    // and equals at. A DATE reads back as local midnight.
    EXPECT_EQ(row->String(0), "2025-01-15 10:20:30");
    EXPECT_EQ(row->Time(1), localTime(2025, 1, 15, 10, 20, 30));
    EXPECT_EQ(row->Time(2), at);
    EXPECT_EQ(row->Time(3), localTime(2025, 1, 15, 0, 0, 0));
    EXPECT_EQ(FormatLocal(row->Time(1), "%Y-%m-%d %H:%M:%S"), "2025-01-15 10:20:30");
    // The last date a DATETIME holds, as rows written elsewhere may carry for "never".
    auto far = d->QueryRow(ctx, "SELECT CAST('9999-12-31 23:59:59.999999' AS DATETIME(6))");
    ASSERT_TRUE(far.ok()) << far.error().message();
    // Year 9999 must survive the conversion and formatting; the printed form drops the fraction.
    EXPECT_EQ(FormatLocal(far->Time(0), "%Y-%m-%d %H:%M:%S"), "9999-12-31 23:59:59");
    // NOW() is read as local wall time, so it matches the current instant only if the session zone
    // matches the process. A wrong zone shows up as whole hours of skew, far beyond ten minutes.
    auto skew = std::chrono::abs(row->Time(4) - std::chrono::system_clock::now());
    EXPECT_LT(skew, std::chrono::minutes(10)) << "NOW() is not the process's local time";
  }
}

// A pooled connection's session zone is the process's offset when it is used, not when it was
// opened (daylight saving moves it); and an offset MariaDB cannot take as a session zone costs
// NOW()'s agreement, said once, not every connection.
TEST_F(ValuesTest, SessionZoneFollowsTheLocalOffset) {
  std::vector<std::string> lines;
  // Collects every log line for the count at the end.
  log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  auto sessionZone = [&](DB& d) {
    auto row = d.QueryRow(ctx, "SELECT @@session.time_zone");
    EXPECT_TRUE(row.ok()) << row.error().message();
    return row.ok() ? row->String(0) : std::string();
  };
  std::shared_ptr<DB> d;
  {
    ScopedTZ winter("STD-01");  // POSIX zones count west positive: this is UTC+01:00
    d = openOther();
    ASSERT_TRUE(d);
    EXPECT_EQ(sessionZone(*d), "+01:00");
    // TZ changes while d stays open. The next query on the same pooled connection must already
    // report +02:00.
    ScopedTZ summer("DST-02");
    EXPECT_EQ(sessionZone(*d), "+02:00") << "the idle connection kept the old offset";
    {
      // In POSIX form LINT-14 is UTC+14:00, which MariaDB does not take as a session zone, so the
      // session reports SYSTEM. The second query checks that the warning is not repeated.
      ScopedTZ kiritimati("LINT-14");
      EXPECT_EQ(sessionZone(*d), "SYSTEM");
      EXPECT_EQ(sessionZone(*d), "SYSTEM");
    }
    // Leaving the +14:00 zone brings back a numeric offset, so SYSTEM does not stick to the
    // connection.
    EXPECT_EQ(sessionZone(*d), "+02:00");
  }
  // Removed before the test returns, because the sink holds the local lines by reference.
  log::SetSinkForTest(nullptr);
  int warned = 0;
  // Counts the log lines that carry the out-of-range warning for +14:00; the two queries under
  // that zone must have produced exactly one.
  for (const auto& l : lines)
    warned += l.find("本地时区偏移 +14:00 超出数据库会话时区的范围") != std::string::npos;
  EXPECT_EQ(warned, 1);
}

}  // namespace
}  // namespace ht::db

#endif
