#include "native/computeruse/viewer_lane.h"

#include <fcntl.h>

#include <map>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/task_group.h"
#include "native/computeruse/screen_testing.h"

namespace cuhelper {
namespace {

using namespace std::chrono_literals;

struct ViewerLaneRig {
  ViewerLaneRig() {
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    sink = std::make_unique<fakes::LineSink>(out[0]);
    errs = std::make_unique<fakes::LineSink>(err[0]);
    lane = InputLane::Create(std::make_shared<Out>(out[1]), err[1], viewer, clock);
  }
  ~ViewerLaneRig() {
    lane->FailAll();
    tasks.Wait();
    lane.reset();
    ::close(out[1]);
    ::close(err[1]);
    sink.reset();
    errs.reset();
    ::close(out[0]);
    ::close(err[0]);
  }
  // Sends from a task of its own; the answer lands in answers[slot].
  void SendAsync(size_t slot) {
    ASSERT_FALSE(tasks.Go([l = lane, a = answers, slot](const base::Context&) {
      a->at(slot).Set(l->Send("viewer_a", cucore::ViewerInput{.ID = "k"}, {0, 0}));
    }));
  }

  int out[2], err[2];
  base::FakeClock clock;
  std::shared_ptr<ViewerState> viewer = std::make_shared<ViewerState>();
  std::unique_ptr<fakes::LineSink> sink, errs;
  std::shared_ptr<InputLane> lane;
  std::shared_ptr<std::vector<Promise<InputAnswer>>> answers = std::make_shared<std::vector<Promise<InputAnswer>>>(40);
  base::TaskGroup tasks;
};

TEST(ViewerInputLane, AtMostThirtyTwoWaitAndEachIsResumedOnce) {
  ViewerLaneRig l;
  for (size_t i = 0; i < MaxPendingInputs; ++i) l.SendAsync(i);
  for (size_t i = 1; i <= MaxPendingInputs; ++i) ASSERT_GE(l.sink->Wait({"\"id\":\"i" + std::to_string(i) + "\","}), 0);
  // The 33rd is refused at once without a line or an id.
  EXPECT_EQ(l.lane->Send("viewer_a", cucore::ViewerInput{.ID = "k"}, {0, 0}), InputAnswer{});
  EXPECT_EQ(l.sink->Lines().size(), MaxPendingInputs);

  // Ids follow the order the sends took the lock, not the slots.
  l.lane->Answer({.ID = "i5", .OK = false, .Code = "rejected"});
  l.lane->Answer({.ID = "i5", .OK = true});  // answered already: nothing
  l.lane->Answer({.ID = "i1", .OK = true});
  EXPECT_EQ(l.lane->Pending(), MaxPendingInputs - 2);

  // The rest expire: each line counts those still waiting.
  ASSERT_TRUE(l.clock.WaitTimer(InputAnswerWait));
  l.clock.Advance(InputAnswerWait);
  EXPECT_GE(l.sink->Wait({"screen_input_timeout", "\"pending\":0"}), 0);  // the last line
  EXPECT_EQ(l.sink->Count("screen_input_timeout"), MaxPendingInputs - 2);
  EXPECT_GE(l.sink->Wait({"screen_input_timeout", "\"pending\":29"}), 0);
  EXPECT_TRUE(l.errs->WaitCount("screen input got no answer from Local in 2 s; the viewer is told false",
                                 MaxPendingInputs - 2));
  std::map<std::string, int> got;
  for (size_t i = 0; i < MaxPendingInputs; ++i) {
    auto a = l.answers->at(i).Wait();
    got[std::string(a.OK ? "true" : "false") + "/" + a.Code.value_or("")]++;
  }
  EXPECT_EQ(got, (std::map<std::string, int>{{"false/", 30}, {"false/rejected", 1}, {"true/", 1}}));

  // Ids go on; FailAll answers false and writes nothing.
  l.SendAsync(32);
  ASSERT_GE(l.sink->Wait({"\"id\":\"i33\","}), 0);
  const size_t lines = l.sink->Lines().size();
  l.lane->FailAll();
  EXPECT_EQ(l.answers->at(32).Wait(), InputAnswer{});
  l.lane->Answer({.ID = "i33", .OK = true});
  EXPECT_EQ(l.lane->Pending(), 0u);
  EXPECT_EQ(l.sink->Lines().size(), lines);
}

TEST(ViewerInputLane, AnOkAnswerMakesTheViewerControlForThreeSeconds) {
  ViewerLaneRig l;
  l.viewer->SetName("Ann");
  auto up = [&] { return UptimeOf(l.clock); };
  EXPECT_EQ(l.viewer->Viewing(up()), cucore::Viewing(cucore::viewing::Watching{"Ann"}));
  l.SendAsync(0);
  ASSERT_GE(l.sink->Wait({"\"id\":\"i1\""}), 0);
  l.lane->Answer({.ID = "i1", .OK = true});
  (void)l.answers->at(0).Wait();
  EXPECT_EQ(l.viewer->Viewing(up()), cucore::Viewing(cucore::viewing::Controlling{"Ann"}));
  EXPECT_EQ(l.viewer->Viewing(up() + 2.9), cucore::Viewing(cucore::viewing::Controlling{"Ann"}));
  EXPECT_EQ(l.viewer->Viewing(up() + 3.0), cucore::Viewing(cucore::viewing::Watching{"Ann"}));
  l.SendAsync(1);
  ASSERT_GE(l.sink->Wait({"\"id\":\"i2\""}), 0);
  l.clock.Advance(10s);
  l.lane->Answer({.ID = "i2", .OK = false});  // expired meanwhile, and false anyway
  (void)l.answers->at(1).Wait();
  EXPECT_EQ(l.viewer->Viewing(up()), cucore::Viewing(cucore::viewing::Watching{"Ann"}));
  l.viewer->Clear();
  EXPECT_EQ(l.viewer->Viewing(up()), cucore::Viewing(cucore::viewing::Waiting{}));
}

TEST(NewestQueue, KeepsTheNewestAndEndsWaitersWhenFinished) {
  NewestQueue<int> q(ViewerQueueDepth);
  for (int i = 1; i <= 40; ++i) EXPECT_TRUE(q.Push(i));
  for (int want = 9; want <= 40; ++want) EXPECT_EQ(q.Pop(), want);
  base::TaskGroup waiter;
  auto got = std::make_shared<Promise<bool>>();
  auto queue = std::make_shared<NewestQueue<int>>(2);
  ASSERT_FALSE(waiter.Go([queue, got](const base::Context&) { got->Set(queue->Pop().has_value()); }));
  queue->Finish();
  EXPECT_FALSE(got->Wait());
  EXPECT_FALSE(queue->Push(1));
}

}  // namespace
}  // namespace cuhelper
