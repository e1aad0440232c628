// Statement rates through the db pool beside a minimal loop on raw Connector/C prepared
// statements: same server, same statements, two threads each. The two sides run in alternating
// short slices so that load from elsewhere on the machine falls on both alike.
//   bench_db_wallet select|select-async|signin DBNAME SECONDS [ACCOUNT_BASE]
// prints "<ours> <raw> <ratio>": operations per second, SECONDS being each side's total, and the
// median of the two sides' ratios in adjacent slices (select-async adds each side's loop-thread
// CPU per statement, in microseconds). Connection settings come from HT_MYSQL_HOST,
// HT_MYSQL_PORT, HT_MYSQL_USER, HT_MYSQL_PASS. The select reads accounts 1..kWallets (the script
// seeds them); each sign-in uses a fresh account from ACCOUNT_BASE up. select-async runs our side
// the way the server's handlers do: coroutines on an event loop per thread, each awaiting its
// select (batches of kAsyncBatch per hand-over, so the hand-over to the loop is not what is
// measured); the raw side runs its blocking loop on the same event loop threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "db/db.h"
#include "http/event_loop.h"
#include "raw_mysql.h"

namespace {

constexpr int kThreads = 2;
constexpr int64_t kWallets = 1000;
constexpr int kWarmup = 200;
constexpr int kAsyncBatch = 32;

const char* kWalletSelect =
    "SELECT balance, total_earned, withdrawable_fen, today_income_coins FROM wallet_account WHERE account_id "
    "= ?";

// The daily sign-in's statements, in order, between START TRANSACTION and COMMIT.
const char* kSigninWallet = "INSERT IGNORE INTO wallet_account (account_id) VALUES (?)";
const char* kSigninRecord =
    "INSERT IGNORE INTO signin_record (account_id, signin_date, coins, reward_value, created_at) "
    "VALUES (?, ?, 100, 100, NOW())";
const char* kSigninLedger =
    "INSERT IGNORE INTO coin_ledger (account_id, biz_no, type, amount, balance, reward_value, created_at) "
    "VALUES (?, ?, 'signin', ?, (SELECT balance FROM wallet_account WHERE account_id = ? FOR UPDATE) + ?, ?, "
    "NOW())";
const char* kSigninCredit =
    "UPDATE wallet_account SET balance = balance + ?, total_earned = total_earned + ?, "
    "today_income_coins = today_income_coins + ? WHERE account_id = ?";
const char* kSigninTask =
    "INSERT IGNORE INTO task_progress (account_id, task_id, task_key, period, progress, target, "
    "reward_coins, "
    "status, claimed_at) SELECT ?, id, task_key, ?, 1, target, reward_coins, 2, NOW() FROM task_definition "
    "WHERE type = 'signin' AND status = 1 ORDER BY sort_no ASC LIMIT 1";
const char* kDate = "2025-01-15";
const char* kPeriod = "20250115";

using rawmysql::die;
using rawmysql::env;
using rawmysql::intBind;
using rawmysql::textBind;

// CPU time of the calling thread, in nanoseconds.
int64_t threadCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Loop-thread CPU spent by each side of select-async (0 ours, 1 raw), to print per statement.
std::atomic<int64_t> gSideCPU[2];

struct Tally {
  int64_t ops = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(ops) / seconds : 0; }
};

// Runs body(thread, i) on kThreads threads for one slice and adds to the tally; body returns the
// number of operations it did. Returns the slice's own rate.
template <class F>
double slice(double seconds, Tally& tally, F& body) {
  std::atomic<int64_t> ops{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) n += body(t, tally.ops + n);
      ops += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : ts) th.join();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  tally.ops += ops.load();
  tally.seconds += took.count();
  return static_cast<double>(ops.load()) / took.count();
}

struct Sides {
  Tally ours, raw;
  // The median over rounds of ours / raw within a round. This VM's host stalls a whole slice now
  // and then (one slice in five may run at a quarter of the speed of its neighbours); the totals'
  // ratio swings with whichever side such stalls hit, the median of adjacent pairs hardly.
  double medianRatio = 0;
};

// Alternates slices of the two sides, each getting `seconds` in total; swaps who goes first
// every round.
template <class A, class B>
Sides alternate(double seconds, A ours, B raw) {
  constexpr double kSlice = 0.25;
  int rounds = std::max(1, static_cast<int>(seconds / kSlice + 0.5));
  Sides s;
  std::vector<double> ratios;
  for (int k = 0; k < rounds; k++) {
    double a = 0, b = 0;
    if (k % 2 == 0) {
      a = slice(kSlice, s.ours, ours);
      b = slice(kSlice, s.raw, raw);
    } else {
      b = slice(kSlice, s.raw, raw);
      a = slice(kSlice, s.ours, ours);
    }
    if (b > 0) ratios.push_back(a / b);
  }
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    size_t m = ratios.size() / 2;
    s.medianRatio = ratios.size() % 2 ? ratios[m] : (ratios[m - 1] + ratios[m]) / 2;
  }
  return s;
}

// "<ours> <raw> <median pair ratio>"
void printRates(const Sides& s) {
  std::printf("%.0f %.0f %.2f\n", s.ours.rate(), s.raw.rate(), s.medianRatio);
}

// --- through the pool ---------------------------------------------------------------------

struct PoolSide {
  std::shared_ptr<ht::db::DB> db;
  // A deadline, as every request has (a context without one gets a bound of its own per statement).
  ht::Context ctx = ht::Context::Background().WithTimeout(std::chrono::hours(1));

  void select(int64_t account) {
    auto row = db->QueryRow(ctx, kWalletSelect, {account});
    if (!row) die(row.error().message());
    if (row->Int(0) < 0) die("negative balance");
  }

  // n selects one after another, each awaited, on the calling loop.
  ht::Task<int64_t> selectMany(int64_t first, int n) {
    const int64_t cpu0 = threadCPUNanos();
    for (int k = 0; k < n; k++) {
      auto row = co_await db->QueryRowAsync(ctx, kWalletSelect, (first + k) % kWallets + 1);
      if (!row) die(row.error().message());
      if (row->Int(0) < 0) die("negative balance");
    }
    gSideCPU[0] += threadCPUNanos() - cpu0;
    co_return n;
  }

  void signin(int64_t account) {
    auto tx = db->Begin(ctx);
    if (!tx) die(tx.error().message());
    auto check = [](const auto& r) {
      if (!r) die(r.error().message());
    };
    check(tx->Exec(ctx, kSigninWallet, {account}));
    auto rec = tx->Exec(ctx, kSigninRecord, {account, kDate});
    check(rec);
    if (rec->RowsAffected != 1) die("account signed in already; pass a fresh ACCOUNT_BASE");
    std::string biz = "signin:" + std::to_string(account) + ":" + kDate;
    check(tx->Exec(ctx, kSigninLedger, {account, biz, 100, account, 100, 100}));
    check(tx->Exec(ctx, kSigninCredit, {100, 100, 100, account}));
    check(tx->Exec(ctx, kSigninTask, {account, kPeriod}));
    if (auto err = tx->Commit()) die(err.message());
  }
};

// --- raw Connector/C ------------------------------------------------------------------------

using rawmysql::run;

// One connection per thread with its statements prepared once.
struct RawWorker {
  MYSQL* m = nullptr;
  MYSQL_STMT *select = nullptr, *wallet = nullptr, *record = nullptr, *ledger = nullptr, *credit = nullptr,
             *task = nullptr;

  explicit RawWorker(const std::string& dbName) {
    m = rawmysql::connect(dbName);
    select = rawmysql::prepare(m, kWalletSelect);
    wallet = rawmysql::prepare(m, kSigninWallet);
    record = rawmysql::prepare(m, kSigninRecord);
    ledger = rawmysql::prepare(m, kSigninLedger);
    credit = rawmysql::prepare(m, kSigninCredit);
    task = rawmysql::prepare(m, kSigninTask);
  }
  ~RawWorker() {
    for (MYSQL_STMT* st : {select, wallet, record, ledger, credit, task}) mysql_stmt_close(st);
    mysql_close(m);
  }

  void doSelect(int64_t account) {
    int64_t out[4] = {};
    MYSQL_BIND result[4] = {intBind(&out[0]), intBind(&out[1]), intBind(&out[2]), intBind(&out[3])};
    std::vector<MYSQL_BIND> params = {intBind(&account)};
    run(select, params, result);
    if (out[0] < 0) die("negative balance");
  }

  void doSignin(int64_t account) {
    int64_t hundred = 100;
    const std::string date = kDate, period = kPeriod;
    std::string biz = "signin:" + std::to_string(account) + ":" + kDate;
    if (mysql_real_query(m, "START TRANSACTION", 17)) die(mysql_error(m));
    std::vector<MYSQL_BIND> p1 = {intBind(&account)};
    run(wallet, p1);
    std::vector<MYSQL_BIND> p2 = {intBind(&account), textBind(date)};
    run(record, p2);
    if (mysql_stmt_affected_rows(record) != 1) die("account signed in already; pass a fresh ACCOUNT_BASE");
    std::vector<MYSQL_BIND> p3 = {intBind(&account), textBind(biz),     intBind(&hundred),
                                  intBind(&account), intBind(&hundred), intBind(&hundred)};
    run(ledger, p3);
    std::vector<MYSQL_BIND> p4 = {intBind(&hundred), intBind(&hundred), intBind(&hundred), intBind(&account)};
    run(credit, p4);
    std::vector<MYSQL_BIND> p5 = {intBind(&account), textBind(period)};
    run(task, p5);
    if (mysql_commit(m)) die(mysql_error(m));
  }
};

// n raw selects, blocking, on the calling thread. select-async runs them on the event loops'
// threads, so that both sides run on the same threads with the same hand-overs and differ only in
// the statement path (threads of their own would be placed on the cores differently).
ht::Task<int64_t> rawMany(RawWorker& w, int64_t first, int n) {
  const int64_t cpu0 = threadCPUNanos();
  for (int k = 0; k < n; k++) w.doSelect((first + k) % kWallets + 1);
  gSideCPU[1] += threadCPUNanos() - cpu0;
  co_return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s select|signin DBNAME SECONDS [ACCOUNT_BASE]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], dbName = argv[2];
  const double seconds = std::atof(argv[3]);
  const int64_t base = argc > 4 ? std::atoll(argv[4]) : 100000000;
  mysql_library_init(0, nullptr, nullptr);

  ht::config::Config cfg = ht::config::DefaultConfig("dev");
  cfg.DBHost = env("HT_MYSQL_HOST");
  cfg.DBPort = env("HT_MYSQL_PORT");
  cfg.DBUser = env("HT_MYSQL_USER");
  cfg.DBPass = env("HT_MYSQL_PASS");
  cfg.DBName = dbName;
  auto opened = ht::db::Open(cfg);
  if (!opened) die(opened.error().message());
  PoolSide pool{*opened};
  std::vector<std::unique_ptr<RawWorker>> raw;
  for (int t = 0; t < kThreads; t++) raw.push_back(std::make_unique<RawWorker>(dbName));

  if (mode == "select") {
    auto account = [](int t, int64_t i) { return (i * kThreads + t) % kWallets + 1; };
    for (int i = 0; i < kWarmup; i++) {
      pool.select(i % kWallets + 1);
      raw[0]->doSelect(i % kWallets + 1);
    }
    printRates(alternate(
        seconds,
        [&](int t, int64_t i) -> int64_t {
          pool.select(account(t, i));
          return 1;
        },
        [&](int t, int64_t i) -> int64_t {
          raw[t]->doSelect(account(t, i));
          return 1;
        }));
  } else if (mode == "select-async") {
    std::vector<std::unique_ptr<ht::http::EventLoop>> loops;
    for (int t = 0; t < kThreads; t++) loops.push_back(std::make_unique<ht::http::EventLoop>());
    for (int i = 0; i < kWarmup; i++) raw[0]->doSelect(i % kWallets + 1);
    loops[0]->Run(pool.selectMany(0, kWarmup));
    gSideCPU[0] = 0;
    gSideCPU[1] = 0;
    Sides s = alternate(
        seconds,
        [&](int t, int64_t i) -> int64_t { return loops[t]->Run(pool.selectMany(i * kThreads + t, kAsyncBatch)); },
        [&](int t, int64_t i) -> int64_t { return loops[t]->Run(rawMany(*raw[t], i * kThreads + t, kAsyncBatch)); });
    std::printf("%.0f %.0f %.2f %.1f %.1f\n", s.ours.rate(), s.raw.rate(), s.medianRatio,
                gSideCPU[0] / 1e3 / s.ours.ops, gSideCPU[1] / 1e3 / s.raw.ops);
  } else if (mode == "signin") {
    std::atomic<int64_t> next{base};
    for (int i = 0; i < kWarmup / 10; i++) {
      pool.signin(next++);
      raw[0]->doSignin(next++);
    }
    printRates(alternate(
        seconds,
        [&](int, int64_t) -> int64_t {
          pool.signin(next++);
          return 1;
        },
        [&](int t, int64_t) -> int64_t {
          raw[t]->doSignin(next++);
          return 1;
        }));
  } else {
    die("unknown mode " + mode);
  }
  return 0;
}
