#include <gtest/gtest.h>

#include "config/config.h"
#include "db/db.h"

namespace ht::db {
namespace {

#ifdef HT_MYSQL_DRIVER
// Opening contacts nothing: a port where no server listens still opens.
TEST(NoDriver, OpenSucceedsWithoutContactingTheServer) {
  config::Config cfg = config::DefaultConfig("dev");
  cfg.DBHost = "127.0.0.1";
  cfg.DBPort = "1";
  auto db = Open(cfg);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ((*db)->Stats().open, 0);
}
#else
TEST(NoDriver, OpenFails) {
  auto db = Open(config::DefaultConfig("dev"));
  ASSERT_FALSE(db.ok());
  EXPECT_TRUE(Is(db.error(), ErrNoDriver));
  EXPECT_EQ(db.error().message(), "sql: unknown driver \"mysql\" (forgotten import?)");
}
#endif

}  // namespace
}  // namespace ht::db
