/*
 * Lists the active red-packet groups shown to the caller, together with the caller's membership
 * and coin total from their join row. The province comes from the client IP when a resolver is
 * configured, and otherwise stays kNationwide. The province statement runs first. If it fails for
 * any reason, the statement without a province column runs instead, and it lists every active
 * group with an empty province. The answer echoes the province that was used.
 */
#include "appapi/groups.h"

#include "appapi/handler.h"
#include "appapi/province.h"
#include "core/json.h"
#include "core/log.h"
#include "http/envelope.h"

namespace ht::appapi {
namespace {

// members counts joined rows across all accounts. myRedPacket and joined come from the caller's
// LEFT JOINed row and are 0 when the caller has none.
struct groupDTO {
  int64_t id = 0;
  std::string name;
  std::string province;
  int64_t members = 0;
  int64_t myRedPacket = 0;
  int64_t joined = 0;
};

// The province's own groups first, then the nationwide ones (NULL or empty province).
constexpr const char* kGroupsOfProvince =
    "SELECT g.id, g.name, COALESCE(g.province, ''), "
    "(SELECT COUNT(*) FROM redpacket_join rj2 WHERE rj2.group_id = g.id AND rj2.joined = 1), "
    "COALESCE(rj.total_coins, 0), COALESCE(rj.joined, 0) "
    "FROM redpacket_group g LEFT JOIN redpacket_join rj ON rj.group_id = g.id AND rj.account_id = ? "
    "WHERE g.status = 1 AND (g.province = ? OR g.province IS NULL OR g.province = '') "
    "ORDER BY CASE WHEN g.province IS NULL OR g.province = '' THEN 1 ELSE 0 END, g.sort_no ASC, g.id ASC";

// Names no province column, so it also serves a table without one.
constexpr const char* kAllGroups =
    "SELECT g.id, g.name, '', "
    "(SELECT COUNT(*) FROM redpacket_join rj2 WHERE rj2.group_id = g.id AND rj2.joined = 1), "
    "COALESCE(rj.total_coins, 0), COALESCE(rj.joined, 0) "
    "FROM redpacket_group g LEFT JOIN redpacket_join rj ON rj.group_id = g.id AND rj.account_id = ? "
    "WHERE g.status = 1 ORDER BY g.sort_no ASC, g.id ASC";

Task<Result<std::vector<groupDTO>>> listGroups(const Context& ctx, db::DB& db, int64_t accountID,
                                               const std::string& province) {
  // Placeholders: the account for the LEFT JOIN, then the province for the filter.
  auto rows = co_await db.QueryAsync(ctx, kGroupsOfProvince, accountID, province);
  if (!rows.ok()) {
    // Any error triggers the fallback, not only a missing column, and a failure of the fallback is
    // returned.
    log::Printf("WARN: redpacket groups query with province failed, fallback: {}", rows.error().message());
    rows = co_await db.QueryAsync(ctx, kAllGroups, accountID);
    if (!rows.ok()) co_return rows.error();
  }
  std::vector<groupDTO> list;
  list.reserve(rows->size());
  for (const db::Row& row : *rows) {
    groupDTO g;
    // Rows that fail to scan are dropped without a log.
    if (row.Scan(g.id, g.name, g.province, g.members, g.myRedPacket, g.joined)) continue;
    list.push_back(std::move(g));
  }
  co_return list;
}

}  // namespace

Task<http::Response> handleRedpacketGroups(const http::Request& r, Context& ctx, const appAPIDeps& d) {
  int64_t accountID = 0;
  if (auto refusal = checkDBAndAccount(r, ctx, d, accountID)) co_return *refusal;
  std::string ip = http::clientIPFrom(r);
  std::string province(kNationwide);
  // Without a resolver no IP lookup is made, and kNationwide is passed as the province.
  if (d.provinces) province = co_await d.provinces->resolveProvince(ctx, ip);

  auto groups = co_await listGroups(ctx, *d.db, accountID, province);
  if (!groups.ok()) {
    log::Printf("ERROR: redpacket groups query failed err={}", groups.error().message());
    co_return answer::writeErr(r, answer::Internal("查询失败"));
  }
  json::Writer w;
  w.BeginObject().Field("province", province).Key("groups").BeginArray();
  for (const groupDTO& g : *groups) {
    w.BeginObject()
        .Field("id", g.id)
        .Field("name", g.name)
        .Field("province", g.province)
        .Field("members", g.members)
        .Field("my_red_packet", g.myRedPacket)
        .Field("joined", g.joined == 1)
        .EndObject();
  }
  w.EndArray().EndObject();
  co_return answer::writeOK(r, w.Take());
}

}  // namespace ht::appapi
