// Withdrawal requests against a real database.
#include "appapi/withdraw.h"

#include <atomic>
#include <map>
#include <thread>

#include "core/log.h"
#include "support.h"

namespace ht::appapi::testing {
namespace {

class Withdraw : public AppAPIDBTest {
 protected:
  void account(int64_t id, int realname) {
    // These helpers insert the account and wallet rows directly, with only the columns a case
    // needs.
    sql("INSERT INTO account (id, realname_status) VALUES (" + std::to_string(id) + ", " +
        std::to_string(realname) + ")");
  }
  void wallet(int64_t id, int64_t coins, int64_t fen) {
    sql("INSERT INTO wallet_account (account_id, balance, withdrawable_fen) VALUES (" + std::to_string(id) +
        ", " + std::to_string(coins) + ", " + std::to_string(fen) + ")");
  }
  Answer withdraw(int64_t id, const std::string& body) { return call(handleWithdraw, id, body); }
};

TEST_F(Withdraw, ChannelsAndOrderNumbers) {
  // Only the exact lowercase "alipay" stays Alipay. Every other value, including "Alipay" and an
  // empty one, becomes "wechat".
  for (auto [in, want] : {std::pair<const char*, const char*>{"alipay", "alipay"},
                          {"wechat", "wechat"},
                          {"WeChat", "wechat"},
                          {"Alipay", "wechat"},
                          {"", "wechat"},
                          {"bank", "wechat"}}) {
    EXPECT_EQ(withdrawChannel(in), want) << in;
  }
  // The order number is WD, then the local time as yyyymmddhhmmss, then the account id:
  // 20250115102030 followed by 42.
  EXPECT_EQ(withdrawOrderNo(localTime(2025, 1, 15, 10, 20, 30), 42), "WD2025011510203042");
}

TEST_F(Withdraw, ExactlyTheMinimumAgainstExactlyThatMuch) {
  account(9500, 1);
  // 30 fen is both the minimum and the whole withdrawable amount.
  wallet(9500, 777, 30);
  clock = localTime(2025, 1, 15, 10, 20, 30);
  auto a = withdraw(9500, R"({"amount_fen":30,"channel":"alipay"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.dataText(),
            R"({"order_no":"WD202501151020309500","amount_fen":30,"status":"INIT","channel":"alipay",)"
            R"("created_at":"2025-01-15 10:20:30"})");
  // withdrawable_fen drops by the 30 requested, but the coin balance stays at 777.
  EXPECT_EQ(scalar("SELECT withdrawable_fen FROM wallet_account WHERE account_id = 9500"), 0);
  EXPECT_EQ(scalar("SELECT balance FROM wallet_account WHERE account_id = 9500"), 777);
  auto o =
      row("SELECT order_no, amount_fen, fee_fen, coins, channel, status, risk_level FROM withdraw_order");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->String(0), "WD202501151020309500");
  EXPECT_EQ(o->Int(1), 30);
  EXPECT_EQ(o->Int(2), 0);
  // The order records 300 coins for 30 fen, ten coins per fen, and the ledger entry below is -300.
  // Its balance column shows the unchanged 777, and reward_value is 0.
  EXPECT_EQ(o->Int(3), 300);
  EXPECT_EQ(o->String(4), "alipay");
  EXPECT_EQ(o->String(5), "INIT");
  EXPECT_EQ(o->String(6), "safe");
  auto l = row("SELECT biz_no, type, amount, balance, reward_value FROM coin_ledger");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->String(0), "withdraw:WD202501151020309500");
  EXPECT_EQ(l->String(1), "withdraw");
  EXPECT_EQ(l->Int(2), -300);
  EXPECT_EQ(l->Int(3), 777);
  EXPECT_EQ(l->Int(4), 0);
}

// Only "alipay" exactly is Alipay; any other channel, or none, is settled as WeChat in the answer
// and the stored order alike.
TEST_F(Withdraw, ChannelIsSettledBeforeItIsStored) {
  const struct {
    int64_t account;
    const char* body;
    const char* want;
  } cases[] = {
      {9520, R"({"amount_fen":30,"channel":"WeChat"})", "wechat"},
      {9521, R"({"amount_fen":30,"channel":"ALIPAY"})", "wechat"},
      {9522, R"({"amount_fen":30,"channel":"bank"})", "wechat"},
      {9523, R"({"amount_fen":30})", "wechat"},
      {9524, R"({"amount_fen":30,"channel":"alipay"})", "alipay"},
  };
  for (const auto& c : cases) {
    account(c.account, 1);
    wallet(c.account, 0, 30);
    auto a = withdraw(c.account, c.body);
    ASSERT_EQ(a.status, 200) << c.body << a.body;
    EXPECT_EQ(a.Str("channel"), c.want) << c.body;
    auto o = row("SELECT channel FROM withdraw_order WHERE account_id = " + std::to_string(c.account));
    ASSERT_TRUE(o) << c.body;
    EXPECT_EQ(o->String(0), c.want) << c.body;
  }
}

TEST_F(Withdraw, RefusalsInTheirOrder) {
  account(9510, 1);
  wallet(9510, 0, 100);
  // With both checks failing, 9511 gets the real-name refusal, so that check comes before the
  // wallet lookup.
  account(9511, 0);  // no real name and no wallet row: the real-name check comes first
  account(9512, 1);  // no wallet row
  struct Case {
    int64_t account;
    const char* body;
    int status;
    int64_t code;
    const char* msg;
  } cases[] = {
      {9510, "{}", 400, 1000, "参数错误"},
      {9510, R"({"amount_fen":0})", 400, 1000, "参数错误"},
      {9510, R"({"amount_fen":30.5})", 400, 1000, "参数错误"},
      {9510, R"({"amount_fen":4294967296})", 400, 1000, "参数错误"},
      {9510, R"({"amount_fen":29})", 400, 1001, "满 ¥0.3 才可提现"},
      {9510, R"({"amount_fen":-100})", 400, 1001, "满 ¥0.3 才可提现"},
      {9511, R"({"amount_fen":30})", 400, 1002, "请先完成实名认证"},
      {9512, R"({"amount_fen":30})", 400, 1003, "可提现余额不足"},
      {9510, R"({"amount_fen":101})", 400, 1003, "超出可提现金额"},
  };
  for (const Case& c : cases) {
    auto a = withdraw(c.account, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.code, c.code) << c.body;
    EXPECT_EQ(a.msg, c.msg) << c.body;
  }
  // None of the refusals touched the wallet or wrote an order or ledger row.
  EXPECT_EQ(scalar("SELECT withdrawable_fen FROM wallet_account WHERE account_id = 9510"), 100);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM withdraw_order"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_ledger"), 0);
}

TEST_F(Withdraw, UnknownAccountIsAFailedQueryAndLogged) {
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  // No account row exists for 9520 here, so the real-name lookup finds nothing. The answer is a
  // 500 with 查询失败 and one logged line, not a refusal.
  auto a = withdraw(9520, R"({"amount_fen":30})");
  log::SetSinkForTest(nullptr);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.msg, "查询失败");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ERROR: withdraw realname query failed account_id=9520 err=sql: no rows", 0), 0u)
      << lines[0];
}

TEST_F(Withdraw, SecondRequestInTheSameSecondLeavesNothing) {
  account(9530, 1);
  wallet(9530, 50, 100);
  // With the clock fixed, the second request builds the same order number. Its ledger business
  // number withdraw:<order> then hits a duplicate-key error 1062.
  clock = localTime(2025, 2, 2, 2, 2, 2);
  ASSERT_EQ(withdraw(9530, R"({"amount_fen":30})").status, 200);
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  auto a = withdraw(9530, R"({"amount_fen":30})");
  log::SetSinkForTest(nullptr);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.code, 9000);
  EXPECT_EQ(a.msg, "流水失败");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ERROR: withdraw ledger insert failed account_id=9530 err=Error 1062", 0), 0u)
      << lines[0];
  // 70 is 100 minus a single 30, and one order remains, so the failed request left nothing behind.
  EXPECT_EQ(scalar("SELECT withdrawable_fen FROM wallet_account WHERE account_id = 9530"), 70);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM withdraw_order"), 1);
}

TEST_F(Withdraw, TwentyRequestsForTheWholeAmountSucceedOnce) {
  account(9540, 1);
  wallet(9540, 0, 500);
  std::vector<std::thread> threads;
  std::vector<Answer> answers(20);
  std::atomic<bool> go{false};
  for (int i = 0; i < 20; i++) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      answers[i] = withdraw(9540, R"({"amount_fen":500,"channel":"wechat"})");
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  std::map<int64_t, int> codes;
  for (const Answer& a : answers) codes[a.code]++;
  EXPECT_EQ(codes[0], 1);
  // Exactly one request succeeds and the other nineteen are refused with 1003.
  EXPECT_EQ(codes[1003], 19);
  EXPECT_EQ(scalar("SELECT withdrawable_fen FROM wallet_account WHERE account_id = 9540"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM withdraw_order"), 1);
  // The one ledger row is -5000: 500 fen at ten coins per fen.
  EXPECT_EQ(scalar("SELECT SUM(amount) FROM coin_ledger"), -5000);
}

}  // namespace
}  // namespace ht::appapi::testing
