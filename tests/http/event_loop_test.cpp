// Coroutines on an event loop: fd waits, deadlines, work sent off the loop, and the blocking
// loop that lets plain threads run the same coroutines.
#include "http/event_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/host_lookup.h"
#include "core/loop.h"
#include "core/task.h"
#include "core/wakeup.h"

namespace ht {
namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
};

// Waits for one byte and reports where it ran and what the wait said.
Task<std::pair<Error, bool>> readOne(int fd, Loop::Deadline deadline) {
  Loop* before = CurrentLoop();
  Error err = co_await WaitFd(fd, FdEvent::Read, deadline);
  co_return std::make_pair(std::move(err), CurrentLoop() == before);
}

TEST(EventLoop, WaitFdResumesOnItsLoopWhenReadyOrAtTheDeadline) {
  http::EventLoop loop;
  Pipe p;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::write(p.w, "x", 1), 1);
  });
  auto ready = loop.Run(readOne(p.r, Loop::Clock::now() + std::chrono::seconds(5)));
  writer.join();
  EXPECT_FALSE(ready.first) << ready.first.message();
  EXPECT_TRUE(ready.second);

  char c;
  ASSERT_EQ(::read(p.r, &c, 1), 1);
  auto late = loop.Run(readOne(p.r, Loop::Clock::now() + std::chrono::milliseconds(30)));
  EXPECT_TRUE(Is(late.first, ErrDeadlineExceeded));
  EXPECT_TRUE(late.second);
  auto past = loop.Run(readOne(p.r, Loop::Clock::now() - std::chrono::seconds(1)));
  EXPECT_TRUE(Is(past.first, ErrDeadlineExceeded));
}

TEST(EventLoop, ManyWaitsOnOneLoopEachGetTheirOwnAnswer) {
  http::EventLoop loop;
  constexpr int kPipes = 50;
  std::vector<std::unique_ptr<Pipe>> pipes;
  for (int i = 0; i < kPipes; i++) pipes.push_back(std::make_unique<Pipe>());
  auto all = [&]() -> Task<int> {
    // Every other pipe gets a byte; the rest time out.
    for (int i = 0; i < kPipes; i += 2) EXPECT_EQ(::write(pipes[i]->w, "x", 1), 1);
    int ready = 0;
    for (int i = 0; i < kPipes; i++) {
      Error err =
          co_await WaitFd(pipes[i]->r, FdEvent::Read, Loop::Clock::now() + std::chrono::milliseconds(20));
      if (!err) ready++;
      EXPECT_EQ(!err, i % 2 == 0) << i;
    }
    co_return ready;
  };
  EXPECT_EQ(loop.Run(all()), kPipes / 2);
}

TEST(EventLoop, OffLoopRunsElsewhereAndComesBackExceptionsIncluded) {
  http::EventLoop loop;
  auto t = []() -> Task<int> {
    int v = co_await OffLoop([] { return 41; });
    co_return v + 1;
  };
  EXPECT_EQ(loop.Run(t()), 42);
  auto thrower = []() -> Task<int> {
    co_return co_await OffLoop([]() -> int { throw std::runtime_error("boom"); });
  };
  EXPECT_THROW(loop.Run(thrower()), std::runtime_error);
}

// A resolver that stops answering (a silent name server) holds one thread per name, however many
// dials want that name meanwhile; each caller leaves at its own deadline, and those still waiting
// when the lookup ends get its outcome. Nothing is kept past the end: the next dial asks again.
TEST(HostLookups, CallersOfOneNameShareOneLookupAndLeaveAtTheirDeadlines) {
  using namespace std::chrono;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> calls{0};
    std::atomic<int> ended{0};
  };
  auto gate = std::make_shared<Gate>();
  HostLookups lookups([gate](const std::string&) {
    gate->calls++;
    {
      std::unique_lock<std::mutex> lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    HostLookup out;
    auto* in = reinterpret_cast<sockaddr_in*>(&out.addrs.emplace_back().addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.addrs.back().len = sizeof(sockaddr_in);
    gate->ended++;
    return out;
  });
  const std::string name = "db.internal";
  auto soon = [] { return Loop::Clock::now() + milliseconds(50); };
  // The resolver counts a call once its thread runs, which a loaded machine may delay past a
  // caller's deadline; a count is read once it has had the time to reach a given value.
  auto callsReach = [&](int n) {
    for (int i = 0; i < 1000 && gate->calls.load() < n; i++) std::this_thread::sleep_for(milliseconds(5));
    return gate->calls.load();
  };

  http::EventLoop loop;
  const auto start = steady_clock::now();
  auto first = loop.Run(lookups.Lookup(name, soon()));
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(Is(first.error(), ErrDeadlineExceeded));
  EXPECT_LT(steady_clock::now() - start, seconds(2));

  std::vector<std::thread> retries;
  std::atomic<int> timedOut{0};
  for (int i = 0; i < 4; i++) {
    retries.emplace_back([&] {
      auto r = RunBlocking(lookups.Lookup(name, soon()));
      if (!r.ok() && Is(r.error(), ErrDeadlineExceeded)) timedOut++;
    });
  }
  for (auto& t : retries) t.join();
  EXPECT_EQ(timedOut.load(), 4);
  EXPECT_EQ(callsReach(1), 1);
  EXPECT_EQ(lookups.Waiting(name), 0u);  // those who left are not kept
  // Another name has a lookup of its own.
  EXPECT_FALSE(loop.Run(lookups.Lookup("cache.internal", soon())).ok());
  EXPECT_EQ(callsReach(2), 2);

  Result<std::shared_ptr<const HostLookup>> patient = ErrDeadlineExceeded;
  std::thread waiter([&] { patient = RunBlocking(lookups.Lookup(name, Loop::Clock::now() + seconds(10))); });
  for (int i = 0; i < 1000 && lookups.Waiting(name) == 0; i++) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(lookups.Waiting(name), 1u);
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  waiter.join();
  ASSERT_TRUE(patient.ok()) << patient.error().message();
  ASSERT_EQ((*patient)->rc, 0);
  ASSERT_EQ((*patient)->addrs.size(), 1u);
  EXPECT_EQ(gate->calls.load(), 2);

  auto again = loop.Run(lookups.Lookup(name, Loop::Clock::now() + seconds(10)));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(callsReach(3), 3);
  for (int i = 0; i < 1000 && gate->ended.load() < 3; i++) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(gate->ended.load(), 3);
}

TEST(RunBlocking, PollsInPlaceAndRunsCrossThreadResumptionsOnTheCaller) {
  Pipe p;
  ASSERT_EQ(::write(p.w, "x", 1), 1);
  auto ready = RunBlocking(readOne(p.r, std::nullopt));
  EXPECT_FALSE(ready.first);

  // A completion arriving on another thread resumes the coroutine on the blocked caller.
  struct FromThread {
    std::thread::id* resumedOn;
    std::thread* t;
    bool await_ready() { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      Loop* home = CurrentLoop();
      *t = std::thread([home, h] { ResumeOn(home, h); });
    }
    void await_resume() { *resumedOn = std::this_thread::get_id(); }
  };
  std::thread::id resumedOn;
  std::thread other;
  RunBlocking([](std::thread::id* r, std::thread* t) -> Task<void> {
    co_await FromThread{r, t};
  }(&resumedOn, &other));
  other.join();
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  EXPECT_EQ(CurrentLoop(), nullptr);
}

// Waits on w and reports what the wait said and whether it resumed on the loop it started on.
Task<std::pair<Error, bool>> waitOn(Wakeup& w, Loop::Deadline deadline) {
  Loop* before = CurrentLoop();
  Error err = co_await w.Wait(deadline);
  co_return std::make_pair(std::move(err), CurrentLoop() == before);
}

// A wake-up from another thread, one sent before the wait, and a deadline: each answered once, on
// the waiter's loop, and the same on a blocking loop.
TEST(Wakeup, NotifiedFromAnyThreadOrAtTheDeadline) {
  using std::chrono::milliseconds;
  http::EventLoop loop;
  auto soon = [](int ms) { return Loop::Clock::now() + milliseconds(ms); };
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking loop" : "event loop");
    auto run = [&](Task<std::pair<Error, bool>> t) {
      return blocking ? RunBlocking(std::move(t)) : loop.Run(std::move(t));
    };
    Wakeup w;
    std::thread notifier([&] {
      std::this_thread::sleep_for(milliseconds(50));
      w.Notify();
    });
    auto woken = run(waitOn(w, soon(5000)));
    notifier.join();
    EXPECT_FALSE(woken.first) << woken.first.message();
    EXPECT_TRUE(woken.second);

    w.Notify();  // before the wait: it is not lost
    EXPECT_FALSE(run(waitOn(w, soon(5000))).first);

    auto late = run(waitOn(w, soon(50)));  // the earlier notifications were consumed
    EXPECT_TRUE(Is(late.first, ErrDeadlineExceeded)) << late.first.message();
    EXPECT_TRUE(late.second);
  }
}

// Many waiters on two loops, each notified from another thread at about its deadline: every one
// resumes exactly once, with one answer or the other.
TEST(Wakeup, NotificationRacingTheDeadlineResumesOnce) {
  constexpr int kWaiters = 400;
  http::EventLoop loops[2];
  std::vector<Wakeup> wakeups(kWaiters);
  std::atomic<int> resumed{0}, wrongLoop{0};
  std::vector<std::atomic<int>> times(kWaiters);
  const auto at = Loop::Clock::now() + std::chrono::milliseconds(100);
  auto one = [&](int i) -> Task<void> {
    Loop* home = CurrentLoop();
    (void)co_await wakeups[i].Wait(at + std::chrono::microseconds(i % 50));
    if (CurrentLoop() != home) wrongLoop++;
    times[i]++;
    resumed++;
  };
  for (int i = 0; i < kWaiters; i++) {
    loops[i % 2].loop().Post([&, i] {
      Spawn(
          one(i), [] {}, [](std::exception_ptr) {});
    });
  }
  std::this_thread::sleep_until(at);
  for (int i = 0; i < kWaiters; i++) wakeups[i].Notify();
  for (int i = 0; i < 500 && resumed.load() < kWaiters; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(resumed.load(), kWaiters);
  EXPECT_EQ(wrongLoop.load(), 0);
  for (int i = 0; i < kWaiters; i++) EXPECT_EQ(times[i].load(), 1) << i;
}

TEST(Sleep, ResumesOnItsLoopAfterTheTime) {
  http::EventLoop loop;
  auto nap = []() -> Task<std::pair<Loop::Clock::duration, bool>> {
    Loop* home = CurrentLoop();
    const auto start = Loop::Clock::now();
    co_await Sleep(std::chrono::milliseconds(30));
    co_return std::make_pair(Loop::Clock::now() - start, CurrentLoop() == home);
  };
  auto [slept, sameLoop] = loop.Run(nap());
  EXPECT_GE(slept, std::chrono::milliseconds(30));
  EXPECT_TRUE(sameLoop);
  EXPECT_GE(RunBlocking(nap()).first, std::chrono::milliseconds(30));
}


struct SocketPair {
  int ours = -1, peer = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~SocketPair() {
    ::close(ours);
    ::close(peer);
  }
};

// Reads what is there; the number of bytes, 0 once the socket would block.
int drain(int fd) {
  char buf[64];
  int n = 0;
  for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) n += static_cast<int>(r);
  return n;
}

// A socket kept registered across waits: a drained wait (the caller has just read the socket dry)
// skips re-arming the registration, so a reply that lands between the empty read and the wait must
// still wake it. A peer thread echoes each byte at once, so replies land in every gap.
TEST(FdWatch, DrainedWaitsMissNoReplyThatLandsAroundThem) {
  http::EventLoop loop;
  SocketPair sp;
  constexpr int kRounds = 2000;
  std::thread echo([&] {
    char c;
    for (int i = 0; i < kRounds; i++) {
      if (PollFd(sp.peer, FdEvent::Read, std::nullopt)) return;
      if (::recv(sp.peer, &c, 1, 0) != 1 || ::send(sp.peer, &c, 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  auto pingPong = [&]() -> Task<int> {
    std::unique_ptr<FdWatch> watch;
    int answered = 0, waited = 0;
    for (int i = 0; i < kRounds; i++) {
      EXPECT_EQ(::send(sp.ours, "x", 1, MSG_NOSIGNAL), 1);
      int got = drain(sp.ours);
      while (got == 0) {
        Error err = co_await WaitFd::Drained(sp.ours, Loop::Clock::now() + std::chrono::seconds(5), watch);
        if (err) co_return answered;  // a missed wake-up ends here, at the deadline
        waited++;
        got = drain(sp.ours);
      }
      answered += got;
    }
    EXPECT_GT(waited, 0);
    co_return answered;
  };
  EXPECT_EQ(loop.Run(pingPong()), kRounds);
  ::shutdown(sp.ours, SHUT_RDWR);  // ends the echo early when a round was lost
  echo.join();
}

// One watch, many waits: each ends at its own deadline and no earlier, although the watch's timer is
// moved only when a deadline comes sooner than the one it is set for; readiness from before a
// plain wait is seen; and the watch may end while its timer is still set.
TEST(FdWatch, EachWaitEndsAtItsOwnDeadlineOrWhenReady) {
  http::EventLoop loop;
  SocketPair sp;
  using namespace std::chrono_literals;
  auto waits = [&]() -> Task<void> {
    std::unique_ptr<FdWatch> watch;
    // Ready before the wait, with a short deadline: the timer is set for it and outlives the wait.
    EXPECT_EQ(::send(sp.peer, "a", 1, MSG_NOSIGNAL), 1);
    Error err = co_await WaitFd(sp.ours, FdEvent::Read, Loop::Clock::now() + 100ms, watch);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(drain(sp.ours), 1);
    // A later deadline: the timer set for the earlier one fires first and must not end this wait.
    auto later = Loop::Clock::now() + 400ms;
    err = co_await WaitFd::Drained(sp.ours, later, watch);
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
    EXPECT_GE(Loop::Clock::now(), later);
    // A sooner deadline than any the timer holds.
    auto sooner = Loop::Clock::now() + 50ms;
    err = co_await WaitFd::Drained(sp.ours, sooner, watch);
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
    EXPECT_GE(Loop::Clock::now(), sooner);
    // Arm the timer short again, then wait with no deadline for a byte sent later.
    EXPECT_EQ(::send(sp.peer, "b", 1, MSG_NOSIGNAL), 1);
    err = co_await WaitFd(sp.ours, FdEvent::Read, Loop::Clock::now() + 30ms, watch);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(drain(sp.ours), 1);
    std::thread late([&] {
      std::this_thread::sleep_for(150ms);
      EXPECT_EQ(::send(sp.peer, "c", 1, MSG_NOSIGNAL), 1);
    });
    err = co_await WaitFd::Drained(sp.ours, std::nullopt, watch);
    late.join();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(drain(sp.ours), 1);
    // Ends with its timer set ten seconds out.
    EXPECT_EQ(::send(sp.peer, "d", 1, MSG_NOSIGNAL), 1);
    err = co_await WaitFd(sp.ours, FdEvent::Read, Loop::Clock::now() + 10s, watch);
    EXPECT_FALSE(err) << err.message();
    watch.reset();
  };
  loop.Run(waits());
  // The loop goes on after the watch ended with its timer set.
  loop.Run(Sleep(20ms));
}

}  // namespace
}  // namespace ht
