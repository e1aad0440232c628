// The Redis client against a scripted peer: exact bytes on the wire, reply mapping, protocol
// violations, limits, timeouts, when a command may go out a second time, and how concurrent
// callers share the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "kvstore/redis.h"
#include "kvstore/support.h"

namespace ht::kvstore {
namespace {

using namespace std::chrono_literals;
using testing::AnswerEach;
using testing::FakePeer;
using testing::PeerConn;

using Cmds = std::vector<std::vector<std::string>>;

template <class T>
std::string show(const Result<T>& r) {
  if (!r.ok()) return Is(r.error(), ErrNotFound) ? "not found" : "err: " + r.error().message();
  if constexpr (std::is_same_v<T, std::string>)
    return "value: " + *r;
  else if constexpr (std::is_same_v<T, bool>)
    return *r ? "true" : "false";
  else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>)
    return std::to_string(r->count()) + "ns";
  else
    return std::to_string(*r);
}
std::string show(const Error& e) { return e ? "err: " + e.message() : "ok"; }

TEST(RedisProtocol, HandshakeSendsAuthAndSelectOnlyWhenConfigured) {
  const struct {
    std::string password;
    int64_t db;
    Cmds want;
  } cases[] = {
      {"", 0, {{"GET", "k"}}},
      {"", -1, {{"GET", "k"}}},
      {"", 3, {{"SELECT", "3"}, {"GET", "k"}}},
      {"s3cret", 0, {{"AUTH", "s3cret"}, {"GET", "k"}}},
      {"s3cret", 12, {{"AUTH", "s3cret"}, {"SELECT", "12"}, {"GET", "k"}}},
  };
  for (const auto& c : cases) {
    FakePeer peer([](PeerConn& conn, int) {
      while (auto cmd = conn.ReadCommand()) conn.Write((*cmd)[0] == "GET" ? "$1\r\nv\r\n" : "+OK\r\n");
    });
    Redis r(peer.Addr(), c.password, c.db, 2s);
    EXPECT_EQ(show(r.Get(Context::Background(), "k")), "value: v") << c.password << c.db;
    EXPECT_EQ(peer.Commands(), c.want);
  }
}

TEST(RedisProtocol, CommandBytes) {
  const std::string k = "k";
  const struct {
    const char* name;
    std::function<Error(Redis&)> op;
    std::string wire;
  } cases[] = {
      {"SetNX 30 days", [](Redis& r) { return r.SetNX(Context::Background(), "k", "v", 720h).error(); },
       "*6\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nNX\r\n$2\r\nEX\r\n$7\r\n2592000\r\n"},
      {"SetNX without ttl", [](Redis& r) { return r.SetNX(Context::Background(), "k", "v", 0s).error(); },
       "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nNX\r\n"},
      {"SetNX negative ttl", [](Redis& r) { return r.SetNX(Context::Background(), "k", "v", -1s).error(); },
       "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nNX\r\n"},
      {"SetNX 1.5 s", [](Redis& r) { return r.SetNX(Context::Background(), "k", "v", 1500ms).error(); },
       "*6\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nNX\r\n$2\r\nEX\r\n$1\r\n1\r\n"},
      {"Expire 200 ms", [](Redis& r) { return r.Expire(Context::Background(), "k", 200ms); },
       "*3\r\n$6\r\nEXPIRE\r\n$1\r\nk\r\n$1\r\n1\r\n"},
      {"Expire 61.9 s", [](Redis& r) { return r.Expire(Context::Background(), "k", 61900ms); },
       "*3\r\n$6\r\nEXPIRE\r\n$1\r\nk\r\n$2\r\n61\r\n"},
      {"Set 60 s", [](Redis& r) { return r.Set(Context::Background(), "k", "", 60s); },
       "*5\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n$2\r\nEX\r\n$2\r\n60\r\n"},
      {"Remove", [](Redis& r) { return r.Remove(Context::Background(), "k").error(); },
       "*2\r\n$3\r\nDEL\r\n$1\r\nk\r\n"},
      {"Ping", [](Redis& r) { return r.Ping(Context::Background()); }, "*1\r\n$4\r\nPING\r\n"},
  };
  for (const auto& c : cases) {
    FakePeer peer(AnswerEach({"+OK\r\n"}));
    Redis r(peer.Addr(), "", 0, 2s);
    (void)c.op(r);
    auto raw = peer.RawCommands();
    ASSERT_EQ(raw.size(), 1u) << c.name;
    EXPECT_EQ(raw[0], c.wire) << c.name;
  }
}

TEST(RedisProtocol, ExpireWithNonPositiveTTLSendsNothing) {
  FakePeer peer(AnswerEach({}));
  Redis r(peer.Addr(), "", 0, 2s);
  Error err = r.Expire(Context::Background(), "k", 0s);
  EXPECT_TRUE(Is(err, errInvalidTTL));
  EXPECT_EQ(err.message(), "kvstore: EXPIRE k: ttl must be positive");
  EXPECT_EQ(peer.Accepted(), 0);
}

// Every row's reply arrives on one connection: error replies and replies of the wrong kind are
// complete replies and must leave the connection in use.
TEST(RedisProtocol, ReplyMapping) {
  const Context ctx = Context::Background();
  const struct {
    std::string reply;
    std::function<std::string(Redis&)> op;
    std::string want;
  } cases[] = {
      {"$2\r\nOK\r\n", [&](Redis& r) { return show(r.SetNX(ctx, "k", "v", 1s)); }, "true"},
      {"$-1\r\n", [&](Redis& r) { return show(r.SetNX(ctx, "k", "v", 1s)); }, "false"},
      {"+OK\r\n", [&](Redis& r) { return show(r.SetNX(ctx, "k", "v", 1s)); }, "true"},
      {"+ok\r\n", [&](Redis& r) { return show(r.SetNX(ctx, "k", "v", 1s)); }, "true"},
      {"+QUEUED\r\n", [&](Redis& r) { return show(r.SetNX(ctx, "k", "v", 1s)); }, "false"},
      {"-ERR syntax error\r\n", [&](Redis& r) { return show(r.SetNX(ctx, "k", "v", 1s)); },
       "err: ERR syntax error"},
      {":1\r\n", [&](Redis& r) { return show(r.SetNX(ctx, "k", "v", 1s)); },
       "err: kvstore: unexpected SET reply type integer"},
      {"+OK\r\n", [&](Redis& r) { return show(r.Set(ctx, "k", "v", 0s)); }, "ok"},
      {"$-1\r\n", [&](Redis& r) { return show(r.Set(ctx, "k", "v", 0s)); },
       "err: kvstore: unexpected SET reply type null bulk string"},
      {"$0\r\n\r\n", [&](Redis& r) { return show(r.Get(ctx, "k")); }, "value: "},
      {"$-1\r\n", [&](Redis& r) { return show(r.Get(ctx, "k")); }, "not found"},
      {"-WRONGTYPE Operation against a key holding the wrong kind of value\r\n",
       [&](Redis& r) { return show(r.Get(ctx, "k")); },
       "err: WRONGTYPE Operation against a key holding the wrong kind of value"},
      {"*-1\r\n", [&](Redis& r) { return show(r.Get(ctx, "k")); },
       "err: kvstore: unexpected GET reply type null array"},
      {"*1\r\n$1\r\nx\r\n", [&](Redis& r) { return show(r.Get(ctx, "k")); },
       "err: kvstore: unexpected GET reply type array"},
      {":0\r\n", [&](Redis& r) { return show(r.Del(ctx, "k")); }, "ok"},
      {"+OK\r\n", [&](Redis& r) { return show(r.Del(ctx, "k")); },
       "err: kvstore: unexpected DEL reply type simple string"},
      {":7\r\n", [&](Redis& r) { return show(r.Incr(ctx, "k")); }, "7"},
      {"-ERR value is not an integer or out of range\r\n", [&](Redis& r) { return show(r.Incr(ctx, "k")); },
       "err: ERR value is not an integer or out of range"},
      {"$1\r\n7\r\n", [&](Redis& r) { return show(r.Incr(ctx, "k")); },
       "err: kvstore: unexpected INCR reply type bulk string"},
      {":0\r\n", [&](Redis& r) { return show(r.Expire(ctx, "k", 1s)); }, "ok"},
      {":1\r\n", [&](Redis& r) { return show(r.Expire(ctx, "k", 1s)); }, "ok"},
      {"$-1\r\n", [&](Redis& r) { return show(r.Expire(ctx, "k", 1s)); },
       "err: kvstore: unexpected EXPIRE reply type null bulk string"},
      {":-2\r\n", [&](Redis& r) { return show(r.TTL(ctx, "k")); }, "not found"},
      {":-1\r\n", [&](Redis& r) { return show(r.TTL(ctx, "k")); }, "-1000000000ns"},
      {":-3\r\n", [&](Redis& r) { return show(r.TTL(ctx, "k")); }, "-1000000000ns"},
      {":0\r\n", [&](Redis& r) { return show(r.TTL(ctx, "k")); }, "0ns"},
      {":30\r\n", [&](Redis& r) { return show(r.TTL(ctx, "k")); }, "30000000000ns"},
      {"+30\r\n", [&](Redis& r) { return show(r.TTL(ctx, "k")); },
       "err: kvstore: unexpected TTL reply type simple string"},
      {"+PONG\r\n", [&](Redis& r) { return show(r.Ping(ctx)); }, "ok"},
      {"$4\r\nPONG\r\n", [&](Redis& r) { return show(r.Ping(ctx)); }, "ok"},
      {"-LOADING Redis is loading the dataset in memory\r\n", [&](Redis& r) { return show(r.Ping(ctx)); },
       "err: LOADING Redis is loading the dataset in memory"},
      {":1\r\n", [&](Redis& r) { return show(r.Remove(ctx, "k")); }, "true"},
      {":0\r\n", [&](Redis& r) { return show(r.Remove(ctx, "k")); }, "false"},
      {"$3\r\nrec\r\n", [&](Redis& r) { return show(r.Remove(ctx, "k")); },
       "err: kvstore: unexpected DEL reply type bulk string"},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  FakePeer peer(AnswerEach(replies));
  Redis r(peer.Addr(), "", 0, 2s);
  for (const auto& c : cases) {
    EXPECT_EQ(c.op(r), c.want) << "reply " << c.reply;
  }
  EXPECT_EQ(peer.Accepted(), 1);
}

// A reply that breaks the protocol or its limits: the error, the connection closed, no second
// attempt; the next command connects anew.
TEST(RedisProtocol, ProtocolViolationsCloseTheConnection) {
  const struct {
    std::string reply;
    std::string want;
  } cases[] = {
      {":abc\r\n", R"(read: bad integer reply ":abc": strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"$x\r\n", R"(read: bad bulk length "$x": strconv.ParseInt: parsing "x": invalid syntax)"},
      {"*1y\r\n", R"(read: bad array length "*1y": strconv.ParseInt: parsing "1y": invalid syntax)"},
      {"%1\r\n", R"(read: unknown reply type "%")"},
      {"\r\n", "read: empty reply line"},
      {"$67108865\r\n", "read: bulk length 67108865 exceeds limit 67108864"},
      {"*1048577\r\n", "read: array length 1048577 exceeds limit 1048576"},
  };
  for (const auto& c : cases) {
    FakePeer peer([&](PeerConn& conn, int index) {
      if (!conn.ReadCommand()) return;
      if (index == 0) {
        conn.Write(c.reply);
        conn.WaitClosed();
        return;
      }
      conn.Write("$1\r\nv\r\n");
      conn.WaitClosed();
    });
    Redis r(peer.Addr(), "", 0, 2s);
    auto got = r.Get(Context::Background(), "k");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_FALSE(IsNetErr(got.error())) << c.want;
    EXPECT_EQ(peer.Commands().size(), 1u) << "no second attempt after " << c.reply;
    EXPECT_EQ(show(r.Get(Context::Background(), "k")), "value: v");
    EXPECT_EQ(peer.Accepted(), 2) << "the broken connection must not be reused";
  }
}

TEST(RedisProtocol, BulkOfExactlyTheLimitIsAccepted) {
  FakePeer peer([](PeerConn& conn, int) {
    if (!conn.ReadCommand()) return;
    std::string reply = "$67108864\r\n";
    reply.append(67108864, 'x');
    reply.append("\r\n");
    conn.Write(reply);
    conn.WaitClosed();
  });
  Redis r(peer.Addr(), "", 0, 30s);
  auto got = r.Get(Context::Background(), "big");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), 67108864u);
  EXPECT_EQ(got->find_first_not_of('x'), std::string::npos);
}

// The first connection fails after the command went out: Redis may have run it. Only commands
// that are harmless to run twice go out again (on a new connection); the others answer the error,
// so an INCR is never counted twice, a Remove (plain or conditional) never finds its own deletion,
// a SET NX never meets its own key.
TEST(RedisProtocol, CommandThatMayHaveRunIsRepeatedOnlyWhenHarmless) {
  const struct {
    const char* name;
    std::function<void(PeerConn&)> first;
    std::chrono::nanoseconds timeout;
  } failures[] = {
      {"reply swallowed until the deadline", [](PeerConn& c) { c.WaitClosed(); }, 300ms},
      {"closed before the reply", [](PeerConn&) {}, 5s},
      {"closed inside a line", [](PeerConn& c) { c.Write(":1"); }, 5s},
      {"closed inside a bulk", [](PeerConn& c) { c.Write("$5\r\nab"); }, 5s},
  };
  const struct {
    const char* name;
    std::function<std::string(Redis&)> op;
    std::string reply;  // the second connection's answer
    bool repeated;
  } commands[] = {
      {"INCR", [](Redis& r) { return show(r.Incr(Context::Background(), "n")); }, ":1\r\n", false},
      {"DEL (Remove)", [](Redis& r) { return show(r.Remove(Context::Background(), "k")); }, ":1\r\n", false},
      {"EVAL (RemoveIfHolds)",
       [](Redis& r) { return show(r.RemoveIfHolds(Context::Background(), "k", "me")); }, ":1\r\n", false},
      {"SET NX", [](Redis& r) { return show(r.SetNX(Context::Background(), "k", "v", 60s)); }, "+OK\r\n",
       false},
      {"DEL", [](Redis& r) { return show(r.Del(Context::Background(), "k")); }, ":1\r\n", false},
      {"GET", [](Redis& r) { return show(r.Get(Context::Background(), "k")); }, "$1\r\nv\r\n", true},
      {"SET", [](Redis& r) { return show(r.Set(Context::Background(), "k", "NX", 60s)); }, "+OK\r\n", true},
      {"EXPIRE", [](Redis& r) { return show(r.Expire(Context::Background(), "k", 60s)); }, ":1\r\n", true},
      {"TTL", [](Redis& r) { return show(r.TTL(Context::Background(), "k")); }, ":5\r\n", true},
  };
  for (const auto& f : failures) {
    for (const auto& c : commands) {
      FakePeer peer([&](PeerConn& conn, int index) {
        if (!conn.ReadCommand()) return;
        if (index == 0) return f.first(conn);
        conn.Write(c.reply);
        conn.WaitClosed();
      });
      Redis r(peer.Addr(), "", 0, f.timeout);
      const std::string got = c.op(r);
      const std::string where = std::string(c.name) + ", " + f.name + ": " + got;
      EXPECT_EQ(got.rfind("err: ", 0) != 0, c.repeated) << where;
      EXPECT_EQ(peer.Commands().size(), c.repeated ? 2u : 1u) << where;
    }
  }
}

// A kept connection that Redis closed while it idled (timeout, restart) fails at once; the command
// never ran there, so it goes out on a new connection, whatever it is.
TEST(RedisProtocol, DeadKeptConnectionIsReplacedTransparently) {
  FakePeer peer([](PeerConn& conn, int index) {
    if (!conn.ReadCommand()) return;
    if (index == 0) {
      conn.Write("+PONG\r\n");
      return;  // closes the connection after the first answer
    }
    conn.Write(":1\r\n");
    conn.WaitClosed();
  });
  Redis r(peer.Addr(), "", 0, 2s);
  EXPECT_NO_ERR(r.Ping(Context::Background()));
  std::this_thread::sleep_for(100ms);  // let the close reach the client's socket
  EXPECT_EQ(show(r.Incr(Context::Background(), "n")), "1");
  EXPECT_EQ(peer.Accepted(), 2);
  EXPECT_EQ(peer.Commands(), (Cmds{{"PING"}, {"INCR", "n"}}));
}

TEST(RedisProtocol, SecondFailureIsReturned) {
  const struct {
    std::function<void(PeerConn&)> each;
    std::string want;
  } cases[] = {
      {[](PeerConn&) {}, "read: EOF"},
      {[](PeerConn& c) { c.Write("$5\r\nab"); }, "read: unexpected EOF"},
  };
  for (const auto& c : cases) {
    FakePeer peer([&](PeerConn& conn, int) {
      if (conn.ReadCommand()) c.each(conn);
    });
    Redis r(peer.Addr(), "", 0, 2s);
    auto got = r.Get(Context::Background(), "k");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(IsNetErr(got.error()));
    EXPECT_EQ(peer.Accepted(), 2);
  }
}

TEST(RedisProtocol, TimeoutNamesTheConnection) {
  FakePeer peer([](PeerConn& conn, int) {
    if (conn.ReadCommand()) conn.WaitClosed();
  });
  Redis r(peer.Addr(), "", 0, 50ms);
  auto got = r.Get(Context::Background(), "k");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrTimeout));
  const std::string& msg = got.error().message();
  EXPECT_EQ(msg.rfind("read: read tcp 127.0.0.1:", 0), 0u) << msg;
  EXPECT_NE(msg.find("->" + peer.Addr() + ": i/o timeout"), std::string::npos) << msg;
}

TEST(RedisProtocol, ContextDeadlineBoundsTheCommand) {
  FakePeer peer([](PeerConn& conn, int) {
    if (conn.ReadCommand()) conn.WaitClosed();
  });
  Redis r(peer.Addr(), "", 0, 10s);
  auto got = r.Get(Context::Background().WithTimeout(100ms), "k");
  // The first attempt times out at the context's deadline; the second sees it passed.
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().message();
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST(RedisProtocol, ConnectFailuresAreNotRetried) {
  const int port = testing::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Redis refused(addr, "", 0, 2s);
  Error err = refused.Ping(Context::Background());
  EXPECT_EQ(err.message(), "kvstore: dial " + addr + ": dial tcp " + addr + ": connect: connection refused");
  EXPECT_TRUE(IsNetErr(err));

  // The handshake's transport failure ends the command at once too.
  FakePeer peer([](PeerConn& conn, int) { (void)conn.ReadCommand(); });
  Redis r(peer.Addr(), "pw", 0, 2s);
  EXPECT_EQ(show(r.Get(Context::Background(), "k")), "err: kvstore: AUTH: read: EOF");
  EXPECT_EQ(peer.Accepted(), 1);
}

// A host name is looked up off the loop (within the dial's deadline) and each of its addresses
// tried in turn: "localhost" may name ::1 first, where nothing listens.
TEST(RedisProtocol, HostNamesAreLookedUp) {
  FakePeer peer(AnswerEach({"+PONG\r\n"}));
  const std::string port = peer.Addr().substr(peer.Addr().rfind(':') + 1);
  Redis r("localhost:" + port, "", 0, 2s);
  EXPECT_FALSE(r.Ping(Context::Background()));
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST(RedisProtocol, CloseDropsTheConnection) {
  FakePeer peer(AnswerEach({"+PONG\r\n", "+PONG\r\n"}));
  Redis r(peer.Addr(), "", 0, 2s);
  EXPECT_NO_ERR(r.Close());
  EXPECT_NO_ERR(r.Ping(Context::Background()));
  EXPECT_NO_ERR(r.Close());
  EXPECT_NO_ERR(r.Ping(Context::Background()));
  EXPECT_EQ(peer.Accepted(), 2);
}

// A reply that tells which command it answers: GET kN -> "vN", INCR nN -> N, anything else OK.
std::string replyFor(const std::vector<std::string>& cmd) {
  if (cmd[0] == "GET") {
    const std::string v = "v" + cmd[1].substr(1);
    return "$" + std::to_string(v.size()) + "\r\n" + v + "\r\n";
  }
  if (cmd[0] == "INCR") return ":" + cmd[1].substr(1) + "\r\n";
  return "+OK\r\n";
}

void waitFor(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::sleep_for(1ms);
}

// One caller occupies the connection (its PING held by the peer until released); the others
// queue behind it in a known order, then all are released together.
class QueuedCallers {
 public:
  QueuedCallers(Redis& r, FakePeer& peer) : r_(r) {
    results_.reserve(kMax);  // the callers write into it while more are added
    blocker_ = std::thread([this] { blockerErr_ = r_.Ping(Context::Background()); });
    waitFor([&] { return peer.Commands().size() == 1; });
  }
  void Add(std::function<std::string()> op) {
    const size_t i = ops_.size();
    ASSERT_LT(i, kMax);
    results_.emplace_back();
    ops_.emplace_back([this, i, op = std::move(op)] { results_[i] = op(); });
    waitFor([&] { return r_.Waiting() == i + 1; });
  }
  std::vector<std::string> Join() {
    for (auto& t : ops_) t.join();
    blocker_.join();
    EXPECT_NO_ERR(blockerErr_);
    return results_;
  }

 private:
  static constexpr size_t kMax = 16;
  Redis& r_;
  std::thread blocker_;
  Error blockerErr_;
  std::vector<std::thread> ops_;
  std::vector<std::string> results_;
};

TEST(RedisPipeline, QueuedCommandsGoOutTogetherEachCallerGetsItsOwnReply) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakePeer peer([&](PeerConn& conn, int) {
    if (!conn.ReadCommand()) return;
    released.wait();
    conn.Write("+PONG\r\n");
    // All five must arrive before any is answered: a client that waited for each reply in turn
    // would stall here until its read deadline.
    Cmds got;
    for (int i = 0; i < 5; i++) {
      auto c = conn.ReadCommand();
      if (!c) return;
      got.push_back(*c);
    }
    std::string replies;
    for (const auto& c : got) replies += replyFor(c);
    conn.Write(replies);
    conn.WaitClosed();
  });
  Redis r(peer.Addr(), "", 0, 5s);
  const Context ctx = Context::Background();
  QueuedCallers q(r, peer);
  q.Add([&] { return show(r.Get(ctx, "k1")); });
  q.Add([&] { return show(r.Incr(ctx, "n2")); });
  q.Add([&] { return show(r.Get(ctx, "k3")); });
  q.Add([&] { return show(r.Incr(ctx, "n4")); });
  q.Add([&] { return show(r.Get(ctx, "k5")); });
  release.set_value();
  EXPECT_EQ(q.Join(), (std::vector<std::string>{"value: v1", "2", "value: v3", "4", "value: v5"}));
  EXPECT_EQ(peer.Accepted(), 1);
}

// The connection breaks inside a batch. Callers whose replies arrived keep them; of the rest only
// commands harmless to repeat go out again, unless the connection was dead before any reply came
// (then nothing of the batch ran and all of it is sent again). Replies on the new connection
// reach their own callers.
TEST(RedisPipeline, ConnectionBrokenMidBatch) {
  const struct {
    int answered;  // replies written before the peer closes
    std::vector<std::string> want;
    Cmds resent;
  } cases[] = {
      {2, {"value: v1", "2", "err: read: EOF", "value: v4", "err: read: EOF"}, {{"GET", "k4"}}},
      {0,
       {"value: v1", "2", "3", "value: v4", "true"},
       {{"GET", "k1"}, {"INCR", "n2"}, {"INCR", "n3"}, {"GET", "k4"}, {"SET", "s5", "v", "NX", "EX", "60"}}},
  };
  for (const auto& c : cases) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    FakePeer peer([&](PeerConn& conn, int index) {
      if (index == 0) {
        if (!conn.ReadCommand()) return;
        released.wait();
        conn.Write("+PONG\r\n");
        Cmds got;
        for (int i = 0; i < 5; i++) {
          auto cmd = conn.ReadCommand();
          if (!cmd) return;
          got.push_back(*cmd);
        }
        for (int i = 0; i < c.answered; i++) conn.Write(replyFor(got[static_cast<size_t>(i)]));
        return;  // closes the connection
      }
      while (auto cmd = conn.ReadCommand()) conn.Write(replyFor(*cmd));
    });
    Redis r(peer.Addr(), "", 0, 5s);
    const Context ctx = Context::Background();
    QueuedCallers q(r, peer);
    q.Add([&] { return show(r.Get(ctx, "k1")); });
    q.Add([&] { return show(r.Incr(ctx, "n2")); });
    q.Add([&] { return show(r.Incr(ctx, "n3")); });
    q.Add([&] { return show(r.Get(ctx, "k4")); });
    q.Add([&] { return show(r.SetNX(ctx, "s5", "v", 60s)); });
    release.set_value();
    EXPECT_EQ(q.Join(), c.want) << c.answered << " answered";
    Cmds sent = peer.Commands();
    ASSERT_EQ(sent.size(), 6 + c.resent.size()) << c.answered << " answered";
    EXPECT_EQ(Cmds(sent.begin() + 6, sent.end()), c.resent) << c.answered << " answered";
    EXPECT_EQ(peer.Accepted(), 2);
  }
}

// Callers stuck behind a command the peer does not answer leave the queue at their own deadline
// (the dial timeout without one), unsent, while that command is still on the wire.
TEST(RedisPipeline, QueueWaitEndsAtTheCallersDeadline) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakePeer peer([&](PeerConn& conn, int) {
    if (!conn.ReadCommand()) return;
    released.wait();
    conn.Write("+PONG\r\n");
    while (auto cmd = conn.ReadCommand()) conn.Write(replyFor(*cmd));
  });
  Redis r(peer.Addr(), "", 0, 200ms);
  std::atomic<bool> blockerDone{false};
  Error blockerErr;
  std::thread blocker([&] {
    blockerErr = r.Ping(Context::Background().WithTimeout(60s));
    blockerDone = true;
  });
  waitFor([&] { return peer.Commands().size() == 1; });

  std::vector<Error> errs(8);
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < errs.size(); i++) {
    waiters.emplace_back([&, i] {
      const Context ctx = i % 2 == 0 ? Context::Background().WithTimeout(100ms) : Context::Background();
      errs[i] = r.Incr(ctx, "n1").error();
    });
  }
  for (auto& t : waiters) t.join();
  EXPECT_FALSE(blockerDone) << "the waiters must not have waited for the command on the wire";
  for (size_t i = 0; i < errs.size(); i++) {
    if (i % 2 == 0) {
      EXPECT_TRUE(Is(errs[i], ErrDeadlineExceeded)) << i << ": " << errs[i].message();
    } else {
      EXPECT_TRUE(Is(errs[i], ErrTimeout)) << i << ": " << errs[i].message();
      EXPECT_EQ(errs[i].message(), "kvstore: wait for the connection: i/o timeout");
    }
  }
  release.set_value();
  blocker.join();
  EXPECT_NO_ERR(blockerErr);
  EXPECT_EQ(peer.Commands(), (Cmds{{"PING"}})) << "a caller that gave up is never sent";
  EXPECT_EQ(show(r.Incr(Context::Background(), "n7")), "7") << "the connection stays in step";
}

// Two callers' commands share a batch on the wire and the peer answers late. The caller whose
// deadline comes first gives up at it; the other, with time left, still gets its own reply on the
// same connection, and the late reply of the first is dropped rather than handed to anyone.
TEST(RedisPipeline, ACallerPastItsDeadlineOnTheWireLeavesTheOthersTheirReplies) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> earlyDone{false};
  FakePeer peer([&](PeerConn& conn, int) {
    if (!conn.ReadCommand()) return;
    released.wait();
    conn.Write("+PONG\r\n");
    Cmds got;
    for (int i = 0; i < 2; i++) {
      auto c = conn.ReadCommand();
      if (!c) return;
      got.push_back(*c);
    }
    // Answer only once the early caller has given up (bounded, so a broken client fails the test).
    for (int i = 0; i < 10000 && !earlyDone; i++) std::this_thread::sleep_for(1ms);
    conn.Write(replyFor(got[0]) + replyFor(got[1]));
    while (auto c = conn.ReadCommand()) conn.Write(replyFor(*c));
  });
  Redis r(peer.Addr(), "", 0, 5s);
  QueuedCallers q(r, peer);
  Error earlyErr;
  q.Add([&] {
    earlyErr = r.Incr(Context::Background().WithTimeout(1500ms), "n1").error();
    earlyDone = true;
    return std::string();
  });
  q.Add([&] { return show(r.Incr(Context::Background().WithTimeout(20s), "n2")); });
  release.set_value();
  auto results = q.Join();
  EXPECT_TRUE(Is(earlyErr, ErrDeadlineExceeded)) << earlyErr.message();
  EXPECT_EQ(results[1], "2") << "a caller with time left keeps waiting for its own reply";
  EXPECT_EQ(peer.Commands(), (Cmds{{"PING"}, {"INCR", "n1"}, {"INCR", "n2"}}));
  EXPECT_EQ(show(r.Get(Context::Background(), "k3")), "value: v3") << "the connection stays in step";
  EXPECT_EQ(peer.Accepted(), 1);
}

}  // namespace
}  // namespace ht::kvstore
