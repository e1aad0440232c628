// The Redis client against real redis-server processes.
#include "kvstore/redis.h"

#include <gtest/gtest.h>

#include <thread>

#include "kvstore/support.h"

namespace ht::kvstore {
namespace {

using namespace std::chrono_literals;
using resp::Reply;
using testing::RawRedis;
using testing::RedisServer;

class RedisServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TestRedisAddr().empty()) GTEST_SKIP() << "HT_TEST_REDIS_ADDR not set";
  }
  Context ctx_ = Context::Background();
};

TEST_F(RedisServerTest, AuthAndSelect) {
  RedisServer srv({"--requirepass", "pw-for-test"});
  Redis r(srv.Addr(), "pw-for-test", 3, 2s);
  ASSERT_NO_ERR(r.Set(ctx_, "k", "in-db-3", 0s));
  EXPECT_EQ(*r.Get(ctx_, "k"), "in-db-3");

  RawRedis raw(srv.Addr());
  EXPECT_EQ(raw.Cmd({"AUTH", "pw-for-test"}), Reply::Status("OK"));
  EXPECT_EQ(raw.Cmd({"GET", "k"}), Reply::NilBulk()) << "db 0 must not hold the key";
  EXPECT_EQ(raw.Cmd({"SELECT", "3"}), Reply::Status("OK"));
  EXPECT_EQ(raw.Cmd({"GET", "k"}), Reply::Bulk("in-db-3"));
}

TEST_F(RedisServerTest, HandshakeRefusals) {
  RedisServer srv({"--requirepass", "pw-for-test"});
  const struct {
    std::string password;
    int64_t db;
    std::string wantPrefix;
  } cases[] = {
      {"wrong", 0, "kvstore: AUTH rejected: WRONGPASS"},
      {"pw-for-test", 99, "kvstore: SELECT 99 rejected: ERR DB index is out of range"},
  };
  for (const auto& c : cases) {
    Redis r(srv.Addr(), c.password, c.db, 2s);
    Error err = r.Ping(ctx_);
    EXPECT_EQ(err.message().rfind(c.wantPrefix, 0), 0u) << err.message();
    EXPECT_FALSE(IsNetErr(err));
  }
  // Without a password the server answers each command with an error reply; the client passes
  // it on and keeps its connection.
  Redis open(srv.Addr(), "", 0, 2s);
  EXPECT_EQ(open.Get(ctx_, "k").error().message(), "NOAUTH Authentication required.");
  EXPECT_EQ(open.Incr(ctx_, "k").error().message(), "NOAUTH Authentication required.");
  RawRedis raw(srv.Addr());
  ASSERT_EQ(raw.Cmd({"AUTH", "pw-for-test"}), Reply::Status("OK"));
  auto info = raw.Cmd({"INFO", "stats"});
  EXPECT_NE(info.str.find("total_connections_received:5\r\n"), std::string::npos)
      << "2 refused handshakes + 1 kept connection + the raw client + the readiness probe";
}

TEST_F(RedisServerTest, ReconnectsAfterTheServerClosedTheConnection) {
  RedisServer srv;
  Redis r(srv.Addr(), "", 0, 2s);
  ASSERT_NO_ERR(r.Set(ctx_, "k", "v", 0s));
  RawRedis raw(srv.Addr());
  // Kills every other client, which is only ours.
  EXPECT_EQ(raw.Cmd({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), Reply::Integer(1));
  auto got = r.Get(ctx_, "k");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "v");
}

TEST_F(RedisServerTest, ServerGoneFailsWithTheDialError) {
  auto srv = std::make_unique<RedisServer>();
  const std::string addr = srv->Addr();
  Redis r(addr, "", 0, 2s);
  ASSERT_NO_ERR(r.Ping(ctx_));
  srv->Stop();
  Error err = r.Ping(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("kvstore: dial " + addr + ":", 0), 0u) << err.message();
}

// Many callers share the one connection, their commands pipelined together: each must get the
// reply to its own command, on keys of its own, whatever else was in the batch.
TEST_F(RedisServerTest, ConcurrentCallersEachGetTheirOwnReply) {
  Redis r(testing::TestRedisAddr(), "", 0, 5s);
  const std::string prefix = testing::UniquePrefix() + "pipe:";
  constexpr int kThreads = 32;
  constexpr int kOps = 500;
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      const Context ctx = Context::Background().WithTimeout(30s);
      const std::string k = prefix + std::to_string(t) + ":k";
      const std::string n = prefix + std::to_string(t) + ":n";
      auto& bad = wrong[static_cast<size_t>(t)];
      auto check = [&](bool ok, int i, const std::string& what) {
        if (!ok) bad.push_back("op " + std::to_string(i) + ": " + what);
      };
      std::string v;
      int64_t count = 0;
      for (int i = 0; i < kOps; i++) {
        switch (i % 6) {
          case 0: {
            v = std::to_string(t) + "/" + std::to_string(i);
            Error err = r.Set(ctx, k, v, 60s);
            check(!err, i, "SET " + err.message());
            break;
          }
          case 1: {
            auto got = r.Get(ctx, k);
            check(got.ok() && *got == v, i, "GET " + (got.ok() ? *got : got.error().message()));
            break;
          }
          case 2: {
            auto got = r.Incr(ctx, n);
            check(got.ok() && *got == ++count, i,
                  "INCR " + (got.ok() ? std::to_string(*got) : got.error().message()));
            break;
          }
          case 3: {
            auto got = r.TTL(ctx, k);
            check(got.ok() && *got > 0s && *got <= 60s, i, "TTL");
            break;
          }
          case 4: {
            auto got = r.Remove(ctx, k);
            check(got.ok() && *got, i, "DEL " + (got.ok() ? std::to_string(*got) : got.error().message()));
            break;
          }
          case 5: {
            auto first = r.SetNX(ctx, k, v + "nx", 60s);
            auto second = r.SetNX(ctx, k, "other", 60s);
            check(first.ok() && *first && second.ok() && !*second, i, "SETNX");
            auto got = r.Get(ctx, k);
            check(got.ok() && *got == v + "nx", i, "GET after SETNX");
            break;
          }
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int t = 0; t < kThreads; t++) {
    EXPECT_TRUE(wrong[static_cast<size_t>(t)].empty())
        << "thread " << t << ": " << wrong[static_cast<size_t>(t)].size() << " wrong, first "
        << wrong[static_cast<size_t>(t)].front();
  }
}

// Redis stopped with its socket open and silent: every caller, queued or on the wire, returns
// by its own deadline; once Redis runs again the client recovers without help.
TEST_F(RedisServerTest, StalledServerReleasesEveryCallerAtItsDeadline) {
  RedisServer srv;
  // The client's own timeouts far beyond the callers' deadlines, so only those can end the waits.
  Redis r(srv.Addr(), "", 0, 30s);
  ASSERT_NO_ERR(r.Set(ctx_, "k", "v", 0s));
  srv.Pause();
  std::vector<Error> errs(50);
  std::vector<std::chrono::steady_clock::duration> took(errs.size());
  std::vector<std::thread> ts;
  for (size_t i = 0; i < errs.size(); i++) {
    ts.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      errs[i] = r.Get(Context::Background().WithTimeout(1s), "k").error();
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& t : ts) t.join();
  // A caller's own deadline, or the read timeout of a batch bounded by an earlier caller's; either
  // way long before the client's 30 s.
  for (size_t i = 0; i < errs.size(); i++) {
    EXPECT_TRUE(Is(errs[i], ErrDeadlineExceeded) || Is(errs[i], ErrTimeout))
        << i << ": " << errs[i].message();
    EXPECT_LT(took[i], 15s) << i;
  }
  srv.Resume();
  auto got = r.Get(ctx_, "k");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "v");
}

}  // namespace
}  // namespace ht::kvstore
