// What every session the driver opens holds to, whatever the server's own defaults say; against a
// MariaDB of the test's own, whose global settings the test changes.
#include <gtest/gtest.h>

#include "db/db.h"
#include "testutil/mysql_fixture.h"
#include "testutil/services.h"

#ifdef HT_MYSQL_DRIVER

namespace ht::db {
namespace {

// On a server whose default is not strict (older MySQL, or one configured so), a value that does
// not fit its column is still refused, never cut or clamped in silence: a task reward of
// 3000000000 would otherwise be stored, and paid, as 2147483647.
TEST(SessionMode, ValuesThatDoNotFitAreRefusedOnAServerThatIsNotStrict) {
  auto svc = testutil::Services::Start();
  if (!svc) GTEST_SKIP() << testutil::Services::SkipReason();
  auto tdb = svc->Database("session_mode");
  ASSERT_TRUE(tdb) << testutil::TestDatabase::SkipReason();
  std::string err;
  ASSERT_TRUE(tdb->Exec("SET GLOBAL sql_mode = ''", &err)) << err;
  auto opened = Open(tdb->config());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<DB> d = *opened;
  const Context ctx = Context::Background();

  const struct {
    const char* name;
    std::vector<Arg> args;  // task_key, title, reward_coins
  } cases[] = {
      {"reward beyond INT", {"big", "big", int64_t{3000000000}}},
      {"title beyond VARCHAR(255)", {"long", std::string(300, 'x'), int64_t{1}}},
  };
  for (const auto& c : cases) {
    auto res = d->Exec(
        ctx, "INSERT INTO task_definition (task_key, title, type, reward_coins) VALUES (?, ?, 'custom', ?)",
        c.args);
    EXPECT_FALSE(res.ok()) << c.name << ": stored";
  }
  auto stored = d->QueryRow(ctx, "SELECT COUNT(*) FROM task_definition");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->Int(0), 0);
}

}  // namespace
}  // namespace ht::db

#endif
