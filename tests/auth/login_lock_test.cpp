// The store-backed lock and concurrent first logins: parallel logins of one new WeChat user, or on
// one new phone, must settle on a single account.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "auth/login.h"
#include "authapp/mem_repo.h"
#include "authapp/repo.h"
#include "core/loop.h"
#include "http/event_loop.h"
#include "kvstore/memory.h"
#include "kvstore/redis.h"
#include "testutil/mysql_fixture.h"
#include "testutil/when_all.h"

namespace ht::auth {
namespace {

const Context bg = Context::Background();

std::shared_ptr<kvstore::Store> redisOrNull() {
  const char* addr = std::getenv("HT_TEST_REDIS_ADDR");
  if (!addr || !*addr) return nullptr;
  return kvstore::NewRedis(addr, "", 0, std::chrono::seconds(2));
}

// A memory store with one fault. stalls: it stops answering once the lock is taken, as a stalled
// Redis does (a read or the release waits for its context's deadline, or 5 s without one).
// refusesScripts: the one-step release is refused, as by a Redis that allows no scripts.
class FaultyStore final : public kvstore::Store {
 public:
  enum class Fault { stalls, refusesScripts };
  explicit FaultyStore(Fault f) : fault_(f) {}
  Error Del(const Context& ctx, std::string_view key) override { return mem_.Del(ctx, key); }
  Error Expire(const Context& ctx, std::string_view key, std::chrono::nanoseconds ttl) override {
    return mem_.Expire(ctx, key, ttl);
  }
  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    if (fault_ == Fault::refusesScripts) return mem_.Get(ctx, key);
    const auto until = ctx.Deadline().value_or(Context::Clock::now() + std::chrono::seconds(5));
    std::this_thread::sleep_until(until);
    return ErrDeadlineExceeded;
  }
  Result<int64_t> Incr(const Context& ctx, std::string_view key) override { return mem_.Incr(ctx, key); }
  Error Ping(const Context& ctx) override { return mem_.Ping(ctx); }
  Error Set(const Context& ctx, std::string_view key, std::string_view value,
            std::chrono::nanoseconds ttl) override {
    return mem_.Set(ctx, key, value, ttl);
  }
  Result<bool> SetNX(const Context& ctx, std::string_view key, std::string_view value,
                     std::chrono::nanoseconds ttl) override {
    return mem_.SetNX(ctx, key, value, ttl);
  }
  Result<std::chrono::nanoseconds> TTL(const Context& ctx, std::string_view key) override {
    return mem_.TTL(ctx, key);
  }
  Result<bool> Remove(const Context& ctx, std::string_view key) override { return mem_.Remove(ctx, key); }
  Result<bool> RemoveIfHolds(const Context& ctx, std::string_view, std::string_view) override {
    if (fault_ == Fault::refusesScripts) return NewError("ERR unknown command 'EVAL'");
    const auto until = ctx.Deadline().value_or(Context::Clock::now() + std::chrono::seconds(5));
    std::this_thread::sleep_until(until);
    return ErrDeadlineExceeded;
  }

 private:
  Fault fault_;
  kvstore::Memory mem_;
};

TEST(KvLocker, KeyIsADigest) {
  std::string k = kvLocker::storeKey("login:dev:my-phone");
  EXPECT_EQ(k.rfind("auth:lock:", 0), 0u);
  EXPECT_EQ(k.size(), std::string("auth:lock:").size() + 32);
  EXPECT_EQ(k.find("my-phone"), std::string::npos);
  EXPECT_NE(k, kvLocker::storeKey("login:dev:other"));
}

TEST(KvLocker, ExcludesOtherHoldersAndReleases) {
  std::vector<std::shared_ptr<kvstore::Store>> stores = {std::make_shared<kvstore::Memory>()};
  if (auto r = redisOrNull()) stores.push_back(r);
  for (auto& kv : stores) {
    kvLocker locker(kv);
    const std::string key = "test:excl:" + std::to_string(reinterpret_cast<uintptr_t>(kv.get()));
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int counter = 0;  // deliberately unsynchronised: only the lock protects it
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < 6; t++) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 5; i++) {
          Error err = RunBlocking(locker.WithLock(bg, key, std::chrono::seconds(10), [&]() -> Task<Error> {
            if (inside.fetch_add(1) != 0) overlaps++;
            // Held long enough that holders a lock let in together would meet here.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            counter++;
            inside.fetch_sub(1);
            co_return Error{};
          }));
          EXPECT_FALSE(err) << err.message();
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, 30);
    EXPECT_TRUE(Is(kv->Get(bg, kvLocker::storeKey(key)).error(), kvstore::ErrNotFound));
  }
}

TEST(KvLocker, LeavesANewHoldersKeyAlone) {
  auto kv = std::make_shared<kvstore::Memory>();
  kvLocker locker(kv);
  const std::string k = kvLocker::storeKey("k");
  Error fnErr = NewError("fn failed");
  Error err = RunBlocking(locker.WithLock(bg, "k", std::chrono::seconds(10), [&]() -> Task<Error> {
    // As if our lock lapsed and another holder took the key.
    EXPECT_FALSE(kv->Set(bg, k, "someone-else", std::chrono::seconds(10)));
    co_return fnErr;
  }));
  EXPECT_TRUE(Is(err, fnErr));
  EXPECT_EQ(*kv->Get(bg, k), "someone-else");
}

// The release keeps the request's deadline (and a moment's grace): a store that stops answering
// while the lock is held must not hold the login's answer for its own timeouts.
TEST(KvLocker, ReleaseWaitsNoLongerThanTheRequest) {
  kvLocker locker(std::make_shared<FaultyStore>(FaultyStore::Fault::stalls));
  const auto start = Context::Clock::now();
  const Context ctx = Context::Root(start + std::chrono::milliseconds(200));
  Error err = RunBlocking(locker.WithLock(ctx, "test:stalled", std::chrono::seconds(10),
                                          []() -> Task<Error> { co_return Error{}; }));
  EXPECT_FALSE(err) << err.message();
  EXPECT_LT(Context::Clock::now() - start, std::chrono::seconds(2));
}

// A store that refuses the one-step release (a Redis without scripting) still gets the lock back.
TEST(KvLocker, ReleasedWhereTheStoreRefusesScripts) {
  auto kv = std::make_shared<FaultyStore>(FaultyStore::Fault::refusesScripts);
  kvLocker locker(kv);
  Error err = RunBlocking(locker.WithLock(bg, "test:noscripts", std::chrono::seconds(10),
                                          []() -> Task<Error> { co_return Error{}; }));
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(Is(kv->Get(bg, kvLocker::storeKey("test:noscripts")).error(), kvstore::ErrNotFound));
}

TEST(KvLocker, GivesUpWithoutRunning) {
  auto kv = std::make_shared<kvstore::Memory>();
  kvLocker locker(kv);
  ASSERT_FALSE(kv->Set(bg, kvLocker::storeKey("held"), "other", std::chrono::seconds(30)));
  bool ran = false;
  const Context shortCtx = bg.WithTimeout(std::chrono::milliseconds(100));
  Error err = RunBlocking(locker.WithLock(shortCtx, "held", std::chrono::seconds(10), [&]() -> Task<Error> {
    ran = true;
    co_return Error{};
  }));
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.message();
  EXPECT_FALSE(ran);

  // A store that cannot be reached fails the lock instead of running unprotected.
  kvLocker unreachable(kvstore::NewRedis("127.0.0.1:1", "", 0, std::chrono::milliseconds(200)));
  err = RunBlocking(unreachable.WithLock(bg, "k", std::chrono::seconds(10), [&]() -> Task<Error> {
    ran = true;
    co_return Error{};
  }));
  EXPECT_TRUE(err);
  EXPECT_FALSE(ran);
}

// WeChat stand-in: the code names the user.
struct codeIsUser final : wechatlogin::WechatAPI {
  Task<Result<std::optional<wechatlogin::WechatSession>>> Code2Session(const Context&,
                                                                       const std::string& code) override {
    wechatlogin::WechatSession s;
    s.UnionID = "u_" + code;
    s.OpenID = "o_" + code;
    co_return std::optional<wechatlogin::WechatSession>(s);
  }
};

struct parallelOutcome {
  std::set<int64_t> accounts;  // accounts of the successful logins
  int ok = 0;
  int newUsers = 0;
  int deviceBound = 0;  // 2011 answers
  int other = 0;
};

// Where the concurrent logins run: a thread each, or all as coroutines on one I/O thread. On one
// thread a login waiting for a lock must suspend, or the holder could never finish and release it.
enum class runOn { threads, oneLoop };

std::shared_ptr<wechatlogin::Service> loginService(std::shared_ptr<wechatlogin::Repo> repo,
                                                   std::shared_ptr<kvstore::Store> kv) {
  return wechatlogin::NewService(repo, std::make_shared<codeIsUser>(),
                                 loginTokenIssuer(newTokenIssuer("test-secret", kv)),
                                 std::make_shared<kvIdempotency>(kv), std::make_shared<kvLocker>(kv), nullptr,
                                 SysClock::now, wechatlogin::Config{2, 7, 30, 24});
}

void tally(parallelOutcome& out, const wechatlogin::LoginOutcome& o) {
  if (o.result && !o.result->Conflict) {
    out.ok++;
    out.accounts.insert(o.result->AccountID);
    if (o.result->IsNewUser) out.newUsers++;
  } else if (wechatlogin::CodeOf(o.err) == 2011) {
    out.deviceBound++;
  } else {
    out.other++;
    ADD_FAILURE() << o.err.message();
  }
}

// Runs the logins (code, device) all at once through one service.
parallelOutcome loginInParallel(std::shared_ptr<wechatlogin::Repo> repo, std::shared_ptr<kvstore::Store> kv,
                                const std::vector<std::pair<std::string, std::string>>& logins,
                                runOn where = runOn::threads) {
  auto svc = loginService(std::move(repo), std::move(kv));
  parallelOutcome out;
  if (where == runOn::oneLoop) {
    std::vector<Task<wechatlogin::LoginOutcome>> tasks;
    for (const auto& [code, device] : logins) tasks.push_back(svc->Login(bg, code, device));
    http::EventLoop loop;
    for (const auto& o : loop.Run(testutil::WhenAll(std::move(tasks)))) tally(out, o);
    return out;
  }
  std::mutex mu;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (const auto& [code, device] : logins) {
    threads.emplace_back([&, code = code, device = device] {
      while (!go.load()) std::this_thread::yield();
      auto o = RunBlocking(svc->Login(bg, code, device));
      std::lock_guard<std::mutex> lock(mu);
      tally(out, o);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  return out;
}

std::vector<std::pair<std::string, std::string>> sameUserSameDevice(const std::string& tag) {
  return std::vector<std::pair<std::string, std::string>>(10, {"alice" + tag, "phone" + tag});
}
std::vector<std::pair<std::string, std::string>> sameUserManyDevices(const std::string& tag) {
  std::vector<std::pair<std::string, std::string>> v;
  for (int i = 0; i < 10; i++) v.emplace_back("bob" + tag, "phone" + tag + "-" + std::to_string(i));
  return v;
}
std::vector<std::pair<std::string, std::string>> manyUsersSameDevice(const std::string& tag) {
  std::vector<std::pair<std::string, std::string>> v;
  for (int i = 0; i < 10; i++) v.emplace_back("carol" + tag + "-" + std::to_string(i), "shared" + tag);
  return v;
}

void expectOneAccount(const parallelOutcome& o, const char* what) {
  EXPECT_EQ(o.ok, 10) << what;
  EXPECT_EQ(o.accounts.size(), 1u) << what;
  EXPECT_EQ(o.newUsers, 1) << what;
}

TEST(ConcurrentFirstLogins, InMemory) {
  auto kv = std::make_shared<kvstore::Memory>();
  auto repo = authapp::newMemAuthRepo();
  expectOneAccount(loginInParallel(repo, kv, sameUserSameDevice("")), "one user, one phone");
  expectOneAccount(loginInParallel(repo, kv, sameUserManyDevices("")), "one user, ten phones");
  auto shared = loginInParallel(repo, kv, manyUsersSameDevice(""));
  EXPECT_EQ(shared.ok, 1);
  EXPECT_EQ(shared.deviceBound, 9);
}

TEST(ConcurrentFirstLogins, MySQLAndRedis) {
  auto tdb = testutil::TestDatabase::Create("login_concurrency");
  auto kv = redisOrNull();
  if (!tdb || !kv) GTEST_SKIP() << "needs HT_TEST_MYSQL_* and HT_TEST_REDIS_ADDR";
  auto handle = db::Open(tdb->config());
  ASSERT_TRUE(handle.ok());
  auto repo = authapp::NewRepo(*handle);
  // Unique per run: the Redis server is shared with other suites.
  const std::string tag = "-" + std::to_string(getpid());
  auto count = [&](const std::string& sql) {
    auto row = (*handle)->QueryRow(bg, sql);
    return row.ok() ? row->Int(0) : -1;
  };

  expectOneAccount(loginInParallel(repo, kv, sameUserSameDevice(tag)), "one user, one phone");
  EXPECT_EQ(count("SELECT COUNT(*) FROM account"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_binding"), 1);

  expectOneAccount(loginInParallel(repo, kv, sameUserManyDevices(tag)), "one user, ten phones");
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity WHERE unionid = 'u_bob" + tag + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_binding WHERE device_fp LIKE 'phone" + tag + "-%'"), 10);

  auto shared = loginInParallel(repo, kv, manyUsersSameDevice(tag));
  EXPECT_EQ(shared.ok, 1);
  EXPECT_EQ(shared.deviceBound, 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_binding WHERE device_fp = 'shared" + tag + "'"), 1);

  // The same races with every login a coroutine on one I/O thread.
  const std::string onLoop = tag + "-loop";
  expectOneAccount(loginInParallel(repo, kv, sameUserSameDevice(onLoop), runOn::oneLoop),
                   "one thread: one user, one phone");
  expectOneAccount(loginInParallel(repo, kv, sameUserManyDevices(onLoop), runOn::oneLoop),
                   "one thread: one user, ten phones");
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity WHERE unionid = 'u_bob" + onLoop + "'"), 1);
  auto sharedOnLoop = loginInParallel(repo, kv, manyUsersSameDevice(onLoop), runOn::oneLoop);
  EXPECT_EQ(sharedOnLoop.ok, 1);
  EXPECT_EQ(sharedOnLoop.deviceBound, 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_binding WHERE device_fp = 'shared" + onLoop + "'"), 1);
}

}  // namespace
}  // namespace ht::auth
