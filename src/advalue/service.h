#pragma once
// The ad-value service: runs the eCPM verifier for one report and writes its outcome to the
// audit log. Verification never depends on the audit: a lost row is logged and the result stands.
#include <atomic>
#include <memory>

#include "advalue/repo.h"
#include "core/context.h"
#include "core/task.h"
#include "ecpmverify/decrypt.h"
#include "ecpmverify/model.h"
#include "ecpmverify/verify.h"

namespace ht::advalue {

struct Options {
  // Fraction of verified events (code 0) written; every other event is always written.
  double OKSampleRate = 1.0;
};

struct VerifyOutput {
  ecpmverify::VerifyResult result;
  // Set only for a missing decryptor, for an audit failure when strict, or when not verified.
  Error err;
  // The request ended (its time ran out, or its client left) while the report waited for its turn
  // to be decrypted, as in a burst beyond what the cores decrypt in a request's time: nothing was
  // verified or audited.
  bool notVerified = false;
};

class Service {
 public:
  // dec and repo may be null; cfg is normalised.
  Service(std::shared_ptr<const ecpmverify::Decryptor> dec, ecpmverify::Config cfg,
          std::shared_ptr<const VerifyLogRepo> repo);

  // Runs under the request's context. The verification (RSA decryption) runs off the I/O threads
  // (Compute); the audit row is then written from the calling loop, and the task ends only once
  // the row is written or refused. The caller keeps ctx and in alive until the task ends.
  [[nodiscard]] Task<VerifyOutput> Verify(const Context& ctx, const ecpmverify::VerifyInput& in) const;

  void SetOptions(Options o) { okSampleRate_.store(o.OKSampleRate); }
  // Whether audit failures reach the caller.
  void SetStrict(bool strict) { strict_.store(strict); }
  // Replaces the warning receiver; call before the service is shared.
  void SetWarn(WarnFunc w) { warn_ = std::move(w); }

  [[nodiscard]] Task<Error> persist(const Context& ctx, std::string_view event, const EventRecord& kv) const;
  [[nodiscard]] bool shouldLog(const EventRecord& kv) const;

 private:
  void warnf(const std::string& msg) const {
    if (warn_) warn_(msg);
  }

  std::shared_ptr<const ecpmverify::Decryptor> dec_;
  std::shared_ptr<const VerifyLogRepo> repo_;
  ecpmverify::Config cfg_;
  std::atomic<double> okSampleRate_{1.0};
  std::atomic<bool> strict_{false};
  WarnFunc warn_;
};

[[nodiscard]] std::shared_ptr<Service> NewService(std::shared_ptr<const ecpmverify::Decryptor> dec,
                                                  ecpmverify::Config cfg,
                                                  std::shared_ptr<const VerifyLogRepo> repo);

}  // namespace ht::advalue
