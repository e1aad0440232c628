// The Redis client against real redis-server processes.
#include "kvstore/redis.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ht::kvstore
