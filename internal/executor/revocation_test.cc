#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <filesystem>
#include <future>

#include "base/json.h"
#include "base/process.h"
#include "base/procinfo.h"
#include "base/sync.h"
#include "internal/executor/executor_testing.h"
#include "internal/executor/runner.h"
#include "internal/executor/turns.h"
#include "internal/files/write.h"
#include "internal/store/grants.h"
#include "internal/store/processes.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::executor {
namespace {

using namespace std::chrono_literals;
using testing::RunnerTest;
using A = detail::RunnerTestAccess;

bool refusedAsStopped(const base::Error& err) {
  const auto* rpc = base::As<qevexecutor::RPCError>(err);
  return rpc && rpc->Code == -32001 && rpc->Data && rpc->Data->Reason == "session_stopped";
}

// The service's stop hook as the tests see it: the sessions it was asked to
// stop, and an answer scripted per session.
struct StopHook {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> asked GUARDED_BY(mu);
  std::map<std::string, base::Error> fail GUARDED_BY(mu);

  base::Error stop(const std::string& id) {
    std::lock_guard lk(mu);
    asked.push_back(id);
    cv.Broadcast();
    auto it = fail.find(id);
    return it == fail.end() ? base::Error() : it->second;
  }
  // Waits until the hook was asked n times for id.
  bool waitAsked(const std::string& id, size_t n = 1) {
    auto until = std::chrono::steady_clock::now() + 20s;
    std::lock_guard lk(mu);
    for (;;) {
      if (static_cast<size_t>(std::count(asked.begin(), asked.end(), id)) >= n) return true;
      if (!cv.WaitUntil(mu, until)) return false;
    }
  }
};

// A transferer that holds each session transfer until its context ends.
struct WaitingTransfer final : qevexecutor::SessionFileTransferer {
  std::atomic<int> entered{0};
  qevexecutor::FileTransferOutcome TransferFile(const base::Context&, const std::string&,
                                                const qevexecutor::ProcessFileTransfer&) override {
    return {};
  }
  qevexecutor::FileTransferOutcome TransferSessionFile(const base::Context& ctx, const qevexecutor::ProcessContext&,
                                                       const qevexecutor::ProcessFileTransfer&) override {
    ++entered;
    base::Notify never;
    (void)base::WaitAny(ctx, {never});
    return {{}, ctx.Err()};
  }
};

class RevocationTest : public RunnerTest {
 protected:
  Options RevokingOpts(std::shared_ptr<StopHook> hook) {
    Options o = Opts();
    o.StopRevokedSession = [hook](const base::Context&, const std::string& id) { return hook->stop(id); };
    return o;
  }
  bool revoked(std::string_view id) {
    auto r = store::SessionRevoked(*db, base::Context::Background(), id);
    return r && *r;
  }
  static std::string revokeFrame(std::string_view id, std::string_view params) {
    return R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","method":"session.revoke","params":)" +
           std::string(params) + "}";
  }
  // The answer to request id on the channel.
  static std::optional<nlohmann::json> answerTo(testsupport::FakeChannel& ch, std::string_view id,
                                                base::Duration limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto f = ch.Next(100ms);
      if (!f) continue;
      auto v = nlohmann::json::parse(*f, nullptr, false);
      if (v.is_object() && v.value("id", "") == id && !v.contains("method")) return v;
    }
    return std::nullopt;
  }
};

// session.revoke while calls of the session run: each call's context is
// cancelled, the answer comes only after their releases, and a later call
// is refused before any work. A call that never releases makes the answer
// the deadline error after 25 s of the runner's clock.
TEST_F(RevocationTest, RevokeWaitsForTheSessionsCalls) {
  auto hook = std::make_shared<StopHook>();
  base::FakeClock clock(std::chrono::system_clock::now());
  auto inner = std::make_shared<WaitingTransfer>();
  auto computer = std::make_shared<testing::TestComputer>();
  computer->Hold = true;
  Options o = RevokingOpts(hook);
  o.Clock = &clock;
  o.Transfer = inner;
  o.Brain.ComputerUse = computer;
  auto r = Build(std::move(o));
  ASSERT_TRUE(r) << r.error().message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = RunPass(**r, ctx);
  ASSERT_TRUE(states->WaitFor("registered"));
  auto ch = fx->WaitChannel(5s);
  ASSERT_TRUE(ch);
  auto bg = base::Context::Background();

  // A transfer through the gate and a call the test holds.
  auto gate = A::TransferGate(**r);
  qevexecutor::ProcessContext pc{.ProcessID = "p-1", .AgentSessionID = "s-1"};
  auto transfer = std::async(std::launch::async, [gate, pc] { return gate->TransferSessionFile(base::Context::Background(), pc, {}); });
  // An action of the session computer wrapper whose backend reports
  // success once its context ended.
  auto& wrapper = *A::Core(**r).options().ComputerUse;
  auto action = std::async(std::launch::async, [&wrapper] {
    return wrapper.Action(base::Context::Background(), {.SessionID = "s-1", .Action = "left_click"});
  });
  ASSERT_TRUE(computer->rec->WaitFor("action left_click"));
  auto held = A::BeginSessionCall(**r, bg, "s-1");
  ASSERT_TRUE(held) << held.error().message();
  for (auto until = std::chrono::steady_clock::now() + 10s; inner->entered == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(1ms);
  }

  ASSERT_FALSE(ch->Send(revokeFrame("r1", R"({"session_id":"s-1"})")));
  ASSERT_TRUE(hook->waitAsked("s-1"));
  // The transfer was cancelled and released itself; the held call is
  // cancelled too, and the answer waits for its release.
  ASSERT_EQ(transfer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(base::Is(transfer.get().second, base::Canceled));
  ASSERT_EQ(action.wait_for(10s), std::future_status::ready);
  auto acted = action.get();
  ASSERT_FALSE(acted);
  EXPECT_TRUE(base::Is(acted.error(), base::Canceled)) << acted.error().message();
  EXPECT_TRUE(held->Ctx.Done());
  EXPECT_TRUE(revoked("s-1"));
  EXPECT_FALSE(answerTo(*ch, "r1", 200ms));
  held->Release();
  auto answer = answerTo(*ch, "r1");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"], nlohmann::json({{"session_id", "s-1"}, {"revoked", true}}));

  // Later calls of the session are refused before any work.
  auto later = A::BeginSessionCall(**r, bg, "s-1");
  ASSERT_FALSE(later);
  EXPECT_TRUE(refusedAsStopped(later.error()));
  int before = inner->entered;
  auto refused = gate->TransferSessionFile(bg, pc, {});
  EXPECT_TRUE(refusedAsStopped(refused.second)) << refused.second.message();
  EXPECT_EQ(inner->entered, before);
  auto look = wrapper.Observe(bg, {.SessionID = "s-1"});
  ASSERT_FALSE(look);
  EXPECT_TRUE(refusedAsStopped(look.error()));
  EXPECT_EQ(computer->rec->Take(), std::vector<std::string>{"action left_click"});

  // A call that never releases: the deadline's error after 25 s.
  auto stuck = A::BeginSessionCall(**r, bg, "s-2");
  ASSERT_TRUE(stuck);
  ASSERT_FALSE(ch->Send(revokeFrame("r2", R"({"session_id":"s-2"})")));
  ASSERT_TRUE(hook->waitAsked("s-2"));
  EXPECT_FALSE(answerTo(*ch, "r2", 200ms));
  clock.Advance(25s);
  answer = answerTo(*ch, "r2");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"]["code"], -32603);
  EXPECT_EQ((*answer)["error"]["message"], base::DeadlineExceeded.message());
  stuck->Release();

  // Revoking again repeats the stop and succeeds.
  ASSERT_FALSE(ch->Send(revokeFrame("r3", R"({"session_id":"s-1"})")));
  answer = answerTo(*ch, "r3");
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer)["result"]["revoked"]);
  cancel();
  EXPECT_FALSE(run.get());
}

// session.revoke's parameters are decoded strictly.
TEST_F(RevocationTest, RevokeParameters) {
  auto hook = std::make_shared<StopHook>();
  auto r = Build(RevokingOpts(hook));
  ASSERT_TRUE(r) << r.error().message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = RunPass(**r, ctx);
  ASSERT_TRUE(states->WaitFor("registered"));
  auto ch = fx->WaitChannel(5s);
  ASSERT_TRUE(ch);
  const std::string id128 = "a" + std::string(127, 'b');
  struct Case {
    const char* name;
    std::string params;
    bool ok;
  };
  const Case cases[] = {
      {"an extra key", R"({"session_id":"s-1","force":true})", false},
      {"129 characters", R"({"session_id":")" + id128 + R"(b"})", false},
      {"beginning with a dot", R"({"session_id":".s"})", false},
      {"a number", R"({"session_id":7})", false},
      {"no params", "null", false},
      {"not an object", R"(["s-1"])", false},
      {"an empty id", R"({"session_id":""})", false},
      {"128 characters", R"({"session_id":")" + id128 + R"("})", true},
      {"dots, dashes and underscores", R"({"session_id":"s_1.a-b"})", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "q" + std::to_string(++n);
    ASSERT_FALSE(ch->Send(revokeFrame(id, c.params)));
    auto answer = answerTo(*ch, id);
    ASSERT_TRUE(answer);
    if (c.ok) {
      EXPECT_TRUE((*answer)["result"]["revoked"]) << answer->dump();
    } else {
      EXPECT_EQ((*answer)["error"]["code"], -32602) << answer->dump();
      EXPECT_EQ((*answer)["error"]["message"], "invalid session ID");
    }
  }
  {
    std::lock_guard lk(hook->mu);
    EXPECT_EQ(hook->asked.size(), 2u);
  }
  cancel();
  EXPECT_FALSE(run.get());
}

// The per-session commit lock: a write that holds it delays the revocation
// record; a write after the revocation writes nothing. The files module's
// commits made under a session call's context take the same way.
TEST_F(RevocationTest, CommitsAndTheRevocationRecord) {
  auto hook = std::make_shared<StopHook>();
  auto r = Build(RevokingOpts(hook));
  ASSERT_TRUE(r) << r.error().message();
  auto bg = base::Context::Background();
  std::string dir = tmp->Join("work");
  auto writeFile = [](const std::string& path) {
    return [path]() -> base::Error {
      std::ofstream(path) << "x";
      return {};
    };
  };

  // A commit of the files module under a session call.
  auto call = A::BeginSessionCall(**r, bg, "s-1");
  ASSERT_TRUE(call);
  ASSERT_FALSE(files::commitFile(call->Ctx, writeFile(dir + "/one")));
  EXPECT_TRUE(std::filesystem::exists(dir + "/one"));
  call->Release();

  // A commit holding the lock while the revocation comes.
  base::Notify entered, letGo;
  auto commit = std::async(std::launch::async, [&] {
    return A::CommitSessionFile(**r, bg, "s-1", [&]() -> base::Error {
      entered.Signal();
      (void)base::WaitAny(base::Context::Background(), {letGo});
      return writeFile(dir + "/two")();
    });
  });
  ASSERT_TRUE(base::WaitAny(bg, 10s, {entered}));
  auto revocation = std::async(std::launch::async, [&] { return A::Revoke(**r, bg, "s-1"); });
  EXPECT_EQ(revocation.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(revoked("s-1"));
  letGo.Signal();
  EXPECT_FALSE(commit.get());
  EXPECT_FALSE(revocation.get());
  EXPECT_TRUE(revoked("s-1"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/two"));

  // After it: the core's hook and the files module's commits write nothing.
  EXPECT_TRUE(refusedAsStopped(A::CommitSessionFile(**r, bg, "s-1", writeFile(dir + "/three"))));
  EXPECT_FALSE(std::filesystem::exists(dir + "/three"));
  // A waiter whose context ends gives up.
  auto [ended, endIt] = base::WithCancel(bg);
  endIt();
  EXPECT_TRUE(base::Is(A::CommitSessionFile(**r, ended, "s-2", writeFile(dir + "/four")), base::Canceled));
  EXPECT_FALSE(std::filesystem::exists(dir + "/four"));
}

// Without the stop hook, or without a database, the gate checks nothing.
TEST_F(RevocationTest, GateWithoutHookOrDatabase) {
  ASSERT_FALSE(store::RevokeSession(*db, base::Context::Background(), "s-1"));
  struct Case {
    const char* name;
    bool hook;
    bool store;
    bool refused;
  };
  const Case cases[] = {
      {"hook and database", true, true, true},
      {"no hook", false, true, false},
      {"hook without a database", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = c.hook ? RevokingOpts(std::make_shared<StopHook>()) : Opts();
    if (!c.store) o.Store = nullptr;
    auto r = Build(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    auto call = A::BeginSessionCall(**r, base::Context::Background(), "s-1");
    EXPECT_EQ(!call, c.refused);
    if (call) call->Release();
  }
}

// The grant-expiry watch: an expired grant is revoked at the next tick and
// logged once; a failing stop is logged and retried while the session still
// has running processes; a failing check is a warning with its cause, tried
// again at the next tick.
TEST_F(RevocationTest, GrantExpiry) {
  auto hook = std::make_shared<StopHook>();
  base::FakeClock clock(std::chrono::system_clock::now());
  auto bg = base::Context::Background();
  auto past = clock.Now() - 1s;
  const std::string folder = "lfd_" + std::string(26, 'a');
  ASSERT_FALSE(store::BindGrantInSpace(*db, bg, "jti-a", "s-a", folder, "", past));
  ASSERT_FALSE(store::BindGrantInSpace(*db, bg, "jti-c", "s-c", folder, "", clock.Now() + 1h));
  // s-b keeps a running process (rows are made before its grant expires),
  // and its stop fails.
  std::string path = testsupport::FakeProgram("proc_sleeper");
  auto sleeper = base::Process::Spawn({.Path = path, .Args = {path}});
  ASSERT_TRUE(sleeper) << sleeper.error().message();
  ASSERT_FALSE(store::InsertProcess(*db, bg, {.ProcessID = "p-b", .AgentSessionID = "s-b", .SessionMark = "s-b"}));
  ASSERT_FALSE(store::SetProcessStarted(*db, bg, "p-b", (*sleeper)->Pid(), (*sleeper)->Pgid(), clock.Now()));
  ASSERT_FALSE(store::BindGrantInSpace(*db, bg, "jti-b", "s-b", folder, "", past));
  {
    std::lock_guard lk(hook->mu);
    hook->fail["s-b"] = base::New("stop_incomplete: some of the task could not be stopped yet");
  }
  Options o = RevokingOpts(hook);
  o.Clock = &clock;
  auto r = Build(std::move(o));
  ASSERT_TRUE(r) << r.error().message();
  auto [ctx, cancel] = base::WithCancel(bg);
  auto watch = std::async(std::launch::async, [&r, ctx = ctx] { A::WatchGrantExpiry(**r, ctx); });
  auto records = [&](std::string_view msg, std::string_view session) {
    size_t n = 0;
    for (const auto& rec : cap->Records()) {
      if (rec.value("event", "") == "grant_expired" && rec.value("msg", "") == msg &&
          rec.value("session_id", "") == session)
        ++n;
    }
    return n;
  };
  // Ticks until the watch has tried s-b three times; its tick is the only
  // timer of this clock.
  for (auto until = std::chrono::steady_clock::now() + 20s; records("grant expired; stop incomplete", "s-b") < 3;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    if (clock.Pending() == 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    clock.Advance(1s);
  }
  EXPECT_EQ(records("grant expired; session stopped", "s-a"), 1u);
  EXPECT_TRUE(revoked("s-a"));
  EXPECT_FALSE(revoked("s-c"));
  for (const auto& rec : cap->Records()) {
    if (rec.value("session_id", "") == "s-b") {
      EXPECT_EQ(rec["cause"], "other");
    }
  }

  // The database fails: a warning each tick.
  ASSERT_FALSE(db->Close());
  auto failed = [&] {
    size_t n = 0;
    for (const auto& rec : cap->Records())
      n += rec.value("msg", "") == "grant expiry check failed" && rec.contains("cause");
    return n;
  };
  for (auto until = std::chrono::steady_clock::now() + 20s; failed() < 2;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    if (clock.Pending() == 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    clock.Advance(1s);
  }
  cancel();
  watch.get();
  (void)(*sleeper)->Signal(SIGKILL);
  (void)(*sleeper)->Wait(bg);
}

}  // namespace
}  // namespace ostrel::executor
