// Wire forms of the wallet and the ledger's paging values.
#include <gtest/gtest.h>

#include "appapi/ledger.h"
#include "appapi/wallet.h"
#include "core/json.h"

namespace ht::appapi {
namespace {

TEST(Wallet, WithdrawableYuanIsAShortDecimal) {
  const std::pair<int64_t, const char*> cases[] = {
      {1234, "12.34"}, {30, "0.3"}, {500, "5"}, {0, "0"}, {1, "0.01"}, {99999, "999.99"}, {10, "0.1"},
  };
  // In these cases the yuan value never has trailing zeros: 30 fen prints as 0.3 and 500 fen as 5.
  for (auto [fen, want] : cases) {
    std::string out;
    json::AppendFloat(out, fenToYuan(fen));
    EXPECT_EQ(out, want) << fen;
  }
}

TEST(CoinLedger, PagingValues) {
  struct Case {
    const char* page;
    const char* size;
    int64_t wantPage, wantSize;
  };
  const Case cases[] = {
      {"", "", 1, 20},
      {"3", "20", 3, 20},
      {"0", "0", 1, 20},
      {"abc", "abc", 1, 20},
      {"-2", "-5", 1, 20},
      {"+2", "+7", 2, 7},
      {"4x", "15kg", 4, 15},
      {"2.9", "1e2", 2, 1},
      {"7", "500", 7, 20},
      {"1", "100", 1, 100},
      {"1", "101", 1, 20},
      {"1", "1", 1, 1},
      {"-", "+", 1, 20},
      {"99999999999999999999", "99999999999999999999", 1, 20},
      {"9223372036854775807", "10", 9223372036854775807, 10},
  };
  // Only leading digits are read, and a plus sign is allowed, so "4x" gives 4 and "1e2" gives 1. A
  // value that is missing, not positive or past the int64 range falls back to page 1 or size 20,
  // and so does a size above 100, rather than being clamped to 100.
  for (const Case& c : cases) {
    ledgerPage p = parseLedgerPage(c.page, c.size);
    EXPECT_EQ(p.page, c.wantPage) << "page=" << c.page;
    EXPECT_EQ(p.size, c.wantSize) << "size=" << c.size;
  }
}

}  // namespace
}  // namespace ht::appapi
