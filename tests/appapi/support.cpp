/*
 * Runs app handlers in-process against one test database per suite and decodes their JSON
 * envelopes for the checks. SetUpTestSuite makes the database and one shared handle. SetUp skips
 * the test when there is no database, empties every table, and rebuilds deps around a clock lambda
 * that reads the fixture's clock member, so tests move time by assigning clock before a call. call
 * and callRequest attach an identity, run the handler to completion with RunBlocking and hand the
 * response to decode. sql, scalar, row and addTask reach the tables directly for setup and checks.
 */
#include "support.h"

#include <ctime>

#include "appapi/wallet.h"
#include "auth/middleware.h"

namespace ht::appapi::testing {

namespace {
// The data member exactly as the handler wrote it, key order included.
std::string rawData(const std::string& body) {
  // Slices the text between the first "data": and the last ,"req_id":, so data must come directly
  // before req_id in the envelope; either marker missing gives "". For
  // {"code":0,"data":{"a":1},"req_id":"x"} the result is {"a":1}.
  size_t start = body.find("\"data\":");
  size_t end = body.rfind(",\"req_id\":");
  if (start == std::string::npos || end == std::string::npos) return "";
  // 7 is the length of "data":.
  start += 7;
  return body.substr(start, end - start);
}
}  // namespace

std::string Answer::dataText() const { return rawData(body); }

// Gives -1 both for a missing key and for a value that is not an integer.
int64_t Answer::Int(std::string_view key) const {
  const json::Value* v = data.Find(key);
  if (!v) return -1;
  auto n = json::ToInt(*v);
  return n.ok() ? *n : -1;
}

std::string Answer::Str(std::string_view key) const {
  const json::Value* v = data.Find(key);
  return v ? v->text : "";
}

Answer decode(const http::Response& res) {
  Answer a;
  a.status = res.status;
  a.body = res.body;
  auto v = json::Parse(res.body);
  if (!v.ok()) return a;
  // A code that is not an integer stays -1. An unparseable body returns early, keeping status and
  // body with code -1 and an empty msg.
  if (const json::Value* c = v->Find("code")) a.code = json::ToInt(*c).ok() ? *json::ToInt(*c) : -1;
  if (const json::Value* m = v->Find("msg")) a.msg = m->text;
  if (const json::Value* d = v->Find("data")) a.data = *d;
  return a;
}

SysClock::time_point localTime(int y, int mon, int d, int h, int min, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  // -1 lets mktime choose whether daylight saving applies, so the fields always read as local
  // wall-clock time.
  tm.tm_isdst = -1;
  return SysClock::from_time_t(mktime(&tm));
}

void AppAPIDBTest::SetUpTestSuite() {
  tdb = testutil::TestDatabase::Create("appapi");
  // With no test database tdb stays null and every test skips in SetUp. A failed Open leaves dbh
  // null, and SetUp then fails on its assertion instead.
  if (!tdb) return;
  auto h = db::Open(tdb->config());
  if (h.ok()) dbh = *h;
}

void AppAPIDBTest::TearDownTestSuite() {
  dbh.reset();
  tdb.reset();
}

void AppAPIDBTest::SetUp() {
  if (!tdb) GTEST_SKIP() << testutil::TestDatabase::SkipReason();
  ASSERT_TRUE(dbh);
  // Every table is emptied, so each test sees only the rows it inserts.
  for (const char* t : {"task_definition", "task_progress", "wallet_account", "coin_ledger", "signin_record",
                        "account", "identity", "exchange_item", "exchange_order", "withdraw_order",
                        "redpacket_group", "redpacket_join", "relation"}) {
    sql(std::string("DELETE FROM ") + t);
  }
  clock = SysClock::now();
  deps.db = dbh;
  deps.wallets = newWalletReader(dbh);
  // The lambda captures this and reads clock on each call, so a later assignment to clock moves
  // the handler's "now".
  deps.now = [this] { return clock; };
}

Answer AppAPIDBTest::call(appHandler h, std::optional<int64_t> account, std::string body, std::string query) {
  http::Request r;
  r.method = "POST";
  r.body = std::move(body);
  r.query = std::move(query);
  return callRequest(h, account, r);
}

Answer AppAPIDBTest::callRequest(appHandler h, std::optional<int64_t> account, const http::Request& r) {
  Context ctx = Context::Background().WithCancel();
  if (account) auth::setAuthIdentity(ctx, {*account, *account + 1, 0});
  return decode(RunBlocking(h(r, ctx, deps)));
}

// extraCols and extraVals are pasted into the SQL text and must begin with a comma, as in ",
// sort_no, target" with ", 20, 7". A failed insert records a test failure and returns 0.
int64_t AppAPIDBTest::addTask(const std::string& key, const std::string& type, int reward,
                              const std::string& extraCols, const std::string& extraVals) {
  auto res = dbh->Exec(Context::Background(),
                       "INSERT INTO task_definition (task_key, title, type, reward_coins" + extraCols +
                           ") VALUES (?, ?, ?, ?" + extraVals + ")",
                       {key, "title " + key, type, reward});
  EXPECT_TRUE(res.ok()) << res.error().message();
  return res.ok() ? res->LastInsertID : 0;
}

void AppAPIDBTest::sql(const std::string& text) {
  auto res = dbh->Exec(Context::Background(), text);
  // An ASSERT inside a void helper returns only from sql, so the calling test goes on after a
  // failed statement.
  ASSERT_TRUE(res.ok()) << text << ": " << res.error().message();
}

int64_t AppAPIDBTest::scalar(const std::string& query) {
  auto r = dbh->QueryRow(Context::Background(), query);
  EXPECT_TRUE(r.ok()) << query << ": " << r.error().message();
  // A failed query records a failure and yields -1.
  return r.ok() ? r->Int(0) : -1;
}

std::optional<db::Row> AppAPIDBTest::row(const std::string& query) {
  auto r = dbh->QueryRow(Context::Background(), query);
  // A failed query yields nullopt without recording a test failure; callers check it with
  // ASSERT_TRUE.
  if (!r.ok()) return std::nullopt;
  return *r;
}

}  // namespace ht::appapi::testing
