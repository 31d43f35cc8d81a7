#include <gtest/gtest.h>

#include <future>

#include "base/sync.h"
#include "internal/executor/executor_testing.h"
#include "internal/executor/runner.h"
#include "internal/store/grants.h"
#include "qev-executor-sdk/brain/turn_sink.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::executor {
namespace {

using namespace std::chrono_literals;
using testing::ComputerRecord;
using testing::RunnerTest;
using testing::TestComputer;
using A = detail::RunnerTestAccess;
using Events = std::vector<std::string>;

template <class T>
base::Error errorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// The reason of a -32001 refusal, or "" for anything else.
std::string refusalReason(const base::Error& err) {
  const auto* rpc = base::As<qevexecutor::RPCError>(err);
  return rpc && rpc->Code == -32001 && rpc->Data ? rpc->Data->Reason : "";
}

using ActOnly = testing::BareComputer;
struct ActAndPreflight final : ActOnly, qevexecutor::ComputerUsePreflighter {
  base::Error PreflightAction(const base::Context&, const qevexecutor::ComputerActionRequest&) override { return {}; }
  base::Error PreflightObserve(const base::Context&, const qevexecutor::ComputerObserveRequest&) override {
    return {};
  }
};
struct ActAndApprove final : ActOnly, qevexecutor::ComputerUseApprover {
  bool NeedsActionApproval(const base::Context&, const qevexecutor::ComputerActionRequest&) override { return true; }
  bool NeedsObserveApproval(const base::Context&, const qevexecutor::ComputerObserveRequest&) override {
    return true;
  }
};

class SessionComputerTest : public RunnerTest {
 protected:
  // A built runner whose brain's backend is `backend`, with the session
  // gate on (a stop hook and the database) and OnTurn recorded.
  std::unique_ptr<Runner> BuildWith(std::shared_ptr<TestComputer> backend) {
    Options o = Opts();
    o.StopRevokedSession = [](const base::Context&, const std::string&) { return base::Error(); };
    o.Brain.ComputerUse = backend;
    o.Brain.OnTurn = [rec = backend->rec](bool started) {
      // The end is reported only after the session call was released.
      rec->Add(started ? "turn on" : (rec->LastCallEnded() ? "turn off, released" : "turn off, running"));
    };
    auto r = Build(std::move(o));
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }
  static qevexecutor::ComputerUseBackend& Wrapper(Runner& r) {
    return *A::Core(r).options().ComputerUse;
  }
};

// The build uses a backend only with all four approval and preflight
// operations; without them the core has no computer use, which the
// capability check refuses.
TEST_F(SessionComputerTest, BuildNeedsApprovalAndPreflight) {
  struct Case {
    const char* name;
    std::shared_ptr<qevexecutor::ComputerUseBackend> backend;
    bool built;
  };
  const Case cases[] = {
      {"observe and act only", std::make_shared<ActOnly>(), false},
      {"no approvals", std::make_shared<ActAndPreflight>(), false},
      {"no preflight", std::make_shared<ActAndApprove>(), false},
      {"all four", std::make_shared<TestComputer>(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Opts();
    o.Brain.ComputerUse = c.backend;
    auto r = Build(std::move(o));
    ASSERT_EQ(static_cast<bool>(r), c.built);
    if (!c.built) {
      EXPECT_EQ(r.error().message(), "executor: capabilities rejected");
      continue;
    }
    // The core's backend is the wrapper, never the brain's own.
    auto core = A::Core(**r).options().ComputerUse;
    ASSERT_TRUE(core);
    EXPECT_NE(core.get(), c.backend.get());
    EXPECT_TRUE(dynamic_cast<qevexecutor::ComputerUsePreflighter*>(core.get()));
    EXPECT_TRUE(dynamic_cast<qevexecutor::ComputerUseApprover*>(core.get()));
  }
}

// Every gated call: the turn reported before the backend, its end after the
// release, also when the backend fails; a revoked session reaches nothing.
TEST_F(SessionComputerTest, GatedCalls) {
  auto backend = std::make_shared<TestComputer>();
  auto r = BuildWith(backend);
  ASSERT_TRUE(r);
  auto& w = Wrapper(*r);
  auto& pre = dynamic_cast<qevexecutor::ComputerUsePreflighter&>(w);
  auto bg = base::Context::Background();
  const qevexecutor::ComputerActionRequest click{.SessionID = "s-1", .Action = "left_click"};
  const qevexecutor::ComputerObserveRequest look{.SessionID = "s-1"};
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    std::string backendEvent;
  };
  const Case cases[] = {
      {"observe", [&] { return errorOf(w.Observe(bg, look)); }, "observe"},
      {"action", [&] { return errorOf(w.Action(bg, click)); }, "action left_click"},
      {"preflight observe", [&] { return pre.PreflightObserve(bg, look); }, "preflight observe"},
      {"preflight action", [&] { return pre.PreflightAction(bg, click); }, "preflight action"},
  };
  for (bool fail : {false, true}) {
    backend->Fail = fail ? base::New("backend failed") : base::Error();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fail ? ", failing" : ""));
      base::Error err = c.call();
      EXPECT_EQ(err ? err.message() : "", fail ? "backend failed" : "");
      EXPECT_EQ(backend->rec->Take(), (Events{"turn on", c.backendEvent, "turn off, released"}));
    }
  }
  backend->Fail = {};
  auto answer = w.Observe(bg, look);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0].Text, "screen");
  (void)backend->rec->Take();

  ASSERT_FALSE(store::RevokeSession(*db, bg, "s-1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", revoked");
    EXPECT_EQ(refusalReason(c.call()), "session_stopped");
    EXPECT_EQ(backend->rec->Take(), Events{});
  }
}

// A caller that leaves while the backend works gets its context's error:
// the backend's late success is dropped.
TEST_F(SessionComputerTest, AnswerAfterTheCallEndedIsDropped) {
  auto backend = std::make_shared<TestComputer>();
  backend->Hold = true;
  auto r = BuildWith(backend);
  ASSERT_TRUE(r);
  auto& w = Wrapper(*r);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto act = std::async(std::launch::async, [&w, ctx] {
    return w.Action(ctx, {.SessionID = "s-1", .Action = "type", .Text = "x"});
  });
  ASSERT_TRUE(backend->rec->WaitFor("action type"));
  cancel();
  auto got = act.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::Canceled)) << got.error().message();
  EXPECT_EQ(backend->rec->Take(), (Events{"turn on", "action type", "turn off, released"}));
}

// The signed-in browser profile is refused before any preflight or action
// unless the call came through a local route that marked it; approvals and
// browser questions pass to the backend unchanged, without the gate.
TEST_F(SessionComputerTest, ExistingProfileRouteApprovalsAndBrowser) {
  auto backend = std::make_shared<TestComputer>();
  auto r = BuildWith(backend);
  ASSERT_TRUE(r);
  auto& w = Wrapper(*r);
  auto& pre = dynamic_cast<qevexecutor::ComputerUsePreflighter&>(w);
  auto bg = base::Context::Background();
  struct Case {
    const char* name;
    std::string action;
    std::string mode;
    std::optional<std::string> mark;
    bool refused;
  };
  const Case cases[] = {
      {"existing profile, cloud brain", "browser", "existing_profile", std::nullopt, true},
      {"existing profile, empty mark", "browser", "existing_profile", "", true},
      {"existing profile, local route", "browser", "existing_profile", "s-1", false},
      {"isolated browser, no mark", "browser", "isolated_new", std::nullopt, false},
      {"default mode, no mark", "browser", "", std::nullopt, false},
      {"not a browser action", "left_click", "existing_profile", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qevexecutor::ComputerActionRequest req{
        .SessionID = "s-1", .Browser = qevexecutor::BrowserRequest{.Method = "prepare", .Mode = c.mode},
        .Action = c.action};
    base::Context ctx = c.mark ? base::WithValue(bg, qevexecutor::LocalExistingBrowserKey{.sessionID = *c.mark}) : bg;
    base::Error perr = pre.PreflightAction(ctx, req);
    auto aerr = w.Action(ctx, req);
    if (c.refused) {
      EXPECT_EQ(refusalReason(perr), "browser_existing_profile_unavailable");
      EXPECT_EQ(base::As<qevexecutor::RPCError>(perr)->Message, "This task cannot connect to your signed-in Chrome.");
      ASSERT_FALSE(aerr);
      EXPECT_EQ(refusalReason(aerr.error()), "browser_existing_profile_unavailable");
      EXPECT_EQ(backend->rec->Take(), Events{});
    } else {
      EXPECT_FALSE(perr) << perr.message();
      EXPECT_TRUE(aerr);
      EXPECT_EQ(backend->rec->Take(), (Events{"turn on", "preflight action", "turn off, released", "turn on",
                                              "action " + c.action, "turn off, released"}));
    }
  }

  // Approvals: the backend's answer, also for a revoked session.
  auto& approver = dynamic_cast<qevexecutor::ComputerUseApprover&>(w);
  ASSERT_FALSE(store::RevokeSession(*db, bg, "s-2"));
  for (bool answer : {true, false}) {
    backend->Approve = answer;
    EXPECT_EQ(approver.NeedsActionApproval(bg, {.SessionID = "s-2", .Action = "left_click"}), answer);
    EXPECT_EQ(approver.NeedsObserveApproval(bg, {.SessionID = "s-2"}), answer);
  }
  EXPECT_EQ(backend->rec->Take(),
            (Events{"approve action", "approve observe", "approve action", "approve observe"}));

  // Browser questions: the backend's answers.
  EXPECT_TRUE(qevexecutor::browserAvailable(&w));
  EXPECT_TRUE(qevexecutor::browserExistingProfileAvailable(&w));
  backend->Existing = false;
  EXPECT_FALSE(qevexecutor::browserExistingProfileAvailable(&w));
}

// A backend that offers no browser: the wrapper offers none either.
TEST_F(SessionComputerTest, BackendWithoutBrowser) {
  struct NoBrowser final : ActOnly, qevexecutor::ComputerUsePreflighter, qevexecutor::ComputerUseApprover {
    base::Error PreflightAction(const base::Context&, const qevexecutor::ComputerActionRequest&) override {
      return {};
    }
    base::Error PreflightObserve(const base::Context&, const qevexecutor::ComputerObserveRequest&) override {
      return {};
    }
    bool NeedsActionApproval(const base::Context&, const qevexecutor::ComputerActionRequest&) override {
      return false;
    }
    bool NeedsObserveApproval(const base::Context&, const qevexecutor::ComputerObserveRequest&) override {
      return false;
    }
  };
  Options o = Opts();
  o.Brain.ComputerUse = std::make_shared<NoBrowser>();
  auto r = Build(std::move(o));
  ASSERT_TRUE(r) << r.error().message();
  auto* w = A::Core(**r).options().ComputerUse.get();
  ASSERT_TRUE(dynamic_cast<qevexecutor::ComputerBrowserBackend*>(w));
  EXPECT_FALSE(qevexecutor::browserAvailable(w));
  EXPECT_FALSE(dynamic_cast<qevexecutor::ComputerBrowserExistingProfileBackend*>(w)->BrowserExistingProfileAvailable());
}

}  // namespace
}  // namespace ostrel::executor
