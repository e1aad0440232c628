// The real binary against slow and greedy clients: a thousand connections trickling their heads,
// and more connections than the process has descriptors for.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "testutil/server_process.h"
#include "testutil/slow_clients.h"

namespace ht::testutil {
namespace {

int openFiles(int pid) {
  int n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

// User plus system CPU time of a process, in clock ticks.
long cpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; i++) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

bool answered(int fd, int waitMs) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, waitMs) == 1;
}

const std::string kKeepAlive = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

// With the server's own 10 s read timeout.
TEST(ClientsE2E, ThousandTricklersDoNotStopOthersAndAreCutAtTheReadTimeout) {
  constexpr int kSlow = 1000;
  const auto readTimeout = std::chrono::seconds(10);
  if (!RaiseFileLimit(kSlow + 100)) GTEST_SKIP() << "descriptor limit below " << kSlow + 100;
  ServerProcess p(UnreachableDepsEnv());
  ASSERT_TRUE(p.Start()) << p.Log();

  SlowClients slow(p.Port(), kSlow, std::chrono::milliseconds(250));
  ASSERT_EQ(slow.Connected(), kSlow);
  for (int i = 0; i < 20; i++) EXPECT_EQ(p.Get("/healthz").status, 200) << "request " << i;
  EXPECT_EQ(slow.Open(), kSlow) << "tricklers were cut before the other requests were answered";

  ASSERT_TRUE(slow.WaitAllClosed(readTimeout + std::chrono::seconds(30))) << slow.Open() << " still open";
  EXPECT_GE(slow.ShortestLife(), readTimeout);
  EXPECT_GE(slow.FewestBytes(), 2u);
  EXPECT_FALSE(p.Exited()) << p.Log();
}

// Out of descriptors, the server goes on serving the connections it holds, waits for new ones
// without burning the CPU, says so in its log, and takes the waiting ones once descriptors free up.
TEST(ClientsE2E, AtTheDescriptorLimitHeldConnectionsAreServedAndNewOnesWait) {
  constexpr int kLimit = 64;
  ServerProcess p(UnreachableDepsEnv());
  p.SetFileLimit(kLimit);
  ASSERT_TRUE(p.Start()) << p.Log();

  // Keep-alive connections, each answered once, until one is not accepted.
  const auto begun = std::chrono::steady_clock::now();
  std::vector<int> held;
  int waiting = -1;
  while (static_cast<int>(held.size()) < kLimit) {
    int fd = Dial("127.0.0.1", p.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, kKeepAlive));
    if (!answered(fd, 3000)) {
      waiting = fd;
      break;
    }
    ASSERT_EQ(ReadResponse(fd).status, 200);
    held.push_back(fd);
  }
  ASSERT_GE(waiting, 0) << "every connection was accepted";
  EXPECT_EQ(openFiles(p.Pid()), kLimit);

  const std::string line =
      "WARN: http: accept: too many open files; new connections wait until connections close";
  for (int i = 0; i < 200 && !p.LogHas(line); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(p.LogHas(line)) << p.Log();

  // Held connections are served; the waiting one is not, and waiting costs next to no CPU.
  const auto start = std::chrono::steady_clock::now();
  const long ticksBefore = cpuTicks(p.Pid());
  for (int fd : {held.front(), held.back()}) {
    ASSERT_TRUE(SendAll(fd, kKeepAlive));
    EXPECT_EQ(ReadResponse(fd).status, 200);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long ticks = cpuTicks(p.Pid()) - ticksBefore;
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(ticks * 1000 / sysconf(_SC_CLK_TCK),
            std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() / 4)
      << "the accept loop spins";
  EXPECT_FALSE(answered(waiting, 0));

  // Descriptors come free: the waiting connection is taken and answered.
  for (int i = 0; i < 4; i++) {
    close(held.back());
    held.pop_back();
  }
  EXPECT_EQ(ReadResponse(waiting).status, 200);
  close(waiting);
  EXPECT_EQ(p.Get("/healthz").status, 200);

  // One line per 10 s at most, however often accepting was retried.
  const auto total =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun);
  EXPECT_LE(count(p.Log(), line), static_cast<size_t>(2 + total.count() / 10)) << p.Log();
  for (int fd : held) close(fd);
  EXPECT_FALSE(p.Exited()) << p.Log();
}

}  // namespace
}  // namespace ht::testutil
