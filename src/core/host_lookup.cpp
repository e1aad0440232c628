#include "core/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "core/strings.h"
#include "core/wakeup.h"

namespace ht {
namespace {

// getaddrinfo for stream sockets, any family; flags AI_NUMERICHOST reads an address in text only.
HostLookup getaddrinfoLookup(const char* host, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  HostLookup out;
  // A null host with a service gives the loopback; the service sets no port the caller keeps.
  out.rc = getaddrinfo(host, host ? nullptr : "0", &hints, &res);
  out.sysErr = errno;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    HostAddress h;
    std::memcpy(&h.addr, a->ai_addr, a->ai_addrlen);
    h.len = a->ai_addrlen;
    out.addrs.push_back(h);
  }
  if (res) freeaddrinfo(res);
  return out;
}

HostLookup resolveName(const std::string& host) { return getaddrinfoLookup(host.c_str(), 0); }

}  // namespace

bool IsNumericHost(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string HostLookup::ErrorText() const { return rc == EAI_SYSTEM ? ErrnoText(sysErr) : gai_strerror(rc); }

// One running lookup and the callers waiting for it.
struct HostLookups::Flight {
  std::shared_ptr<const HostLookup> outcome;  // set once, under the state's lock
  std::vector<std::shared_ptr<Wakeup>> waiting;
};

HostLookups& HostLookups::Shared() {
  // Never destroyed: lookup threads may still be running when the process exits.
  static auto* shared = new HostLookups(resolveName);
  return *shared;
}

HostLookups::HostLookups(Resolver resolve) : st_(std::make_shared<State>()) {
  st_->resolve = std::move(resolve);
}

size_t HostLookups::Waiting(const std::string& host) {
  std::lock_guard<std::mutex> lock(st_->mu);
  auto it = st_->running.find(host);
  return it == st_->running.end() ? 0 : it->second->waiting.size();
}

void HostLookups::finish(State& st, const std::string& host, Flight& flight, HostLookup outcome) {
  auto shared = std::make_shared<const HostLookup>(std::move(outcome));
  std::vector<std::shared_ptr<Wakeup>> waiting;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    flight.outcome = std::move(shared);
    waiting.swap(flight.waiting);
    auto it = st.running.find(host);
    if (it != st.running.end() && it->second.get() == &flight) st.running.erase(it);
  }
  for (auto& w : waiting) w->Notify();
}

void HostLookups::run(std::shared_ptr<State> st, std::string host, std::shared_ptr<Flight> flight) {
  HostLookup outcome;
  try {
    outcome = st->resolve(host);
  } catch (...) {
    outcome = HostLookup{};
    outcome.rc = EAI_MEMORY;
  }
  finish(*st, host, *flight, std::move(outcome));
}

Task<Result<std::shared_ptr<const HostLookup>>> HostLookups::Lookup(std::string host,
                                                                    Loop::Deadline deadline) {
  if (host.empty() || IsNumericHost(host)) {
    co_return std::make_shared<const HostLookup>(
        getaddrinfoLookup(host.empty() ? nullptr : host.c_str(), AI_NUMERICHOST));
  }
  auto woken = std::make_shared<Wakeup>();
  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    auto it = st_->running.find(host);
    if (it == st_->running.end()) {
      auto fresh = std::make_shared<Flight>();
      fresh->waiting.push_back(woken);
      st_->running.emplace(host, fresh);
      flight = std::move(fresh);
      start = true;
    } else {
      it->second->waiting.push_back(woken);
      flight = it->second;
    }
  }
  if (start) {
    // A thread of its own, not a pool's: a lookup that hangs must not take a worker that other
    // work waits for, nor hold up the pool's join at shutdown. A lookup that cannot start ends at
    // once, so no later dial joins one that never runs.
    HostLookup failed;
    try {
      std::thread(run, st_, host, flight).detach();
    } catch (const std::system_error& e) {
      failed.rc = EAI_SYSTEM;
      failed.sysErr = e.code().value();
    } catch (...) {
      failed.rc = EAI_MEMORY;
    }
    if (failed.rc != 0) finish(*st_, host, *flight, std::move(failed));
  }
  for (;;) {
    Error waited = co_await woken->Wait(deadline);
    std::shared_ptr<const HostLookup> outcome;
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      outcome = flight->outcome;
      if (!outcome && waited) {
        // Leaving before the end: the lookup goes on for the others, without this caller.
        auto& w = flight->waiting;
        w.erase(std::remove(w.begin(), w.end(), woken), w.end());
      }
    }
    if (outcome) co_return outcome;
    if (waited) co_return waited;
  }
}

}  // namespace ht
