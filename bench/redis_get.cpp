// GETs per second through the store's Redis client, the way handlers use it: one command per call
// on the client's one connection. With THREADS above 1 that many callers share the client (their
// commands pipelined together) and N is the total. Prints the rate as a plain number.
//   bench_redis_get HOST:PORT [N] [THREADS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kvstore/redis.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HOST:PORT [N] [THREADS]\n", argv[0]);
    return 2;
  }
  const long n = argc > 2 ? std::atol(argv[2]) : 100000;
  const long threads = argc > 3 ? std::max(1L, std::atol(argv[3])) : 1;
  ht::kvstore::Redis r(argv[1], "", 0, std::chrono::seconds(3));
  const ht::Context ctx = ht::Context::Background();
  // The key and 3-byte value redis-benchmark's GET test reads.
  const std::string key = "key:__rand_int__";
  if (ht::Error err = r.Set(ctx, key, "xxx", std::chrono::seconds(0))) {
    std::fprintf(stderr, "set: %s\n", err.message().c_str());
    return 1;
  }
  for (int i = 0; i < 1000; i++) (void)r.Get(ctx, key);

  std::atomic<bool> failed{false};
  auto run = [&](long count) {
    for (long i = 0; i < count && !failed; i++) {
      auto v = r.Get(ctx, key);
      if (!v.ok()) {
        std::fprintf(stderr, "get: %s\n", v.error().message().c_str());
        failed = true;
      }
    }
  };
  const auto start = std::chrono::steady_clock::now();
  if (threads == 1) {
    run(n);
  } else {
    std::vector<std::thread> ts;
    for (long t = 0; t < threads; t++) ts.emplace_back(run, n / threads);
    for (auto& t : ts) t.join();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (failed) return 1;
  std::printf("%.0f\n", static_cast<double>(n / threads * threads) / took.count());
  return 0;
}
