#include "appapi/province.h"

#include <mutex>

#include "core/json.h"

namespace ht::appapi {

std::optional<std::string> provinceCache::get(const std::string& ip, SysClock::time_point now) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(ip);
  if (it == entries_.end() || it->second.entry.expireAt <= now) return std::nullopt;
  return it->second.entry.province;
}

void provinceCache::put(const std::string& ip, std::string province, SysClock::time_point expireAt) {
  if (max_ == 0) return;
  std::unique_lock lk(mu_);
  auto it = entries_.find(ip);
  if (it != entries_.end()) {
    it->second.entry = {std::move(province), expireAt};
    order_.splice(order_.end(), order_, it->second.order);
    return;
  }
  if (entries_.size() >= max_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(ip);
  entries_.emplace(ip, slot{{std::move(province), expireAt}, std::prev(order_.end())});
}

size_t provinceCache::size() const {
  std::shared_lock lk(mu_);
  return entries_.size();
}

provinceResolver::provinceResolver(std::string baseURL, NowFunc now, size_t maxEntries)
    : baseURL_(std::move(baseURL)), now_(std::move(now)), cache_(maxEntries) {}

Task<std::string> provinceResolver::resolveProvince(const Context& ctx, const std::string& ip) {
  if (ip.empty() || ip == "127.0.0.1" || ip == "::1" || ip.size() > kMaxAddress)
    co_return std::string(kNationwide);
  if (auto hit = cache_.get(ip, now_())) co_return std::move(*hit);
  // No lock is held during the call: concurrent misses on one address each ask, the last store wins.
  std::optional<std::string> province = co_await lookup(ctx, ip);
  if (!province) co_return std::string(kNationwide);
  cache_.put(ip, *province, now_() + kTTL);
  co_return std::move(*province);
}

Task<std::optional<std::string>> provinceResolver::lookup(const Context& ctx, const std::string& ip) {
  std::string url = baseURL_ + "/json/" + pathEscape(ip) + "?lang=zh-CN&fields=status,regionName,country";
  const Context bounded = ctx.WithTimeout(kTimeout);
  auto resp = co_await client_.GetAsync(bounded, std::move(url));
  // A call cut short by the request itself (the client hung up, or its deadline came first) says
  // nothing about the address; keeping "全国" for it would give every later request from that
  // address the wrong province for an hour. Only the service's own failures are kept. That holds
  // too when the cut came after the answer's head, with only part of its body read.
  const bool cutShort = !resp.ok() || resp->readErr;
  if (cutShort && ctx.Err()) co_return std::nullopt;
  if (!resp.ok()) co_return std::string(kNationwide);
  std::string status, regionName, country;
  json::Fields f;
  f.Str("status", &status).Str("regionName", &regionName).Str("country", &country);
  if (f.Decode(resp->body, json::Mode::FirstValue)) co_return std::string(kNationwide);
  if (status != "success" || regionName.empty() || regionName.size() > kMaxProvince) {
    co_return std::string(kNationwide);
  }
  co_return regionName;
}

std::string pathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' ||
                c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace ht::appapi
