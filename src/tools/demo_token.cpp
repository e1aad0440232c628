// Prints an access token for a demo account, so `make run` can open the H5 page in a browser.
//   hollowtide-demo-token SECRET ACCOUNT_ID
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "jwtkit/jwt.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SECRET ACCOUNT_ID\n", argv[0]);
    return 2;
  }
  int64_t now = std::time(nullptr);
  auto jti = ht::jwtkit::NewJTI();
  auto tok = ht::jwtkit::Sign(argv[1], {std::atoll(argv[2]), 0, 0, jti.ok() ? *jti : "demo", "access", now, now + 7200});
  if (!tok.ok()) {
    std::fprintf(stderr, "%s\n", tok.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", tok->c_str());
  return 0;
}
