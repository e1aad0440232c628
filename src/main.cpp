// Process entry: configuration, wiring, serving, and a graceful stop on SIGINT/SIGTERM.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>

#include "config/config.h"
#include "core/log.h"
#include "http/server.h"
#include "server/new_server.h"

namespace {

// Thousands of keep-alive connections need more descriptors than the usual soft limit.
void raiseOpenFileLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The log's queue gets this long to reach stderr before the process ends; a stderr that takes
// nothing must not keep a stopped server alive.
constexpr std::chrono::seconds kLogFlushAtExit{2};

}  // namespace

int main() {
  using namespace ht;
  raiseOpenFileLimit();
  // Block the stop signals before any thread starts so that only sigwait below sees them; they stay
  // blocked during the stop, so a second signal changes nothing.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto cfg = config::Load();
  if (!cfg.ok()) {
    log::Printf("load config: {}", cfg.error().message());
    log::Flush(kLogFlushAtExit);
    return 1;
  }
  // Made at start and never destroyed: the process leaves by _Exit.
  std::unique_ptr<http::Server> started;
  try {
    server::Built built = server::NewServer(*cfg);
    for (const auto& w : built.warnings) log::Printf("WARN: {}", w);

    http::ServerOptions opts;
    opts.port = (*cfg)->HTTPPort;
    started = std::make_unique<http::Server>(built.router, opts);
    const std::string addr = ":" + (*cfg)->HTTPPort;
    log::Printf("hollowtide/server env={} domain={} listening on {}", (*cfg)->AppEnv, (*cfg)->Domain, addr);
    if (auto err = started->Listen()) {
      log::Printf("listen: {}", err.message());
      log::Flush(kLogFlushAtExit);
      std::_Exit(1);
    }
    started->Start();
  } catch (const std::exception& e) {
    // Threads the system will not give (a container's process limit) end the start with a line
    // saying why, not an abort.
    log::Printf("start: {}", e.what());
    log::Flush(kLogFlushAtExit);
    std::_Exit(1);
  }
  http::Server& srv = *started;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  log::Print("hollowtide/server shutting down...");
  if (auto err = srv.Shutdown(std::chrono::seconds(15))) log::Printf("graceful shutdown error: {}", err.message());
  log::Print("hollowtide/server stopped");
  log::Flush(kLogFlushAtExit);
  // Requests still running after the deadline are abandoned with the process.
  std::_Exit(0);
}
