// Opens N keep-alive connections to the server, makes one request on each, leaves them idle, and
// prints the server's resident memory per idle connection above the idle baseline.
//   bench_idle_conns PID PORT N
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Measures how much the server's resident memory grows per idle keep-alive connection by reading
// its VmRSS from /proc before and after opening them. Each connection makes one request and then
// stays open until the end. rssKiB returns -1 when no VmRSS line is found.
static long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int pid = std::atoi(argv[1]), port = std::atoi(argv[2]), n = std::atoi(argv[3]);
  rlimit rl;
  // Raises the soft open-file limit to the hard one so that N sockets can be opened.
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  long before = rssKiB(pid);
  std::vector<int> fds;
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  char buf[512];
  for (int i = 0; i < n; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "connect %d failed\n", i);
      break;
    }
    // A single recv only confirms that a reply arrived; any of the response left unread stays in
    // the socket.
    if (send(fd, req.data(), req.size(), 0) <= 0 || recv(fd, buf, sizeof buf, 0) <= 0) {
      std::fprintf(stderr, "request %d failed\n", i);
      break;
    }
    fds.push_back(fd);
  }
  // Waits a second before sampling, so the server has time to handle the last requests before its
  // memory is read.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long after = rssKiB(pid);
  // e.g. 10000 KiB before and 14000 KiB after over 1000 connections gives 4.00 KiB each.
  double per = fds.empty() ? 0 : static_cast<double>(after - before) / static_cast<double>(fds.size());
  std::printf(
      "idle keep-alive: %zu connections, RSS %ld KiB -> %ld KiB = %.2f KiB per connection (limit <= 4)\n",
      fds.size(), before, after, per);
  for (int fd : fds) close(fd);
  return 0;
}
