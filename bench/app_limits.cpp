// Limits and inputs for the app route benchmarks (bench/app_wallet.sh, bench/app_signin.sh).
//   bench_app_limits tokens SECRET FIRST COUNT     access tokens for accounts FIRST.., one a line
//   bench_app_limits wallet DBNAME SECONDS WALLETS the wallet select on raw Connector/C, 2 threads
//   bench_app_limits signin DBNAME SECONDS FIRST   the sign-in transaction on raw Connector/C,
//                                                  2 threads, a fresh account each from FIRST up
//   bench_app_limits exchange DBNAME SECONDS FIRST ITEMS
//                                                  a shop order (two reads, then the transaction of
//                                                  four statements), a fresh funded account each
//                                                  from FIRST up, items 1..ITEMS in turn
// The rate modes print operations per second: the same statements the handlers run, prepared
// once per connection, with nothing else around them. Connection settings come from
// HT_MYSQL_HOST, HT_MYSQL_PORT, HT_MYSQL_USER, HT_MYSQL_PASS.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jwtkit/jwt.h"
#include "raw_mysql.h"

namespace {

// Runs the app's wallet, sign-in and shop-order statements straight through Connector/C and prints
// operations per second, or prints signed access tokens, depending on the first argument. For a
// rate mode, rate builds one Conn per thread; each Conn prepares all twelve statements once. Each
// thread then calls one Conn method in a loop, passing a per-thread sequence number that main's
// lambdas turn into an account or item id. Conn methods index stmts_ by position in the
// constructor's list, so that list and the indices used in wallet, signin and exchange must change
// together. Any driver error or unexpected row count ends the process through die.
constexpr int kThreads = 2;

const char* kWalletSelect =
    "SELECT balance, total_earned, withdrawable_fen, today_income_coins FROM wallet_account WHERE account_id "
    "= ?";
// Creates the wallet row if it is missing. If the row already exists, the no-op update still
// touches it, so the transaction holds that row before the ledger and credit statements read it.
const char* kLockWallet =
    "INSERT INTO wallet_account (account_id) VALUES (?) ON DUPLICATE KEY UPDATE account_id = account_id";
const char* kSigninRecord =
    "INSERT IGNORE INTO signin_record (account_id, signin_date, coins, reward_value, created_at) "
    "VALUES (?, ?, ?, ?, NOW())";
// The balance column is the wallet balance read under FOR UPDATE plus the credit. That is the
// balance the following kSigninCredit update leaves behind.
const char* kLedgerCredit =
    "INSERT IGNORE INTO coin_ledger (account_id, biz_no, type, amount, balance, reward_value, created_at) "
    "VALUES (?, "
    "?, ?, ?, (SELECT balance FROM wallet_account WHERE account_id = ? FOR UPDATE) + ?, ?, NOW())";
const char* kSigninCredit =
    "UPDATE wallet_account SET balance = balance + ?, total_earned = total_earned + ?, "
    "today_income_coins = today_income_coins + ? WHERE account_id = ?";
// Adds one claimed progress row (status 2) for the first active sign-in task by sort_no. If no
// such task exists, no row is inserted and no error is raised.
const char* kSigninTask =
    "INSERT IGNORE INTO task_progress (account_id, task_id, task_key, period, progress, target, "
    "reward_coins, "
    "status, claimed_at) SELECT ?, id, task_key, ?, 1, target, reward_coins, 2, NOW() FROM task_definition "
    "WHERE type = 'signin' AND status = 1 ORDER BY sort_no ASC LIMIT 1";

const char* kItemRead =
    "SELECT category, name, coin_price, cash_price_fen, stock FROM exchange_item WHERE id = ? AND status = 'on'";
const char* kBalanceRead = "SELECT balance FROM wallet_account WHERE account_id = ?";
// The balance guard makes the update change no row when the wallet is short; exchange checks the
// affected count.
const char* kDebit = "UPDATE wallet_account SET balance = balance - ? WHERE account_id = ? AND balance >= ?";
// Unlike the sign-in ledger, the subselect here runs after the debit in the same transaction, so
// it records the balance after the debit.
const char* kLedgerDebit =
    "INSERT INTO coin_ledger (account_id, biz_no, type, amount, balance, reward_value, created_at) "
    "VALUES (?, ?, ?, ?, (SELECT balance FROM wallet_account WHERE account_id = ?), ?, NOW())";
const char* kTakeStock = "UPDATE exchange_item SET stock = stock - 1 WHERE id = ? AND stock > 0";
const char* kOrderInsert =
    "INSERT INTO exchange_order (order_no, account_id, item_id, category, item_name, cost_coins, cash_fen, "
    "status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending_review', NOW())";

using rawmysql::die;
using rawmysql::intBind;
using rawmysql::run;
using rawmysql::textBind;

// One connection with its statements prepared once.
class Conn {
 public:
  // Prepares the statements in this order; each one's position in the list is the stmts_ index the
  // methods use.
  explicit Conn(const std::string& dbName) {
    m_ = rawmysql::connect(dbName);
    for (const char* sql :
         {kWalletSelect, kLockWallet, kSigninRecord, kLedgerCredit, kSigninCredit, kSigninTask, kItemRead,
          kBalanceRead, kDebit, kLedgerDebit, kTakeStock, kOrderInsert}) {
      stmts_.push_back(rawmysql::prepare(m_, sql));
    }
  }
  ~Conn() {
    for (MYSQL_STMT* st : stmts_) mysql_stmt_close(st);
    mysql_close(m_);
  }

  // Reads the row into out and discards it. An account with no wallet row simply fetches nothing
  // and is not an error.
  void wallet(int64_t account) {
    int64_t out[4] = {};
    MYSQL_BIND result[4] = {intBind(&out[0]), intBind(&out[1]), intBind(&out[2]), intBind(&out[3])};
    std::vector<MYSQL_BIND> p = {intBind(&account)};
    run(stmts_[0], p, result);
  }

  // Credits a fixed 100 in one transaction. The wallet-row statement runs first so the later
  // statements find the row and it is already held.
  void signin(int64_t account, const std::string& date, const std::string& period) {
    int64_t reward = 100;
    const std::string biz = "signin:" + std::to_string(account) + ":" + date, type = "signin";
    // 17 is the length of "START TRANSACTION".
    if (mysql_real_query(m_, "START TRANSACTION", 17)) die(mysql_error(m_));
    std::vector<MYSQL_BIND> lock = {intBind(&account)};
    run(stmts_[1], lock);
    std::vector<MYSQL_BIND> record = {intBind(&account), textBind(date), intBind(&reward), intBind(&reward)};
    run(stmts_[2], record);
    // An ignored insert reports 0 rows, so an account repeated on the same date stops the run here
    // instead of being counted.
    if (mysql_stmt_affected_rows(stmts_[2]) != 1) die("account signed in already");
    // The account is bound twice: once for the column and once for the balance subselect. The
    // reward is bound three times: for the amount, the amount added to the balance, and
    // reward_value.
    std::vector<MYSQL_BIND> ledger = {intBind(&account), textBind(biz),    textBind(type),  intBind(&reward),
                                      intBind(&account), intBind(&reward), intBind(&reward)};
    run(stmts_[3], ledger);
    std::vector<MYSQL_BIND> credit = {intBind(&reward), intBind(&reward), intBind(&reward),
                                      intBind(&account)};
    run(stmts_[4], credit);
    std::vector<MYSQL_BIND> task = {intBind(&account), textBind(period)};
    run(stmts_[5], task);
    if (mysql_commit(m_)) die(mysql_error(m_));
  }

  // The item and balance reads run outside the transaction. They only confirm the order can
  // succeed before the four writes.
  void exchange(int64_t account, int64_t item) {
    char category[64], name[256];
    unsigned long catLen = 0, nameLen = 0;
    int64_t price = 0, cash = 0, stock = 0, balance = 0;
    MYSQL_BIND itemOut[5] = {textOut(category, sizeof category, &catLen), textOut(name, sizeof name, &nameLen),
                             intBind(&price), intBind(&cash), intBind(&stock)};
    std::vector<MYSQL_BIND> byItem = {intBind(&item)};
    run(stmts_[6], byItem, itemOut);
    MYSQL_BIND balOut[1] = {intBind(&balance)};
    std::vector<MYSQL_BIND> byAccount = {intBind(&account)};
    run(stmts_[7], byAccount, balOut);
    if (stock < 1 || balance < price) die("bench item sold out or wallet short");
    // The order number is unique per account, e.g. account 500 gives "EXRAW500" and biz
    // "exchange:EXRAW500". This works because each call uses a fresh account.
    const std::string orderNo = "EXRAW" + std::to_string(account), biz = "exchange:" + orderNo, type = "exchange";
    const std::string cat(category, catLen), nm(name, nameLen);
    int64_t negative = -price;
    if (mysql_real_query(m_, "START TRANSACTION", 17)) die(mysql_error(m_));
    std::vector<MYSQL_BIND> debit = {intBind(&price), intBind(&account), intBind(&price)};
    run(stmts_[8], debit);
    if (mysql_stmt_affected_rows(stmts_[8]) != 1) die("debit changed no row");
    std::vector<MYSQL_BIND> ledger = {intBind(&account), textBind(biz),    textBind(type),
                                      intBind(&negative), intBind(&account), intBind(&price)};
    run(stmts_[9], ledger);
    // Reuses the item bind from the first read to decrement stock; the stock > 0 guard leaves 0
    // rows once the stock is gone.
    run(stmts_[10], byItem);
    if (mysql_stmt_affected_rows(stmts_[10]) != 1) die("stock changed no row");
    std::vector<MYSQL_BIND> order = {textBind(orderNo), intBind(&account), intBind(&item), textBind(cat),
                                     textBind(nm),      intBind(&price),   intBind(&cash)};
    run(stmts_[11], order);
    if (mysql_commit(m_)) die(mysql_error(m_));
  }

 private:
  // Binds an output string buffer; the driver writes the fetched length through len.
  static MYSQL_BIND textOut(char* buf, unsigned long size, unsigned long* len) {
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buf;
    b.buffer_length = size;
    b.length = len;
    return b;
  }

  MYSQL* m_ = nullptr;
  std::vector<MYSQL_STMT*> stmts_;
};

// Runs op(conn, n) on kThreads connections for the given time; prints operations per second.
template <class F>
void rate(const std::string& dbName, double seconds, F op) {
  // Connections are opened and statements prepared before the clock starts, so that setup is not
  // timed.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int t = 0; t < kThreads; t++) conns.push_back(std::make_unique<Conn>(dbName));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> ts;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) op(*conns[t], n++ * kThreads + t);
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : ts) th.join();
  // The elapsed time includes the join, so the operations still running when stop is set are both
  // counted and timed.
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.0f\n", static_cast<double>(total.load()) / took.count());
}

// Formats the current local time with the given strftime format into at most 31 characters.
std::string today(const char* format) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s tokens SECRET FIRST COUNT | wallet DBNAME SECONDS WALLETS | "
                 "signin DBNAME SECONDS FIRST | exchange DBNAME SECONDS FIRST ITEMS\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "tokens") {
    // Prints one token per account from first to first+count-1, e.g. 10 and 3 give accounts 10, 11
    // and 12. Each token expires 7200 seconds after it is issued.
    const int64_t first = std::atoll(argv[3]), count = std::atoll(argv[4]);
    const int64_t now = time(nullptr);
    for (int64_t a = first; a < first + count; a++) {
      auto t = ht::jwtkit::Sign(argv[2], {a, a, 0, "bench-" + std::to_string(a), "access", now, now + 7200});
      if (!t.ok()) die(t.error().message());
      std::printf("%s\n", t->c_str());
    }
    return 0;
  }
  // Initialised once before rate opens connections on several threads.
  mysql_library_init(0, nullptr, nullptr);
  const std::string dbName = argv[2];
  const double seconds = std::atof(argv[3]);
  if (mode == "wallet") {
    const int64_t wallets = std::atoll(argv[4]);
    // Maps n to wallet ids 1..wallets, e.g. with 1000 wallets n=999 gives 1000 and n=1000 wraps to
    // 1.
    rate(dbName, seconds, [wallets](Conn& c, int64_t n) { c.wallet(n % wallets + 1); });
  } else if (mode == "signin") {
    const int64_t first = std::atoll(argv[4]);
    // Computed once, so a run that crosses midnight keeps the date it started with.
    const std::string date = today("%Y-%m-%d"), period = today("%Y%m%d");
    rate(dbName, seconds, [&](Conn& c, int64_t n) { c.signin(first + n, date, period); });
  } else if (mode == "exchange") {
    if (argc < 6) die("exchange needs DBNAME SECONDS FIRST ITEMS");
    const int64_t first = std::atoll(argv[4]), items = std::atoll(argv[5]);
    // Item ids cycle from 1 to ITEMS, e.g. with 3 items n=0..3 gives 1, 2, 3, 1, while each n gets
    // its own account first+n.
    rate(dbName, seconds, [&](Conn& c, int64_t n) { c.exchange(first + n, n % items + 1); });
  } else {
    die("unknown mode " + mode);
  }
  return 0;
}
