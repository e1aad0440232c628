// Every money path raced N-way (1,000 where the descriptor limit allows) against one real binary on
// real MariaDB and Redis: one request wins, the others get their route's refusal, and the ledger
// still explains every wallet.
#include <gtest/gtest.h>

#include "e2e/money_races.h"
#include "testutil/mysql_fixture.h"
#include "testutil/server_process.h"

namespace ht::testutil {
namespace {

constexpr const char* kSecret = "e2e-money-race-secret-0123456789ab";
constexpr int kWidth = 1000;

class MoneyRaceE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* redis = std::getenv("HT_TEST_REDIS_ADDR");
    tdb_ = TestDatabase::Create("money_race");
    if (!tdb_ || !redis || !*redis) return;
    redis_ = redis;
    // Before the server starts: it inherits the raised descriptor limit.
    width_ = RaceWidth(kWidth);
    const config::Config& c = tdb_->config();
    db_ = *db::Open(c);
    srv_ = new ServerProcess(WithDatabase(
        c, {{"APP_ENV", "dev"}, {"REDIS_ADDR", redis_}, {"REDIS_DB", "0"}, {"JWT_SECRET", kSecret}}));
    started_ = srv_->Start();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
    db_.reset();
    tdb_.reset();
  }
  void SetUp() override {
    if (!tdb_) GTEST_SKIP() << TestDatabase::SkipReason();
    if (!srv_) GTEST_SKIP() << "HT_TEST_REDIS_ADDR not set";
    ASSERT_TRUE(started_) << srv_->Log();
    if (width_ < kWidth) std::printf("[ race     ] descriptor limit allows %d-way races only\n", width_);
  }
  // Each test on rows of its own, so the suite's tests can run in any order.
  MoneyRaces races(int64_t base) {
    return MoneyRaces(
        {tdb_.get(), db_, kSecret, redis_, {srv_->Port()}, width_, base, [] { return srv_->Log(); }, {}});
  }

  static inline std::unique_ptr<TestDatabase> tdb_;
  static inline std::shared_ptr<db::DB> db_;
  static inline ServerProcess* srv_ = nullptr;
  static inline std::string redis_;
  static inline int width_ = 0;
  static inline bool started_ = false;
};

TEST_F(MoneyRaceE2E, SigninsOfOneAccountPayOnce) { races(10'000).Signin(); }
TEST_F(MoneyRaceE2E, ClaimsOfOneTaskPayOnce) { races(20'000).Claim(); }
TEST_F(MoneyRaceE2E, OrdersOfTheLastItemSellItOnce) { races(30'000).LastItem(); }
TEST_F(MoneyRaceE2E, OrdersAgainstABalanceForOneSellOnce) { races(40'000).OneBalance(); }
TEST_F(MoneyRaceE2E, WithdrawalsOfTheWholeAmountSucceedOnce) { races(50'000).WholeWithdrawal(); }
TEST_F(MoneyRaceE2E, RefreshesOfOneTokenRotateOnce) {
  auto next = races(60'000).RefreshOnce();
  MoneyRaces::ExpectUsableOnce(next.refreshToken, srv_->Port(), srv_->Port());
}

}  // namespace
}  // namespace ht::testutil
