// The MySQL account repository against a real MariaDB database made from db/schema.sql.
#include "authapp/repo.h"

#include <gtest/gtest.h>

#include "core/loop.h"
#include "testutil/mysql_fixture.h"

namespace ht::authapp {
namespace {

using wechatlogin::Account;
using wechatlogin::DeviceBinding;
using wechatlogin::Identity;
using wechatlogin::Time;

const Context bg = Context::Background();
// Whole seconds: the columns are DATETIME without fractions.
const Time kT0 = Time(std::chrono::seconds(1'790'000'000));

// One database serves the whole suite. Each test empties the three tables and builds a fresh Repo
// on the shared handle, so no test sees another test's rows.
class AuthRepo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tdb = testutil::TestDatabase::Create("authapp_repo");
    // If no test database is available, tdb stays null and SetUp skips every test instead of
    // failing it.
    if (!tdb) return;
    auto opened = db::Open(tdb->config());
    if (opened.ok()) handle = *opened;
  }
  static void TearDownTestSuite() {
    // The connection handle is released first, before the test database object.
    handle.reset();
    tdb.reset();
  }
  void SetUp() override {
    if (!tdb) GTEST_SKIP() << testutil::TestDatabase::SkipReason();
    // The suite created the database but could not open it, so every test fails here instead of
    // being skipped.
    ASSERT_TRUE(handle);
    // Clears rows left by earlier tests so that counts and lookups start from empty tables.
    ASSERT_TRUE(tdb->Exec("DELETE FROM account; DELETE FROM identity; DELETE FROM device_binding;"));
    repo = NewRepo(handle);
  }

  static int64_t count(const std::string& table) {
    auto row = handle->QueryRow(bg, "SELECT COUNT(*) FROM `" + table + "`");
    // A failed query returns -1, which makes any count expectation fail instead of passing by
    // chance.
    return row.ok() ? row->Int(0) : -1;
  }

  // All times are kT0 so that DATETIME round trips compare exactly. Role and Status 1 make the
  // identity and binding count as linked and valid.
  static void newUser(const std::string& unionID, const std::string& device, Account* a, Identity* i,
                      DeviceBinding* b) {
    a->Status = 1;
    a->RegAt = kT0;
    i->Provider = "wechat";
    i->UnionID = unionID;
    i->OpenID = "o-" + unionID;
    i->Role = 1;
    i->Status = 1;
    i->LinkedAt = kT0;
    b->DeviceFP = device;
    b->BindAt = kT0;
    b->Status = 1;
  }

  static inline std::unique_ptr<testutil::TestDatabase> tdb;
  // Static, so every test in the suite shares it; repo is built fresh for each test.
  static inline std::shared_ptr<db::DB> handle;
  std::shared_ptr<Repo> repo;
};

TEST_F(AuthRepo, RegistrationWritesThreeRowsWithIncreasingIds) {
  Account a;
  Identity i;
  DeviceBinding b;
  newUser("u1", "dev-1", &a, &i, &b);
  ASSERT_FALSE(RunBlocking(repo->CreateAccountWithIdentityAndBinding(bg, &a, &i, &b)));
  // Ids rise in creation order: account, then identity, then binding.
  EXPECT_GT(a.ID, 0);
  EXPECT_LT(a.ID, i.ID);
  EXPECT_LT(i.ID, b.ID);
  EXPECT_EQ(i.AccountID, a.ID);
  EXPECT_EQ(b.AccountID, a.ID);
  EXPECT_EQ(count("account"), 1);
  EXPECT_EQ(count("identity"), 1);
  EXPECT_EQ(count("device_binding"), 1);

  auto acc = RunBlocking(repo->GetAccount(bg, a.ID));
  ASSERT_TRUE(acc.ok()) << acc.error().message();
  ASSERT_TRUE(acc->has_value());
  EXPECT_EQ((*acc)->Status, 1);
  EXPECT_EQ((*acc)->RiskLevel, 0);
  EXPECT_EQ((*acc)->PhoneHash, "");  // written as NULL
  EXPECT_EQ((*acc)->RegAt, kT0);
  // newUser never sets CreatedAt, so a non-zero value here comes from the database.
  EXPECT_NE((*acc)->CreatedAt, Time{});

  auto id = RunBlocking(repo->FindIdentityByUnionID(bg, "u1"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_TRUE(id->has_value());
  EXPECT_EQ((*id)->ID, i.ID);
  EXPECT_EQ((*id)->AccountID, a.ID);
  EXPECT_EQ((*id)->Provider, "wechat");
  EXPECT_EQ((*id)->OpenID, "o-u1");
  EXPECT_EQ((*id)->Nickname, "");
  EXPECT_EQ((*id)->Role, 1);
  EXPECT_EQ((*id)->LinkedAt, kT0);
  EXPECT_EQ((*id)->LastLoginAt, Time{});  // not written at registration
  EXPECT_EQ((*RunBlocking(repo->FindIdentityByOpenID(bg, "o-u1")))->ID, i.ID);

  auto bind = RunBlocking(repo->FindValidBindingByDevice(bg, "dev-1"));
  ASSERT_TRUE(bind.ok()) << bind.error().message();
  ASSERT_TRUE(bind->has_value());
  EXPECT_EQ((*bind)->ID, b.ID);
  EXPECT_EQ((*bind)->AccountID, a.ID);
  EXPECT_EQ((*bind)->BindAt, kT0);
  EXPECT_EQ((*bind)->LastLoginAt, Time{});
  EXPECT_FALSE((*bind)->LastChangeAt.has_value());
  EXPECT_EQ((*bind)->ChangeCount, 0);
}

TEST_F(AuthRepo, FailingBindingInsertLeavesNoRows) {
  Account a;
  Identity i;
  DeviceBinding b;
  newUser("u1", "dev-1", &a, &i, &b);
  ASSERT_FALSE(RunBlocking(repo->CreateAccountWithIdentityAndBinding(bg, &a, &i, &b)));

  // A second registration whose binding reuses the first binding's id fails on the primary key.
  Account a2;
  Identity i2;
  DeviceBinding b2;
  newUser("u2", "dev-2", &a2, &i2, &b2);
  // Reusing b's id makes the binding insert collide with an existing key. This tests whether the
  // account and identity rows of the same registration survive the failure.
  b2.ID = b.ID;
  Error err = RunBlocking(repo->CreateAccountWithIdentityAndBinding(bg, &a2, &i2, &b2));
  ASSERT_TRUE(err);
  // rfind from position 0 checks only that the message starts with this prefix; the driver's text
  // follows it.
  EXPECT_EQ(err.message().rfind(
                "authapp: 写 device_binding 失败（id=" + std::to_string(b.ID) + " device_fp=dev-2）: ", 0),
            0u)
      << err.message();
  // The wrapping keeps the database error reachable, so Is still finds ErrDuplicateKey.
  EXPECT_TRUE(Is(err, db::ErrDuplicateKey));

  // The fingerprint is the client's text and the error reaches the log: only its start is shown.
  Account a3;
  Identity i3;
  DeviceBinding b3;
  newUser("u3", std::string(20000, 'f'), &a3, &i3, &b3);
  b3.ID = b.ID;
  err = RunBlocking(repo->CreateAccountWithIdentityAndBinding(bg, &a3, &i3, &b3));
  ASSERT_TRUE(err);
  // Only the first 64 bytes of the 20000-byte fingerprint appear, followed by an ellipsis and the
  // full length.
  EXPECT_NE(err.message().find("device_fp=" + std::string(64, 'f') + "…(20000 bytes)）"), std::string::npos)
      << err.message().substr(0, 300);
  // The message stays under 1000 bytes even with 20000 bytes of input.
  EXPECT_LT(err.message().size(), 1000u);

  // Still one account and one identity: neither failed registration left its account or identity
  // row behind.
  EXPECT_EQ(count("account"), 1);
  EXPECT_EQ(count("identity"), 1);
  EXPECT_FALSE(RunBlocking(repo->FindIdentityByUnionID(bg, "u2"))->has_value());
  // Whatever id a2 ended up with, no account row has it.
  EXPECT_FALSE(RunBlocking(repo->GetAccount(bg, a2.ID))->has_value());
}

TEST_F(AuthRepo, NewestValidBindingWins) {
  // Inserts a binding directly and returns its assigned id. It uses EXPECT rather than ASSERT
  // because a lambda that returns a value cannot use ASSERT.
  auto bind = [&](const std::string& fp, int64_t acc, Time at, int status) {
    DeviceBinding b;
    b.DeviceFP = fp;
    b.AccountID = acc;
    b.BindAt = at;
    b.Status = status;
    EXPECT_FALSE(RunBlocking(repo->BindDevice(bg, &b)));
    EXPECT_GT(b.ID, 0);
    return b.ID;
  };
  bind("dev", 1, kT0, 1);
  // This one is bound at kT0 + 1 h, later than the +30 min binding inserted after it, so BindAt
  // decides the winner, not insertion order. The +2 h binding has Status 0 and is skipped.
  int64_t newest = bind("dev", 2, kT0 + std::chrono::hours(1), 1);
  bind("dev", 3, kT0 + std::chrono::minutes(30), 1);
  bind("dev", 4, kT0 + std::chrono::hours(2), 0);  // not valid
  auto found = RunBlocking(repo->FindValidBindingByDevice(bg, "dev"));
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->ID, newest);
  EXPECT_EQ((*found)->AccountID, 2);
  EXPECT_FALSE(RunBlocking(repo->FindValidBindingByDevice(bg, "DEV"))->has_value());
}

// A fingerprint is any text the login body can carry, matched byte for byte: a long one registers
// and is found again, a trailing space or another byte past the indexed prefix makes another phone.
TEST_F(AuthRepo, FingerprintsMatchByteForByteAtAnyLength) {
  std::string longFP(4000, 'x');
  // Builds a 4000-byte hex pattern; (k*7)%16 cycles through all 16 digits.
  for (size_t k = 0; k < longFP.size(); k++) longFP[k] = "0123456789abcdef"[(k * 7) % 16];
  std::string longTwin = longFP;
  // Shares its first 3999 bytes with longFP, so only a full comparison tells the two apart.
  longTwin.back() = longTwin.back() == 'z' ? 'y' : 'z';
  // The longest a login body (8 KiB) can carry: each byte that is not UTF-8 decodes to U+FFFD.
  std::string widest;
  // 8176 three-byte U+FFFD sequences make 24528 bytes.
  for (int k = 0; k < 8176; k++) widest += "\xEF\xBF\xBD";
  const struct {
    std::string unionID, fp;
  } users[] = {{"u-long", longFP}, {"u-twin", longTwin}, {"u-abc", "abc"},    {"u-abc-space", "abc "},
               {"u-upper", "ABC"}, {"u-utf8", "设备-é"}, {"u-widest", widest}};
  // accounts[k] is the account registered for users[k], checked against each lookup below.
  std::vector<int64_t> accounts;
  for (const auto& u : users) {
    Account a;
    Identity i;
    DeviceBinding b;
    newUser(u.unionID, u.fp, &a, &i, &b);
    Error err = RunBlocking(repo->CreateAccountWithIdentityAndBinding(bg, &a, &i, &b));
    ASSERT_FALSE(err) << u.unionID << ": " << err.message();
    accounts.push_back(a.ID);
  }
  for (size_t k = 0; k < std::size(users); k++) {
    auto found = RunBlocking(repo->FindValidBindingByDevice(bg, users[k].fp));
    ASSERT_TRUE(found.ok()) << users[k].unionID << ": " << found.error().message();
    ASSERT_TRUE(found->has_value()) << users[k].unionID;
    EXPECT_EQ((*found)->AccountID, accounts[k]) << users[k].unionID;
    // The stored fingerprint comes back whole, not cut to an index prefix.
    EXPECT_EQ((*found)->DeviceFP, users[k].fp) << users[k].unionID;
  }
  // Two trailing spaces match neither "abc" nor "abc ".
  EXPECT_FALSE(RunBlocking(repo->FindValidBindingByDevice(bg, "abc  "))->has_value());
  // The first 255 bytes of longFP begin both long fingerprints, yet they match neither.
  EXPECT_FALSE(RunBlocking(repo->FindValidBindingByDevice(bg, longFP.substr(0, 255)))->has_value());
}

TEST_F(AuthRepo, LinkedIdentityOfAWechatUserWins) {
  // An unlinked identity registered anew: the new, linked identity is the one found.
  Account a1, a2;
  Identity i1, i2;
  DeviceBinding b1, b2;
  newUser("u1", "dev-1", &a1, &i1, &b1);
  ASSERT_FALSE(RunBlocking(repo->CreateAccountWithIdentityAndBinding(bg, &a1, &i1, &b1)));
  newUser("u1", "dev-2", &a2, &i2, &b2);
  i2.Status = 2;
  ASSERT_FALSE(RunBlocking(repo->CreateAccountWithIdentityAndBinding(bg, &a2, &i2, &b2)));
  // i1 (Status 1) wins over the newer i2 (Status 2).
  EXPECT_EQ((*RunBlocking(repo->FindIdentityByUnionID(bg, "u1")))->ID, i1.ID);
  // Swapping the statuses directly in SQL makes i2 the linked one, and both lookups then follow
  // it.
  ASSERT_TRUE(tdb->Exec("UPDATE identity SET status = 2 WHERE id = " + std::to_string(i1.ID) +
                        "; UPDATE identity SET status = 1 WHERE id = " + std::to_string(i2.ID)));
  EXPECT_EQ((*RunBlocking(repo->FindIdentityByUnionID(bg, "u1")))->ID, i2.ID);
  EXPECT_EQ((*RunBlocking(repo->FindIdentityByOpenID(bg, "o-u1")))->ID, i2.ID);
}

TEST_F(AuthRepo, UpdatesAndMissingRows) {
  Account a;
  Identity i;
  DeviceBinding b;
  newUser("u1", "dev-1", &a, &i, &b);
  i.Status = 2;
  ASSERT_FALSE(RunBlocking(repo->CreateAccountWithIdentityAndBinding(bg, &a, &i, &b)));
  // Registered with Status 2 and restored to 1; the union-id lookup below checks the result.
  ASSERT_FALSE(RunBlocking(repo->RestoreIdentity(bg, i.ID)));
  const Time later = kT0 + std::chrono::hours(5);
  ASSERT_FALSE(RunBlocking(repo->TouchIdentityLogin(bg, i.ID, later)));
  ASSERT_FALSE(RunBlocking(repo->TouchDeviceLogin(bg, b.ID, later)));
  auto id = *RunBlocking(repo->FindIdentityByUnionID(bg, "u1"));
  EXPECT_EQ(id->Status, 1);
  EXPECT_EQ(id->LastLoginAt, later);
  EXPECT_EQ((*RunBlocking(repo->FindValidBindingByDevice(bg, "dev-1")))->LastLoginAt, later);

  // Ids that match no row succeed silently; lookups that find nothing give none.
  EXPECT_FALSE(RunBlocking(repo->RestoreIdentity(bg, 1)));
  EXPECT_FALSE(RunBlocking(repo->TouchDeviceLogin(bg, 1, later)));
  EXPECT_FALSE(RunBlocking(repo->GetAccount(bg, 1))->has_value());
  EXPECT_FALSE(RunBlocking(repo->FindIdentityByOpenID(bg, "nobody"))->has_value());
}

TEST_F(AuthRepo, QueryFailuresAreWrapped) {
  config::Config cfg = tdb->config();
  cfg.DBName = tdb->name() + "_missing";
  // Opening a config that names a database which does not exist still succeeds; the failures
  // surface on the queries below.
  auto other = db::Open(cfg);
  ASSERT_TRUE(other.ok());
  Repo broken(*other);
  auto id = RunBlocking(broken.FindIdentityByUnionID(bg, "u"));
  ASSERT_FALSE(id.ok());
  // Each failure is wrapped with a prefix that names the table and, where one is given, the id.
  EXPECT_EQ(id.error().message().rfind("authapp: 读 identity 失败: ", 0), 0u) << id.error().message();
  auto acc = RunBlocking(broken.GetAccount(bg, 42));
  ASSERT_FALSE(acc.ok());
  EXPECT_EQ(acc.error().message().rfind("authapp: 读 account 失败（account_id=42）: ", 0), 0u);
  Error touch = RunBlocking(broken.TouchDeviceLogin(bg, 7, kT0));
  EXPECT_EQ(touch.message().rfind("authapp: 更新设备登录时间失败（binding_id=7）: ", 0), 0u)
      << touch.message();
}

TEST(AuthRepoWithoutDB, EveryOperationAnswersErrNoDB) {
  // A Repo with no database: every method returns ErrNoDB.
  Repo r(nullptr);
  Account a;
  Identity i;
  DeviceBinding b;
  EXPECT_TRUE(Is(RunBlocking(r.FindIdentityByUnionID(bg, "u")).error(), ErrNoDB));
  EXPECT_TRUE(Is(RunBlocking(r.FindIdentityByOpenID(bg, "o")).error(), ErrNoDB));
  EXPECT_TRUE(Is(RunBlocking(r.RestoreIdentity(bg, 1)), ErrNoDB));
  EXPECT_TRUE(Is(RunBlocking(r.TouchIdentityLogin(bg, 1, kT0)), ErrNoDB));
  EXPECT_TRUE(Is(RunBlocking(r.GetAccount(bg, 1)).error(), ErrNoDB));
  EXPECT_TRUE(Is(RunBlocking(r.CreateAccountWithIdentityAndBinding(bg, &a, &i, &b)), ErrNoDB));
  EXPECT_TRUE(Is(RunBlocking(r.FindValidBindingByDevice(bg, "d")).error(), ErrNoDB));
  EXPECT_TRUE(Is(RunBlocking(r.BindDevice(bg, &b)), ErrNoDB));
  EXPECT_TRUE(Is(RunBlocking(r.TouchDeviceLogin(bg, 1, kT0)), ErrNoDB));
  EXPECT_EQ(ErrNoDB.message(), "authapp: Repo 未绑定数据库");
  // Nothing was taken from the generator for a refused registration.
  EXPECT_EQ(a.ID, 0);
}

}  // namespace
}  // namespace ht::authapp
