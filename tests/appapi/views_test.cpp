// Wallet, coin ledger and profile views against a real database.
#include "appapi/ledger.h"
#include "appapi/profile.h"
#include "appapi/wallet.h"
#include "core/log.h"
#include "support.h"

namespace ht::appapi::testing {
namespace {

// The ledger helpers and the wallet SQL hard-code 9001 rather than using this constant.
constexpr int64_t kAcct = 9001;

using Views = AppAPIDBTest;

TEST_F(Views, WalletWithoutARowIsAllZeros) {
  // A missing wallet_account row yields all zeros rather than an error.
  auto a = call(handleWallet, kAcct);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.dataText(), R"({"coin_balance":0,"withdrawable_yuan":0,"today_earned":0,"total_earned":0})");
}

TEST_F(Views, WalletShowsCoinsAndYuan) {
  // withdrawable_fen is shown as a yuan number with trailing zeros dropped: 1234 fen gives 12.34,
  // 30 gives 0.3 and 500 gives 5.
  const std::pair<int, const char*> cases[] = {{1234, "12.34"}, {30, "0.3"}, {500, "5"}};
  for (auto [fen, yuan] : cases) {
    // REPLACE overwrites the same account's row on each pass, so only the fen amount differs
    // between cases.
    sql("REPLACE INTO wallet_account (account_id, balance, total_earned, withdrawable_fen, "
        "today_income_coins) "
        "VALUES (9001, 250, 900, " +
        std::to_string(fen) + ", 100)");
    auto a = call(handleWallet, kAcct);
    EXPECT_EQ(a.dataText(), std::string(R"({"coin_balance":250,"withdrawable_yuan":)") + yuan +
                                R"(,"today_earned":100,"total_earned":900})");
  }
}

class Ledger : public AppAPIDBTest {
 protected:
  // n rows for the account, one minute apart, the newest biz_no "b<n-1>".
  void addRows(int n) {
    std::string values;
    for (int i = 0; i < n; i++) {
      if (i) values += ",";
      // Row i has amount i+1, balance i*10 and a time of 08:00 plus i minutes, so the newest, b44,
      // has amount 45, balance 440 and time 08:44.
      values += "(9001, 'b" + std::to_string(i) + "', 'task', " + std::to_string(i + 1) + ", " +
                std::to_string(i * 10) + ", '2025-01-01 08:00:00' + INTERVAL " + std::to_string(i) +
                " MINUTE)";
    }
    sql("INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance, created_at) VALUES " + values);
  }
  std::vector<std::string> bizNos(const Answer& a) {
    std::vector<std::string> out;
    for (const json::Value& r : a.data.Find("list")->items) out.push_back(r.Find("biz_no")->text);
    return out;
  }
};

TEST_F(Ledger, PagesNewestFirst) {
  addRows(45);
  // A row of account 9002 is added so that any leak across accounts would show in the pages.
  sql("INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance) VALUES (9002, 'other', 'task', 1, "
      "1)");

  auto first = call(handleCoinLedger, kAcct);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Int("page"), 1);
  // Without parameters the page defaults to 1 and the size to 20.
  EXPECT_EQ(first.Int("size"), 20);
  auto names = bizNos(first);
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names.front(), "b44");
  EXPECT_NE(first.body.find(R"({"biz_no":"b44","amount":45,"balance":440,"created_at":"2025-01-01 08:44"})"),
            std::string::npos)
      << first.body;

  auto third = call(handleCoinLedger, kAcct, "", "page=3&size=20");
  // Newest first, 45 rows in pages of 20 leave rows 41–45 for page 3, which are b4 down to b0.
  EXPECT_EQ(bizNos(third), (std::vector<std::string>{"b4", "b3", "b2", "b1", "b0"}));
  // A page past the end gives an empty list, not null, and echoes the requested page and size.
  EXPECT_EQ(bizNos(call(handleCoinLedger, kAcct, "", "page=2&size=100")), std::vector<std::string>{});
  EXPECT_EQ(call(handleCoinLedger, kAcct, "", "page=2&size=100").dataText(),
            R"({"list":[],"page":2,"size":100})");
  // The largest int64 page number still answers with an empty list.
  EXPECT_EQ(bizNos(call(handleCoinLedger, kAcct, "", "page=9223372036854775807&size=50")).size(), 0u);

  // A non-numeric page falls back to 1, and size 500 falls back to 20, while size 100 above was
  // kept.
  auto odd = call(handleCoinLedger, kAcct, "", "page=abc&size=500");
  EXPECT_EQ(odd.Int("page"), 1);
  EXPECT_EQ(odd.Int("size"), 20);
  // "2x" is read as page 2, so with size 7 the second page holds b37 to b31, after b44 to b38.
  EXPECT_EQ(bizNos(call(handleCoinLedger, kAcct, "", "page=2x&size=7")),
            (std::vector<std::string>{"b37", "b36", "b35", "b34", "b33", "b32", "b31"}));
}

TEST_F(Ledger, EqualTimesShowTheLaterRowFirst) {
  sql("INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance, created_at) VALUES "
      "(9001, 'first', 'task', 1, 1, '2025-01-01 08:00:00'), (9001, 'second', 'task', 1, 2, '2025-01-01 "
      "08:00:00'), "
      "(9001, 'older', 'task', 1, 3, '2024-12-31 23:59:59')");
  // For equal created_at, the row inserted later comes first; ordering by time alone would leave
  // first and second in no fixed order.
  EXPECT_EQ(bizNos(call(handleCoinLedger, kAcct)), (std::vector<std::string>{"second", "first", "older"}));
}

class Profile : public AppAPIDBTest {};

TEST_F(Profile, FullProfile) {
  // The nickname and avatar come from the identity with role 1 and status 1. The status-2 and
  // role-2 identities are passed over, a phone_hash makes phone_bound true, and reg_at is cut to
  // its date.
  sql("INSERT INTO account (id, realname_status, reg_at, phone_hash) VALUES (1001, 1, '2024-03-05 23:10:00', "
      "'h')");
  sql("INSERT INTO identity (id, account_id, nickname, avatar, role, status) VALUES "
      "(1, 1001, 'old', 'a0', 1, 2), (2, 1001, '小明 <3', 'https://x/a.png', 1, 1), (3, 1001, 'sub', 's', 2, "
      "1)");
  sql("INSERT INTO wallet_account (account_id, level) VALUES (1001, 4)");
  auto a = call(handleUserProfile, 1001);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.dataText(),
            R"({"account_id":1001,"nickname":"小明 \u003c3","avatar":"https://x/a.png","level":4,)"
            R"("real_name":true,"phone_bound":true,"reg_at":"2024-03-05","invite_code":"HT1001"})");
}

TEST_F(Profile, BareAccountShowsDefaults) {
  sql("INSERT INTO account (id, realname_status, reg_at) VALUES (1002, 2, '2024-03-05 00:00:00')");
  // The invite code is always HT followed by the account id, so the stored value STORED is
  // ignored. realname_status 2 reads as not real-named.
  sql("INSERT INTO wallet_account (account_id, invite_code) VALUES (1002, 'STORED')");
  auto a = call(handleUserProfile, 1002);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.dataText(), R"({"account_id":1002,"nickname":"","avatar":"","level":1,"real_name":false,)"
                          R"("phone_bound":false,"reg_at":"2024-03-05","invite_code":"HT1002"})");
  // Every new account has no wallet row until its first coins.
  sql("INSERT INTO account (id, reg_at) VALUES (1005, '2024-03-06 00:00:00')");
  auto b = call(handleUserProfile, 1005);
  ASSERT_EQ(b.status, 200) << b.body;
  // Without a wallet row the level defaults to 1.
  EXPECT_EQ(b.Int("level"), 1);
  EXPECT_EQ(b.Str("invite_code"), "HT1005");
}

TEST_F(Profile, UnreadableProfilesAreInternalErrors) {
  sql("INSERT INTO account (id, reg_at) VALUES (1003, '2024-03-05 00:00:00')");
  // A level of 256 makes the row unreadable, and account 1004 has no row at all; both answer 500,
  // code 9000, and each logs one line.
  sql("INSERT INTO wallet_account (account_id, level) VALUES (1003, 256)");
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  auto tooHigh = call(handleUserProfile, 1003);
  auto missing = call(handleUserProfile, 1004);
  log::SetSinkForTest(nullptr);
  for (const Answer& a : {tooHigh, missing}) {
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.code, 9000);
    EXPECT_EQ(a.msg, "查询失败");
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("ERROR: profile query failed account_id=1003 err=", 0), 0u) << lines[0];
  // For the missing account the logged error is the driver's no-rows text.
  EXPECT_EQ(lines[1], "ERROR: profile query failed account_id=1004 err=sql: no rows in result set");
}

}  // namespace
}  // namespace ht::appapi::testing
