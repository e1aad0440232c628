#include "auth/verified_tokens.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace ht::auth {

namespace {

// Four-way sets: a token may sit in any slot of its set, and a newcomer takes a free slot or the one
// used least lately. 4096 slots: the tokens of a few thousand clients active at once on one I/O
// thread.
constexpr size_t kSetBits = 10;
constexpr size_t kSets = size_t{1} << kSetBits;
constexpr size_t kWays = 4;
// Our tokens are a few hundred bytes; anything far longer is verified each time, never kept.
constexpr size_t kMaxToken = 1024;

struct Slot {
  uint64_t tag = 0;
  uint64_t used = 0;  // the memo's clock when last found or stored
  std::string token;  // empty: a free slot
  jwtkit::Claims claims;
};

struct Set {
  Slot slot[kWays];
};

struct Memo {
  std::string secret;
  uint64_t clock = 0;
  std::array<Set, kSets> sets;
};

// Made on a thread's first verification, so threads that never authenticate hold nothing.
thread_local std::unique_ptr<Memo> memo;

// The token's last eight bytes (the end of its signature, as good as random for a token we signed),
// mixed. A forged token can aim at a set, but that only costs the owners of its tokens a
// verification each.
uint64_t tagOf(std::string_view token) {
  uint64_t w;
  std::memcpy(&w, token.data() + token.size() - sizeof w, sizeof w);
  return w * 0x9E3779B97F4A7C15ull;
}

// Whether a and b (n bytes each) are equal, in time that depends on n alone: how long a guess
// matches a remembered token must not show. Eight bytes a step: OpenSSL's CRYPTO_memcmp goes a byte
// at a time and cost 3% of a wallet request. The empty asm keeps the compiler from reasoning about
// the running difference, and so from ever leaving the loop early.
bool sameBytes(const char* a, const char* b, size_t n) {
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    diff |= x ^ y;
    __asm__("" : "+r"(diff));
  }
  for (; i < n; i++) {
    diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    __asm__("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace

Result<jwtkit::Claims> VerifyRemembered(std::string_view secret, std::string_view token, int64_t nowUnix) {
  if (token.size() < sizeof(uint64_t) || token.size() > kMaxToken || secret.empty()) {
    return jwtkit::VerifyAt(secret, token, nowUnix);
  }
  if (!memo) memo = std::make_unique<Memo>();
  Memo& m = *memo;
  if (m.secret != secret) {
    // A new secret: nothing verified under the old one counts any more.
    for (Set& set : m.sets) {
      for (Slot& s : set.slot) {
        s.token.clear();
        s.used = 0;
      }
    }
    m.secret.assign(secret);
  }
  const uint64_t tag = tagOf(token);
  Set& set = m.sets[tag >> (64 - kSetBits)];
  const uint64_t tick = ++m.clock;
  for (Slot& s : set.slot) {
    if (s.tag != tag || s.token.size() != token.size() ||
        !sameBytes(s.token.data(), token.data(), token.size())) {
      continue;
    }
    if (s.claims.Exp > nowUnix) {
      s.used = tick;
      return s.claims;
    }
    s.token.clear();  // expired: verification below says so in its own words
    s.used = 0;
    break;
  }
  auto claims = jwtkit::VerifyAt(secret, token, nowUnix);
  if (claims.ok()) {
    Slot* victim = &set.slot[0];
    for (Slot& s : set.slot) {
      if (s.used < victim->used) victim = &s;
    }
    victim->tag = tag;
    victim->used = tick;
    victim->token.assign(token);
    victim->claims = *claims;
  }
  return claims;
}

}  // namespace ht::auth
