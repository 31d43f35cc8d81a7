#include "internal/executor/turns.h"

#include <gtest/gtest.h>

#include <atomic>

#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::executor {
namespace {

using namespace std::chrono_literals;

bool isStopRefusal(const base::Error& err) {
  const auto* rpc = base::As<qevexecutor::RPCError>(err);
  return rpc && rpc->Code == -32001 && rpc->Data && rpc->Data->Reason == "session_stopped" &&
         rpc->Message == "This task was stopped on this computer (session_stopped).";
}

bool raisedSoon(qevexecutor::Signal& s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  bool ok = !s.Wait(ctx);
  cancel();
  return ok;
}

// A missing registry answers every operation without failing.
TEST(ExecutorTurns, MissingRegistry) {
  Turns* none = nullptr;
  SetOnChange(none, [] { FAIL(); });
  EXPECT_FALSE(Open(none, "s", "t"));
  auto ctx = base::Context::Background();
  auto begun = Begin(none, ctx, "s", "t");
  ASSERT_TRUE(begun);
  EXPECT_FALSE(begun->Ctx.CanEnd());
  begun->End();
  EXPECT_FALSE(Check(none, "s"));
  EXPECT_FALSE(RunningContext(none, "s"));
  EXPECT_TRUE(Stop(none, "s")->Raised());
  EXPECT_TRUE(Working(none).empty());
  EXPECT_TRUE(AllowsMCP(none, "s", "t"));
  forget(none, "s");
}

// The registry's edge cases, one fresh registry each.
TEST(ExecutorTurns, Edges) {
  struct Case {
    const char* name;
    std::function<void(Turns*)> run;
  };
  auto bg = base::Context::Background();
  const Case cases[] = {
      {"stop of a running turn cancels it, refuses the session and raises once it ended",
       [&](Turns* t) {
         auto b = Begin(t, bg, "s1", "t1");
         ASSERT_TRUE(b);
         EXPECT_EQ(Working(t), std::vector<std::string>{"s1"});
         auto stopped = Stop(t, "s1");
         EXPECT_TRUE(b->Ctx.Done());
         EXPECT_TRUE(isStopRefusal(Check(t, "s1")));
         EXPECT_TRUE(Working(t).empty());
         EXPECT_FALSE(RunningContext(t, "s1"));
         EXPECT_FALSE(stopped->Raised());
         b->End();
         EXPECT_TRUE(raisedSoon(*stopped));
       }},
      {"stop of every session with no records raises at once",
       [&](Turns* t) { EXPECT_TRUE(raisedSoon(*Stop(t, ""))); }},
      {"stop of a session without a record marks nothing",
       [&](Turns* t) {
         ASSERT_FALSE(Open(t, "s2", "t"));
         EXPECT_TRUE(raisedSoon(*Stop(t, "s1")));
         EXPECT_FALSE(Check(t, "s1"));
         EXPECT_FALSE(Check(t, "s2"));
         EXPECT_FALSE(Open(t, "s1", "t1"));
       }},
      {"open of the stopped turn refuses; a new turn clears the stop",
       [&](Turns* t) {
         ASSERT_FALSE(Open(t, "s1", "t1"));
         Stop(t, "s1");
         EXPECT_TRUE(isStopRefusal(Open(t, "s1", "t1")));
         EXPECT_FALSE(Open(t, "s1", "t2"));
         EXPECT_FALSE(Check(t, "s1"));
       }},
      {"begin of a stopped turn is cancelled with no end function",
       [&](Turns* t) {
         ASSERT_FALSE(Open(t, "s1", "t1"));
         Stop(t, "s1");
         auto b = Begin(t, bg, "s1", "t1");
         ASSERT_FALSE(b);
         EXPECT_TRUE(base::Is(b.error(), base::Canceled));
       }},
      {"an end function twice changes nothing the second time",
       [&](Turns* t) {
         auto b1 = Begin(t, bg, "s1", "t1");
         ASSERT_TRUE(b1);
         b1->End();
         auto b2 = Begin(t, bg, "s1", "t1");
         ASSERT_TRUE(b2);
         b1->End();
         EXPECT_EQ(Working(t), std::vector<std::string>{"s1"});
         EXPECT_FALSE(b2->Ctx.Done());
         b2->End();
         EXPECT_TRUE(Working(t).empty());
       }},
      {"two begins without an end: the first end leaves the record running",
       [&](Turns* t) {
         auto b1 = Begin(t, bg, "s1", "t1");
         auto b2 = Begin(t, bg, "s1", "t1");
         ASSERT_TRUE(b1 && b2);
         b1->End();
         EXPECT_EQ(Working(t), std::vector<std::string>{"s1"});
         ASSERT_TRUE(RunningContext(t, "s1"));
         b2->End();
         EXPECT_TRUE(Working(t).empty());
       }},
      {"forget keeps a running record and removes an ended one",
       [&](Turns* t) {
         auto b = Begin(t, bg, "s1", "t1");
         ASSERT_TRUE(b);
         Stop(t, "s1");
         forget(t, "s1");
         EXPECT_TRUE(isStopRefusal(Check(t, "s1")));
         b->End();
         forget(t, "s1");
         EXPECT_FALSE(Check(t, "s1"));
       }},
      {"device tools: allowed for an unknown session and the running turn only",
       [&](Turns* t) {
         EXPECT_TRUE(AllowsMCP(t, "s9", "any"));
         ASSERT_FALSE(Open(t, "s1", "t1"));
         EXPECT_FALSE(AllowsMCP(t, "s1", "t1"));
         auto b = Begin(t, bg, "s1", "t1");
         ASSERT_TRUE(b);
         EXPECT_TRUE(AllowsMCP(t, "s1", "t1"));
         EXPECT_FALSE(AllowsMCP(t, "s1", "t2"));
         Stop(t, "s1");
         EXPECT_FALSE(AllowsMCP(t, "s1", "t1"));
         b->End();
       }},
      {"an empty session id is never refused nor running",
       [&](Turns* t) {
         auto b = Begin(t, bg, "", "t1");
         ASSERT_TRUE(b);
         Stop(t, "");
         EXPECT_FALSE(Check(t, ""));
         EXPECT_FALSE(RunningContext(t, ""));
         b->End();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewTurns();
    c.run(t.get());
  }
}

// The change callback runs outside the registry's lock (it may call back
// in), once for a begin and once for an end; Open and Stop call none.
TEST(ExecutorTurns, ChangeCallback) {
  auto t = NewTurns();
  auto calls = std::make_shared<std::atomic<int>>(0);
  Turns* raw = t.get();
  SetOnChange(raw, [calls, raw] {
    (void)Working(raw);  // would deadlock under the lock
    ++*calls;
  });
  ASSERT_FALSE(Open(raw, "s1", "t1"));
  EXPECT_EQ(*calls, 0);
  auto b = Begin(raw, base::Context::Background(), "s1", "t1");
  ASSERT_TRUE(b);
  EXPECT_EQ(*calls, 1);
  auto stopped = Stop(raw, "s1");
  EXPECT_EQ(*calls, 1);
  b->End();
  b->End();
  EXPECT_EQ(*calls, 2);
  EXPECT_TRUE(raisedSoon(*stopped));
  SetOnChange(raw, nullptr);
}

// A registry dropped while a stop waits ends the waiting task; an end
// function that outlives its registry still ends its turn.
TEST(ExecutorTurns, OutlivedByItsTurns) {
  auto t = NewTurns();
  auto b = Begin(t.get(), base::Context::Background(), "s1", "t1");
  ASSERT_TRUE(b);
  auto stopped = Stop(t.get(), "s1");
  t.reset();
  EXPECT_FALSE(stopped->Raised());
  b->End();
  EXPECT_TRUE(b->Ctx.Done());
}

}  // namespace
}  // namespace ostrel::executor
