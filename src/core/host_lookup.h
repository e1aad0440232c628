#pragma once
// Looks host names up for the dials to MariaDB and Redis. The resolver cannot be given a deadline
// (glibc waits on a silent name server for about 30 s), so a lookup runs on a thread of its own
// and each caller waits for it only until its own deadline. Callers that want the same name while
// its lookup runs share that lookup: a resolver that stops answering holds one thread per name,
// not one per dial, however often the dials are retried meanwhile. Nothing is cached past the
// lookup's end, so a name that moves is followed at the next dial. An address in text (or an empty
// host, which means the loopback) is read in place, with no thread.
//
//   auto found = co_await HostLookups::Shared().Lookup(host, deadline);
//   if (!found.ok()) ...                       // ErrDeadlineExceeded: the caller's time ran out
//   else if ((*found)->rc != 0) ...            // the resolver's refusal, see ErrorText()
//   else for (const HostAddress& a : (*found)->addrs) ...   // port 0: the caller sets its own
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/loop.h"
#include "core/result.h"
#include "core/task.h"

namespace ht {

struct HostAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// One lookup's outcome, shared by every caller that waited for it.
struct HostLookup {
  int rc = 0;      // getaddrinfo's answer: 0, or an EAI_ code
  int sysErr = 0;  // errno, when rc is EAI_SYSTEM
  std::vector<HostAddress> addrs;
  // The resolver's reason in words, for a failed lookup.
  std::string ErrorText() const;
};

// True for an IPv4 or IPv6 address in text: it needs no lookup.
bool IsNumericHost(const std::string& host);

class HostLookups {
 public:
  // Resolves one host name; blocking, on the lookup's own thread.
  using Resolver = std::function<HostLookup(const std::string& host)>;

  // The process's lookups, through getaddrinfo (any family, stream sockets).
  static HostLookups& Shared();

  explicit HostLookups(Resolver resolve);
  HostLookups(const HostLookups&) = delete;
  HostLookups& operator=(const HostLookups&) = delete;

  // The name's addresses, or ErrDeadlineExceeded when the deadline passes first (the lookup then
  // goes on for those who still wait, and ends on its own). Starts a lookup unless one of this
  // name is running.
  Task<Result<std::shared_ptr<const HostLookup>>> Lookup(std::string host, Loop::Deadline deadline);

  // How many callers wait for the name's lookup now (0 when none runs).
  size_t Waiting(const std::string& host);

 private:
  struct Flight;
  struct State;
  static void run(std::shared_ptr<State> st, std::string host, std::shared_ptr<Flight> flight);
  static void finish(State& st, const std::string& host, Flight& flight, HostLookup outcome);

  // Shared with the lookup threads: one may outlive this object, and finishes harmlessly.
  struct State {
    Resolver resolve;
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Flight>> running;
  };
  std::shared_ptr<State> st_;
};

}  // namespace ht
