#include "internal/executor/turn_agent.h"

#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "internal/executor/turns.h"
#include "qev-executor-sdk/channel/messages.h"
#include "testsupport/temp_dir.h"

namespace ostrel::executor {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using qevexecutor::TurnStartParams;
using qevexecutor::TurnStartResult;

struct ctxMark {
  std::string who;
};

// What the wrapped host saw; kept apart so callbacks can hold it.
struct HostRecord {
  base::Mutex mu;
  std::vector<TurnStartParams> opened GUARDED_BY(mu);
  std::vector<std::string> openMarks GUARDED_BY(mu);  // the ctxMark of each OpenTurn's context
  std::vector<std::string> closed GUARDED_BY(mu);
  std::vector<std::string> suspended GUARDED_BY(mu);
};

class FakeHost : public qevexecutor::AgentHandler {
 public:
  std::shared_ptr<HostRecord> rec = std::make_shared<HostRecord>();
  base::Error openErr;
  base::Error closeErr;
  base::Result<TurnStartResult> OpenTurn(const base::Context& ctx, const TurnStartParams& p) override {
    std::lock_guard lk(rec->mu);
    rec->opened.push_back(p);
    const auto* m = ctx.Value<ctxMark>();
    rec->openMarks.push_back(m ? m->who : "");
    if (openErr) return openErr;
    return TurnStartResult{.Accepted = true, .TurnID = p.TurnID};
  }
  base::Error RunTurn(const base::Context&, qevexecutor::AgentTurn&) override { return {}; }
  base::Error CloseSession(const base::Context&, const std::string& id, const std::string&) override {
    std::lock_guard lk(rec->mu);
    rec->closed.push_back(id);
    return closeErr;
  }
};

class SuspendingHost final : public FakeHost, public qevexecutor::AgentSessionSuspender {
 public:
  int64_t MaxResidentSessions() override { return 6; }
  base::Error SuspendSession(const base::Context&, const std::string& id) override {
    std::lock_guard lk(rec->mu);
    rec->suspended.push_back(id);
    return base::New("busy");
  }
};

const qevexecutor::RPCError* rpcOf(const base::Error& err) { return base::As<qevexecutor::RPCError>(err); }

// The agent holds its host weakly; the tests' hosts live as long as the
// test program.
std::shared_ptr<FakeHost> keep(std::shared_ptr<FakeHost> h) {
  static base::Mutex mu;
  static std::vector<std::shared_ptr<FakeHost>> kept;
  std::lock_guard lk(mu);
  kept.push_back(h);
  return h;
}

class TurnAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(t.Join("root/b/proj"));
    stdfs::create_directories(t.Join("root/bc"));
    stdfs::create_directories(t.Join("other"));
    ASSERT_EQ(::symlink(t.Join("root/b/proj").c_str(), t.Join("other/into").c_str()), 0);
    ASSERT_EQ(::symlink(t.Join("other").c_str(), t.Join("root/b/out").c_str()), 0);
    root = stdfs::canonical(t.Join("root/b")).string();
  }
  testsupport::TempDir t;
  std::string root;
};

TEST_F(TurnAgentTest, RootsResolvedWhenMade) {
  ASSERT_EQ(::symlink(t.Join("root/b").c_str(), t.Join("rootlink").c_str()), 0);
  auto a = newTurnAgent(keep(std::make_shared<FakeHost>()), nullptr,
                        {"", t.Join("root/b/../b/"), t.Join("missing"), "relative", t.Join("rootlink")}, NewTurns());
  EXPECT_EQ(a->roots(), (std::vector<std::string>{root, root}));
}

TEST_F(TurnAgentTest, InRootsByRelativePath) {
  auto a = newTurnAgent(keep(std::make_shared<FakeHost>()), nullptr, {t.Join("root/b")}, NewTurns());
  struct Case {
    std::string dir;
    bool in;
  };
  const Case cases[] = {
      {t.Join("root/b"), true},           {t.Join("root/b/"), true},
      {t.Join("root/b/proj"), true},      {t.Join("root/b/proj/../proj"), true},
      {t.Join("other/into"), true},       // a link into the root
      {t.Join("root/bc"), false},         // a sibling named with the root's name as prefix
      {t.Join("root"), false},            {t.Join("root/b/out"), false},  // a link out of the root
      {t.Join("root/b/../bc"), false},    {t.Join("root/b/missing"), false},
      {"root/b", false},                  {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(a->inRoots(c.dir), c.in);
  }
  auto none = newTurnAgent(keep(std::make_shared<FakeHost>()), nullptr, {""}, NewTurns());
  EXPECT_FALSE(none->inRoots(t.Join("root/b")));
}

// OpenTurn's order: registry, hook present, admission, roots, the copied
// configuration, then the gate around the host; the admission context ends
// with the call on every path.
TEST_F(TurnAgentTest, OpenTurn) {
  struct Admission {
    base::Mutex mu;
    std::vector<base::Context> ctxs GUARDED_BY(mu);
  };
  struct Case {
    const char* name;
    std::function<base::Result<std::string>(const std::string& root)> admit;  // none: no hook
    bool stopped = false;
    base::Error gate;
    base::Error hostErr;
    int code = 0;  // 0: accepted
    std::string reason;
    std::string message;
    int stale = 0;
  };
  const std::string retry = "retry_later";
  const Case cases[] = {
      {"admitted", [](const std::string& r) { return r + "/proj"; }},
      {"the root itself", [](const std::string& r) { return r; }},
      {"stopped session", [](const std::string& r) { return r; }, true, {}, {}, -32001, "session_stopped",
       "This task was stopped on this computer (session_stopped)."},
      {"no admission hook", nullptr, false, {}, {}, -32001, "session_rejected",
       "This computer cannot check the session (session_rejected)."},
      {"refused by the service",
       [](const std::string&) -> base::Result<std::string> {
         return base::Wrap(qevexecutor::NewRPCError(-32001, "Grant expired (grant_expired).",
                                                    qevexecutor::JSONRPCErrorData{.Reason = "grant_expired"}),
                           "admit");
       },
       false, {}, {}, -32001, "grant_expired", "Grant expired (grant_expired)."},
      {"failed otherwise", [](const std::string&) -> base::Result<std::string> { return base::New("db: busy"); },
       false, {}, {}, -32011, retry, "The session cannot be checked right now. Please try again."},
      {"failed with a deadline",
       [](const std::string&) -> base::Result<std::string> { return base::Wrap(base::DeadlineExceeded, "verify"); },
       false, {}, {}, -32004, retry, "The session could not be checked in time (timeout). Please try again."},
      {"folder added after the connection",
       [this](const std::string&) -> base::Result<std::string> { return t.Join("root/bc"); }, false, {}, {}, -32011,
       retry,
       "This folder was added after this computer connected. Ostrel is reconnecting this computer; please try "
       "again in a moment (retry_later).",
       1},
      {"revoked at the gate", [](const std::string& r) { return r; }, false, errStopped(), {}, -32001,
       "session_stopped", "This task was stopped on this computer (session_stopped)."},
      {"host refuses", [](const std::string& r) { return r; }, false, {},
       qevexecutor::NewRPCError(-32602, "invalid params: model"), -32602, "", "invalid params: model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<FakeHost>();
    host->openErr = c.hostErr;
    auto turns = NewTurns();
    auto seen = std::make_shared<Admission>();
    TurnAgent::AdmitFunc admit;
    if (c.admit) {
      admit = [seen, f = c.admit, r = t.Join("root/b")](const base::Context& ctx, const std::string& id) {
        EXPECT_EQ(id, "s1");
        std::lock_guard lk(seen->mu);
        seen->ctxs.push_back(ctx);
        return f(r);
      };
    }
    auto a = newTurnAgent(host, admit, {t.Join("root/b")}, turns);
    auto stale = std::make_shared<std::atomic<int>>(0);
    a->OnStaleRoot = [stale] { ++*stale; };
    auto released = std::make_shared<std::atomic<int>>(0);
    a->Begin = [gate = c.gate, released](const base::Context& ctx, const std::string&) -> base::Result<SessionCall> {
      if (gate) return gate;
      return SessionCall{.Ctx = base::WithValue(ctx, ctxMark{"gate"}), .Release = [released] { ++*released; }};
    };
    if (c.stopped) {
      ASSERT_FALSE(Open(turns.get(), "s1", "t1"));
      (void)Stop(turns.get(), "s1");
    }
    TurnStartParams p{.SessionID = "s1", .TurnID = "t1", .Config = qevexecutor::AgentTurnConfig{.Model = "m1"}};
    auto got = a->OpenTurn(base::Context::Background(), p);
    EXPECT_EQ(*stale, c.stale);
    {
      std::lock_guard lk(seen->mu);
      for (const auto& ctx : seen->ctxs) {
        EXPECT_TRUE(ctx.Done()) << "the admission context ends with OpenTurn";
        ASSERT_TRUE(ctx.Deadline());
      }
      EXPECT_EQ(seen->ctxs.size(), c.admit && !c.stopped ? 1u : 0u);
    }
    std::lock_guard lk(host->rec->mu);
    if (c.code == 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->Accepted);
      ASSERT_EQ(host->rec->opened.size(), 1u);
      const auto& sent = host->rec->opened[0];
      ASSERT_TRUE(sent.Config);
      EXPECT_EQ(sent.Config->Cwd, *c.admit(t.Join("root/b")));
      EXPECT_EQ(sent.Config->Model, "m1");
      EXPECT_EQ(p.Config->Cwd, "") << "the caller's configuration is untouched";
      EXPECT_EQ(host->rec->openMarks[0], "gate");
      EXPECT_EQ(*released, 1);
      continue;
    }
    ASSERT_FALSE(got);
    const auto* rpc = rpcOf(got.error());
    ASSERT_NE(rpc, nullptr) << got.error().message();
    EXPECT_EQ(rpc->Code, c.code);
    EXPECT_EQ(rpc->Message, c.message);
    EXPECT_EQ(rpc->Data ? rpc->Data->Reason : "", c.reason);
    EXPECT_FALSE(rpc->Data && rpc->Data->Retryable);
    EXPECT_EQ(host->rec->opened.size(), c.hostErr ? 1u : 0u);
    EXPECT_EQ(*released, c.hostErr ? 1 : 0);
  }
}

// A request without a configuration gets one with only the folder set; the
// next turn of a refused session passes the registry again.
TEST_F(TurnAgentTest, OpenTurnWithoutConfigurationOrGate) {
  auto host = std::make_shared<FakeHost>();
  auto turns = NewTurns();
  int calls = 0;
  auto a = newTurnAgent(
      host,
      [&](const base::Context&, const std::string&) -> base::Result<std::string> {
        if (++calls == 1) return base::New("not yet");
        return t.Join("root/b/proj");
      },
      {t.Join("root/b")}, turns);
  EXPECT_FALSE(a->OpenTurn(base::Context::Background(), {.SessionID = "s1", .TurnID = "t1"}));
  auto got = a->OpenTurn(base::WithValue(base::Context::Background(), ctxMark{"caller"}),
                         {.SessionID = "s1", .TurnID = "t1"});
  ASSERT_TRUE(got) << got.error().message();
  std::lock_guard lk(host->rec->mu);
  ASSERT_EQ(host->rec->opened.size(), 1u);
  EXPECT_EQ(host->rec->opened[0].Config->Cwd, t.Join("root/b/proj"));
  EXPECT_EQ(host->rec->opened[0].Config->Model, "");
  EXPECT_EQ(host->rec->openMarks[0], "caller");
}

// An admission hook that never answers: after 5 s of the agent's clock the
// turn is refused as a timeout.
TEST_F(TurnAgentTest, SilentAdmissionTimesOut) {
  base::FakeClock clock(std::chrono::system_clock::now());
  auto a = newTurnAgent(keep(std::make_shared<FakeHost>()),
      [](const base::Context& ctx, const std::string&) -> base::Result<std::string> {
        base::Notify never;
        (void)base::WaitAny(ctx, {never});
        return base::Wrap(ctx.Err(), "admission");
      },
      {t.Join("root/b")}, NewTurns());
  a->Clock = &clock;
  auto mark = clock.LastID();
  auto got = std::async(std::launch::async, [&] { return a->OpenTurn(base::Context::Background(), {.SessionID = "s1", .TurnID = "t1"}); });
  ASSERT_TRUE(clock.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.ID > mark && w.Delay == 5s; }));
  EXPECT_NE(got.wait_for(50ms), std::future_status::ready);
  clock.Advance(5s);
  auto r = got.get();
  ASSERT_FALSE(r);
  const auto* rpc = rpcOf(r.error());
  ASSERT_NE(rpc, nullptr) << r.error().message();
  EXPECT_EQ(rpc->Code, -32004);
  EXPECT_EQ(rpc->Data->Reason, "retry_later");
}

// runGated: gate, registry, OnTurn(true), the run; then OnTurn(false), the
// registry's end and the gate's release, in that order, however it ends.
TEST_F(TurnAgentTest, RunGatedOrder) {
  struct Log {
    base::Mutex mu;
    std::vector<std::string> events GUARDED_BY(mu);
    void add(std::string e) {
      std::lock_guard lk(mu);
      events.push_back(std::move(e));
    }
    std::vector<std::string> take() {
      std::lock_guard lk(mu);
      return std::exchange(events, {});
    }
  };
  struct Case {
    const char* name;
    base::Error gate;
    bool stopped = false;  // the registry refuses
    bool revoke = false;   // the gate cancels the call while it runs
    base::Error runErr;
    std::vector<std::string> want;
    base::Error wantErr;
  };
  const std::vector<std::string> whole = {"begin", "on", "run", "off working", "release idle"};
  const base::Error hostFailed = base::New("host failed");
  const Case cases[] = {
      {"ends", {}, false, false, {}, whole, {}},
      {"host fails", {}, false, false, hostFailed, whole, hostFailed},
      {"revoked while running", {}, false, true, {}, {"begin", "on", "run", "off working", "release idle"},
       base::Canceled},
      {"gate refuses", errStopped(), false, false, {}, {}, errStopped()},
      {"registry refuses", {}, true, false, {}, {"begin", "release idle"}, base::Canceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto turns = NewTurns();
    ASSERT_FALSE(Open(turns.get(), "s1", "t1"));
    if (c.stopped) (void)Stop(turns.get(), "s1");
    auto log = std::make_shared<Log>();
    auto a = newTurnAgent(keep(std::make_shared<FakeHost>()), nullptr, {}, turns);
    auto working = [turns] { return Working(turns.get()).empty() ? "idle" : "working"; };
    a->OnTurn = [log, working](bool on) { log->add(on ? "on" : std::string("off ") + working()); };
    auto revoke = std::make_shared<base::CancelFunc>();
    a->Begin = [log, gate = c.gate, working, revoke](const base::Context& ctx,
                                                     const std::string&) -> base::Result<SessionCall> {
      if (gate) return gate;
      log->add("begin");
      auto [cctx, cancel] = base::WithCancel(ctx);
      *revoke = cancel;
      return SessionCall{.Ctx = cctx, .Release = [log, working, cancel] {
                           cancel();
                           log->add(std::string("release ") + working());
                         }};
    };
    base::Error err = a->runGated(base::Context::Background(), "s1", "t1", [&](const base::Context& ctx) {
      log->add("run");
      EXPECT_EQ(Working(turns.get()), std::vector<std::string>{"s1"});
      if (c.revoke) {
        // A revocation cancels the gate's call: the run's context (the
        // registry's, derived from it) ends.
        (*revoke)();
        EXPECT_TRUE(ctx.Done());
        return ctx.Err();
      }
      return c.runErr;
    });
    EXPECT_EQ(log->take(), c.want);
    if (c.wantErr) {
      EXPECT_TRUE(base::Is(err, c.wantErr) || err.message() == c.wantErr.message()) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
    }
    EXPECT_TRUE(Working(turns.get()).empty());
  }
}

TEST_F(TurnAgentTest, CloseSessionKeepsARunningRecord) {
  auto host = std::make_shared<FakeHost>();
  host->closeErr = base::New("close failed");
  auto turns = NewTurns();
  auto a = newTurnAgent(host, nullptr, {}, turns);
  ASSERT_FALSE(Open(turns.get(), "s1", "t1"));
  ASSERT_FALSE(Open(turns.get(), "s2", "t1"));
  (void)Stop(turns.get(), "s2");
  base::Error during;
  base::Error ran = a->runGated(base::Context::Background(), "s1", "t1", [&](const base::Context&) {
    during = a->CloseSession(base::Context::Background(), "s1", "closed");
    EXPECT_EQ(Working(turns.get()), std::vector<std::string>{"s1"}) << "a running record stays";
    return base::Error();
  });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(base::Is(during, host->closeErr));
  // A stopped session's record goes with its close: the turn opens again.
  EXPECT_EQ(Open(turns.get(), "s2", "t1").message(), errStopped().message());
  (void)a->CloseSession(base::Context::Background(), "s2", "closed");
  EXPECT_FALSE(Open(turns.get(), "s2", "t1"));
  std::lock_guard lk(host->rec->mu);
  EXPECT_EQ(host->rec->closed, (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(TurnAgentTest, HostGoneAfterItsOwnerLetItGo) {
  auto host = std::make_shared<FakeHost>();
  auto a = newTurnAgent(host, [](const base::Context&, const std::string&) -> base::Result<std::string> {
    return std::string("/");
  }, {"/"}, NewTurns());
  host.reset();
  auto got = a->OpenTurn(base::Context::Background(), {.SessionID = "s1", .TurnID = "t1"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrBrainClosed));
  EXPECT_TRUE(base::Is(a->CloseSession(base::Context::Background(), "s1", "x"), ErrBrainClosed));
  EXPECT_EQ(a->MaxResidentSessions(), 0);
}

TEST_F(TurnAgentTest, SuspenderForwarded) {
  auto plain = newTurnAgent(keep(std::make_shared<FakeHost>()), nullptr, {}, nullptr);
  EXPECT_EQ(plain->MaxResidentSessions(), 0);
  EXPECT_FALSE(plain->SuspendSession(base::Context::Background(), "s1"));
  auto host = std::make_shared<SuspendingHost>();
  auto a = newTurnAgent(host, nullptr, {}, nullptr);
  EXPECT_EQ(a->MaxResidentSessions(), 6);
  EXPECT_EQ(a->SuspendSession(base::Context::Background(), "s1").message(), "busy");
  std::lock_guard lk(host->rec->mu);
  EXPECT_EQ(host->rec->suspended, std::vector<std::string>{"s1"});
}

}  // namespace
}  // namespace ostrel::executor
