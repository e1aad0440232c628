// The exchange shop against a real database: listing, the order transaction and its refusals,
// concurrent orders, the orders list and the detail.
#include "appapi/exchange.h"

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "support.h"

namespace ht::appapi::testing {
namespace {

class Exchange : public AppAPIDBTest {
 protected:
  // An item with the given price, stock and status.
  int64_t addItem(int64_t price, int stock, const std::string& status = "on", int sortNo = 100) {
    // Each item is created as a coupon named "item <price>", with a cash price of 300 fen and the
    // code issue mode. The function returns 0 when the insert fails.
    auto res = dbh->Exec(Context::Background(),
                         "INSERT INTO exchange_item (category, name, coin_price, cash_price_fen, stock, "
                         "issue_mode, status, sort_no) VALUES ('coupon', ?, ?, 300, ?, 'code', ?, ?)",
                         {"item " + std::to_string(price), price, stock, status, sortNo});
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? res->LastInsertID : 0;
  }
  // A wallet whose balance the ledger accounts for, as if earned by one credit.
  void fund(int64_t account, int64_t coins) {
    // The seed ledger entry, with biz_no "seed:<account>", makes the ledger sum equal the starting
    // balance, so expectLedgerMatchesWallet holds from the start.
    sql("INSERT INTO wallet_account (account_id, balance, total_earned) VALUES (" + std::to_string(account) +
        ", " + std::to_string(coins) + ", " + std::to_string(coins) + ")");
    sql("INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance) VALUES (" +
        std::to_string(account) + ", 'seed:" + std::to_string(account) + "', 'task', " +
        std::to_string(coins) + ", " + std::to_string(coins) + ")");
  }
  Answer order(int64_t account, int64_t item) {
    return call(handleExchangeOrderCreate, account, R"({"item_id":)" + std::to_string(item) + "}");
  }
  int64_t balance(int64_t account) {
    return scalar("SELECT balance FROM wallet_account WHERE account_id = " + std::to_string(account));
  }
  // This is the invariant every successful or refused order must keep. COALESCE turns an account
  // with no ledger rows into a sum of 0.
  void expectLedgerMatchesWallet(int64_t account) {
    std::string a = std::to_string(account);
    EXPECT_EQ(scalar("SELECT COALESCE(SUM(amount), 0) FROM coin_ledger WHERE account_id = " + a),
              balance(account))
        << "account " << a;
  }
  Answer detail(int64_t account, const std::string& id) {
    http::Request r;
    // The order id reaches the handler as the request's path value, not as a query parameter.
    r.pathValue = id;
    return callRequest(handleExchangeOrderDetail, account, r);
  }
};

TEST_F(Exchange, OrderNumberFormat) {
  // The number is "EX", then the local time as yyyymmddHHMMSS, then the last six digits of the
  // second argument, zero-padded: 1234567 gives 234567 and 42 gives 000042.
  EXPECT_EQ(exchangeOrderNo(localTime(2025, 1, 15, 10, 20, 30), 1234567), "EX20250115102030234567");
  EXPECT_EQ(exchangeOrderNo(localTime(2025, 1, 15, 10, 20, 30), 42), "EX20250115102030000042");
}

TEST_F(Exchange, ItemsListOnSaleAndSoldOutInOrder) {
  int64_t late = addItem(10, 5, "on", 20);
  int64_t sold = addItem(20, 0, "sold_out", 10);
  addItem(30, 5, "off", 1);
  addItem(31, 5, "ON", 1);  // written by hand elsewhere: another status, hidden
  addItem(32, 5, "on ", 1);
  int64_t first = addItem(40, 5, "on", 10);
  // Only the exact statuses "on" and "sold_out" are listed, ordered by sort_no. The two items with
  // sort_no 10 come out in insertion order, ahead of the item with 20.
  auto a = call(handleExchangeItems, 7);
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& items = a.data.Find("items")->items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(*json::ToInt(*items[0].Find("id")), sold);
  EXPECT_EQ(*json::ToInt(*items[1].Find("id")), first);
  EXPECT_EQ(*json::ToInt(*items[2].Find("id")), late);
  // Fields that were never set appear as empty strings rather than being left out.
  EXPECT_NE(a.dataText().find(R"({"id":)" + std::to_string(late) +
                              R"(,"category":"coupon","name":"item 10","sub_title":"","coin_price":10,)"
                              R"("cash_price_fen":300,"stock":5,"issue_mode":"code","main_image":"",)"
                              R"("description":"","status":"on"})"),
            std::string::npos)
      << a.dataText();

  sql("DELETE FROM exchange_item");
  // An empty shop answers with an empty array, not null.
  EXPECT_EQ(call(handleExchangeItems, 7).dataText(), R"({"items":[]})");
}

TEST_F(Exchange, BalanceEqualToThePriceLeavesZero) {
  fund(9001, 500);
  int64_t item = addItem(500, 3);
  clock = localTime(2025, 1, 15, 10, 20, 30);
  // A balance equal to the price is enough. The account's last six digits, 009001, end the order
  // number.
  auto a = order(9001, item);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Str("order_no"), "EX20250115102030009001");
  EXPECT_EQ(a.Int("cost_coins"), 500);
  EXPECT_GT(a.Int("order_id"), 0);

  EXPECT_EQ(balance(9001), 0);
  auto l = row("SELECT biz_no, type, amount, balance, reward_value FROM coin_ledger WHERE type = 'exchange'");
  ASSERT_TRUE(l);
  // The ledger entry's biz_no is the order number with an "exchange:" prefix. It records -500, the
  // balance left after the order (0), and the price as reward_value.
  EXPECT_EQ(l->String(0), "exchange:EX20250115102030009001");
  EXPECT_EQ(l->Int(2), -500);
  EXPECT_EQ(l->Int(3), 0);
  EXPECT_EQ(l->Int(4), 500);
  EXPECT_EQ(scalar("SELECT stock FROM exchange_item WHERE id = " + std::to_string(item)), 2);
  auto o =
      row("SELECT id, account_id, item_id, category, item_name, cost_coins, cash_fen, status FROM "
          "exchange_order");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Int(0), a.Int("order_id"));
  EXPECT_EQ(o->Int(1), 9001);
  EXPECT_EQ(o->Int(2), item);
  EXPECT_EQ(o->String(4), "item 500");
  EXPECT_EQ(o->Int(6), 300);
  // The item's cash price is copied into the order, and each new order waits in pending_review.
  EXPECT_EQ(o->String(7), "pending_review");
  expectLedgerMatchesWallet(9001);
}

// Each refusal comes before anything is written.
TEST_F(Exchange, RefusalsWriteNothing) {
  fund(9002, 1000);
  // These items cover the refusal reasons. Out of stock gives 1008. A sold_out or wrongly cased
  // status cannot be ordered at all, and is answered like a missing item with 404 and 1004, even
  // though sold_out items appear in the listing.
  int64_t empty = addItem(10, 0);
  int64_t soldOut = addItem(10, 5, "sold_out");
  int64_t upper = addItem(10, 5, "ON");
  int64_t free = addItem(0, 5);
  int64_t dear = addItem(1001, 5);
  int64_t fine = addItem(10, 5);
  struct Case {
    int64_t account;
    int64_t item;
    int status;
    int64_t code;
    const char* msg;
  } cases[] = {
      {9002, empty, 400, 1008, "商品已售罄"}, {9002, soldOut, 404, 1004, "商品不存在"},
      {9002, upper, 404, 1004, "商品不存在"}, {9002, 999999, 404, 1004, "商品不存在"},
      {9002, free, 400, 1007, "金币不足"},    {9002, dear, 400, 1007, "金币不足"},
      {9003, fine, 400, 1007, "金币不足"},  // no wallet row
  };
  for (const Case& c : cases) {
    auto a = order(c.account, c.item);
    EXPECT_EQ(a.status, c.status) << c.item;
    EXPECT_EQ(a.code, c.code) << c.item;
    EXPECT_EQ(a.msg, c.msg) << c.item;
  }
  // A missing id, an id of 0 and a body that is not JSON are all refused with code 1000.
  for (const char* body : {"{}", R"({"item_id":0})", "nope"}) {
    auto a = call(handleExchangeOrderCreate, 9002, body);
    EXPECT_EQ(a.code, 1000) << body;
  }
  EXPECT_EQ(balance(9002), 1000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM exchange_order"), 0);
  // Only the seed entry from fund is left, so no refused order wrote to the ledger.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM coin_ledger"), 1);
  EXPECT_EQ(scalar("SELECT SUM(stock) FROM exchange_item"), 25);
  // The order from an account without a wallet (9003) did not create a wallet row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM wallet_account"), 1);
}

// A negative price would pass the balance guard and add coins: it is refused like a price of 0.
TEST_F(Exchange, NegativePriceMintsNothing) {
  fund(9004, 100);
  auto a = order(9004, addItem(-50, 5));
  EXPECT_EQ(a.code, 1007);
  EXPECT_EQ(balance(9004), 100);
}

TEST_F(Exchange, SecondOrderInTheSameSecondFailsAndLeavesNothing) {
  fund(9005, 1000);
  int64_t item = addItem(100, 5);
  clock = localTime(2025, 3, 1, 8, 0, 0);
  // Both orders fall in the same second for the same account, so they would get the same order
  // number.
  ASSERT_EQ(order(9005, item).status, 200);
  auto a = order(9005, item);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.code, 9000);
  EXPECT_EQ(a.msg, "流水失败");
  // The failed second order left no trace: the balance, the stock (5 - 1 = 4) and the order count
  // all match a single sale.
  EXPECT_EQ(balance(9005), 900);
  EXPECT_EQ(scalar("SELECT stock FROM exchange_item"), 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM exchange_order"), 1);
  clock += std::chrono::seconds(1);
  EXPECT_EQ(order(9005, item).status, 200);
  expectLedgerMatchesWallet(9005);
}

// Order numbers hold the account id's last six digits: accounts that share them, ordering in one
// second, take the numbers of the next free seconds instead of failing; the account's own second
// order in a second still fails.
TEST_F(Exchange, AccountsSharingTheLastSixDigitsOrderInTheSameSecond) {
  // All three account ids end in 009006, so at the same clock time their numbers collide and each
  // later one moves on by one second.
  const int64_t accounts[] = {9006, 1009006, 2009006};
  for (int64_t a : accounts) fund(a, 1000);
  int64_t item = addItem(100, 10);
  clock = localTime(2025, 3, 1, 8, 0, 0);
  const char* want[] = {"EX20250301080000009006", "EX20250301080001009006", "EX20250301080002009006"};
  for (size_t k = 0; k < std::size(accounts); k++) {
    auto a = order(accounts[k], item);
    ASSERT_EQ(a.status, 200) << accounts[k] << " " << a.body;
    EXPECT_EQ(a.Str("order_no"), want[k]);
    EXPECT_EQ(balance(accounts[k]), 900);
    expectLedgerMatchesWallet(accounts[k]);
  }
  auto again = order(1009006, item);
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.msg, "流水失败");
  EXPECT_EQ(balance(1009006), 900);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM exchange_order"), 3);
  // Three sales leave 10 - 3 = 7 in stock; the refused repeat took nothing.
  EXPECT_EQ(scalar("SELECT stock FROM exchange_item"), 7);

  // At once: each gets a number of its own.
  constexpr int kAtOnce = 6;
  // Ids of the form i * 1000000 + 9007 all end in 009007, so the concurrent orders below all want
  // the same number.
  for (int i = 0; i < kAtOnce; i++) fund(i * 1000000 + 9007, 1000);
  clock = localTime(2025, 3, 1, 9, 0, 0);
  std::vector<Answer> answers(kAtOnce);
  std::vector<std::thread> threads;
  // The threads spin until go is set, so all the orders start together and really overlap.
  std::atomic<bool> go{false};
  for (int i = 0; i < kAtOnce; i++) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      answers[i] = order(i * 1000000 + 9007, item);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  std::set<std::string> numbers;
  for (int i = 0; i < kAtOnce; i++) {
    EXPECT_EQ(answers[i].status, 200) << answers[i].body;
    numbers.insert(answers[i].Str("order_no"));
    expectLedgerMatchesWallet(i * 1000000 + 9007);
  }
  // A set keeps only distinct numbers, so six entries prove that no two concurrent orders shared
  // an order number.
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kAtOnce));
  EXPECT_EQ(scalar("SELECT stock FROM exchange_item"), 7 - kAtOnce);
}

TEST_F(Exchange, TheLastItemSellsOnceAmongTwentyBuyers) {
  // There is one unit in stock and twenty accounts, each holding exactly the price, so only the
  // stock can decide who buys.
  int64_t item = addItem(100, 1);
  for (int i = 0; i < 20; i++) fund(9100 + i, 100);
  std::vector<std::thread> threads;
  std::vector<Answer> answers(20);
  std::atomic<bool> go{false};
  for (int i = 0; i < 20; i++) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      answers[i] = order(9100 + i, item);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  std::map<int64_t, int> codes;
  for (const Answer& a : answers) codes[a.code]++;
  EXPECT_EQ(codes[0], 1);
  // Every other buyer is refused as sold out, and stock never goes below zero.
  EXPECT_EQ(codes[1008], 19);
  EXPECT_EQ(scalar("SELECT stock FROM exchange_item"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM exchange_order"), 1);
  EXPECT_EQ(scalar("SELECT SUM(balance) FROM wallet_account"), 19 * 100);
  for (int i = 0; i < 20; i++) expectLedgerMatchesWallet(9100 + i);
}

TEST_F(Exchange, TwentyOrdersAgainstABalanceForOneSellOnce) {
  // 150 coins covers one order of 100 but not two. Each thread orders a different item, so only
  // the balance can stop the concurrent orders.
  fund(9200, 150);
  std::vector<int64_t> items;
  for (int i = 0; i < 20; i++) items.push_back(addItem(100, 10));
  std::vector<std::thread> threads;
  std::vector<Answer> answers(20);
  std::atomic<bool> go{false};
  for (int i = 0; i < 20; i++) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      answers[i] = order(9200, items[i]);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  std::map<int64_t, int> codes;
  for (const Answer& a : answers) codes[a.code]++;
  EXPECT_EQ(codes[0], 1);
  EXPECT_EQ(codes[1007], 19);
  EXPECT_EQ(balance(9200), 50);
  // A single unit was taken from the 200 across all items.
  EXPECT_EQ(scalar("SELECT SUM(stock) FROM exchange_item"), 20 * 10 - 1);
  expectLedgerMatchesWallet(9200);
}

TEST_F(Exchange, OrdersListWithItsStatusFilter) {
  fund(9300, 1000);
  int64_t item = addItem(100, 10);
  clock = localTime(2025, 3, 1, 8, 0, 0);
  ASSERT_EQ(order(9300, item).status, 200);
  clock += std::chrono::seconds(1);
  ASSERT_EQ(order(9300, item).status, 200);
  // This order is written directly, with set review times and a reject reason, to check those
  // fields on the wire. The next insert belongs to another account and must not be listed.
  sql("INSERT INTO exchange_order (order_no, account_id, item_id, item_name, cost_coins, status, created_at, "
      "reviewed_at, reject_reason) VALUES ('EXold', 9300, 1, 'old', 5, 'rejected', '2024-01-02 03:04:05', "
      "'2024-01-03 04:05:06', 'no stock')");
  sql("INSERT INTO exchange_order (order_no, account_id, item_id, status) VALUES ('EXother', 9301, 1, "
      "'pending_review')");

  auto all = call(handleExchangeOrders, 9300);
  ASSERT_EQ(all.status, 200) << all.body;
  const auto& list = all.data.Find("list")->items;
  ASSERT_EQ(list.size(), 3u);
  // Orders are listed newest first, so the order placed a second later comes first and the old
  // hand-written order comes last.
  EXPECT_EQ(list[0].Find("order_no")->text, "EX20250301080001009300");
  EXPECT_EQ(list[2].Find("order_no")->text, "EXold");
  EXPECT_NE(all.dataText().find(
                R"("status":"rejected","created_at":"2024-01-02 03:04:05",)"
                R"("reviewed_at":"2024-01-03 04:05:06","fulfilled_at":"","reject_reason":"no stock"})"),
            std::string::npos)
      << all.dataText();

  // The status filter keeps only orders in exactly that state.
  EXPECT_EQ(call(handleExchangeOrders, 9300, "", "status=pending_review").data.Find("list")->items.size(),
            2u);
  EXPECT_EQ(call(handleExchangeOrders, 9300, "", "status=rejected").data.Find("list")->items.size(), 1u);
  // Exactly that state: neither another case nor a trailing space matches.
  for (const char* q :
       {"status=PENDING", "status=PENDING_REVIEW", "status=pending_review%20", "status=Rejected"})
    EXPECT_EQ(call(handleExchangeOrders, 9300, "", q).dataText(), R"({"list":[]})") << q;
  // An account with no orders gets an empty list.
  EXPECT_EQ(call(handleExchangeOrders, 9399).dataText(), R"({"list":[]})");
}

TEST_F(Exchange, DetailReadsItsPathValueAndShowsOnlyOwnOrders) {
  sql("INSERT INTO exchange_order (id, order_no, account_id, item_id, category, item_name, cost_coins, "
      "cash_fen, "
      "status, fulfill_ref, created_at) VALUES (12, 'EX12', 9400, 3, 'coupon', 'card', 70, 300, 'fulfilled', "
      "'CODE-1', '2025-01-15 10:20:30')");
  // Only the leading digits of the path value are read, so "12abc" finds order 12.
  auto a = detail(9400, "12abc");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(
      a.dataText(),
      R"({"id":12,"order_no":"EX12","item_id":3,"item_name":"card","category":"coupon","cost_coins":70,)"
      R"("cash_fen":300,"status":"fulfilled","fulfill_ref":"CODE-1","reject_reason":"",)"
      R"("created_at":"2025-01-15 10:20:30","reviewed_at":"","fulfilled_at":""})");
  // A path with no digits, or one whose value is 0, is refused as a bad parameter.
  for (const char* bad : {"abc", "0", "", "-0"}) {
    auto b = detail(9400, bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.code, 1000) << bad;
  }
  // Another account's order is answered exactly like an order that does not exist.
  for (auto [account, id] : {std::pair<int64_t, const char*>{9401, "12"}, {9400, "13"}}) {
    auto n = detail(account, id);
    EXPECT_EQ(n.status, 404) << id;
    EXPECT_EQ(n.code, 1004);
    EXPECT_EQ(n.msg, "订单不存在");
  }
}

}  // namespace
}  // namespace ht::appapi::testing
