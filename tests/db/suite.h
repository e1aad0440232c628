#pragma once
// A suite base for the integration tests of this area: one throw-away database per suite and a
// handle on it with the production limits.
#include <gtest/gtest.h>

#include "db/db.h"
#include "testutil/mysql_fixture.h"

namespace ht::db {

template <class Tag>
class DatabaseSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tdb = testutil::TestDatabase::Create(Tag::kName);
    if (!tdb) return;
    auto r = Open(tdb->config());
    if (r) db = *r;
  }
  static void TearDownTestSuite() {
    db.reset();
    tdb.reset();
  }
  void SetUp() override {
    if (!tdb) GTEST_SKIP() << testutil::TestDatabase::SkipReason();
    ASSERT_TRUE(db);
  }

  // Opens another handle on the suite's database.
  static std::shared_ptr<DB> openOther(const PoolLimits& limits = {}) {
    auto r = Open(tdb->config(), limits);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : nullptr;
  }

  static inline std::unique_ptr<testutil::TestDatabase> tdb;
  static inline std::shared_ptr<DB> db;
  Context ctx = Context::Background();
};

}  // namespace ht::db
