/*
 * Checks the database handle end to end on a test database: an insert, a row read with NULL
 * columns, a committed transaction's update seen afterwards, and ErrNoRows for an absent key. The
 * database and handle are made once per suite and shared by its tests; if no test database can be
 * created, each test is skipped.
 */
#include "db/db.h"

#include <gtest/gtest.h>

#include "testutil/mysql_fixture.h"

#ifdef HT_MYSQL_DRIVER

namespace ht::db {
namespace {

class DBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tdb = testutil::TestDatabase::Create("db");
    if (tdb) {
      // If opening fails, db stays null, and SetUp's ASSERT_TRUE(db) then fails each test instead
      // of skipping it.
      auto r = Open(tdb->config());
      if (r) db = *r;
    }
  }
  static void TearDownTestSuite() {
    // The handle is released before the database it connects to.
    db.reset();
    tdb.reset();
  }
  void SetUp() override {
    if (!tdb) GTEST_SKIP() << testutil::TestDatabase::SkipReason();
    ASSERT_TRUE(db);
  }
  static inline std::unique_ptr<testutil::TestDatabase> tdb;
  static inline std::shared_ptr<DB> db;
  Context ctx = Context::Background();
};

TEST_F(DBTest, ExecQueryAndTransaction) {
  // One affected row is expected only while account 42 is not already present; INSERT IGNORE would
  // report 0 for an existing key.
  auto ins = db->Exec(ctx, "INSERT IGNORE INTO wallet_account (account_id) VALUES (?)", {int64_t{42}});
  ASSERT_TRUE(ins.ok()) << ins.error().message();
  EXPECT_EQ(ins->RowsAffected, 1);

  auto row = db->QueryRow(ctx, "SELECT balance, total_earned, withdrawable_fen, today_income_coins, level, invite_code "
                               "FROM wallet_account WHERE account_id = ?", {42});
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Int(0), 0);
  EXPECT_TRUE(row->IsNull(4));
  EXPECT_FALSE(row->NullString(5).has_value());

  {
    auto tx = db->Begin(ctx);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    auto up = tx->Exec(ctx, "UPDATE wallet_account SET balance = balance + ? WHERE account_id = ?", {100, 42});
    ASSERT_TRUE(up.ok()) << up.error().message();
    EXPECT_EQ(up->RowsAffected, 1);
    ASSERT_FALSE(tx->Commit());
  }
  auto bal = db->QueryRow(ctx, "SELECT balance FROM wallet_account WHERE account_id = ?", {42});
  ASSERT_TRUE(bal.ok());
  EXPECT_EQ(bal->Int(0), 100);

  auto none = db->QueryRow(ctx, "SELECT balance FROM wallet_account WHERE account_id = ?", {43});
  EXPECT_TRUE(Is(none.error(), ErrNoRows));
}

}  // namespace
}  // namespace ht::db

#endif
