// Run in this process with the local agent on (the fake agent program as
// its runtime), registered at the loopback executor service: a new model
// at the model source rebuilds the pass once, only when nothing runs, and
// the new pass declares it.
#include <future>
#include <optional>

#include "base/mutex.h"
#include "internal/executor/brain_testing.h"
#include "internal/ipc/client.h"
#include "internal/service/service_testing.h"
#include "internal/store/db.h"
#include "internal/store/processes.h"

namespace ostrel::service {
namespace {

using namespace testing;

// The model source's answer and what each pass applied; outlives the run.
struct ModelWorld {
  base::Mutex mu;
  base::CondVar cv;
  brain::Model model GUARDED_BY(mu);
  int builds GUARDED_BY(mu) = 0;
  std::vector<executor::BrainApplied> applied GUARDED_BY(mu);
  // When the model source was asked: every check of the reconnector asks it
  // once, before it decides.
  std::vector<std::chrono::steady_clock::time_point> lookups GUARDED_BY(mu);

  bool WaitApplied(size_t n) {
    auto until = std::chrono::steady_clock::now() + 60s;
    std::lock_guard lk(mu);
    while (applied.size() < n)
      if (!cv.WaitUntil(mu, until)) return false;
    return true;
  }
  // Waits until n lookups began at or after from; the time of the nth. The
  // checks that began before it have all finished.
  std::optional<std::chrono::steady_clock::time_point> WaitLookupsFrom(std::chrono::steady_clock::time_point from,
                                                                       size_t n) {
    auto until = std::chrono::steady_clock::now() + 60s;
    std::lock_guard lk(mu);
    for (;;) {
      size_t k = 0;
      for (auto t : lookups)
        if (t >= from && ++k == n) return t;
      if (!cv.WaitUntil(mu, until)) return std::nullopt;
    }
  }
  int Builds() {
    std::lock_guard lk(mu);
    return builds;
  }
  executor::BrainApplied Last() {
    std::lock_guard lk(mu);
    return applied.back();
  }
};

brain::Model ModelOf(std::string id, std::vector<brain::ModelChoice> choices) {
  return brain::Model{.BaseURL = "https://models.example/v1", .Model = std::move(id), .Models = std::move(choices),
                      .Key = "mk-1"};
}

// Waits for a "service.changed" whose brain lists exactly these reasons.
bool WaitPending(ipc::Subscription& sub, const base::json::Value& want) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  for (;;) {
    auto e = sub.Recv(ctx);
    if (!e) return false;
    auto p = e->Params.Parse().value_or(nullptr);
    if (p.is_object() && p["brain"].value("pending_reconnect", base::json::Value::array()) == want) return true;
  }
}

TEST(ReconnectRun, ANewModelRebuildsOnceWhenIdle) {
  ServiceWorld w;
  w.Pair();
  w.PutToken(TestToken);
  auto mw = std::make_shared<ModelWorld>();
  {
    std::lock_guard lk(mw->mu);
    mw->model = ModelOf("m1", {{.ID = "m1", .Name = "One"}});
  }
  auto o = w.Opts();
  o.LocalBrain = true;
  o.BrainRuntimeDir = executor::testing::KorviRuntime(w.tmp.Join("runtime"));
  o.BrainModel = [mw](const base::Context&) -> base::Result<brain::Model> {
    std::lock_guard lk(mw->mu);
    mw->lookups.push_back(std::chrono::steady_clock::now());
    mw->cv.Broadcast();
    return mw->model;
  };
  o.Times.ReconnectDebounce = 300ms;
  o.Times.ReconnectPoll = 30ms;
  o.Connect = [mw](LateContexts* late, executor::Options eo) {
    {
      std::lock_guard lk(mw->mu);
      mw->builds++;
    }
    auto next = eo.Brain.OnApplied;
    eo.Brain.OnApplied = [mw, next](const executor::BrainApplied& a) {
      if (next) next(a);
      std::lock_guard lk(mw->mu);
      mw->applied.push_back(a);
      mw->cv.Broadcast();
    };
    return DefaultConnect(late, std::move(eo));
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async, [ctx, o] { return service::Run(ctx, o); });
  ASSERT_TRUE(mw->WaitApplied(1));
  EXPECT_EQ(mw->Last().Model, "m1");

  auto c = ipc::Client::Dial(base::Context::Background(), o.SocketPath, "test").value();
  auto sub = c->Subscribe(base::Context::Background(), {"service.changed"}).value();

  // A command runs when the new model arrives.
  auto db = store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value();
  auto bg = base::Context::Background();
  ASSERT_FALSE(store::InsertProcess(*db, bg, {.ProcessID = "busy", .AgentSessionID = "s1", .SessionMark = "m"}));
  ASSERT_FALSE(store::SetProcessStarted(*db, bg, "busy", ::getpid(), ::getpgrp(), base::RealClock().Now()));
  {
    std::lock_guard lk(mw->mu);
    mw->model = ModelOf("m2", {{.ID = "m1", .Name = "One"}, {.ID = "m2", .Name = "Two"}});
  }
  ASSERT_TRUE(WaitPending(*sub, base::json::Value::array({"model"})));
  // A check that began after the one that saw the reason first has its
  // wait under way; a debounce later a check finds the reconnect due and the
  // command running. Once the check after that one began, it has finished.
  auto later = mw->WaitLookupsFrom(std::chrono::steady_clock::now(), 1);
  ASSERT_TRUE(later);
  ASSERT_TRUE(mw->WaitLookupsFrom(*later + o.Times.ReconnectDebounce, 2));
  EXPECT_EQ(mw->Builds(), 1);
  EXPECT_TRUE(w.cap->With("reconnecting to apply a change").empty());

  // Once it ended, the pass is rebuilt and declares the new model.
  ASSERT_FALSE(store::EndProcess(*db, bg, "busy"));
  ASSERT_TRUE(mw->WaitApplied(2));
  EXPECT_EQ(mw->Last().Model, "m2");
  ASSERT_EQ(mw->Last().Models.size(), 2u);
  EXPECT_EQ(mw->Last().Models[1].ID, "m2");
  // Until the old pass has ended its reasons stand, and a slow ending may
  // see it cancelled once more; the new pass has nothing pending, so a
  // debounce after it applied a check still leaves it alone.
  const size_t cancelled = w.cap->With("reconnecting to apply a change").size();
  EXPECT_GE(cancelled, 1u);
  later = mw->WaitLookupsFrom(std::chrono::steady_clock::now(), 1);
  ASSERT_TRUE(later);
  ASSERT_TRUE(mw->WaitLookupsFrom(*later + o.Times.ReconnectDebounce, 2));
  EXPECT_EQ(mw->Builds(), 2);
  EXPECT_EQ(w.cap->With("reconnecting to apply a change").size(), cancelled);
  EXPECT_EQ(w.cap->With("reconnecting").size(), 1u);

  (void)c->Close();
  cancel();
  auto r = done.get();
  EXPECT_EQ(r.Status, 0) << (r.Err ? r.Err.message() : "");
}

}  // namespace
}  // namespace ostrel::service
