// Ranking windows, the ranking against a real database, levels and the promotion summary.
#include "appapi/ranking.h"

#include "auth/middleware.h"
#include "support.h"

namespace ht::appapi::testing {
namespace {

// Renders a time point as local wall-clock text to the second, so window edges such as 23:59:59
// can be compared as plain strings.
std::string local(SysClock::time_point t) { return FormatLocal(t, "%Y-%m-%d %H:%M:%S"); }

// The "week" window is the previous full Monday-to-Sunday week. From Monday 2025-01-13, Wednesday
// the 15th or Sunday the 19th, at any time of day, it runs from 01-06 00:00:00 to 01-12 23:59:59,
// and the end is inclusive to the last second.
TEST(RankingWindow, LastFullWeekFromAnyDayOfTheNextOne) {
  for (int day : {13, 15, 19}) {  // Monday, Wednesday and Sunday of one week
    // The first second, midday and last second of each day show that the hour never moves the
    // window.
    for (auto [h, m, s] : {std::tuple{0, 0, 0}, std::tuple{12, 30, 0}, std::tuple{23, 59, 59}}) {
      rankWindow w = rankingWindow("week", localTime(2025, 1, day, h, m, s));
      EXPECT_EQ(local(w.start), "2025-01-06 00:00:00") << day;
      EXPECT_EQ(local(w.end), "2025-01-12 23:59:59") << day;
    }
  }
  // 2025-01-01 is a Wednesday, so the previous full week is 2024-12-23 to 12-29, and the window
  // crosses the year boundary.
  rankWindow acrossYear = rankingWindow("week", localTime(2025, 1, 1, 9));
  EXPECT_EQ(local(acrossYear.start), "2024-12-23 00:00:00");
  EXPECT_EQ(local(acrossYear.end), "2024-12-29 23:59:59");
}

// Any period other than exactly "week" or "year" falls back to today, from local midnight up to
// the given instant. That includes "month", the empty string and uppercase "WEEK", so the match is
// case-sensitive.
TEST(RankingWindow, TodayYearAndEverythingElse) {
  auto now = localTime(2025, 5, 20, 14, 15, 16);
  for (const char* p : {"today", "", "month", "WEEK"}) {
    rankWindow w = rankingWindow(p, now);
    EXPECT_EQ(local(w.start), "2025-05-20 00:00:00") << p;
    EXPECT_EQ(w.end, now) << p;
  }
  // "year" runs from local January 1 at midnight to now.
  rankWindow y = rankingWindow("year", now);
  EXPECT_EQ(local(y.start), "2025-01-01 00:00:00");
  EXPECT_EQ(y.end, now);
}

class Ranking : public AppAPIDBTest {
 protected:
  void ledger(int64_t account, int64_t amount, const std::string& at) {
    // The counter is never reset between tests, so each inserted row gets its own biz_no ('r1',
    // 'r2', ...) for the whole process.
    static int n = 0;
    sql("INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance, created_at) VALUES (" +
        std::to_string(account) + ", 'r" + std::to_string(++n) + "', 'task', " + std::to_string(amount) +
        ", 0, '" + at + "')");
  }
};

// With the clock on Wednesday 2025-01-15 the window is 01-06 to 01-12. That gives 9701 300, 9702
// 200 and 9700 100, while the rows on the 13th and the 5th fall outside. Ann's -5000 debit is not
// subtracted. Accounts with no active identity show the name "用户" and an empty avatar, and is_me
// is true only for the caller.
TEST_F(Ranking, CreditsInTheWindowOnly) {
  // Identity 2 has status 2, so the nickname 'Gone' must not appear for account 9701.
  sql("INSERT INTO identity (id, account_id, provider, unionid, openid, nickname, avatar, role, status, "
      "linked_at) "
      "VALUES (1, 9700, 'wechat', 'u', 'o', 'Ann', 'a.png', 1, 1, NOW()), "
      "(2, 9701, 'wechat', 'u2', 'o2', 'Gone', 'g.png', 1, 2, NOW())");
  ledger(9700, 100, "2025-01-08 10:00:00");    // a sign-in
  ledger(9700, -5000, "2025-01-08 11:00:00");  // an order: not counted against it
  ledger(9701, 300, "2025-01-06 00:00:00");    // first second of the window
  ledger(9702, 200, "2025-01-12 23:59:59");    // last second
  ledger(9703, 900, "2025-01-13 00:00:00");    // this week
  ledger(9704, 900, "2025-01-05 23:59:59");    // the week before
  clock = localTime(2025, 1, 15, 12);
  // The arguments are the caller 9700, an empty body and the query period=week.
  auto a = call(handleRanking, 9700, "", "period=week");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.dataText(),
            R"({"list":[{"rank":1,"name":"用户","avatar":"","coins":300,"is_me":false},)"
            R"({"rank":2,"name":"用户","avatar":"","coins":200,"is_me":false},)"
            R"({"rank":3,"name":"Ann","avatar":"a.png","coins":100,"is_me":true}],"period":"week"})");
}

// Two active identities of role 1 (two linked WeChat apps, say) must not count every ledger row
// of the account twice, nor lift it above an account that earned more.
TEST_F(Ranking, AccountWithTwoIdentitiesKeepsItsTrueTotal) {
  // Identities 11 and 12 are both active for 9750, and 13 is inactive with another name. The
  // expected row is Bea with 100+50=150, not 300, and it stays below Cid's 200.
  sql("INSERT INTO identity (id, account_id, provider, unionid, openid, nickname, avatar, role, status, "
      "linked_at) "
      "VALUES (11, 9750, 'wechat', 'u', 'o1', 'Bea', 'b1.png', 1, 1, NOW()), "
      "(12, 9750, 'wechat', 'u', 'o2', 'Bea', 'b1.png', 1, 1, NOW()), "
      "(13, 9750, 'wechat', 'u', 'o3', 'Old', 'x.png', 1, 2, NOW()), "
      "(14, 9751, 'wechat', 'v', 'o4', 'Cid', 'c.png', 1, 1, NOW())");
  ledger(9750, 100, "2025-05-20 08:00:00");
  ledger(9750, 50, "2025-05-20 09:00:00");
  ledger(9751, 200, "2025-05-20 09:30:00");
  // With no period query the window is today: 2025-05-20 00:00 to 12:00, which holds all three
  // rows.
  clock = localTime(2025, 5, 20, 12);
  auto a = call(handleRanking, 9750);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.dataText(),
            R"({"list":[{"rank":1,"name":"Cid","avatar":"c.png","coins":200,"is_me":false},)"
            R"({"rank":2,"name":"Bea","avatar":"b1.png","coins":150,"is_me":true}],"period":"today"})");
}

// Fifty-five accounts earn 10 to 64 at 08:00. Account 9900 earned the day before, so the "month"
// query, which counts today only, leaves it out. Rank 1 holds 64, the list stops at 50, and the
// caller 9800 has 10, the lowest, at rank 55.
TEST_F(Ranking, PeriodEchoedAndAtMostFifty) {
  clock = localTime(2025, 5, 20, 12);
  for (int i = 0; i < 55; i++) ledger(9800 + i, 10 + i, "2025-05-20 08:00:00");
  ledger(9900, 1, "2025-05-19 23:59:59");
  auto a = call(handleRanking, 9800, "", "period=month");
  ASSERT_EQ(a.status, 200) << a.body;
  // The period comes back as requested, even though "month" used today's window.
  EXPECT_EQ(a.Str("period"), "month");
  const auto& list = a.data.Find("list")->items;
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(*json::ToInt(*list[0].Find("coins")), 64);
  EXPECT_EQ(*json::ToInt(*list[49].Find("rank")), 50);
  EXPECT_EQ(a.dataText().find("true"), std::string::npos) << "the caller is outside the first 50";
  EXPECT_EQ(call(handleRanking, 9800).Str("period"), "today");
  // "year" takes in all 56 rows but still returns only 50.
  EXPECT_EQ(call(handleRanking, 9800, "", "period=year").data.Find("list")->items.size(), 50u);
}

// The current level is read from wallet_account.level rather than worked out from total_earned:
// 12345 is stored with level 3. "reached" is true for every level up to the current one.
TEST_F(Ranking, LevelsFromTheStoredLevel) {
  sql("INSERT INTO wallet_account (account_id, total_earned, level) VALUES (9710, 12345, 3), (9711, 7, "
      "NULL)");
  auto a = call(handleLevels, 9710);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.dataText(),
            R"({"current_level":3,"total_earned":12345,"list":[)"
            R"({"level":1,"name":"青铜","min_coins":0,"benefit":"基础收益","reached":true},)"
            R"({"level":2,"name":"白银","min_coins":5000,"benefit":"金币 +2%","reached":true},)"
            R"({"level":3,"name":"黄金","min_coins":10000,"benefit":"金币 +5%","reached":true},)"
            R"({"level":4,"name":"铂金","min_coins":50000,"benefit":"专属客服","reached":false},)"
            R"({"level":5,"name":"钻石","min_coins":100000,"benefit":"高额任务优先","reached":false}]})");
  EXPECT_EQ(call(handleLevels, 9711).Int("current_level"), 1) << "a NULL level reads as 1";
  // Account 9712 has no wallet row. That gives level 0 with nothing reached, not even level 1,
  // whose min_coins is 0.
  auto none = call(handleLevels, 9712);
  EXPECT_EQ(none.Int("current_level"), 0);
  EXPECT_EQ(none.dataText().find("\"reached\":true"), std::string::npos);
}

// invite_count counts relation rows whose upline is 9720, which is 2. invite_earnings adds only
// the positive rows whose type is exactly 'commission': 30+12=42. The -5, the task 99 and the
// 'Commission' 7 are all left out.
TEST_F(Ranking, PromotionReadsAndDefaults) {
  deps.inviteBaseURL = "https://inv.test";
  sql("INSERT INTO relation (account_id, upline_account_id) VALUES (1, 9720), (2, 9720), (3, 9721)");
  sql("INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance) VALUES (9720, 'c1', 'commission', "
      "30, 0), "
      "(9720, 'c2', 'commission', 12, 0), (9720, 'c3', 'commission', -5, 0), (9720, 'c4', 'task', 99, 0), "
      "(9720, 'c5', 'Commission', 7, 0)");  // another type, not counted
  // Account 9722 has a wallet row with a NULL code. The code falls back to "HT" plus the account
  // id, and the link is inviteBaseURL + "/i/" + code.
  sql("INSERT INTO wallet_account (account_id, invite_code) VALUES (9720, 'ABC123'), (9722, NULL)");
  auto a = call(handlePromotion, 9720);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(
      a.dataText(),
      R"({"role":"普通推广员","invite_count":2,"invite_earnings":42,"invite_code":"ABC123",)"
      R"("invite_link":"https://inv.test/i/ABC123","rules":["邀请好友注册并产生广告收益，你可持续获得分成",)"
      R"("好友产生广告收益，你可获持续分成（比例以活动页公示为准，分佣深度 ≤2）","佣金 T+1 结算至金币账户，可提现"]})");
  auto d = call(handlePromotion, 9722);
  EXPECT_EQ(d.Str("invite_code"), "HT9722");
  EXPECT_EQ(d.Str("invite_link"), "https://inv.test/i/HT9722");
  EXPECT_EQ(d.Int("invite_count"), 0);
}

// With default deps and no database handle, levels and promotion still answer 200, with zero
// counts and the fallback invite code. Without an identity they answer 401/2001.
TEST(RankingNoDB, LevelsAndPromotionAnswerWithoutAHandle) {
  appAPIDeps d;
  d.inviteBaseURL = "https://inv.test";
  auto run = [&](appHandler h, std::optional<int64_t> account) {
    Context ctx = Context::Background();
    if (account) auth::setAuthIdentity(ctx, {*account, 1, 0});
    return decode(RunBlocking(h(http::Request{}, ctx, d)));
  };
  auto l = run(handleLevels, 1001);
  EXPECT_EQ(l.status, 200);
  EXPECT_EQ(l.Int("current_level"), 0);
  EXPECT_EQ(l.Int("total_earned"), 0);
  auto p = run(handlePromotion, 1001);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.Int("invite_count"), 0);
  EXPECT_EQ(p.Int("invite_earnings"), 0);
  EXPECT_EQ(p.Str("invite_code"), "HT1001");
  EXPECT_EQ(p.Str("invite_link"), "https://inv.test/i/HT1001");
  for (appHandler h : {handleLevels, handlePromotion}) {
    auto a = run(h, std::nullopt);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.code, 2001);
  }
  // Ranking without a handle answers 9001, the unavailable code that the shared-steps tests check.
  EXPECT_EQ(run(handleRanking, 1001).code, 9001);
}

}  // namespace
}  // namespace ht::appapi::testing
