// The RESP reply reader fed a peer's bytes in pieces of sizes chosen by the input, the way the
// client's read loop hands it what each read returned. After an error the client resets it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kvstore/resp.h"

using namespace ht::kvstore::resp;

namespace {

// Nesting of arrays that hold elements; an empty array is finished at once, like a leaf, and is
// not held on the decoder's stack.
size_t depth(const Reply& r) {
  size_t d = 0;
  for (const auto& e : r.elems) d = std::max(d, depth(e));
  return r.elems.empty() ? d : d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = size_t(data[0] % 64) + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Decoder d;
  bool viaPrepare = (data[0] & 64) != 0;
  while (!in.empty()) {
    size_t n = std::min(step, in.size());
    if (viaPrepare) {
      char* p = d.Prepare(n);
      if (d.Room() < n) abort();
      std::memcpy(p, in.data(), n);
      d.Commit(n);
    } else {
      d.Feed(in.substr(0, n));
    }
    in.remove_prefix(n);
    for (;;) {
      Reply r;
      ht::Error err;
      auto st = d.Next(&r, &err);
      if (st == Decoder::Status::kNeedMore) break;
      if (st == Decoder::Status::kError) {
        if (!err) abort();
        d.Reset();
        break;
      }
      if (depth(r) > kMaxDepth) abort();
    }
  }
  return 0;
}
