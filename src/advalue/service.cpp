#include "advalue/service.h"

#include <fmt/format.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/loop.h"

namespace ht::advalue {
namespace {

double uniform01() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

Service::Service(std::shared_ptr<const ecpmverify::Decryptor> dec, ecpmverify::Config cfg,
                 std::shared_ptr<const VerifyLogRepo> repo)
    : dec_(std::move(dec)), repo_(std::move(repo)), cfg_(cfg), warn_(defaultWarn) {
  cfg_.Normalize();
}

std::shared_ptr<Service> NewService(std::shared_ptr<const ecpmverify::Decryptor> dec, ecpmverify::Config cfg,
                                    std::shared_ptr<const VerifyLogRepo> repo) {
  return std::make_shared<Service>(std::move(dec), cfg, std::move(repo));
}

Task<VerifyOutput> Service::Verify(const Context& ctx, const ecpmverify::VerifyInput& in) const {
  if (!dec_) {
    warnf("advalue: Decryptor 未注入（wiring 缺失）——校验未执行，且**不会留下任何审计行**");
    VerifyOutput out;
    out.result.Code = ecpmverify::CodeKeyUnavailable;
    out.result.Reason = "解密器未配置（wiring 缺失）";
    out.result.Degraded = true;
    out.err = ErrNoDecryptor;
    co_return out;
  }

  // The verifier announces its event while it runs, on the thread that decrypts; the events are
  // kept in order and written here afterwards, so the database waits hold no worker.
  std::vector<std::pair<std::string, EventRecord>> events;
  ecpmverify::Verifier v(dec_, cfg_, [&events](std::string_view event, const EventRecord& kv) {
    events.emplace_back(std::string(event), kv);
  });
  VerifyOutput out;
  std::optional<VerifyLogRepo::RowOnItsWay> onItsWay;
  if (repo_) onItsWay.emplace(*repo_);
  bool ended = false;
  // Reports wait their turn in order. One whose request ended meanwhile (its time ran out, or its
  // client left) has nobody waiting for its verdict, and decrypting it would only make every
  // report behind it later.
  auto verifyUnlessEnded = [&] {
    if (ctx.Err()) {
      ended = true;
      return ecpmverify::VerifyResult{};
    }
    return v.Verify(in);
  };
  out.result = co_await Compute(verifyUnlessEnded);
  onItsWay.reset();
  if (ended) {
    out.notVerified = true;
    out.err = WrapMsg(ctx.Err(), "advalue: 请求已结束，未校验: " + ctx.Err().message());
    co_return out;
  }

  // The error slot belongs to this call only, so it needs no lock.
  Error auditErr;
  for (const auto& ev : events) {
    Error err = co_await persist(ctx, ev.first, ev.second);
    if (err) auditErr = err;
  }
  if (auditErr && strict_.load()) out.err = auditErr;
  co_return out;
}

Task<Error> Service::persist(const Context& ctx, std::string_view event, const EventRecord& kv) const {
  if (!repo_) co_return Error{};
  if (!shouldLog(kv)) co_return Error{};
  Error err = co_await repo_->SaveFromMap(ctx, event, &kv);
  if (!err) co_return Error{};
  if (Is(err, ErrMissingAccountID) || Is(err, ErrEmptyEvent)) {
    warnf(fmt::format("advalue: 事件 {} **未落库（主动丢弃）**: {}", event, err.message()));
  } else {
    warnf(fmt::format("advalue: 事件 {} 落库失败: {}", event, err.message()));
  }
  co_return err;
}

bool Service::shouldLog(const EventRecord& kv) const {
  if (toInt64(kv.Find("code")) != 0) return true;
  const double rate = okSampleRate_.load();
  if (rate >= 1) return true;
  if (!(rate > 0)) return false;
  return uniform01() < rate;
}

}  // namespace ht::advalue
