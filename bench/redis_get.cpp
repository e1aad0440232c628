// GETs per second through the store's Redis client: one thread, one connection, one command per
// round trip, the way handlers use it. Prints the rate as a plain number.
//   bench_redis_get HOST:PORT [N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvstore/redis.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HOST:PORT [N]\n", argv[0]);
    return 2;
  }
  const long n = argc > 2 ? std::atol(argv[2]) : 100000;
  ht::kvstore::Redis r(argv[1], "", 0, std::chrono::seconds(3));
  const ht::Context ctx = ht::Context::Background();
  // The key and 3-byte value redis-benchmark's GET test reads.
  const std::string key = "key:__rand_int__";
  if (ht::Error err = r.Set(ctx, key, "xxx", std::chrono::seconds(0))) {
    std::fprintf(stderr, "set: %s\n", err.message().c_str());
    return 1;
  }
  for (int i = 0; i < 1000; i++) (void)r.Get(ctx, key);

  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; i++) {
    auto v = r.Get(ctx, key);
    if (!v.ok()) {
      std::fprintf(stderr, "get: %s\n", v.error().message().c_str());
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.0f\n", static_cast<double>(n) / took.count());
  return 0;
}
