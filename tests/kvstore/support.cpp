/*
 * Test helpers for the kvstore suites: a scripted fake RESP server, a minimal blocking Redis
 * client, a launcher for throwaway redis-server processes, and a shared atomicity check. FakePeer
 * listens on a kernel-chosen loopback port and runs its Script for each accepted connection on its
 * own thread. Each script gets a PeerConn, which decodes commands and records them on the FakePeer
 * under its mutex. RawRedis sends one command and reads one reply at a time through TCPConn and
 * RunBlocking, and RedisServer uses it to probe readiness. The destructors of FakePeer and
 * RedisServer stop their threads or process before releasing sockets and the temporary directory.
 */
#include "kvstore/support.h"

#include "core/loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/context.h"
#include "testutil/http_client.h"

extern char** environ;

namespace ht::kvstore::testing {

// Returns the next command's arguments, decoding from buffered bytes first and reading up to 4 KiB
// more only when the decoder needs it. It returns nullopt on EOF, on a socket error, or on a
// malformed command; a malformed command also fails the test.
std::optional<std::vector<std::string>> PeerConn::ReadCommand() {
  for (;;) {
    resp::Reply r;
    Error err;
    auto st = dec_.Next(&r, &err);
    if (st == resp::Decoder::Status::kReply) {
      std::vector<std::string> args;
      std::string raw;
      for (auto& e : r.elems) args.push_back(e.str);
      // Records the command as AppendCommand encodes it, whatever way it was split across reads.
      resp::AppendCommand(raw, std::vector<std::string_view>(args.begin(), args.end()));
      peer_->record(args, raw);
      return args;
    }
    if (st == resp::Decoder::Status::kError) {
      ADD_FAILURE() << "fake peer: bad command: " << err.message();
      return std::nullopt;
    }
    char* p = dec_.Prepare(4096);
    ssize_t n = ::recv(fd_, p, dec_.Room(), 0);
    if (n <= 0) return std::nullopt;
    dec_.Commit(static_cast<size_t>(n));
  }
}

// Loops because send may accept fewer bytes than given. A failed send just stops writing, and
// MSG_NOSIGNAL keeps a closed client from raising SIGPIPE.
void PeerConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads and discards input until the client closes or the socket fails, blocking the script
// meanwhile.
void PeerConn::WaitClosed() {
  char buf[4096];
  while (::recv(fd_, buf, sizeof buf, 0) > 0) {
  }
}

// sin_port is left at zero so the kernel picks a free port; getsockname then reads that port back
// into addr_.
FakePeer::FakePeer(Script script) : script_(std::move(script)) {
  lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd_, 16) != 0) {
    ADD_FAILURE() << "fake peer: listen: " << strerror(errno);
  }
  socklen_t len = sizeof sa;
  getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
  addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakePeer::~FakePeer() {
  // stop_ ends the accept loop within one 20 ms poll. Joining the acceptor first ensures no
  // connection thread is added while fds_ and conns_ are walked.
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Wakes scripts blocked in recv.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns_) t.join();
  ::close(lfd_);
}

// Polls with a 20 ms timeout so it notices stop_ without a separate wakeup. index numbers the
// accepted connections from 0, so a script can act differently per connection.
void FakePeer::acceptLoop() {
  while (!stop_) {
    pollfd pfd{lfd_, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int index = accepted_++;
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(fd);
    // After its script returns, each connection is shut down so the client sees EOF.
    conns_.emplace_back([this, fd, index] {
      PeerConn c(fd, this);
      script_(c, index);
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

void FakePeer::record(std::vector<std::string> cmd, std::string raw) {
  std::lock_guard<std::mutex> lock(mu_);
  commands_.push_back(std::move(cmd));
  raw_.push_back(std::move(raw));
}

std::vector<std::vector<std::string>> FakePeer::Commands() {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

std::vector<std::string> FakePeer::RawCommands() {
  std::lock_guard<std::mutex> lock(mu_);
  return raw_;
}

// Hands out the replies in order across all connections, because every copy of the script shares
// one counter. When the list runs out the script returns and its connection is shut down; with two
// replies, a third command gets no answer and its connection closes.
FakePeer::Script AnswerEach(std::vector<std::string> replies) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [replies = std::move(replies), next](PeerConn& c, int) {
    while (c.ReadCommand()) {
      size_t i = (*next)++;
      if (i >= replies.size()) return;
      c.Write(replies[i]);
    }
  };
}

// Throws if the dial does not succeed within 5 s.
RawRedis::RawRedis(const std::string& addr) {
  auto c = RunBlocking(TCPConn::Dial(addr, TCPConn::Clock::now() + std::chrono::seconds(5)));
  if (!c.ok()) throw std::runtime_error(c.error().message());
  conn_ = std::move(*c);
}

// Each call sets a fresh 5 s deadline that covers the write and every read. Bytes left in dec_
// from earlier reads are decoded before any new read.
resp::Reply RawRedis::Cmd(std::vector<std::string> args) {
  std::string out;
  resp::AppendCommand(out, std::vector<std::string_view>(args.begin(), args.end()));
  conn_->SetDeadline(TCPConn::Clock::now() + std::chrono::seconds(5));
  if (Error err = RunBlocking(conn_->Write(out))) throw std::runtime_error(err.message());
  for (;;) {
    resp::Reply r;
    Error err;
    auto st = dec_.Next(&r, &err);
    if (st == resp::Decoder::Status::kReply) return r;
    if (st == resp::Decoder::Status::kError) throw std::runtime_error(err.message());
    char* p = dec_.Prepare(4096);
    auto n = RunBlocking(conn_->Read(p, dec_.Room(), false));
    if (!n.ok()) throw std::runtime_error(n.error().message());
    dec_.Commit(*n);
  }
}

int FreePort() { return testutil::FreePort(); }

// Empty when the variable is unset, which the suites treat as a reason to skip.
std::string TestRedisAddr() {
  const char* v = std::getenv("HT_TEST_REDIS_ADDR");
  return v ? v : "";
}

// The process id plus a random number, so concurrent runs and repeated tests don't share keys.
std::string UniquePrefix() {
  std::random_device rd;
  return "t:" + std::to_string(getpid()) + ":" + std::to_string(rd()) + ":";
}

// Tries up to five ports, because a port found free can be taken before redis-server binds it.
// Persistence is off, output goes to /dev/null, and extraArgs come last.
RedisServer::RedisServer(std::vector<std::string> extraArgs) {
  char tmpl[] = "/tmp/ht-kvtest-XXXXXX";
  dir_ = mkdtemp(tmpl);
  for (int tries = 0; tries < 5 && pid_ < 0; tries++) {
    const int port = FreePort();
    std::vector<std::string> args = {
        "redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
        "--appendonly", "no",     "--daemonize",        "no",     "--dir",     dir_};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // posix_spawnp looks up redis-server on PATH and passes the test's environment.
    int rc = posix_spawnp(&pid, "redis-server", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("spawn redis-server: " + std::string(strerror(rc)));
    addr_ = "127.0.0.1:" + std::to_string(port);
    // Ready when it answers anything (a password-protected one answers PING with NOAUTH).
    for (int i = 0; i < 500; i++) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) break;  // died, e.g. the port was taken
      try {
        RawRedis(addr_).Cmd({"PING"});
        pid_ = pid;
        break;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Kills a server that never answered within about 5 s (500 tries of 10 ms), so the next
    // attempt starts clean.
    if (pid_ < 0) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("redis-server did not start");
}

// Returns at once after the first call, since that call sets pid_ to -1; the destructor relies on
// this.
void RedisServer::Stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a paused server acts on SIGTERM only once it runs
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// SIGSTOP freezes the server while its sockets stay open, so clients see silence instead of a
// closed connection.
void RedisServer::Pause() {
  if (pid_ >= 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (pid_ >= 0) ::kill(pid_, SIGCONT);
}

RedisServer::~RedisServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Each thread calls Incr perThread times, then races once on SetNX and once on Remove of a preset
// key. Atomicity means exactly one winner for each race, and each count from 1 to N returned
// exactly once.
void ExpectAtomicUnderConcurrency(Store& s, const std::string& prefix, int threads, int perThread) {
  const Context ctx = Context::Background();
  const std::string counter = prefix + "conc:incr";
  const std::string once = prefix + "conc:setnx";
  const std::string token = prefix + "conc:remove";
  ASSERT_NO_ERR(s.Set(ctx, token, "refresh-record", std::chrono::seconds(60)));

  std::atomic<int> setnxWins{0}, removeWins{0}, failures{0};
  // One slot per increment; the atomic seenAt gives each successful Incr its own slot.
  std::vector<int64_t> seen(static_cast<size_t>(threads * perThread), 0);
  std::atomic<size_t> seenAt{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; i++) {
        auto n = s.Incr(ctx, counter);
        if (!n.ok()) {
          failures++;
          continue;
        }
        seen[seenAt++] = *n;
      }
      auto won = s.SetNX(ctx, once, "thread-" + std::to_string(t), std::chrono::seconds(60));
      if (!won.ok())
        failures++;
      else if (*won)
        setnxWins++;
      auto removed = s.Remove(ctx, token);
      if (!removed.ok())
        failures++;
      else if (*removed)
        removeWins++;
    });
  }
  for (auto& t : ts) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(setnxWins.load(), 1);
  EXPECT_EQ(removeWins.load(), 1);
  auto final = s.Get(ctx, counter);
  ASSERT_TRUE(final.ok()) << final.error().message();
  // With 8 threads of 200 increments, the counter must read "1600".
  EXPECT_EQ(*final, std::to_string(threads * perThread));
  // Every hit saw its own count: 1..N each exactly once.
  std::sort(seen.begin(), seen.end());
  // After sorting, slot i must hold i+1. A duplicate 5 with a missing 6 shows up as "count 6 seen
  // as 5", and only the first mismatch is reported.
  for (size_t i = 0; i < seen.size(); i++) {
    if (seen[i] != static_cast<int64_t>(i + 1)) {
      ADD_FAILURE() << "count " << i + 1 << " seen as " << seen[i];
      break;
    }
  }
  // The single successful Remove must have deleted the token.
  EXPECT_TRUE(Is(s.Get(ctx, token).error(), ErrNotFound));
}

}  // namespace ht::kvstore::testing
