#include "base/sync.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Fails a stuck test instead of hanging it.
Context guard(std::function<void()>* cancel = nullptr) {
  auto [ctx, c] = WithTimeout(Context::Background(), 20s);
  if (cancel) *cancel = c;
  return ctx;
}

// Waits (briefly, in real time) until pred holds; for tests that must see a
// thread blocked before acting.
template <class P>
void eventually(P pred) {
  auto end = SteadyClock::now() + 10s;
  while (!pred() && SteadyClock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pred());
}

TEST(Sync, CancelFromAnotherThreadWakesEveryWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Chan<int> ch(1);
  Semaphore sem(0);
  std::atomic<int> started{0};
  Error recvErr, semErr;
  bool slept = true;
  std::vector<std::jthread> ts;
  ts.emplace_back([&, ctx] {
    started++;
    auto r = ch.Recv(ctx);
    recvErr = r ? Error() : r.error();
  });
  ts.emplace_back([&, ctx] {
    started++;
    semErr = sem.Acquire(ctx);
  });
  ts.emplace_back([&, ctx] {
    started++;
    slept = ctx.Sleep(1h);
  });
  eventually([&] { return started == 3; });
  std::this_thread::sleep_for(5ms);  // let them block

  auto t0 = SteadyClock::now();
  std::jthread([c = cancel] { c(); }).join();
  ts.clear();
  EXPECT_LT(SteadyClock::now() - t0, 2s);
  EXPECT_TRUE(Is(recvErr, Canceled));
  EXPECT_TRUE(Is(semErr, Canceled));
  EXPECT_FALSE(slept);
  // Nothing was consumed by the aborted waits.
  EXPECT_TRUE(ch.TrySend(1).ok());
  sem.Release();
  EXPECT_TRUE(sem.TryAcquire());
}

TEST(Sync, FakeClockDrivesLongTimers) {
  FakeClock clock;
  auto t0 = SteadyClock::now();
  Timer waitable(10min, clock);
  int fires = 0;
  Timer after(10min, [&] { fires++; }, clock);

  clock.Advance(10min - 1ns);
  EXPECT_TRUE(Is(WaitAny(Context::Background(), 0s, {waitable}, clock).error(), ErrWaitTimeout));
  EXPECT_EQ(fires, 0);
  clock.Advance(1ns);
  EXPECT_EQ(fires, 1);
  EXPECT_TRUE(waitable.Wait(guard()).ok());
  EXPECT_FALSE(waitable.Stop());  // already fired
  EXPECT_FALSE(after.Stop());
  EXPECT_LT(SteadyClock::now() - t0, 1s);
}

TEST(Sync, TimerStopAndReset) {
  FakeClock clock;
  int fires = 0;
  Timer after(1min, [&] { fires++; }, clock);
  EXPECT_TRUE(after.Stop());
  clock.Advance(2min);
  EXPECT_EQ(fires, 0);
  EXPECT_FALSE(after.Reset(1min));
  EXPECT_TRUE(after.Reset(1min));  // restarts the minute
  clock.Advance(59s);
  EXPECT_EQ(fires, 0);
  clock.Advance(1s);
  EXPECT_EQ(fires, 1);

  // A firing nobody took is dropped by Reset: no stale wake-up.
  Timer t(1s, clock);
  clock.Advance(1s);
  EXPECT_FALSE(t.Reset(1min));
  EXPECT_TRUE(Is(WaitAny(Context::Background(), 0s, {t}, clock).error(), ErrWaitTimeout));
  clock.Advance(1min);
  EXPECT_EQ(WaitAny(Context::Background(), 0s, {t}, clock).value(), 0u);

  // Unarmed until Reset; destroying a pending timer cancels it.
  {
    Timer idle(clock);
    EXPECT_FALSE(idle.Stop());
    Timer pending(1h, [&] { fires++; }, clock);
  }
  clock.Advance(2h);
  EXPECT_EQ(fires, 1);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Sync, TimerWakesBlockedWaitOnRealClock) {
  auto t0 = SteadyClock::now();
  Timer t(5ms);
  EXPECT_TRUE(t.Wait(guard()).ok());
  EXPECT_GE(SteadyClock::now() - t0, 5ms);
}

TEST(Sync, WaitAnyPicksTheReadyCase) {
  struct Row {
    std::string name;
    bool signal, permit, fired, queued, closed, cancelled;
    Duration timeout;
    size_t want;       // index, when wantErr is empty
    Error wantErr;
  };
  const Row rows[] = {
      {"nothing ready times out", false, false, false, false, false, false, 0s, 0, ErrWaitTimeout},
      {"signal", true, false, false, false, false, false, 0s, 0, {}},
      {"permit", false, true, false, false, false, false, 0s, 1, {}},
      {"timer", false, false, true, false, false, false, 0s, 2, {}},
      {"channel value", false, false, false, true, false, false, 0s, 3, {}},
      {"channel closed", false, false, false, false, true, false, 0s, 3, {}},
      {"earlier case wins", false, true, true, true, false, false, 0s, 1, {}},
      {"cancel beats ready cases", true, true, false, true, false, true, 0s, 0, Canceled},
      {"cancel with nothing ready", false, false, false, false, false, true, 1h, 0, Canceled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeClock clock;
    Notify n;
    Semaphore sem(0);
    Timer timer(clock);
    Chan<std::string> ch(1);
    if (row.signal) n.Signal();
    if (row.permit) sem.Release();
    if (row.fired) {
      (void)timer.Reset(1s);
      clock.Advance(1s);
    }
    if (row.queued) {
      ASSERT_TRUE(ch.TrySend("v").ok());
    }
    if (row.closed) ch.Close();
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (row.cancelled) cancel();

    std::optional<std::string> got = "stale";
    auto r = WaitAny(ctx, row.timeout, {n, sem, timer, ch.RecvInto(got)}, clock);
    if (row.wantErr) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), row.wantErr)) << r.error().message();
      EXPECT_EQ(got, "stale");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, row.want);
    // The chosen event was consumed, the others were not.
    EXPECT_EQ(n.TryTake(), row.signal && row.want != 0);
    EXPECT_EQ(sem.TryAcquire(), row.permit && row.want != 1);
    if (row.want == 3) {
      EXPECT_EQ(got, row.queued ? std::optional<std::string>("v") : std::nullopt);
    }
  }
}

TEST(Sync, WaitAnyBlocksUntilOneSourceFires) {
  FakeClock clock;
  Notify signal;
  Timer tick(1min, clock);
  auto ctx = guard();

  std::jthread sig([&] { signal.Signal(); });
  EXPECT_EQ(WaitAny(ctx, {signal, tick}).value(), 0u);
  sig.join();

  std::atomic<bool> waiting{false};
  std::jthread ticker([&] {
    eventually([&] { return waiting.load(); });
    std::this_thread::sleep_for(2ms);
    clock.Advance(1min);
  });
  waiting = true;
  EXPECT_EQ(WaitAny(ctx, {signal, tick}).value(), 1u);
  ticker.join();

  // The time-out runs on the given clock too.
  std::jthread late([&] {
    ASSERT_TRUE(clock.WaitTimer(30s));
    clock.Advance(30s);
  });
  auto r = WaitAny(ctx, 30s, {signal, tick}, clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrWaitTimeout));
  EXPECT_TRUE(IsTimeout(r.error()));
}

TEST(Sync, ContextDeadlineOnFakeClockEndsWait) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10min, clock);
  Notify n;
  std::jthread adv([&] {
    ASSERT_TRUE(clock.WaitTimer(10min));
    clock.Advance(10min);
  });
  EXPECT_TRUE(Is(n.Wait(ctx), DeadlineExceeded));
}

TEST(Sync, NotifyCoalesces) {
  Notify n;
  EXPECT_FALSE(n.TryTake());
  n.Signal();
  n.Signal();
  EXPECT_TRUE(n.TryTake());
  EXPECT_FALSE(n.TryTake());
  n.Signal();
  EXPECT_TRUE(n.Wait(guard()).ok());
  EXPECT_TRUE(Is(WaitAny(Context::Background(), 0s, {n}).error(), ErrWaitTimeout));
}

TEST(Sync, SemaphoreCountsPermits) {
  Semaphore sem(2);
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_TRUE(sem.Acquire(guard()).ok());
  EXPECT_FALSE(sem.TryAcquire());
  std::jthread rel([&] { sem.Release(); });
  EXPECT_TRUE(sem.Acquire(guard()).ok());
}

TEST(Sync, ContextMutexWaitsEndWithTheirContext) {
  ContextMutex mu;
  // Whether a Lock under ctx got the lock (let go again at once).
  auto taken = [&mu](const Context& ctx) {
    if (!mu.Lock(ctx)) return false;
    mu.unlock();
    return true;
  };
  auto [ended, cancelEnded] = WithCancel(Context::Background());
  cancelEnded();
  EXPECT_TRUE(taken(ended)) << "a free lock is taken under an ended context";

  mu.lock();
  EXPECT_FALSE(taken(ended));
  // A waiter gives up when its context ends, by cancel or by deadline.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread stop([c = cancel] {
      std::this_thread::sleep_for(5ms);
      c();
    });
    EXPECT_FALSE(taken(ctx));
  }
  {
    FakeClock clock;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10min, clock);
    std::jthread adv([&] {
      ASSERT_TRUE(clock.WaitTimer(10min));
      clock.Advance(10min);
    });
    EXPECT_FALSE(taken(ctx));
  }
  // Let go, it passes to the waiter; a scoped lock holds it to its end.
  std::atomic<bool> got{false};
  std::jthread waiter([&] { got = taken(guard()); });
  std::this_thread::sleep_for(5ms);
  mu.unlock();
  waiter.join();
  EXPECT_TRUE(got);
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(taken(ended));
  }
  EXPECT_TRUE(taken(ended));
}

TEST(Sync, ChanCloseDrainsThenReportsClosed) {
  Chan<int> ch(3);
  ASSERT_TRUE(ch.TrySend(1).ok());
  ASSERT_TRUE(ch.Send(guard(), 2).ok());
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(Is(ch.TrySend(3), ErrClosed));
  EXPECT_TRUE(Is(ch.Send(guard(), 3), ErrClosed));
  EXPECT_EQ(ch.Recv(guard()).value(), 1);
  EXPECT_EQ(ch.TryRecv().value(), 2);
  EXPECT_TRUE(Is(ch.Recv(guard()).error(), ErrClosed));
  EXPECT_TRUE(Is(ch.TryRecv().error(), ErrClosed));
}

TEST(Sync, ChanCloseWakesBlockedPeers) {
  Chan<int> empty(1);
  std::jthread closer([&] { empty.Close(); });
  EXPECT_TRUE(Is(empty.Recv(guard()).error(), ErrClosed));
  closer.join();

  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1).ok());
  std::atomic<bool> sending{false};
  std::jthread closer2([&] {
    eventually([&] { return sending.load(); });
    std::this_thread::sleep_for(2ms);
    full.Close();
  });
  sending = true;
  EXPECT_TRUE(Is(full.Send(guard(), 2), ErrClosed));
  closer2.join();
  EXPECT_EQ(full.TryRecv().value(), 1);  // what was queued stays
}

TEST(Sync, ChanBoundsAndOrder) {
  Chan<std::unique_ptr<int>> ch(2);  // move-only values
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(1)).ok());
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(2)).ok());
  EXPECT_TRUE(Is(ch.TrySend(std::make_unique<int>(3)), ErrWouldBlock));
  EXPECT_EQ(ch.Len(), 2u);

  // A blocked sender moves into the freed slot, behind what was queued.
  std::jthread sender([&] { EXPECT_TRUE(ch.Send(guard(), std::make_unique<int>(3)).ok()); });
  std::this_thread::sleep_for(2ms);  // most likely blocked by now; the order holds either way
  for (int want = 1; want <= 3; want++) EXPECT_EQ(*ch.Recv(guard()).value(), want);
  EXPECT_TRUE(Is(ch.TryRecv().error(), ErrWouldBlock));
}

TEST(Sync, UnbufferedChanHandsOver) {
  Chan<int> ch;
  EXPECT_TRUE(Is(ch.TrySend(1), ErrWouldBlock));
  EXPECT_TRUE(Is(ch.TryRecv().error(), ErrWouldBlock));

  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(guard(), 7).ok());
    sent = true;
  });
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(sent.load());  // no receiver yet
  EXPECT_EQ(ch.Recv(guard()).value(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());

  // A send that gives up leaves nothing behind.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(2ms);
    c();
  });
  EXPECT_TRUE(Is(ch.Send(ctx, 8), Canceled));
  EXPECT_TRUE(Is(ch.TryRecv().error(), ErrWouldBlock));
}

// Producers and consumers over both kinds of channel, consumers selecting
// over two channels and a Notify: every value arrives exactly once and no
// wake-up is lost (a lost one would hang until the guard ends the test).
TEST(Sync, NoLostWakeUpsUnderContention) {
  for (size_t cap : {0, 1, 4}) {
    SCOPED_TRACE(cap);
    constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 500;
    Chan<int> a(cap), b(cap);
    Notify stop;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    auto ctx = guard();
    {
      std::vector<std::jthread> consumers;
      for (int i = 0; i < kConsumers; i++) {
        consumers.emplace_back([&] {
          std::optional<int> va, vb;
          for (;;) {
            auto r = WaitAny(ctx, {a.RecvInto(va), b.RecvInto(vb), stop});
            ASSERT_TRUE(r) << r.error().message();
            if (*r == 2) {
              stop.Signal();  // pass it on to the next consumer
              return;
            }
            auto& v = *r == 0 ? va : vb;
            ASSERT_TRUE(v);
            sum += *v;
            count++;
          }
        });
      }
      {
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; p++) {
          producers.emplace_back([&, p] {
            for (int i = 1; i <= kPerProducer; i++) {
              ASSERT_TRUE((i % 2 ? a : b).Send(ctx, i).ok());
            }
          });
        }
      }
      // Every send has been handed over or queued; wait for the queues to drain.
      eventually([&] { return count.load() == kProducers * kPerProducer; });
      stop.Signal();
    }
    EXPECT_EQ(sum.load(), long{kProducers} * kPerProducer * (kPerProducer + 1) / 2);
    EXPECT_FALSE(ctx.Done());
  }
}

TEST(Sync, SemaphoreAndNotifyUnderContention) {
  auto ctx = guard();
  Semaphore sem(2);
  std::atomic<int> inside{0}, maxInside{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; i++) {
      ts.emplace_back([&] {
        for (int j = 0; j < 200; j++) {
          ASSERT_TRUE(sem.Acquire(ctx).ok());
          int now = ++inside;
          int seen = maxInside.load();
          while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
          }
          inside--;
          sem.Release();
        }
      });
    }
  }
  EXPECT_LE(maxInside.load(), 2);

  // Ping-pong: each side waits for the other's signal; one lost signal hangs.
  Notify ping, pong;
  std::jthread other([&] {
    for (int i = 0; i < 2000; i++) {
      ASSERT_TRUE(ping.Wait(ctx).ok());
      pong.Signal();
    }
  });
  for (int i = 0; i < 2000; i++) {
    ping.Signal();
    ASSERT_TRUE(pong.Wait(ctx).ok());
  }
  EXPECT_FALSE(ctx.Done());
}

}  // namespace
}  // namespace base
