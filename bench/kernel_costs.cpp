// What the kernel charges on this machine for the two things a request pays for beyond its own
// code: entering the kernel, and waking a thread that sleeps. The CPU ratios of the load benches
// move with both (a virtual machine may charge several times what bare metal does), so they are
// printed beside them. Prints "<system call µs> <hand-off µs>":
//   - a system call: one getppid, which glibc does not cache;
//   - a hand-off: one thread wakes another that sleeps in a blocking read, and goes to sleep
//     itself until it is woken back; half a ping-pong round trip between two threads.
//   bench_kernel_costs
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double microsPer(Clock::duration d, long n) {
  return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(n);
}

double systemCall() {
  constexpr long kCalls = 1'000'000;
  const auto t0 = Clock::now();
  for (long i = 0; i < kCalls; i++) (void)syscall(SYS_getppid);
  return microsPer(Clock::now() - t0, kCalls);
}

bool notify(int fd) {
  const uint64_t one = 1;
  return write(fd, &one, sizeof one) == sizeof one;
}

bool sleepOn(int fd) {
  uint64_t v;
  return read(fd, &v, sizeof v) == sizeof v;
}

double handOff() {
  constexpr long kRounds = 20'000;
  const int ping = eventfd(0, EFD_CLOEXEC), pong = eventfd(0, EFD_CLOEXEC);
  if (ping < 0 || pong < 0) return -1;
  std::thread echo([&] {
    for (long i = 0; i < kRounds; i++) {
      if (!sleepOn(ping) || !notify(pong)) return;
    }
  });
  const auto t0 = Clock::now();
  for (long i = 0; i < kRounds; i++) {
    if (!notify(ping) || !sleepOn(pong)) break;
  }
  const auto took = Clock::now() - t0;
  echo.join();
  close(ping);
  close(pong);
  return microsPer(took, 2 * kRounds);
}

}  // namespace

int main() {
  const double call = systemCall();
  const double wake = handOff();
  std::printf("%.2f %.1f\n", call, wake);
  return wake < 0 ? 1 : 0;
}
