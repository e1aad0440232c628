#include "auth/verified_tokens.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace ht::auth {

namespace {

// Two-way sets: a token may sit in either slot of its set, and a newcomer takes the one used less
// lately. Enough for the tokens of a few thousand clients active at once on one I/O thread.
constexpr size_t kSetBits = 11;
constexpr size_t kSets = size_t{1} << kSetBits;
// Our tokens are a few hundred bytes; anything far longer is verified each time, never kept.
constexpr size_t kMaxToken = 1024;

struct Slot {
  uint64_t tag = 0;
  std::string token;  // empty: a free slot
  jwtkit::Claims claims;
};

struct Set {
  Slot slot[2];
  uint8_t older = 0;  // the slot a newcomer takes
};

struct Memo {
  std::string secret;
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

// Equal in time that depends on the length only: how long a guess matches a remembered token must
// not show.
bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
  }
  for (; i < a.size(); i++) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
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
      for (Slot& s : set.slot) s.token.clear();
    }
    m.secret.assign(secret);
  }
  const uint64_t tag = tagOf(token);
  Set& set = m.sets[tag >> (64 - kSetBits)];
  for (uint8_t k = 0; k < 2; k++) {
    Slot& s = set.slot[k];
    if (s.tag != tag || !sameBytes(s.token, token)) continue;
    if (s.claims.Exp > nowUnix) {
      set.older = k ^ 1;
      return s.claims;
    }
    s.token.clear();  // expired: verification below says so in its own words
    set.older = k;
    break;
  }
  auto claims = jwtkit::VerifyAt(secret, token, nowUnix);
  if (claims.ok()) {
    const uint8_t k = set.slot[0].token.empty() ? 0 : set.slot[1].token.empty() ? 1 : set.older;
    Slot& s = set.slot[k];
    s.tag = tag;
    s.token.assign(token);
    s.claims = *claims;
    set.older = k ^ 1;
  }
  return claims;
}

}  // namespace ht::auth
