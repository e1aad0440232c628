#pragma once
// The app API bundle: built once by wireAppAPI and shared read-only by every /v1 app handler and
// by the task administration.
#include <memory>
#include <string>

#include "appapi/province.h"
#include "config/config.h"
#include "core/timeutil.h"
#include "db/coalesced_reader.h"
#include "db/db.h"

namespace ht::appapi {

struct appAPIDeps {
  std::shared_ptr<db::DB> db;  // absent: the routes that need MySQL answer 503/9001
  // The wallet summary read, coalesced across concurrent requests (made with db; when absent the
  // wallet route reads on its own).
  std::shared_ptr<db::CoalescedReader> wallets;
  std::shared_ptr<config::Config> cfg;
  // The wall clock behind "today" (sign-in date, task periods); tests move it across midnight.
  NowFunc now = SysClock::now;
  // The province lookup with its process-wide cache (GEOIP_BASE_URL); absent: every caller is
  // nationwide.
  std::shared_ptr<provinceResolver> provinces;
  // The public invite site (INVITE_BASE_URL), without a trailing slash.
  std::string inviteBaseURL;
};

}  // namespace ht::appapi
