// A stalled dependency on the real binary: MariaDB or Redis stopped by SIGSTOP, so their sockets
// stay open and silent. Every request still answers by its deadline (10 s) plus a margin, the
// health check keeps answering, and the server recovers without a restart once they resume.
// The suite owns its MariaDB and Redis, since it stops them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "core/json.h"
#include "jwtkit/jwt.h"
#include "testutil/mysql_fixture.h"
#include "testutil/server_process.h"
#include "testutil/services.h"

namespace ht::testutil {
namespace {

using std::chrono::milliseconds;

constexpr const char* kSecret = "e2e-stall-secret-0123456789abcdef0";
// The request deadline plus the margin a request may take beyond it.
constexpr milliseconds kAnswerWithin{13000};
constexpr milliseconds kHealthWithin{1000};

Headers auth(int64_t account) {
  int64_t now = time(nullptr);
  auto t = jwtkit::Sign(
      kSecret, {account, account + 1, 0, "jti-" + std::to_string(account), "access", now, now + 3600});
  return {{"Authorization", "Bearer " + (t.ok() ? *t : std::string())}};
}

int64_t envelopeCode(const HttpResponse& r) {
  auto v = json::Parse(r.body);
  if (!v.ok()) return -1;
  auto* c = v->Find("code");
  return c ? *json::ToInt(*c) : -1;
}

// Resumes a paused process on every way out of a test.
struct ResumeOnExit {
  pid_t pid;
  ~ResumeOnExit() { Services::Resume(pid); }
};

class StallE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = Services::Start().release();
    if (!svc_) return;
    tdb_ = svc_->Database("stall_e2e").release();
    if (!tdb_) return;
    const config::Config& c = tdb_->config();
    srv_ = new ServerProcess(WithDatabase(
        c, {{"APP_ENV", "dev"}, {"REDIS_ADDR", svc_->Env("HT_REDIS_ADDR")}, {"JWT_SECRET", kSecret}}));
    started_ = srv_->Start();
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete tdb_;
    delete svc_;
    srv_ = nullptr;
    tdb_ = nullptr;
    svc_ = nullptr;
  }
  void SetUp() override {
    if (!svc_) GTEST_SKIP() << Services::SkipReason();
    if (!tdb_) GTEST_SKIP() << TestDatabase::SkipReason();
    ASSERT_TRUE(started_) << srv_->Log();
  }

  HttpResponse wallet(int64_t account, milliseconds within = kAnswerWithin) {
    return HttpDoWithin(within, "127.0.0.1", srv_->Port(), "GET", "/v1/wallet", auth(account));
  }

  // n concurrent wallet reads; the answers, status 0 where none came within kAnswerWithin. With
  // refreshToo, a token refresh (Redis only) is also checked to answer at once during the stall.
  std::vector<HttpResponse> concurrentWallets(int n, bool refreshToo = false) {
    std::vector<HttpResponse> out(n);
    std::vector<std::thread> threads;
    std::atomic<int64_t> slowestMs{0};
    for (int i = 0; i < n; i++) {
      threads.emplace_back([&, i] {
        auto start = std::chrono::steady_clock::now();
        out[i] = wallet(100 + i);
        int64_t ms =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
        for (int64_t seen = slowestMs.load(); ms > seen && !slowestMs.compare_exchange_weak(seen, ms);) {
        }
      });
    }
    // Meanwhile the health check answers at once: it needs neither dependency nor a worker.
    for (int i = 0; i < 6; i++) {
      std::this_thread::sleep_for(milliseconds(500));
      auto h = HttpDoWithin(kHealthWithin, "127.0.0.1", srv_->Port(), "GET", "/healthz");
      EXPECT_EQ(h.status, 200) << "health check " << i << " during the stall";
      if (refreshToo) {
        // An unknown token: the answer needs one Redis command and no database.
        auto f = HttpDoWithin(kHealthWithin, "127.0.0.1", srv_->Port(), "POST", "/v1/auth/token/refresh", {},
                              R"({"refresh_token":"unknown-token-)" + std::to_string(i) + R"("})");
        EXPECT_EQ(f.status, 401) << "refresh " << i << " during the stall: " << f.body;
        EXPECT_EQ(envelopeCode(f), 2003) << f.body;
      }
    }
    for (auto& t : threads) t.join();
    // For the record only; the bound is the client's receive timeout above.
    std::cout << "[ stall    ] slowest of " << n << " answers: " << slowestMs.load() << " ms\n";
    return out;
  }

  // An ad verification with no keys configured: its verdict (5103) needs no database, its audit
  // row does.
  HttpResponse adVerify() {
    return HttpDoWithin(kAnswerWithin, "127.0.0.1", srv_->Port(), "POST", "/v1/ad/verify", {},
                        R"({"account_id":"5","enc_ecpm":"x","secret_id":"s"})");
  }

  // The server serves wallet reads again, without a restart.
  void expectRecovered() {
    HttpResponse r;
    for (int i = 0; i < 20; i++) {
      r = wallet(7, kAnswerWithin);
      if (r.status == 200) break;
      std::this_thread::sleep_for(milliseconds(250));
    }
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(envelopeCode(r), 0) << r.body;
  }

  static inline Services* svc_ = nullptr;
  static inline TestDatabase* tdb_ = nullptr;
  static inline ServerProcess* srv_ = nullptr;
  static inline bool started_ = false;
};

TEST_F(StallE2E, StoppedDatabaseHoldsEveryRequestNoLongerThanItsDeadline) {
  ASSERT_EQ(wallet(1).status, 200) << "the wallet reads before the stall";
  ASSERT_EQ(adVerify().status, 200) << "an ad verification before the stall";
  {
    ResumeOnExit resume{svc_->MysqlPid()};
    Services::Pause(svc_->MysqlPid());
    // Ad verifications meanwhile, more than the audit's two writers: each waits for its audit row
    // no longer than its deadline and then answers with its verdict (the lost row is only logged).
    std::vector<HttpResponse> verdicts(12);
    std::vector<std::thread> verifiers;
    for (size_t i = 0; i < verdicts.size(); i++) verifiers.emplace_back([&, i] { verdicts[i] = adVerify(); });
    // More requests than the 64 workers and the 20 connections of the pool.
    auto answers = concurrentWallets(80, true);
    for (auto& t : verifiers) t.join();
    for (size_t i = 0; i < verdicts.size(); i++) {
      ASSERT_EQ(verdicts[i].status, 200) << "ad verification " << i << ": " << verdicts[i].body;
      EXPECT_NE(verdicts[i].body.find(R"("code":5103)"), std::string::npos) << verdicts[i].body;
    }
    for (size_t i = 0; i < answers.size(); i++) {
      const auto& r = answers[i];
      ASSERT_NE(r.status, 0) << "request " << i << " got no answer within the deadline and margin";
      // The wallet route's answer for a database failure.
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(envelopeCode(r), 9000) << r.body;
    }
  }
  expectRecovered();
}

TEST_F(StallE2E, StoppedRedisHoldsEveryRequestNoLongerThanItsDeadline) {
  ASSERT_EQ(wallet(2).status, 200) << "the wallet reads before the stall";
  {
    ResumeOnExit resume{svc_->RedisPid()};
    Services::Pause(svc_->RedisPid());
    auto answers = concurrentWallets(50);
    for (size_t i = 0; i < answers.size(); i++) {
      const auto& r = answers[i];
      ASSERT_NE(r.status, 0) << "request " << i << " got no answer within the deadline and margin";
      // The token check cannot read the revocation list: the request is refused as unauthenticated.
      EXPECT_EQ(r.status, 401) << r.body;
      EXPECT_EQ(envelopeCode(r), 2001) << r.body;
    }
  }
  expectRecovered();
}

// A client that hangs up while its sign-in waits on a stopped database cancels the request: once
// MariaDB resumes, the transaction goes no further than the statement already sent, so no reward
// is written for an answer nobody reads, and the next sign-in of the day is the first.
TEST_F(StallE2E, ClientThatHangsUpDuringTheStallLeavesNoSignIn) {
  constexpr int64_t kAccount = 900;
  {
    ResumeOnExit resume{svc_->MysqlPid()};
    Services::Pause(svc_->MysqlPid());
    int fd = Dial("127.0.0.1", srv_->Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, RequestBytes("127.0.0.1", "POST", "/v1/signin", "", auth(kAccount)));
    // The request reaches the stopped database before the client gives up.
    std::this_thread::sleep_for(milliseconds(300));
    close(fd);
    std::this_thread::sleep_for(milliseconds(300));
  }
  // Long enough for a request that was not cancelled to finish its transaction.
  std::this_thread::sleep_for(milliseconds(1000));
  auto r = HttpDoWithin(kAnswerWithin, "127.0.0.1", srv_->Port(), "POST", "/v1/signin", auth(kAccount));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(envelopeCode(r), 0) << "the abandoned sign-in was written: " << r.body;
}

// A stop signal while a sign-in waits on a stopped database: the server lets the sign-in finish
// once the database answers, writes its answer, and exits 0; the answer tells the truth about what
// was committed.
TEST_F(StallE2E, StopDuringAStalledSignInAnswersWhatWasCommitted) {
  constexpr int64_t kAccount = 901;
  ServerProcess own(WithDatabase(
      tdb_->config(),
      {{"APP_ENV", "dev"}, {"REDIS_ADDR", svc_->Env("HT_REDIS_ADDR")}, {"JWT_SECRET", kSecret}}));
  ASSERT_TRUE(own.Start()) << own.Log();
  HttpResponse first;
  {
    ResumeOnExit resume{svc_->MysqlPid()};
    Services::Pause(svc_->MysqlPid());
    std::thread client([&] {
      first = HttpDoWithin(kAnswerWithin, "127.0.0.1", own.Port(), "POST", "/v1/signin", auth(kAccount));
    });
    std::this_thread::sleep_for(milliseconds(300));  // the sign-in reaches the stopped database
    own.Signal(SIGTERM);
    std::this_thread::sleep_for(milliseconds(1000));
    Services::Resume(svc_->MysqlPid());
    client.join();
  }
  EXPECT_EQ(own.Wait(), 0) << own.Log();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(envelopeCode(first), 0) << first.body;
  // Committed as answered: the day's second sign-in, on the other server, is refused.
  auto second = HttpDoWithin(kAnswerWithin, "127.0.0.1", srv_->Port(), "POST", "/v1/signin", auth(kAccount));
  EXPECT_EQ(envelopeCode(second), 1006) << second.body;
}

}  // namespace
}  // namespace ht::testutil
