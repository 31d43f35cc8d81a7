#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "testsupport/temp_dir.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// GoogleTest owns main: start the signal task before it (and before any
// thread) runs.
const bool signalsReady = [] {
  Error err = InitSignals();
  if (err) fprintf(stderr, "InitSignals: %s\n", err.message().c_str());
  return !err;
}();

TEST(Signals, SubscribersGetSignalsSentToTheProcess) {
  ASSERT_TRUE(signalsReady);
  auto ch = std::make_shared<Chan<int>>(4);
  auto viaChan = SubscribeSignals({SIGUSR1, SIGUSR2}, ch);
  ASSERT_TRUE(viaChan) << viaChan.error().message();
  std::atomic<int> calls{0}, stoppedCalls{0};
  auto viaCallback = SubscribeSignals({SIGUSR1}, [&](int sig) {
    if (sig == SIGUSR1) calls++;
  });
  ASSERT_TRUE(viaCallback);
  auto stopped = SubscribeSignals({SIGUSR1}, [&](int) { stoppedCalls++; });
  ASSERT_TRUE(stopped);
  stopped->Stop();

  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  auto got = ch->Recv(ctx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, SIGUSR1);
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  got = ch->Recv(ctx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, SIGUSR2);
  // The callback ran for SIGUSR1 before the channel subscriber saw SIGUSR2.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(stoppedCalls.load(), 0);
}

TEST(Signals, ACallbackMayStopItsOwnSubscription) {
  ASSERT_TRUE(signalsReady);
  // A second subscriber keeps SIGUSR2 from taking its default action.
  auto ch = std::make_shared<Chan<int>>(4);
  auto keep = SubscribeSignals({SIGUSR2}, ch);
  ASSERT_TRUE(keep);
  std::atomic<int> calls{0};
  SignalSubscription self;
  std::mutex mu;
  auto sub = SubscribeSignals({SIGUSR2}, [&](int) {
    calls++;
    std::lock_guard lk(mu);
    self.Stop();
  });
  ASSERT_TRUE(sub);
  {
    std::lock_guard lk(mu);
    self = std::move(*sub);
  }
  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    ASSERT_TRUE(ch->Recv(ctx));
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(Signals, RefusesWhatItCannotHandle) {
  ASSERT_TRUE(signalsReady);
  auto noop = [](int) {};
  EXPECT_FALSE(SubscribeSignals({SIGALRM}, noop));  // not in the handled set
  EXPECT_FALSE(SubscribeSignals({SIGKILL}, noop));
  EXPECT_FALSE(SubscribeSignals({}, noop));
  EXPECT_FALSE(SubscribeSignals({SIGUSR1}, std::function<void(int)>()));
  EXPECT_FALSE(InitSignals({SIGUSR1, SIGTERM}));  // already handled: fine
  EXPECT_TRUE(InitSignals({SIGALRM}));            // too late to add one
}

TEST(Signals, SigpipeIsIgnored) {
  ASSERT_TRUE(signalsReady);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  EXPECT_EQ(::write(p[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(p[1]);
}

// A fresh program: subscribed signals arrive, an ignored-by-default one does
// nothing, and an unsubscribed one still ends it.
TEST(Signals, UnsubscribedSignalsKeepTheirDefaultAction) {
  auto p = Process::Spawn({.Path = testsupport::FakeProgram("proc_signals"),
                           .Args = {"proc_signals", std::to_string(SIGUSR1)},
                           .Stdout = Stdio::Pipe()});
  ASSERT_TRUE(p) << p.error().message();
  int out = (*p)->Stdout().fd();
  ASSERT_EQ(testsupport::ReadLine(out), "ready");
  ASSERT_EQ(::kill((*p)->Pid(), SIGWINCH), 0);
  ASSERT_EQ(::kill((*p)->Pid(), SIGUSR1), 0);
  EXPECT_EQ(testsupport::ReadLine(out), "got " + std::to_string(SIGUSR1));
  EXPECT_FALSE(*(*p)->TryWait());
  ASSERT_EQ(::kill((*p)->Pid(), SIGTERM), 0);
  auto st = (*p)->Wait(Context(), 5s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Signal, SIGTERM);
}

}  // namespace
}  // namespace base
