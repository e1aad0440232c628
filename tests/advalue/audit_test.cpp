// The audit log against a real MariaDB: rows written by the repository and by the service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "advalue/repo.h"
#include "advalue/service.h"
#include "core/loop.h"
#include "ecpmverify/test_keys.h"
#include "http/event_loop.h"
#include "testutil/mysql_fixture.h"

namespace ht::advalue {
namespace {

using ecpmverify::VerifyInput;

class AuditTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. If the database cannot be created or opened, `handle` stays
  // null, and `SetUp` then skips every test instead of failing it.
  static void SetUpTestSuite() {
    tdb = testutil::TestDatabase::Create("advalue_audit");
    if (tdb) {
      auto h = db::Open(tdb->config());
      if (h.ok()) handle = *h;
    }
  }
  static void TearDownTestSuite() {
    handle.reset();
    tdb.reset();
  }
  void SetUp() override {
    // Without a database each test is skipped, with the fixture's reason, rather than reported as
    // failed.
    if (!tdb || !handle) GTEST_SKIP() << testutil::TestDatabase::SkipReason();
    // Every test starts from an empty table, so the row counts and `ORDER BY id` positions the
    // tests check include only rows written by that test.
    ASSERT_TRUE(tdb->Exec("DELETE FROM advalue_verify_log"));
    // Each test gets its own repository. Its warnings carry a "repo: " prefix so that they can be
    // told apart from the service's "svc: " warnings in the same vector.
    repo = NewVerifyLogRepo(handle);
    repo->SetWarn([this](const std::string& m) { warnings.push_back("repo: " + m); });
  }

  void TearDown() override {
    // The added CHECK constraint would outlive the test and refuse rows in later tests, so it is
    // dropped whenever a test set `refusing`. That includes a test that adds the constraint itself
    // under the same name.
    if (refusing) {
      ASSERT_TRUE(tdb->Exec("ALTER TABLE advalue_verify_log DROP CONSTRAINT refused_reason"));
    }
  }

  // For the rest of the test the table refuses a row whose reason is kRefused, the way it refuses
  // any row it cannot take: the statement fails as a whole.
  void refuseOneReason() {
    ASSERT_TRUE(tdb->Exec("ALTER TABLE advalue_verify_log ADD CONSTRAINT refused_reason CHECK (reason <> '" +
                          std::string(kRefused) + "')"));
    refusing = true;
  }
  static constexpr const char* kRefused = "refused";

  std::shared_ptr<Service> service(std::shared_ptr<VerifyLogRepo> r) {
    // The key store holds one key, under secret ID "sid". A report with any other SecretID cannot
    // be decrypted by this service.
    auto store = ecpmverify::NewMemoryKeyStore();
    store->SetSecretIDKey("sid", testkeys::Rsa().pkcs8);
    auto svc = NewService(ecpmverify::NewDecryptor(store), {}, std::move(r));
    svc->SetWarn([this](const std::string& m) { warnings.push_back("svc: " + m); });
    return svc;
  }

  // Builds an encrypted report whose header fields are fixed values the row tests compare against.
  // Only the plaintext and account vary; a test can overwrite any field afterwards.
  static VerifyInput report(const std::string& plaintext, std::string account = "42") {
    VerifyInput in;
    in.EncEcpm = testkeys::encrypt(plaintext);
    in.SecretID = "sid";
    in.Source = "ssv";
    in.KeyHint = ecpmverify::KeyKind::Server;
    in.UserID = std::move(account);
    in.SlotID = "slot-9";
    in.EventID = "ev-9";
    in.Platform = "taku";
    in.AppCode = "hollow";
    return in;
  }

  // Accounts 1..callers each wrote one row, except bad, which the table refused.
  void expectEachRowOnce(int callers, int bad) {
    // Worked example for 40 callers with 17 refused: 39 rows, 39 distinct accounts, and SUM =
    // 40·41/2 − 17 = 820 − 17 = 803. That SUM holds only if each account landed once and the
    // refused one not at all.
    auto row = handle->QueryRow(
        Context::Background(),
        "SELECT COUNT(*), COUNT(DISTINCT account_id), SUM(account_id) FROM advalue_verify_log");
    ASSERT_TRUE(row.ok()) << row.error().message();
    EXPECT_EQ(row->Int(0), callers - 1);
    EXPECT_EQ(row->Int(1), callers - 1);
    EXPECT_EQ(row->Int(2), callers * (callers + 1) / 2 - bad);
  }

  int64_t count() {
    auto row = handle->QueryRow(Context::Background(), "SELECT COUNT(*) FROM advalue_verify_log");
    // Returns −1 when the query fails, so a count check fails loudly instead of matching 0.
    return row.ok() ? row->Int(0) : -1;
  }

  static EventRecord record(std::initializer_list<std::pair<const char*, EventValue>> kvs) {
    EventRecord kv;
    // A key given twice keeps whatever `Set` leaves for the later value. `kv.Set` is also used
    // later in the tests to overwrite single fields between saves.
    for (const auto& [k, v] : kvs) kv.Set(k, v);
    return kv;
  }

  static inline std::unique_ptr<testutil::TestDatabase> tdb;
  static inline std::shared_ptr<db::DB> handle;
  std::shared_ptr<VerifyLogRepo> repo;
  std::vector<std::string> warnings;
  bool refusing = false;
};

TEST_F(AuditTest, VerifiedReportWritesItsRow) {
  auto svc = service(repo);
  const std::string req = "0123456789abcdef0123456789abcdef";
  // The plaintext "src_1.5_" + req carries the ad source, the USD ECPM and the request ID. The
  // test expects each of them split out into its own column below.
  VerifyOutput out = RunBlocking(svc->Verify(Context::Background(), report("src_1.5_" + req)));
  ASSERT_TRUE(out.result.OK);
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(warnings.empty());

  auto row = handle->QueryRow(Context::Background(),
                              "SELECT account_id, event_id, request_id, ad_source_id, ad_slot, platform, "
                              "app_code, secret_id, source, "
                              "key_kind, verify_code, category, is_tampered, is_degraded, reason, "
                              "value_micros, ecpm_usd, ecpm_cny, used_rate, "
                              "TIMESTAMPDIFF(SECOND, created_at, NOW(3)) FROM advalue_verify_log");
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Uint(0), 42u);
  EXPECT_EQ(row->String(1), "ev-9");
  EXPECT_EQ(row->String(2), req);
  EXPECT_EQ(row->String(3), "src");
  EXPECT_EQ(row->String(4), "slot-9");
  EXPECT_EQ(row->String(5), "taku");
  EXPECT_EQ(row->String(6), "hollow");
  EXPECT_EQ(row->String(7), "sid");
  EXPECT_EQ(row->String(8), "ssv");
  EXPECT_EQ(row->String(9), "server");
  EXPECT_EQ(row->Int(10), 0);
  EXPECT_EQ(row->String(11), "ok");
  EXPECT_EQ(row->Int(12), 0);
  EXPECT_EQ(row->Int(13), 0);
  EXPECT_EQ(row->String(14), "");
  // The money columns chain as follows: ecpm_usd 1.5 × used_rate 7.2 = ecpm_cny 10.8. That value ×
  // 1,000,000 gives value_micros 10800000.
  EXPECT_EQ(row->Int(15), 10800000);
  EXPECT_EQ(row->Double(16), 1.5);
  EXPECT_DOUBLE_EQ(row->Double(17), 10.8);
  EXPECT_EQ(row->Double(18), 7.2);
  EXPECT_LE(row->Int(19), 60);  // written with the database's own clock
}

TEST_F(AuditTest, FailedVerificationsAreWrittenWithTheirCategory) {
  auto svc = service(repo);
  VerifyInput tampered = report("src_1.5");
  // Three failures, one per path. A ciphertext that is not base64 gives a tampered row. An empty
  // SecretID gives a row marked degraded. An ECPM of 900 decrypts fine but is judged too high.
  tampered.EncEcpm = "@@@";
  VerifyInput degraded = report("src_1.5");
  degraded.SecretID = "";
  VerifyInput overCap = report("src_900");
  for (const auto& in : {tampered, degraded, overCap})
    EXPECT_FALSE(RunBlocking(svc->Verify(Context::Background(), in)).result.OK);
  auto rows =
      handle->Query(Context::Background(),
                    "SELECT verify_code, category, is_tampered, is_degraded, reason, ad_source_id, ecpm_usd "
                    "FROM advalue_verify_log ORDER BY id");
  ASSERT_TRUE(rows.ok());
  // Failed verifications are written even though `Verify` reports not OK. All three rows must be
  // present, in the order the calls were made.
  ASSERT_EQ(rows->size(), 3u);
  const auto& r = *rows;
  EXPECT_EQ(r[0].Int(0), 5104);
  EXPECT_EQ(r[0].String(1), "tampered");
  EXPECT_EQ(r[0].Int(2), 1);
  EXPECT_EQ(r[0].String(4), "base64 解码失败");
  EXPECT_EQ(r[1].Int(0), 5102);
  EXPECT_EQ(r[1].String(1), "platform");
  EXPECT_EQ(r[1].Int(3), 1);
  EXPECT_EQ(r[2].Int(0), 5114);
  EXPECT_EQ(r[2].String(1), "tampered");
  EXPECT_EQ(r[2].String(5), "src");  // decrypted before it was judged
  EXPECT_EQ(r[2].Double(6), 900);
}

TEST_F(AuditTest, AccountIDs) {
  struct Case {
    EventValue raw;
    uint64_t stored;  // 0: dropped
    std::string shown;
  } cases[] = {
      {std::string("12.7"), 12, ""},        {std::string("1e3"), 1000, ""},
      {std::string(" 42 "), 42, ""},        {int64_t{77}, 77, ""},
      {std::string("abc"), 0, "\"abc\""},   {std::string("0"), 0, "\"0\""},
      {std::string("-5"), 0, "\"-5\""},     {std::string(""), 0, "\"\""},
      {std::string("1e30"), 0, "\"1e30\""},
  };
  for (const auto& c : cases) {
    warnings.clear();
    // Each case starts from an empty table, so the single-row query below reads only this case's
    // row.
    ASSERT_TRUE(tdb->Exec("DELETE FROM advalue_verify_log"));
    EventRecord kv = record({{"account_id", c.raw}, {"code", int64_t{0}}, {"slot", std::string("s1")}});
    Error err = RunBlocking(repo->SaveFromMap(Context::Background(), "ad_ecpm_verified", &kv));
    if (c.stored != 0) {
      EXPECT_FALSE(err) << c.shown << err.message();
      auto row = handle->QueryRow(Context::Background(), "SELECT account_id FROM advalue_verify_log");
      ASSERT_TRUE(row.ok());
      EXPECT_EQ(row->Uint(0), c.stored);
    } else {
      // A dropped account returns `ErrMissingAccountID` and writes no row. It leaves exactly one
      // warning that quotes the raw value as shown, with the record's code and slot for context.
      EXPECT_TRUE(Is(err, ErrMissingAccountID)) << c.shown;
      EXPECT_EQ(count(), 0);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0],
                "repo: advalue: 丢弃一行审计：事件 ad_ecpm_verified 的 account_id 缺失（原始值=" + c.shown +
                    " code=0 slot=s1）");
    }
  }
}

TEST_F(AuditTest, LimitsAndNormalisedValues) {
  std::string han;
  // Each of these characters takes three bytes in UTF-8, so 300 of them make 900 bytes. The
  // expected truncations below are therefore given in characters times three.
  for (int i = 0; i < 300; i++) han += "异";
  // Every field is over its limit or not in its normal form. Event and request IDs, ad source and
  // platform are cut to 36, 64, 64 and 32 characters. Source is trimmed, an unrecognised key_kind
  // becomes "unknown", and code 70000 is clamped to 65535.
  EventRecord kv = record({{"account_id", std::string("7")},
                           {"event_id", std::string(40, 'e')},
                           {"request_id", std::string(70, 'r')},
                           {"ad_source_id", han},
                           {"platform", std::string(33, 'p')},
                           {"reason", han.substr(0, 255 * 3)},
                           {"source", std::string(" ssv ")},
                           {"key_kind", std::string("Server")},
                           {"code", int64_t{70000}}});
  ASSERT_FALSE(RunBlocking(repo->SaveFromMap(Context::Background(), "e", &kv)));
  // The second row sends the full 300-character reason, which must also come back cut to 255
  // characters. It also sends a negative code, which is stored as 0, and the tampered flag, which
  // sets the category to tampered.
  kv.Set("reason", han);
  kv.Set("source", std::string("SSV"));
  kv.Set("key_kind", std::string("client"));
  kv.Set("code", int64_t{-1});
  kv.Set("tampered", true);
  ASSERT_FALSE(RunBlocking(repo->SaveFromMap(Context::Background(), "e", &kv)));
  // The third row shows a code given as a string is parsed (5104). With no tampered flag set, the
  // code alone chooses the category.
  kv.Set("code", std::string("5104"));
  kv.Set("tampered", false);
  kv.Set("source", std::string(""));
  ASSERT_FALSE(RunBlocking(repo->SaveFromMap(Context::Background(), "e", &kv)));

  auto rows = handle->Query(Context::Background(),
                            "SELECT event_id, request_id, ad_source_id, platform, reason, source, key_kind, "
                            "verify_code, category FROM advalue_verify_log ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  const auto& r = *rows;
  EXPECT_EQ(r[0].String(0), std::string(36, 'e'));
  EXPECT_EQ(r[0].String(1), std::string(64, 'r'));
  EXPECT_EQ(r[0].String(2), han.substr(0, 64 * 3));
  EXPECT_EQ(r[0].String(3), std::string(32, 'p'));
  EXPECT_EQ(r[0].String(4), han.substr(0, 255 * 3));  // 255 characters kept whole
  EXPECT_EQ(r[0].String(5), "ssv");
  EXPECT_EQ(r[0].String(6), "unknown");
  EXPECT_EQ(r[0].Int(7), 65535);
  EXPECT_EQ(r[0].String(8), "ok");
  EXPECT_EQ(r[1].String(4), han.substr(0, 255 * 3));
  // Both "SSV" and, in the third row, an empty source are stored as "client". Only the trimmed
  // lowercase "ssv" was kept as "ssv".
  EXPECT_EQ(r[1].String(5), "client");
  EXPECT_EQ(r[1].String(6), "client");
  EXPECT_EQ(r[1].Int(7), 0);
  EXPECT_EQ(r[1].String(8), "tampered");
  EXPECT_EQ(r[2].Int(7), 5104);
  EXPECT_EQ(r[2].String(8), "platform");  // code in the platform range, no flag set
  EXPECT_EQ(r[2].String(5), "client");
}

TEST_F(AuditTest, DroppedAndFailedInserts) {
  EventRecord empty;
  // An empty record and a null record are treated alike. Both return `ErrEmptyEvent`, both warn,
  // and neither reaches the database, which is why exactly two warnings follow.
  EXPECT_TRUE(
      Is(RunBlocking(repo->SaveFromMap(Context::Background(), "ad_ecpm_degraded", &empty)), ErrEmptyEvent));
  EXPECT_TRUE(
      Is(RunBlocking(repo->SaveFromMap(Context::Background(), "ad_ecpm_degraded", nullptr)), ErrEmptyEvent));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(
      warnings[0],
      "repo: advalue: 丢弃一行审计：事件 ad_ecpm_degraded 的 kv 为空（info 全丢），account_id 也无法归属");

  EventRecord kv = record({{"account_id", std::string("9")}, {"code", int64_t{5105}}});
  // A repository built without a database handle fails with `ErrNoDB` rather than dereferencing
  // it.
  EXPECT_TRUE(
      Is(RunBlocking(NewVerifyLogRepo(nullptr)->SaveFromMap(Context::Background(), "e", &kv)), ErrNoDB));

  warnings.clear();
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  // A context cancelled before the call makes the insert fail. The error wraps the cancellation:
  // `Is` still finds `ErrCanceled`, and the message is the write-failure prefix followed by the
  // inner error's message.
  Error err = RunBlocking(repo->SaveFromMap(cancelled, "ad_ecpm_degraded", &kv));
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.message();
  EXPECT_EQ(err.message(), "advalue: 写 advalue_verify_log 失败: " + err.Unwrap().message());
  ASSERT_EQ(warnings.size(), 1u);
  // The warning names the event, the account and the code before the underlying error, so a lost
  // row can be traced from the log alone.
  EXPECT_EQ(warnings[0].rfind("repo: advalue: 事件 ad_ecpm_degraded 落库失败（account_id=9 code=5105）: ", 0),
            0u)
      << warnings[0];
  EXPECT_EQ(count(), 0);
}

// Concurrent inserts share statements; each row still lands once, and a row the table refuses
// (here one the table is told to refuse) costs only itself, not the rows written with it.
TEST_F(AuditTest, ConcurrentInsertsEachLandOnce) {
  std::mutex mu;
  std::vector<std::string> seen;
  // The callback runs on several threads at once here, so the fixture's unguarded `warnings`
  // vector is replaced by a mutex-protected one.
  repo->SetWarn([&](const std::string& m) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(m);
  });
  refuseOneReason();
  constexpr int kCallers = 40;
  constexpr int kBad = 17;
  // Indexed by account ID, from 1 to `kCallers`; slot 0 is unused. Each thread writes only its own
  // slot, and `join` makes the writes visible before they are read.
  std::vector<Error> results(kCallers + 1);
  std::vector<std::thread> threads;
  for (int id = 1; id <= kCallers; id++) {
    // The ID is captured by value because `id` changes before the thread runs. Everything else is
    // by reference and outlives the joined threads.
    threads.emplace_back([&, id] {
      EventRecord kv = record({{"account_id", int64_t{id}},
                               {"code", int64_t{0}},
                               {"reason", std::string(id == kBad ? kRefused : "ok")}});
      results[id] = RunBlocking(repo->SaveFromMap(Context::Background(), "ad_ecpm_verified", &kv));
    });
  }
  for (auto& t : threads) t.join();

  for (int id = 1; id <= kCallers; id++)
    EXPECT_EQ(static_cast<bool>(results[id]), id == kBad) << "caller " << id;
  expectEachRowOnce(kCallers, kBad);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("advalue: 事件 ad_ecpm_verified 落库失败（account_id=17 code=0）: Error 4025", 0),
            0u)
      << seen[0];
}

// Starts task on loop and hands its outcome to done, on the loop's thread.
void startOn(http::EventLoop& loop, Task<Error> task, std::function<void(Error)> done) {
  // The task is moved into a shared pointer so that the lambda passed to `Post` captures only
  // copyable values. It is moved out again when the loop runs the lambda.
  auto t = std::make_shared<Task<Error>>(std::move(task));
  loop.loop().Post([t, done] {
    Spawn(
        std::move(*t), [done](Error err) { done(std::move(err)); },
        [done](std::exception_ptr) { done(NewError("threw")); });
  });
}

// Polls until cond holds, for at most ten seconds.
template <class F>
bool eventually(F cond) {
  // 1000 tries at 10 ms each bound the wait at about ten seconds. It returns false on timeout,
  // which the callers turn into a failed assertion.
  for (int i = 0; i < 1000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The batcher as the I/O threads use it: callers on two event loops, every wait suspended. Each
// row lands once and each caller gets its own outcome on its own loop; with both writers stuck
// behind a lock on the table (the second started by a full batch waiting behind the first), a
// further caller leaves at its deadline while they are still stuck, and its loop, which also runs
// one of the stuck writers, is free to serve it.
TEST_F(AuditTest, WriteAsyncCallersOnTwoLoops) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  repo->SetWarn([&](const std::string& m) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(m);
  });
  refuseOneReason();
  // The 60-second deadline only guards against a hung test. The deliberate timeout later uses its
  // own short context.
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  constexpr int kCallers = 80;
  constexpr int kBad = 23;
  // A full batch is exactly the batcher's row limit, so `kFull` queued callers fill one batch
  // completely.
  constexpr int kFull = static_cast<int>(insertBatcher::kMaxRows);
  // Record `id` belongs to account `id`. The IDs run up to `kCallers` + `kFull` + 3, the late
  // caller's ID, and index 0 is unused.
  std::vector<EventRecord> records(kCallers + kFull + 4);
  for (int id = 1; id < static_cast<int>(records.size()); id++) {
    records[id] = record({{"account_id", int64_t{id}},
                          {"code", int64_t{0}},
                          {"reason", std::string(id == kBad ? kRefused : "ok")}});
  }
  int wrongLoop = 0;  // under mu
  // Saves record id and notes whether the caller resumed on the loop it started on.
  auto save = [&](int id, const Context& c) -> Task<Error> {
    // The loop is recorded before the await, so a resume on another loop or on a writer thread is
    // counted in `wrongLoop`.
    Loop* home = CurrentLoop();
    Error err = co_await repo->SaveFromMap(c, "ad_ecpm_verified", &records[id]);
    if (CurrentLoop() != home) {
      std::lock_guard<std::mutex> lock(mu);
      wrongLoop++;
    }
    co_return err;
  };

  std::vector<std::optional<Error>> results(records.size());
  auto finish = [&](int id) {
    return [&, id](Error err) {
      std::lock_guard<std::mutex> lock(mu);
      // Results are stored as optionals, so `waitFor` can tell "no outcome yet" apart from a
      // success, whose `Error` is falsy.
      results[id] = std::move(err);
      cv.notify_all();
    };
  };
  auto waitFor = [&](int from, int to) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] {
      for (int id = from; id <= to; id++) {
        if (!results[id]) return false;
      }
      return true;
    });
  };
  // Declared after everything its coroutines use, so it stops before any of that goes.
  http::EventLoop loops[2];
  // Odd IDs start on `loops[1]` and even IDs on `loops[0]`. The batches therefore mix callers from
  // both loops.
  for (int id = 1; id <= kCallers; id++) startOn(loops[id % 2], save(id, ctx), finish(id));
  waitFor(1, kCallers);
  for (int id = 1; id <= kCallers; id++) {
    EXPECT_EQ(static_cast<bool>(*results[id]), id == kBad)
        << "caller " << id << ": " << results[id]->message();
  }
  expectEachRowOnce(kCallers, kBad);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(wrongLoop, 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rfind("advalue: 事件 ad_ecpm_verified 落库失败（account_id=23 code=0）: Error 4025", 0),
              0u)
        << seen[0];
    seen.clear();
  }

  // A reader holding the table's gap lock: inserts wait on the server, which never answers them.
  auto holder = handle->Begin(Context::Background());
  ASSERT_TRUE(holder.ok()) << holder.error().message();
  // Inside the open transaction, `FOR UPDATE` holds the lock until the commit. Every insert into
  // the table then waits on the server.
  ASSERT_TRUE(holder->Query(Context::Background(), "SELECT id FROM advalue_verify_log FOR UPDATE").ok());
  // Inserts into this suite's table the server is working on: with the lock held, stuck ones.
  auto stuckInserts = [&] {
    auto n = handle->QueryRow(Context::Background(),
                              "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() "
                              "AND INFO LIKE 'INSERT INTO `advalue_verify_log`%'");
    return n.ok() ? n->Int(0) : -1;
  };
  // `stuck1` = 81 and `firstQueued` = 82. The IDs from 82 up to `stuck2` − 1 are the `kFull`
  // queued callers, and `lateID` is the next one after `stuck2`.
  const int stuck1 = kCallers + 1, firstQueued = kCallers + 2, stuck2 = firstQueued + kFull,
            lateID = stuck2 + 1;
  // The first writer gets stuck; a full batch queues behind it (in order on loop 1), and the next
  // caller there starts the second writer.
  startOn(loops[0], save(stuck1, ctx), finish(stuck1));
  // Waiting for one insert on the server makes sure the first writer is already stuck before
  // anything queues behind it.
  ASSERT_TRUE(eventually([&] { return stuckInserts() == 1; }));
  for (int id = firstQueued; id < stuck2; id++) startOn(loops[1], save(id, ctx), finish(id));
  startOn(loops[1], save(stuck2, ctx), finish(stuck2));
  ASSERT_TRUE(eventually([&] { return stuckInserts() == 2; }));

  const Context shortCtx = Context::Background().WithTimeout(std::chrono::milliseconds(300));
  // This runs on `loops[0]`, the loop that also started `stuck1`'s writer. It must return once the
  // 300 ms deadline passes, which shows the loop is not blocked by that writer.
  Error late = loops[0].Run(save(lateID, shortCtx));
  EXPECT_TRUE(Is(late, ErrDeadlineExceeded)) << late.message();
  // Both writers are still on the server when the late caller has already returned. Its deadline
  // therefore did not depend on either of them finishing.
  EXPECT_EQ(stuckInserts(), insertBatcher::kMaxWriters)
      << "the late caller left while the writers were stuck";
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(results[stuck1] || results[stuck2]);
  }

  // `Commit` returns an error value that is false on success. Releasing the lock lets both stuck
  // inserts, and then the queued batch, go through.
  ASSERT_FALSE(holder->Commit());
  waitFor(stuck1, stuck2);
  for (int id = stuck1; id <= stuck2; id++)
    EXPECT_FALSE(*results[id]) << id << ": " << results[id]->message();
  auto after = handle->QueryRow(Context::Background(),
                                "SELECT COUNT(*), SUM(account_id = ?) FROM advalue_verify_log", {lateID});
  ASSERT_TRUE(after.ok()) << after.error().message();
  // 79 rows from the first round (80 callers less the refused one), the two stuck rows, and the
  // `kFull` queued rows.
  EXPECT_EQ(after->Int(0), kCallers - 1 + 2 + kFull)
      << "the stuck and queued rows written once the lock went";
  EXPECT_EQ(after->Int(1), 0) << "the row given up before a writer took it is not written";
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(wrongLoop, 0);
}

TEST_F(AuditTest, AuditFailureLeavesTheVerdict) {
  auto svc = service(repo);
  // Account "abc" makes the repository drop the row. The verdict must stay OK with nothing
  // written, and without strict mode no error is returned.
  VerifyOutput ok =
      RunBlocking(svc->Verify(Context::Background(), report("src_1.5", "abc")));  // dropped: no account
  // From here on the table refuses every verified row.
  ASSERT_TRUE(tdb->Exec("ALTER TABLE advalue_verify_log ADD CONSTRAINT refused_reason CHECK (reason <> '')"));
  refusing = true;
  VerifyOutput failed = RunBlocking(svc->Verify(Context::Background(), report("src_1.5")));
  for (const auto* out : {&ok, &failed}) {
    EXPECT_TRUE(out->result.OK);
    // Both verdicts carry the full value despite the audit outcome: 1.5 × 7.2 × 1,000,000 =
    // 10800000.
    EXPECT_EQ(out->result.ValueMicros, 10800000);
    EXPECT_FALSE(out->err);
  }
  EXPECT_EQ(count(), 0);
  // Four warnings come from the two calls. The checks pin down the service's warnings: one for the
  // row it dropped on purpose, and one for the insert the table refused.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(
      warnings[1],
      "svc: advalue: 事件 ad_ecpm_verified **未落库（主动丢弃）**: advalue: 缺少 account_id，已丢弃该行审计");
  EXPECT_EQ(warnings[3].rfind(
                "svc: advalue: 事件 ad_ecpm_verified 落库失败: advalue: 写 advalue_verify_log 失败: ", 0),
            0u)
      << warnings[3];

  // Strict mode hands the audit error to the caller; the result is the same.
  svc->SetStrict(true);
  VerifyOutput strict = RunBlocking(svc->Verify(Context::Background(), report("src_1.5")));
  EXPECT_TRUE(strict.result.OK);
  EXPECT_EQ(strict.result.ValueMicros, 10800000);
  // In strict mode the verdict is unchanged, and `err` carries the database's refusal, which `Is`
  // can match against `db::ErrStatementRefused`.
  EXPECT_TRUE(Is(strict.err, db::ErrStatementRefused)) << strict.err.message();
}

TEST_F(AuditTest, ServiceWithoutDecryptorOrRepository) {
  // A service with no decryptor returns `ErrNoDecryptor` with a degraded, non-OK result and empty
  // currency and source. It warns once and writes no audit row even though a repository is
  // present.
  auto noDec = NewService(nullptr, {}, repo);
  noDec->SetWarn([this](const std::string& m) { warnings.push_back(m); });
  VerifyOutput out = RunBlocking(noDec->Verify(Context::Background(), report("src_1.5")));
  EXPECT_TRUE(Is(out.err, ErrNoDecryptor));
  EXPECT_EQ(out.result.Code, 5103);
  EXPECT_EQ(out.result.Reason, "解密器未配置（wiring 缺失）");
  EXPECT_TRUE(out.result.Degraded);
  EXPECT_FALSE(out.result.OK);
  EXPECT_EQ(out.result.Currency, "");
  EXPECT_EQ(out.result.Source, "");
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "advalue: Decryptor 未注入（wiring 缺失）——校验未执行，且**不会留下任何审计行**"});
  EXPECT_EQ(count(), 0);

  warnings.clear();
  // With no repository the service still verifies. An empty account then draws no warning, because
  // there is nowhere to write a row.
  VerifyOutput noRepo = RunBlocking(service(nullptr)->Verify(Context::Background(), report("src_1.5", "")));
  EXPECT_TRUE(noRepo.result.OK);
  EXPECT_FALSE(noRepo.err);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(AuditTest, SamplingOfVerifiedEvents) {
  auto svc = service(repo);
  VerifyInput bad = report("src_1.5");
  bad.SecretID = "";
  // A sample rate of 0 skips every verified row but not failed ones. A failure is written whatever
  // the rate.
  svc->SetOptions({.OKSampleRate = 0});
  EXPECT_TRUE(RunBlocking(svc->Verify(Context::Background(), report("src_1.5"))).result.OK);
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(
      RunBlocking(svc->Verify(Context::Background(), bad)).result.OK);  // failures are always written
  EXPECT_EQ(count(), 1);

  EventRecord verified = record({{"code", int64_t{0}}});
  EventRecord failed = record({{"code", std::string("5102")}});
  svc->SetOptions({.OKSampleRate = 1});
  // A rate of 1 must always log a verified record, and at 0.5 a failed record, with its code given
  // as the string "5102", is still logged.
  EXPECT_TRUE(svc->shouldLog(verified));
  svc->SetOptions({.OKSampleRate = 0.5});
  EXPECT_TRUE(svc->shouldLog(failed));
  int written = 0;
  for (int i = 0; i < 200; i++) written += svc->shouldLog(verified) ? 1 : 0;
  // Independent draws: both outcomes turn up (the chance of either count being 0 is 2^-200).
  EXPECT_GT(written, 0);
  EXPECT_LT(written, 200);
}

TEST_F(AuditTest, TextsThatAreNotUtf8AreStillAudited) {
  // A forged report with bytes that are not UTF-8 in the plaintext or the headers must still
  // leave its row; the table would refuse such bytes as they stand.
  auto svc = service(repo);
  // Invalid bytes are replaced by the UTF-8 replacement character (EF BF BD) before the insert.
  // Each test below checks how many replacements a field gets: one for "t\xc3" and two for
  // "s\xfe\xfd".
  VerifyInput in = report("\xff_1.5");
  in.AppCode = "\xff";
  in.Platform = "t\xc3";
  in.SlotID = "s\xfe\xfd";
  VerifyOutput out = RunBlocking(svc->Verify(Context::Background(), in));
  EXPECT_TRUE(out.result.OK);
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  in = report("src_1.5");
  // An ad source ID that differs from the decrypted one gives code 5112. The row is still written,
  // with its invalid event ID replaced in the same way.
  in.AdSourceID = "\x80";  // contradicts the plaintext: tampered, and audited as such
  in.EventID = "e\xff";
  EXPECT_EQ(RunBlocking(svc->Verify(Context::Background(), in)).result.Code, 5112);
  EXPECT_TRUE(warnings.empty()) << warnings.front();

  auto rows = handle->Query(Context::Background(),
                            "SELECT ad_source_id, app_code, platform, ad_slot, event_id, verify_code "
                            "FROM advalue_verify_log ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const std::string bad = "\xEF\xBF\xBD";
  EXPECT_EQ((*rows)[0].String(0), bad);
  EXPECT_EQ((*rows)[0].String(1), bad);
  EXPECT_EQ((*rows)[0].String(2), "t" + bad);
  EXPECT_EQ((*rows)[0].String(3), "s" + bad + bad);
  EXPECT_EQ((*rows)[0].Int(5), 0);
  EXPECT_EQ((*rows)[1].String(0), "src");
  EXPECT_EQ((*rows)[1].String(4), "e" + bad);
  EXPECT_EQ((*rows)[1].Int(5), 5112);
}

TEST_F(AuditTest, NonFiniteEcpmIsStillAudited) {
  // The columns hold no NaN or infinity; the row must not be lost for it.
  auto svc = service(repo);
  // Checks that the row is still written when the ECPM is not finite. NaN is stored as 0, positive
  // infinity as the largest double, and negative infinity as the lowest double. The checks also
  // expect NaN to verify OK, while the infinite values get codes 5114 and 5113.
  EXPECT_TRUE(RunBlocking(svc->Verify(Context::Background(), report("src_nan"))).result.OK);
  EXPECT_EQ(RunBlocking(svc->Verify(Context::Background(), report("src_inf"))).result.Code, 5114);
  EXPECT_EQ(RunBlocking(svc->Verify(Context::Background(), report("src_-Infinity"))).result.Code, 5113);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  auto rows = handle->Query(Context::Background(),
                            "SELECT verify_code, ecpm_usd FROM advalue_verify_log ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Double(1), 0);
  EXPECT_EQ((*rows)[1].Double(1), std::numeric_limits<double>::max());
  EXPECT_EQ((*rows)[2].Double(1), std::numeric_limits<double>::lowest());
}

}  // namespace
}  // namespace ht::advalue
