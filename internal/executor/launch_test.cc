#include <gtest/gtest.h>
#include <fcntl.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>

#include "base/backoff.h"
#include "base/procinfo.h"
#include "base/process.h"
#include "base/rpc_codes.h"
#include "base/task_group.h"
#include "base/net/unix_socket.h"
#include "internal/executor/executor_testing.h"
#include "internal/executor/launch.h"
#include "internal/executor/notify.h"
#include "internal/executor/runner.h"
#include "internal/executor/screen_commands.h"
#include "internal/ipc/protocol.h"
#include "internal/executor/steps.h"
#include "internal/executor/turns.h"
#include "internal/obs/redact.h"
#include "internal/spawn/launch.h"
#include "internal/store/grants.h"
#include "internal/store/processes.h"
#include "qev-executor-sdk/core/file_access.h"

namespace ostrel::executor {
namespace {

using testing::RunnerTest;
using A = detail::RunnerTestAccess;

struct TestAdmitted final : Admitted, Unsandboxable {
  bool full = false;
  explicit TestAdmitted(bool f) : full(f) {}
  bool Unsandboxed() const override { return full; }
};

// What the service's hooks saw and answer, kept apart from the runner.
struct LaunchWorld {
  base::Mutex mu;
  bool unsandboxed GUARDED_BY(mu) = false;
  base::Error admitErr GUARDED_BY(mu);
  Prepared prepared GUARDED_BY(mu);
  base::Error prepareErr GUARDED_BY(mu);
  std::vector<LaunchInfo> infos GUARDED_BY(mu);  // LaunchFrom in each Prepare
  std::vector<std::string> toolDirs GUARDED_BY(mu);
  std::vector<std::string> toolIDs GUARDED_BY(mu);
};

struct WorldAdmission final : Admission {
  std::shared_ptr<LaunchWorld> w;
  base::Result<AdmittedPtr> Admit(const base::Context&, int, const qevexecutor::ProcessContext&) override {
    std::lock_guard lk(w->mu);
    if (w->admitErr) return w->admitErr;
    return AdmittedPtr(std::make_shared<TestAdmitted>(w->unsandboxed));
  }
};

std::string reasonOf(const base::Error& err) {
  const auto* rpc = base::As<qevexecutor::RPCError>(err);
  return rpc && rpc->Data ? rpc->Data->Reason : "";
}

std::vector<std::string> sandboxed(std::vector<std::string> cmd) {
  std::vector<std::string> out{spawn::Launchers().front(), "--seccomp", "@seccomp", "--"};
  out.insert(out.end(), cmd.begin(), cmd.end());
  return out;
}

class LaunchTest : public RunnerTest {
 protected:
  std::shared_ptr<LaunchWorld> world = std::make_shared<LaunchWorld>();
  std::shared_ptr<Turns> turns = NewTurns();

  Options LaunchOpts() {
    Options o = Opts();
    o.Admit = std::make_shared<WorldAdmission>();
    std::static_pointer_cast<WorldAdmission>(o.Admit)->w = world;
    o.Prepare = [w = world](const base::Context& ctx, const std::vector<std::string>&,
                            const std::vector<std::string>&) -> base::Result<Prepared> {
      std::lock_guard lk(w->mu);
      if (auto info = LaunchFrom(ctx)) w->infos.push_back(*info);
      if (w->prepareErr) return w->prepareErr;
      return w->prepared;
    };
    o.AdmitTool = [w = world](const base::Context&, const qevexecutor::ProcessContext& pc,
                              const std::string& dir) -> base::Result<AdmittedPtr> {
      std::lock_guard lk(w->mu);
      w->toolDirs.push_back(dir);
      w->toolIDs.push_back(pc.ProcessID);
      if (w->admitErr) return w->admitErr;
      return AdmittedPtr(std::make_shared<TestAdmitted>(w->unsandboxed));
    };
    o.Turns = turns;
    return o;
  }
  void Script(bool unsandboxed, std::string mode, base::Error prepareErr = {}, base::Error admitErr = {}) {
    std::lock_guard lk(world->mu);
    world->unsandboxed = unsandboxed;
    world->prepared = Prepared{.Dir = "/tmp",
                               .Argv = mode == "full" ? std::vector<std::string>{"/bin/sh", "-c", "true"}
                                                      : sandboxed({"/bin/sh", "-c", "true"}),
                               .Env = {"PATH=/usr/bin", "OSTREL_PID_SOCK=/elsewhere", "A=1",
                                       "OSTREL_PROCESS=old", "OSTREL_PID_SOCK=/again"},
                               .Mode = std::move(mode)};
    world->prepareErr = std::move(prepareErr);
    world->admitErr = std::move(admitErr);
  }
  std::vector<store::Process> Rows() {
    auto rows = store::ListLiveProcesses(*db, base::Context::Background());
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<store::Process>{};
  }
  static qevexecutor::LaunchRequest Start(std::string id, std::string session) {
    qevexecutor::LaunchRequest req;
    req.SessionID = "cs-1";
    req.ProcessID = std::move(id);
    req.AgentSessionID = std::move(session);
    req.Argv = {"/bin/sh", "-c", "true"};
    req.Cwd = "/work";
    return req;
  }
};

// process.start: recorded "starting", prepared with the launch info in the
// context, wrapped into the spawn role, tracked pending, with the pid
// socket's two variables last and once each.
TEST_F(LaunchTest, ProcessStartRecordsPreparesWrapsAndTracks) {
  auto r = Build(LaunchOpts());
  ASSERT_TRUE(r) << r.error().message();
  auto bg = base::Context::Background();
  Script(true, "full");
  auto req = Start("p-1", "s-1");
  req.Metadata = std::map<std::string, std::string>{{"k", "v"}};
  auto spec = A::Launch(**r, bg, req);
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->Dir, "/tmp");
  ASSERT_GE(spec->Argv.size(), 8u);
  EXPECT_EQ(spec->Argv[0].front(), '/');
  EXPECT_EQ(std::vector<std::string>(spec->Argv.begin() + 1, spec->Argv.begin() + 5),
            (std::vector<std::string>{"--internal-spawn", "--mode", "full", "--"}));
  EXPECT_EQ(spec->Argv[5], "/bin/sh");
  ASSERT_TRUE(spec->Env);
  EXPECT_EQ(*spec->Env, (std::vector<std::string>{"PATH=/usr/bin", "A=1", "OSTREL_PROCESS=p-1",
                                                  "OSTREL_PID_SOCK=" + tmp->Join("run") + "/pid.sock"}));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ProcessID, "p-1");
  EXPECT_EQ(rows[0].AgentSessionID, "s-1");
  EXPECT_EQ(rows[0].State, "starting");
  auto pending = A::Pending(**r, "p-1");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->session, "s-1");
  EXPECT_EQ(pending->mode, "full");
  {
    std::lock_guard lk(world->mu);
    ASSERT_EQ(world->infos.size(), 1u);
    const auto& info = world->infos[0];
    EXPECT_TRUE(admittedFull(info.Admitted));
    EXPECT_EQ(info.Cwd, "/work");
    EXPECT_EQ(info.Tool, "");
    EXPECT_EQ(info.ProcessContext.ProcessID, "p-1");
    EXPECT_EQ(info.ProcessContext.Metadata->at("k"), "v");
  }

  // The same id and session again: recorded as it was, prepared again, and
  // its pending entry replaced.
  Script(false, "rw");
  spec = A::Launch(**r, bg, Start("p-1", "s-1"));
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(A::Pending(**r, "p-1")->mode, "rw");
}

// Every refusal of process.start and what it leaves behind.
TEST_F(LaunchTest, ProcessStartRefusals) {
  const base::Error rpcRefusal =
      qevexecutor::NewRPCError(-32001, "not today", qevexecutor::JSONRPCErrorData{.Reason = "prepare_refused"});
  struct Case {
    const char* name;
    std::function<void(Options&)> opts;
    std::function<void(qevexecutor::LaunchRequest&)> req;
    bool unsandboxed;
    std::string mode;
    base::Error prepareErr, admitErr;
    std::string message;  // the error's text, or its reason when it has one
    size_t rows;          // rows left afterwards
  };
  const Case cases[] = {
      {"no Admit hook", [](Options& o) { o.Admit = nullptr; }, nullptr, true, "full", {}, {}, "session_rejected", 0},
      {"no Prepare hook", [](Options& o) { o.Prepare = nullptr; }, nullptr, true, "full", {}, {}, "session_rejected",
       0},
      {"no process id", nullptr, [](auto& q) { q.ProcessID = ""; }, true, "full", {}, {}, "session_rejected", 0},
      {"no agent session", nullptr, [](auto& q) { q.AgentSessionID = ""; }, true, "full", {}, {},
       "session_rejected", 0},
      {"no run folder", [](Options& o) { o.RunDir = ""; }, nullptr, true, "full", {}, {},
       "executor: process registry is not configured", 0},
      {"admission refused", nullptr, nullptr, true, "full", {}, base::New("admission: no grant"),
       "admission: no grant", 0},
      {"prepare's executor error", nullptr, nullptr, true, "full", rpcRefusal, {}, "prepare_refused", 0},
      {"prepare's other error", nullptr, nullptr, true, "full", base::New("/secret/path missing"), {},
       "executor: prepare failed", 0},
      {"full access not admitted", nullptr, nullptr, false, "full", {}, {},
       "executor: full access was not admitted", 0},
      {"wrap refuses an unsandboxed rw vector",
       nullptr, nullptr, false, "rw-plain", {}, {}, "spawn: command is not allowed for this mode", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    world = std::make_shared<LaunchWorld>();
    Options o = LaunchOpts();
    if (c.opts) c.opts(o);
    auto r = Build(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    Script(c.unsandboxed, c.mode == "rw-plain" ? "full" : c.mode, c.prepareErr, c.admitErr);
    if (c.mode == "rw-plain") {
      std::lock_guard lk(world->mu);
      world->prepared.Mode = "rw";
    }
    auto req = Start("p-1", "s-1");
    if (c.req) c.req(req);
    auto spec = A::Launch(**r, base::Context::Background(), req);
    ASSERT_FALSE(spec);
    std::string reason = reasonOf(spec.error());
    EXPECT_EQ(reason.empty() ? spec.error().message() : reason, c.message);
    EXPECT_EQ(Rows().size(), c.rows);
    EXPECT_FALSE(A::Pending(**r, "p-1"));
  }
}

// The recording step's refusals: another session's id, a revoked session, a
// write approval whose id was recorded before (even by its own session).
TEST_F(LaunchTest, RecordingRefusals) {
  auto r = Build(LaunchOpts());
  ASSERT_TRUE(r) << r.error().message();
  auto bg = base::Context::Background();
  Script(true, "full");
  ASSERT_TRUE(A::Launch(**r, bg, Start("p-1", "s-1")));

  auto other = A::Launch(**r, bg, Start("p-1", "s-2"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "executor: process was not recorded");

  auto approved = Start("p-1", "s-1");
  approved.WriteApproval = qevexecutor::BashWriteApproval{.Scope = "workspace"};
  auto again = A::Launch(**r, bg, approved);
  ASSERT_FALSE(again);
  const auto* rpc = base::As<qevexecutor::RPCError>(again.error());
  ASSERT_TRUE(rpc);
  EXPECT_EQ(rpc->Code, base::rpc::executor::Conflict);
  EXPECT_EQ(rpc->Message, "The command has already been recorded and cannot start again.");
  EXPECT_EQ(reasonOf(again.error()), "write_approval_already_started");
  approved.ProcessID = "p-2";
  EXPECT_TRUE(A::Launch(**r, bg, approved));

  ASSERT_FALSE(store::RevokeSession(*db, bg, "s-3"));
  auto revoked = A::Launch(**r, bg, Start("p-3", "s-3"));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(reasonOf(revoked.error()), "session_stopped");
  EXPECT_EQ(Rows().size(), 2u);

  // After shutdown began nothing is recorded.
  A::SetStopping(**r);
  auto late = A::Launch(**r, bg, Start("p-4", "s-1"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrShuttingDown));
  EXPECT_EQ(Rows().size(), 2u);
}

// The local agent's bash: the command directory, a fresh "brain_" id, the
// turn registry before and after preparing, one "brain_command" record per
// refusal; a stopped session refuses bash and file tools, not process.start.
TEST_F(LaunchTest, BashPathAndFileAccess) {
  Options o = LaunchOpts();
  o.AdmitFile = [](const base::Context&, const qevexecutor::FileAccessRequest& req) -> base::Error {
    return req.Path == "deny" ? base::New("admission: outside") : base::Error();
  };
  auto r = Build(std::move(o));
  ASSERT_TRUE(r) << r.error().message();
  auto bg = base::Context::Background();
  Script(true, "full");
  auto bash = [](std::string cwd, std::string dflt) {
    qevexecutor::LaunchRequest req;
    req.AgentSessionID = "s-1";
    req.Tool = "bash";
    req.WritePath = "/ws/out.txt";
    req.Argv = {"/bin/sh", "-c", "true"};
    req.Cwd = std::move(cwd);
    req.DefaultCwd = std::move(dflt);
    return req;
  };
  auto spec = A::Launch(**r, bg, bash("sub/../x", "/ws"));
  ASSERT_TRUE(spec) << spec.error().message();
  std::string id;
  {
    std::lock_guard lk(world->mu);
    ASSERT_EQ(world->toolDirs, std::vector<std::string>{"/ws/x"});
    id = world->toolIDs.at(0);
    ASSERT_EQ(world->infos.size(), 1u);
    EXPECT_EQ(world->infos[0].Tool, "bash");
    EXPECT_EQ(world->infos[0].Cwd, "/ws/x");
    EXPECT_EQ(world->infos[0].WritePath, "/ws/out.txt");
  }
  ASSERT_EQ(id.size(), 22u);
  EXPECT_EQ(id.substr(0, 6), "brain_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_EQ(spec->Env->back(), "OSTREL_PID_SOCK=" + tmp->Join("run") + "/pid.sock");
  EXPECT_EQ(spec->Env->at(spec->Env->size() - 2), "OSTREL_PROCESS=" + id);
  EXPECT_TRUE(A::Pending(**r, id));

  struct Case {
    const char* name;
    qevexecutor::LaunchRequest req;
    std::string kind;
  };
  auto other = bash("/ws", "");
  other.Tool = "python";
  auto relNoDefault = bash("sub", "");
  const Case cases[] = {
      {"another tool", other, "session_rejected"},
      {"relative without a default", relNoDefault, "workspace_boundary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = A::Launch(**r, bg, c.req);
    ASSERT_FALSE(refused);
    EXPECT_EQ(reasonOf(refused.error()), c.kind);
  }

  ASSERT_FALSE(Open(turns.get(), "s-1", "t-1"));
  (void)Stop(turns.get(), "s-1");
  auto stopped = A::Launch(**r, bg, bash("/ws", ""));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(reasonOf(stopped.error()), "session_stopped");
  EXPECT_EQ(reasonOf(A::FileAccess(**r, bg, {.AgentSessionID = "s-1", .Tool = "read"})), "session_stopped");
  EXPECT_TRUE(A::Launch(**r, bg, Start("p-9", "s-1")));  // the cloud's own command still runs
  EXPECT_FALSE(A::FileAccess(**r, bg, {.AgentSessionID = "s-2", .Tool = "read", .Path = "a"}));
  EXPECT_EQ(A::FileAccess(**r, bg, {.AgentSessionID = "s-2", .Tool = "read", .Path = "deny"}).message(),
            "admission: outside");

  std::vector<std::string> kinds;
  for (const auto& rec : LogRecords()) {
    if (rec.value("msg", "") == "executor" && rec.value("op", "") == "brain_command") {
      EXPECT_EQ(rec.value("result", ""), "refused");
      kinds.push_back(rec.value("err_kind", ""));
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"session_rejected", "workspace_boundary", "session_stopped"}));
}

TEST(ExecutorLaunchHelpers, DirectoriesEnvironmentsAndKinds) {
  struct Dir {
    std::string cwd, dflt, want;
  };
  const Dir dirs[] = {
      {"/abs//a/./b", "/ws", "/abs/a/b"}, {"", "/ws", "/ws"},          {"rel", "/ws", "/ws/rel"},
      {"../up", "/ws/a", "/ws/up"},       {"rel", "", ""},             {"", "", ""},
      {"rel", "ws", ""},                  {"../../..", "/ws", "/"},
  };
  for (const auto& d : dirs) EXPECT_EQ(toolDir(d.cwd, d.dflt), d.want) << d.cwd << " in " << d.dflt;

  EXPECT_EQ(withProcessEnv({"OSTREL_PID_SOCK=a", "X=1", "OSTREL_PID_SOCK=b", "OSTREL_PROCESSX=2", "OSTREL_PROCESS"},
                           "p", "/r/pid.sock"),
            (std::vector<std::string>{"X=1", "OSTREL_PROCESSX=2", "OSTREL_PROCESS=p", "OSTREL_PID_SOCK=/r/pid.sock"}));

  EXPECT_EQ(refusalKind(qevexecutor::NewRPCError(-32001, "x", qevexecutor::JSONRPCErrorData{.Reason = "why"})), "why");
  const base::Error noReason = qevexecutor::NewRPCError(-32001, "x");
  EXPECT_EQ(refusalKind(noReason), std::string(obs::ErrKind(noReason)));
  EXPECT_FALSE(admittedFull(nullptr));
  EXPECT_FALSE(admittedFull(std::make_shared<TestAdmitted>(false)));
  EXPECT_TRUE(admittedFull(std::make_shared<TestAdmitted>(true)));
  struct Plain final : Admitted {};
  EXPECT_FALSE(admittedFull(std::make_shared<Plain>()));
  auto a = toolProcessID(), b = toolProcessID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}


// A terminal's shell: its id makes the session, it is admitted as a
// TerminalAdmitted (unsandboxed only while full access is allowed), gets a
// fresh "terminal_" id and passes the shared start step; only a refused start
// step is recorded as a "terminal" refusal.
TEST_F(LaunchTest, TerminalLaunch) {
  auto allowed = std::make_shared<std::atomic<bool>>(true);
  auto admitErr = std::make_shared<base::Error>();
  auto opts = [&] {
    Options o = LaunchOpts();
    o.FullAccessAllowed = [allowed] { return allowed->load(); };
    o.AdmitTerminal = [admitErr](const base::Context&) { return *admitErr; };
    return o;
  };
  auto r = Build(opts());
  ASSERT_TRUE(r) << r.error().message();
  auto bg = base::Context::Background();
  auto terminal = [](std::string id) {
    return qevexecutor::TerminalLaunchRequest{.TerminalID = std::move(id), .Kind = "human",
                                              .Argv = {"/bin/sh", "-l"}, .Dir = "/home/me", .Env = {"TERM=xterm"}};
  };
  auto terminalRefusals = [&] {
    auto ops = Ops();
    return std::count_if(ops.begin(), ops.end(), [](const std::string& o) { return o.starts_with("terminal/"); });
  };

  Script(true, "full");
  const std::string longest(119, 'a');
  auto spec = A::LaunchTerminal(**r, bg, terminal(longest));
  ASSERT_TRUE(spec) << spec.error().message();
  std::string id = spec->Env->at(spec->Env->size() - 2).substr(std::string_view("OSTREL_PROCESS=").size());
  ASSERT_EQ(id.size(), 25u);
  EXPECT_EQ(id.substr(0, 9), "terminal_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  EXPECT_EQ(spec->Argv.at(3), "full");
  auto pending = A::Pending(**r, id);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->session, "terminal-" + longest);
  {
    std::lock_guard lk(world->mu);
    ASSERT_EQ(world->infos.size(), 1u);
    const auto* admitted = dynamic_cast<const TerminalAdmitted*>(world->infos[0].Admitted.get());
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->Session, "terminal-" + longest);
    EXPECT_TRUE(admitted->Full);
    EXPECT_EQ(world->infos[0].Cwd, "/home/me");
    EXPECT_EQ(world->infos[0].Tool, "");
  }
  EXPECT_EQ(Rows().at(0).AgentSessionID, "terminal-" + longest);

  // Ids that cannot make a session: -32602, nothing recorded.
  for (const std::string& bad : {std::string(120, 'a'), std::string(), std::string("a/b"), std::string("a b"),
                                std::string("a\n")}) {
    SCOPED_TRACE(bad);
    auto refused = A::LaunchTerminal(**r, bg, terminal(bad));
    ASSERT_FALSE(refused);
    const auto* rpc = base::As<qevexecutor::RPCError>(refused.error());
    ASSERT_TRUE(rpc);
    EXPECT_EQ(rpc->Code, -32602);
    EXPECT_EQ(rpc->Message, "terminal_id is not usable on this computer");
    EXPECT_EQ(reasonOf(refused.error()), "");
  }
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(terminalRefusals(), 0);

  // The service refuses terminals: its error, unchanged and unrecorded.
  *admitErr = base::New("service: an update is being installed");
  auto notNow = A::LaunchTerminal(**r, bg, terminal("t-2"));
  ASSERT_FALSE(notNow);
  EXPECT_TRUE(base::Is(notNow.error(), *admitErr));
  *admitErr = {};
  EXPECT_EQ(terminalRefusals(), 0);

  // Full access off: a "full" preparation is refused by the start step,
  // recorded once, and its row dropped; a sandboxed one runs.
  allowed->store(false);
  auto refused = A::LaunchTerminal(**r, bg, terminal("t-3"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "executor: full access was not admitted");
  EXPECT_EQ(terminalRefusals(), 1);
  EXPECT_EQ(Ops().back(), "terminal/refused/" + refusalKind(refused.error()) + "/0");
  Script(false, "rw");
  ASSERT_TRUE(A::LaunchTerminal(**r, bg, terminal("t-3")));
  {
    std::lock_guard lk(world->mu);
    EXPECT_FALSE(dynamic_cast<const TerminalAdmitted*>(world->infos.back().Admitted.get())->Full);
  }
  EXPECT_EQ(Rows().size(), 2u);

  // The runner stopping, or without what a launch needs.
  A::SetStopping(**r);
  auto late = A::LaunchTerminal(**r, bg, terminal("t-4"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrShuttingDown));
  for (auto edit : std::vector<std::function<void(Options&)>>{[](Options& o) { o.Prepare = nullptr; },
                                                              [](Options& o) { o.RunDir = ""; }}) {
    Options o = opts();
    edit(o);
    auto bare = Build(std::move(o));
    ASSERT_TRUE(bare);
    auto none = A::LaunchTerminal(**bare, bg, terminal("t-5"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "executor: process registry is not configured");
  }
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_EQ(terminalRefusals(), 1);
}

// ---- The pid socket ----

class PidSockTest : public LaunchTest {
 protected:
  // The pid socket's tasks end before the runner they call into.
  void TearDown() override {
    cancel();
    tasks.Wait();
    held.reset();
  }
  Runner* Open(std::function<void(Options&)> edit = nullptr) {
    Options o = LaunchOpts();
    if (edit) edit(o);
    auto r = Build(std::move(o));
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return nullptr;
    EXPECT_FALSE(A::OpenPIDSock(**r, tasks));
    held = std::move(*r);
    return held.get();
  }
  // Launches id for session s-1 in mode "rw" (or "full" when unsandboxed).
  void Pend(Runner& r, const std::string& id, bool full = false) {
    Script(full, full ? "full" : "rw");
    auto spec = A::Launch(r, base::Context::Background(), Start(id, "s-1"));
    ASSERT_TRUE(spec) << spec.error().message();
  }
  std::string Sock() { return tmp->Join("run") + "/pid.sock"; }
  static std::string Report(std::string_view id, int64_t pid, int64_t pgid) {
    return R"({"process_id":")" + std::string(id) + R"(","pid":)" + std::to_string(pid) + R"(,"pgid":)" +
           std::to_string(pgid) + "}";
  }
  // Sends bytes (ending the writing half after them) and returns the mode
  // line, or none when the service closed without one.
  std::optional<std::string> Exchange(const std::string& bytes) {
    auto conn = base::unixsock::Conn::Dial(base::Context::Background(), Sock());
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return std::nullopt;
    (*conn)->SetDeadline(base::RealClock().Now() + 10s);
    EXPECT_FALSE((*conn)->Write(base::Context::Background(), bytes));
    (void)(*conn)->CloseWrite();
    auto line = (*conn)->ReadLine(base::Context::Background(), 4096);
    if (!line) return std::nullopt;
    return *line;
  }
  size_t Refusals(std::string_view kind) {
    std::string want = "register/fail/" + std::string(kind) + "/0";
    auto ops = Ops();
    return static_cast<size_t>(std::count(ops.begin(), ops.end(), want));
  }
  std::optional<store::Process> Row(std::string_view id) {
    for (auto& p : Rows())
      if (p.ProcessID == id) return p;
    return std::nullopt;
  }

  std::unique_ptr<Runner> held;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel = [] {};
  base::TaskGroup tasks{[this] {
    auto [c, f] = base::WithCancel(base::Context::Background());
    ctx = c;
    cancel = f;
    return c;
  }()};
};

// A report from the process itself: its pid and current group, the row
// "running" with the kernel's start time, the mode line, one report only.
// A line of exactly 4096 bytes is read.
TEST_F(PidSockTest, ReportOfTheSenderIsAccepted) {
  auto r = Open();
  ASSERT_TRUE(r);
  Pend(*r, "p-1");
  std::string line = Report("p-1", ::getpid(), ::getpgrp());
  line += std::string(4095 - line.size(), ' ') + "\n";
  ASSERT_EQ(line.size(), 4096u);
  auto answer = Exchange(line);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"mode":"rw"})");
  auto row = Row("p-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, "running");
  EXPECT_EQ(row->PID, ::getpid());
  EXPECT_EQ(row->PGID, ::getpgrp());
  auto kernelStart = base::ProcessStartTime(::getpid());
  ASSERT_TRUE(kernelStart);
  EXPECT_EQ(row->StartedAt, *kernelStart);
  EXPECT_FALSE(A::Pending(*r, "p-1"));
  // Reported already: refused.
  EXPECT_FALSE(Exchange(Report("p-1", ::getpid(), ::getpgrp()) + "\n"));
  EXPECT_EQ(Refusals("pid_report"), 1u);
}

// Bad reports: no mode line, the refusal's record, the row left "starting"
// and the entry pending.
TEST_F(PidSockTest, BadReports) {
  auto r = Open();
  ASSERT_TRUE(r);
  Pend(*r, "p-1");
  const pid_t me = ::getpid(), group = ::getpgrp();
  std::string longLine = Report("p-1", me, group);
  longLine += std::string(4096 - longLine.size(), ' ') + "\n";
  ASSERT_EQ(longLine.size(), 4097u);
  struct Case {
    const char* name;
    std::string bytes;
    std::string kind;
  };
  const Case cases[] = {
      {"4097 bytes", longLine, std::string(obs::ErrKind(ErrReportTooLong))},
      {"no newline", Report("p-1", me, group), std::string(obs::ErrKind(base::unixsock::ErrEOF))},
      {"not JSON", "process p-1\n", "pid_report"},
      {"not an object", "[1]\n", "pid_report"},
      {"pid as text", R"({"process_id":"p-1","pid":"1","pgid":1})" "\n", "pid_report"},
      {"pid 0", Report("p-1", 0, group) + "\n", "pid_report"},
      {"pgid -1", Report("p-1", me, -1) + "\n", "pid_report"},
      {"empty id", Report("", me, group) + "\n", "pid_report"},
      {"unknown id", Report("p-x", me, group) + "\n", "pid_report"},
      {"another pid", Report("p-1", ::getppid(), group) + "\n", "pid_peer"},
      {"another group", Report("p-1", me, group + 1) + "\n", "pid_peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Refusals(c.kind);
    EXPECT_FALSE(Exchange(c.bytes));
    EXPECT_EQ(Refusals(c.kind), before + 1);
    EXPECT_EQ(Row("p-1")->State, "starting");
    EXPECT_TRUE(A::Pending(*r, "p-1"));
  }
}

// A forged report naming another process's group is refused; the real
// launcher (this program, started as the launch step wrapped it) reports
// itself, is accepted and runs its command.
TEST_F(PidSockTest, ForgedReportThenTheRealChild) {
  auto r = Open([](Options& o) { o.FullAccessAllowed = [] { return true; }; });
  ASSERT_TRUE(r);
  auto victim = base::Process::Spawn({.Path = "/bin/sleep", .Args = {"sleep", "60"}});
  ASSERT_TRUE(victim) << victim.error().message();
  Script(true, "full");
  {
    std::lock_guard lk(world->mu);
    world->prepared.Argv = {"/bin/sh", "-c", "exit 3"};
    world->prepared.Env = {"PATH=/usr/bin:/bin", "OSTREL_SESSION=s-1"};
  }
  auto spec = A::Launch(*r, base::Context::Background(), Start("p-1", "s-1"));
  ASSERT_TRUE(spec) << spec.error().message();
  pid_t vpid = (*victim)->Pid();
  EXPECT_FALSE(Exchange(Report("p-1", vpid, vpid) + "\n"));
  EXPECT_EQ(Refusals("pid_peer"), 1u);
  EXPECT_EQ(Row("p-1")->State, "starting");
  (void)(*victim)->Signal(SIGKILL);
  (void)(*victim)->Wait(base::Context::Background(), 10s);

  auto child = base::Process::Spawn({.Path = spec->Argv[0], .Args = spec->Argv, .Env = *spec->Env, .Dir = spec->Dir});
  ASSERT_TRUE(child) << child.error().message();
  auto status = (*child)->Wait(base::Context::Background(), 30s);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->Code, 3);
  auto row = Row("p-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, "running");
  EXPECT_EQ(row->PID, (*child)->Pid());
  EXPECT_EQ(row->PGID, (*child)->Pid());
}

// Full access switched off between launch and report: no mode line; the row
// stays "running" for the reaper.
TEST_F(PidSockTest, FullAccessWithdrawn) {
  auto allowed = std::make_shared<std::atomic<bool>>(true);
  auto r = Open([allowed](Options& o) { o.FullAccessAllowed = [allowed] { return allowed->load(); }; });
  ASSERT_TRUE(r);
  Pend(*r, "p-1", true);
  Pend(*r, "p-2", true);
  auto answer = Exchange(Report("p-1", ::getpid(), ::getpgrp()) + "\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"mode":"full"})");
  allowed->store(false);
  EXPECT_FALSE(Exchange(Report("p-2", ::getpid(), ::getpgrp()) + "\n"));
  EXPECT_EQ(Refusals("full_access_withdrawn"), 1u);
  EXPECT_EQ(Row("p-2")->State, "running");
  EXPECT_FALSE(A::Pending(*r, "p-2"));
}

// The folder and socket modes, a leftover socket replaced; a link as run
// folder or a regular file at pid.sock stops the runner.
TEST_F(PidSockTest, SocketFolder) {
  auto r = Open();
  ASSERT_TRUE(r);
  struct stat st {};
  ASSERT_EQ(::stat(tmp->Join("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second listener replaces the socket file (the first one's is left).
  EXPECT_FALSE(A::OpenPIDSock(*r, tasks));

  struct Case {
    const char* name;
    std::function<void(const std::string& run)> make;
  };
  const Case cases[] = {
      {"run folder is a link",
       [this](const std::string& run) {
         ASSERT_EQ(::mkdir(tmp->Join("elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink(tmp->Join("elsewhere").c_str(), run.c_str()), 0);
       }},
      {"regular file at pid.sock",
       [](const std::string& run) {
         ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
         std::ofstream(run + "/pid.sock") << "x";
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string run = tmp->Join("run" + std::to_string(++n));
    c.make(run);
    Options o = LaunchOpts();
    o.RunDir = run;
    auto other = Build(std::move(o));
    ASSERT_TRUE(other);
    base::TaskGroup none;
    base::Error err = A::OpenPIDSock(**other, none);
    EXPECT_EQ(err.message(), "executor: pid socket failed");
  }
  auto ops = Ops();
  EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const std::string& o) { return o.starts_with("start/fail/"); }),
            2);
}

// A peer of another user is refused before anything is read (a test
// listener: the runner's folder and socket modes keep such a peer out).
TEST_F(PidSockTest, PeerOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  auto r = Open();
  ASSERT_TRUE(r);
  std::string dir = tmp->Join("open");
  ASSERT_EQ(::chmod(tmp->Join("").c_str(), 0711), 0);  // the other user passes through
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto l = base::unixsock::Listener::Listen(dir + "/s.sock");
  ASSERT_TRUE(l);
  ASSERT_EQ(::chmod((dir + "/s.sock").c_str(), 0777), 0);
  // The peer is a forked child that drops to the other user and connects:
  // no program of the build tree is executed, which that user may not reach
  // when the tree sits in a private folder.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir + "/s.sock";
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls: the test process has threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(11);
    char b;
    (void)::read(fd, &b, 1);  // held until the test ends the child
    ::_exit(0);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  auto [acceptCtx, stopAccept] = base::WithTimeout(base::Context::Background(), 20s);
  auto conn = (*l)->Accept(acceptCtx);
  stopAccept();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->Peer().UID, 65534u);
  A::HandlePIDConn(*r, base::Context::Background(), **conn);
  EXPECT_EQ(Refusals("pid_peer"), 1u);
}


// Running out of descriptors only pauses the accept loop, and silent
// connections past the cap are closed at once: afterwards a child's report
// is answered again.
TEST_F(PidSockTest, KeepsAcceptingPastABurst) {
  auto r = Open();
  ASSERT_TRUE(r);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = Sock();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  {
    // The sanitizer's type checks need a descriptor the first time they meet
    // a type; meet the types of the loop's failure path (its record and its
    // wait) while there are descriptors to spare.
    base::Error e = base::SyscallError("accept", base::Errno(EMFILE));
    logger.Warn("warm-up", {{"err_kind", std::string(obs::ErrKind(e))}});
    ASSERT_TRUE(cap->WaitFor("warm-up"));
    auto [c, cancelWarm] = base::WithCancel(base::Context::Background());
    base::Backoff warm({.Base = 1ms});
    (void)warm.Wait(c);
    cancelWarm();
  }
  // Out of descriptors: the client's socket is made first, then every
  // descriptor the process may have is taken, then the client connects.
  int cfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(cfd, 0);
  int highest = 0;
  for (const auto& name : testsupport::ListDir("/proc/self/fd")) highest = std::max(highest, std::atoi(name.c_str()));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fill;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fill.push_back(fd);
  const int fillErr = errno;
  const int connected = ::connect(cfd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  auto failed = cap->WaitFor("pid accept failed", 10s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fill) ::close(fd);
  ::close(cfd);
  ASSERT_EQ(fillErr, EMFILE);
  ASSERT_EQ(connected, 0) << std::strerror(errno);
  EXPECT_TRUE(failed) << "the accept loop never met the shortage";

  // Past the cap: a batch beyond it at once (again, should earlier ones have
  // run out their second meanwhile).
  std::vector<int> held;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closeAll{held};
  auto busyRefusals = [&] {
    size_t n = 0;
    for (const auto& line : cap->Lines()) n += line.find(R"("err_kind":"busy")") != std::string::npos;
    return n;
  };
  for (int batch = 0; batch < 5 && busyRefusals() == 0; ++batch) {
    const size_t seen = cap->With("executor").size();
    for (size_t i = 0; i <= PidConnMax; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      held.push_back(fd);
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    }
    (void)cap->WaitCount("executor", seen + 1, 1s);
  }
  EXPECT_GE(busyRefusals(), 1u);
  for (int fd : held) ::close(fd);
  held.clear();

  Pend(*r, "p-1");
  auto answer = Exchange(Report("p-1", ::getpid(), ::getpgrp()) + "\n");
  ASSERT_TRUE(answer) << "no answer after the burst";
  EXPECT_EQ(*answer, R"({"mode":"rw"})");
}

// ---- The reaper and the full-access watch ----

// The session ids the idle hook was called with, kept apart from the runner.
struct IdleLog {
  base::Mutex mu;
  std::vector<std::string> sessions GUARDED_BY(mu);
  std::vector<std::string> All() {
    std::lock_guard lk(mu);
    return sessions;
  }
};

// A terminal host that records the closes it is asked for.
struct CloseLog {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> closes GUARDED_BY(mu);  // "<id> <reason>"
  bool WaitCount(size_t n, base::Duration limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::lock_guard lk(mu);
    while (closes.size() < n)
      if (!cv.WaitUntil(mu, until)) return false;
    return true;
  }
  std::vector<std::string> All() {
    std::lock_guard lk(mu);
    return closes;
  }
};
struct RecordingTerminals final : TerminalHost {
  std::shared_ptr<CloseLog> log = std::make_shared<CloseLog>();
  qevexecutor::Capability Capability() override { return {}; }
  std::optional<int> CloseTerminal(const std::string& id, const std::string& reason) override {
    std::lock_guard lk(log->mu);
    log->closes.push_back(id + " " + reason);
    log->cv.Broadcast();
    return std::nullopt;
  }
  void Close() override {}
};

// Reads a proc_sleeper's "ready <pid> [<grandchild>]" line.
std::vector<pid_t> readReady(base::Process& p) {
  std::string line;
  char c = 0;
  while (::read(p.Stdout().fd(), &c, 1) == 1 && c != '\n') line += c;
  std::vector<pid_t> out;
  std::istringstream in(line);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "ready") << line;
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

class ReaperTest : public PidSockTest {
 protected:
  std::shared_ptr<IdleLog> idle = std::make_shared<IdleLog>();
  std::shared_ptr<std::atomic<bool>> fullAllowed = std::make_shared<std::atomic<bool>>(true);
  base::FakeClock clock{base::RealClock().Now()};

  Runner* OpenReaper(bool fakeClock = false) {
    return Open([this, fakeClock](Options& o) {
      o.OnSessionIdle = [idle = idle](const std::string& s) {
        std::lock_guard lk(idle->mu);
        idle->sessions.push_back(s);
      };
      o.FullAccessAllowed = [allowed = fullAllowed] { return allowed->load(); };
      if (fakeClock) o.Clock = &clock;
    });
  }
  // Launches argv unsandboxed as process id of session and starts it as the
  // process capability would; the child reports before it runs argv.
  std::unique_ptr<base::Process> StartReal(Runner& r, const std::string& id, const std::string& session,
                                           std::vector<std::string> argv) {
    Script(true, "full");
    {
      std::lock_guard lk(world->mu);
      world->prepared.Argv = std::move(argv);
      world->prepared.Env = {"PATH=/usr/bin:/bin", "OSTREL_SESSION=" + session};
    }
    auto spec = A::Launch(r, base::Context::Background(), Start(id, session));
    EXPECT_TRUE(spec) << spec.error().message();
    if (!spec) return nullptr;
    auto child = base::Process::Spawn({.Path = spec->Argv[0], .Args = spec->Argv, .Env = *spec->Env,
                                       .Dir = spec->Dir, .Stdout = base::Stdio::Pipe(),
                                       .Stderr = base::Stdio::Inherit()});
    EXPECT_TRUE(child) << child.error().message();
    return child ? std::move(*child) : nullptr;
  }
  size_t EndRecords(std::string_view id) {
    size_t n = 0;
    for (const auto& rec : cap->Records()) {
      if (rec.value("event", "") == "process_end" && rec.value("process", "") == id) {
        EXPECT_EQ(rec.value("exit", 0), -1);
        ++n;
      }
    }
    return n;
  }
  size_t WithdrawnRecords(int processes = 2) {
    size_t n = 0;
    for (const auto& rec : cap->Records()) {
      if (rec.value("msg", "") != "full access withdrawn") continue;
      EXPECT_EQ(rec.value("event", ""), "full_access");
      EXPECT_EQ(rec.value("full_access", true), false);
      EXPECT_EQ(rec.value("processes", 0), processes);
      ++n;
    }
    return n;
  }
  // Fires the timer of this delay armed after mark, then waits until the
  // loop that armed it has armed its next one (its pass is over).
  void Tick(base::Duration every, uint64_t& mark) {
    auto armed = clock.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.Delay == every && w.ID > mark; });
    ASSERT_TRUE(armed);
    clock.AdvanceTo(armed->Due);
    auto next = clock.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.Delay == every && w.ID > armed->ID; });
    ASSERT_TRUE(next);
    mark = armed->ID;
  }
};

// Every 2 s (never at once) the reaper ends the "running" rows whose group
// has gone or whose pid belongs to another process now, keeps a group whose
// leader exited and never touches "starting" rows; the idle hook runs once
// per session, after its last live row.
TEST_F(ReaperTest, EndsGoneAndReusedRows) {
  auto r = OpenReaper(true);
  ASSERT_TRUE(r);
  auto bg = base::Context::Background();
  // s-1: a command that ended at once, and one whose leader exits while
  // its grandchild runs on in the group.
  auto ended = StartReal(*r, "p-1", "s-1", {"/bin/sh", "-c", "exit 0"});
  ASSERT_TRUE(ended);
  auto st = ended->Wait(bg, 30s);
  ASSERT_TRUE(st && st->Code == 0) << ::testing::PrintToString(Ops());
  auto leaderExits = StartReal(*r, "p-2", "s-1", {testsupport::FakeProgram("proc_sleeper"), "--leader-exits",
                                                  "--seconds", "60"});
  ASSERT_TRUE(leaderExits);
  auto pids = readReady(*leaderExits);
  ASSERT_EQ(pids.size(), 2u) << ::testing::PrintToString(Ops());
  ASSERT_TRUE(leaderExits->Wait(bg, 30s));
  // s-2: a pid recorded with a start time 10 s away from its process's, and
  // a child that has not reported.
  auto other = base::Process::Spawn({.Path = "/bin/sleep", .Args = {"sleep", "60"}});
  ASSERT_TRUE(other) << other.error().message();
  auto kernelStart = base::ProcessStartTime((*other)->Pid());
  ASSERT_TRUE(kernelStart);
  ASSERT_FALSE(store::InsertProcess(*db, bg, {.ProcessID = "p-3", .AgentSessionID = "s-2", .SessionMark = "s-2"}));
  ASSERT_FALSE(store::SetProcessStarted(*db, bg, "p-3", (*other)->Pid(), (*other)->Pid(), *kernelStart - 10s));
  ASSERT_FALSE(store::InsertProcess(*db, bg, {.ProcessID = "p-4", .AgentSessionID = "s-2", .SessionMark = "s-2"}));

  auto [ctx, stop] = base::WithCancel(bg);
  uint64_t mark = clock.LastID();
  auto loop = std::async(std::launch::async, [r, ctx = ctx] { A::Reap(*r, ctx); });
  auto armed = clock.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.Delay == 2s && w.ID > mark; });
  ASSERT_TRUE(armed);
  EXPECT_EQ(Row("p-1")->State, "running");  // no pass before the first tick
  Tick(2s, mark);
  EXPECT_FALSE(Row("p-1"));  // "ended" rows are not live
  EXPECT_EQ(EndRecords("p-1"), 1u);
  EXPECT_EQ(Row("p-2")->State, "running");
  EXPECT_FALSE(Row("p-3"));
  EXPECT_EQ(Row("p-4")->State, "starting");
  EXPECT_TRUE(idle->All().empty());  // s-1 runs p-2; s-2 still starts p-4

  // The grandchild goes: p-2 ends and s-1 is idle, once.
  ASSERT_EQ(::kill(pids[1], SIGKILL), 0);
  for (auto until = std::chrono::steady_clock::now() + 20s; processGroupAlive(pids[0]).value_or(true);) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(2ms);
  }
  Tick(2s, mark);
  EXPECT_FALSE(Row("p-2"));
  EXPECT_EQ(EndRecords("p-2"), 1u);
  Tick(2s, mark);
  EXPECT_EQ(idle->All(), std::vector<std::string>{"s-1"});
  stop();
  loop.get();

  // A database that fails: one "stop" failure record per pass.
  ASSERT_FALSE(db->Close());
  A::ReapOnce(*r, bg);
  auto ops = Ops();
  EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const std::string& o) { return o.starts_with("stop/fail/"); }),
            1);
}

// Full access switched off: every tick closes the "full" terminals (never
// signalled) and sends SIGTERM to the "full" groups, with one record, and
// SIGKILL follows 2 s later; "ro" and "rw" processes are never touched. The
// records stop once the entries have ended.
TEST_F(ReaperTest, FullAccessWithdrawn) {
  auto r = OpenReaper(true);
  ASSERT_TRUE(r);
  auto terms = std::make_shared<RecordingTerminals>();
  A::SetTerminalHost(*r, terms);
  auto bg = base::Context::Background();
  const std::string sleeper = testsupport::FakeProgram("proc_sleeper");
  auto full = StartReal(*r, "p-full", "s-1", {sleeper, "--ignore-term", "--seconds", "60"});
  ASSERT_TRUE(full);
  ASSERT_EQ(readReady(*full).size(), 1u) << ::testing::PrintToString(Ops());
  // A sandboxed command and a terminal's shell, each in a group of its own.
  auto rw = base::Process::Spawn({.Path = sleeper, .Args = {sleeper, "--seconds", "60"}, .Stdout = base::Stdio::Pipe()});
  auto shell = base::Process::Spawn({.Path = sleeper, .Args = {sleeper, "--seconds", "60"}, .Stdout = base::Stdio::Pipe()});
  ASSERT_TRUE(rw && shell);
  readReady(**rw);
  readReady(**shell);
  A::ProcStarted(*r, "p-rw", {.session = "s-1", .mode = "rw"}, (*rw)->Pgid());
  A::ProcStarted(*r, "terminal_1", {.session = "terminal-t1", .mode = "full"}, (*shell)->Pgid());

  auto [ctx, stop] = base::WithCancel(bg);
  uint64_t mark = clock.LastID();
  auto loop = std::async(std::launch::async, [r, ctx = ctx] { A::WatchFullAccess(*r, ctx); });
  Tick(1s, mark);  // allowed: nothing happens
  EXPECT_EQ(WithdrawnRecords(), 0u);

  fullAllowed->store(false);
  uint64_t beforeKill = clock.LastID();
  Tick(1s, mark);
  EXPECT_EQ(WithdrawnRecords(), 1u);
  ASSERT_TRUE(terms->log->WaitCount(1));
  auto kill = clock.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.Delay == 2s && w.ID > beforeKill; });
  ASSERT_TRUE(kill);
  Tick(1s, mark);  // a second later: SIGTERM again, still no SIGKILL
  EXPECT_EQ(WithdrawnRecords(), 2u);
  auto early = full->TryWait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  Tick(1s, mark);  // 2 s after the first: SIGKILL
  auto st = full->Wait(bg, 20s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Signal, SIGKILL);
  EXPECT_EQ(WithdrawnRecords(), 3u);
  ASSERT_TRUE(terms->log->WaitCount(3));
  for (const auto& c : terms->log->All()) EXPECT_EQ(c, "t1 full_access_withdrawn");
  for (auto* p : {rw->get(), shell->get()}) {
    auto running = p->TryWait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
  }

  // The reaper ends the command, the terminal's end is reported: no more
  // records.
  A::ReapOnce(*r, bg);
  EXPECT_EQ(EndRecords("p-full"), 1u);
  A::ProcEnded(*r, "terminal_1", 0);
  Tick(1s, mark);
  EXPECT_EQ(WithdrawnRecords(), 3u);
  stop();
  loop.get();
}

// The drain of a shutdown sees processes end by itself (the reaper ended
// with the pass): a command that ended at once does not hold the shutdown
// for the grace.
TEST_F(ReaperTest, DrainSeesACommandThatEnded) {
  auto r = OpenReaper();
  ASSERT_TRUE(r);
  auto bg = base::Context::Background();
  auto child = StartReal(*r, "p-1", "s-1", {"/bin/sh", "-c", "exit 0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->Wait(bg, 30s));
  ASSERT_EQ(Row("p-1")->State, "running");
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(A::Drain(*r, 20s, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(EndRecords("p-1"), 1u);
  EXPECT_EQ(idle->All(), std::vector<std::string>{"s-1"});
}

// A launch whose child never reports holds the drain only for its report
// window: afterwards the row counts as ended. The runner's clock is a fake
// one, so the grace itself never passes.
TEST_F(ReaperTest, DrainWaitsForAStartingRowOnlyInItsReportWindow) {
  auto r = OpenReaper(true);
  ASSERT_TRUE(r);
  Pend(*r, "p-1");
  ASSERT_EQ(Row("p-1")->State, "starting");
  Runner* runner = r;
  auto drained = std::async(std::launch::async, [runner] { return A::Drain(*runner, 30s, 2s); });
  // Inside the window the launch may still report: the drain waits.
  clock.Advance(store::SweepStartingTTL - 1s);
  EXPECT_EQ(drained.wait_for(200ms), std::future_status::timeout);
  // Past it the child is taken for gone.
  clock.Advance(1s);
  if (drained.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the drain still waits for a launch past its report window";
    clock.Advance(31s);
  }
  EXPECT_FALSE(drained.get());
}

// The process functions: a live pid, a group of zombies only (gone), a pid
// of another user (EPERM: alive), and the pid-reuse tolerance.
TEST(ExecutorReaperHelpers, AliveAndReused) {
  // 1 alive, 0 gone, -1 an error.
  auto answer = [](const base::Result<bool>& r) { return r ? int(*r) : -1; };
  EXPECT_EQ(answer(procAlive(::getpid())), 1);
  EXPECT_EQ(answer(processGroupAlive(::getpgrp())), 1);
  EXPECT_EQ(answer(procAlive(0)), -1);
  auto zombie = base::Process::Spawn({.Path = "/bin/true", .Args = {"true"}});
  ASSERT_TRUE(zombie) << zombie.error().message();
  pid_t zpid = (*zombie)->Pid();
  // Not reaped yet: the pid exists, its group holds only a zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zpid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(answer(procAlive(zpid)), 1);
  EXPECT_EQ(answer(processGroupAlive(zpid)), 0);
  ASSERT_TRUE((*zombie)->Wait(base::Context::Background()));
  EXPECT_EQ(answer(procAlive(zpid)), 0);
  EXPECT_FALSE(pidReused(zpid, base::RealClock().Now()));

  if (::getuid() == 0) {
    // A child at another user asks about this process: EPERM, alive.
    // Only async-signal-safe calls after the fork: procAlive of a pid is
    // one kill(2).
    const pid_t me = ::getpid();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      if (::kill(me, 0) == 0 || errno != EPERM) ::_exit(11);
      auto alive = procAlive(me);
      ::_exit(alive && *alive ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    EXPECT_EQ(answer(procAlive(1)), 1);  // init: EPERM
  }

  auto start = base::ProcessStartTime(::getpid());
  ASSERT_TRUE(start);
  struct Case {
    base::TimePoint recorded;
    bool reused;
  };
  const Case cases[] = {
      {*start, false},       {*start + 1s, false},  {*start - 2s, false}, {*start + 3s, true},
      {*start - 10s, true},  {base::TimePoint(), false}, {base::ZeroTime, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pidReused(::getpid(), c.recorded), c.reused) << (c.recorded - *start).count();
}


// A real terminal through the runner's terminal host: its base environment
// is the service's without secret-looking names, the shell never sees the
// pid socket, and a terminal admitted with full access is closed once full
// access is switched off, then reaped as "terminal-<id>".
TEST_F(ReaperTest, RealTerminal) {
  const std::vector<std::pair<std::string, bool>> vars = {
      {"OSTREL_T60_API_KEY", false}, {"OSTREL_T60_gh_token", false}, {"OSTREL_T60_Password", false},
      {"OSTREL_T60_SECRET_X", false}, {"OSTREL_T60_PLAIN", true}};
  for (const auto& [name, kept] : vars) ::setenv(name.c_str(), "v", 1);
  auto r = OpenReaper(true);
  for (const auto& [name, kept] : vars) ::unsetenv(name.c_str());
  ASSERT_TRUE(r);
  auto bg = base::Context::Background();
  // The shell writes its environment, then waits to be closed.
  const std::string out = tmp->Join("env.txt");
  {
    std::lock_guard lk(world->mu);
    world->unsandboxed = true;
  }
  auto seen = std::make_shared<std::vector<std::string>>();
  // Prepare passes the terminal's vector and environment on, unsandboxed.
  A::SetPrepare(*r, [w = world, seen](const base::Context&, const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env) -> base::Result<Prepared> {
    std::lock_guard lk(w->mu);
    *seen = env;
    std::vector<std::string> e = env;
    e.push_back("OSTREL_SESSION=terminal-t1");
    return Prepared{.Dir = "/", .Argv = argv, .Env = std::move(e), .Mode = "full"};
  });
  auto host = A::Terminals(*r);
  ASSERT_TRUE(host);
  auto cap = host->Capability();
  auto params = base::json::RawValue::Of(base::json::Value{
      {"terminal_id", "t1"},
      {"kind", "agent"},
      {"argv", {"/bin/sh", "-c", "env > " + out + ".tmp && mv " + out + ".tmp " + out + "; exec sleep 60"}}});
  ASSERT_TRUE(params);
  auto opened = cap.UnscopedMethods.at("terminal.open")(bg, qevexecutor::Request{.Method = "terminal.open",
                                                                                .Params = *params});
  ASSERT_TRUE(opened) << opened.error().message();
  for (auto until = std::chrono::steady_clock::now() + 30s; !std::filesystem::exists(out);) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  std::ifstream in(out);
  std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& [name, kept] : vars) {
    EXPECT_EQ(env.find(name + "=") != std::string::npos, kept) << name;
    EXPECT_EQ(std::count_if(seen->begin(), seen->end(), [&](const std::string& e) { return e.starts_with(name + "="); }),
              kept ? 1 : 0)
        << name;
  }
  EXPECT_EQ(env.find("OSTREL_PID_SOCK="), std::string::npos);
  EXPECT_NE(env.find("OSTREL_PROCESS=terminal_"), std::string::npos);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].AgentSessionID, "terminal-t1");
  EXPECT_EQ(rows[0].State, "running");

  // Full access off: the watch closes the terminal, the reaper ends its row.
  auto [ctx, stop] = base::WithCancel(bg);
  uint64_t mark = clock.LastID();
  auto loop = std::async(std::launch::async, [r, ctx = ctx] { A::WatchFullAccess(*r, ctx); });
  fullAllowed->store(false);
  Tick(1s, mark);
  EXPECT_EQ(WithdrawnRecords(1), 1u);
  for (auto until = std::chrono::steady_clock::now() + 30s; *processGroupAlive(rows[0].PGID);) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  stop();
  loop.get();
  A::ReapOnce(*r, bg);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(EndRecords(rows[0].ProcessID), 1u);
  EXPECT_EQ(idle->All(), std::vector<std::string>{"terminal-t1"});
}


// ---- Screen captures in desktop mode ----

class CaptureTest : public ReaperTest {
 protected:
  std::shared_ptr<std::atomic<int64_t>> owner = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<bool>> transition = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ScreenCommands> reg;

  Runner* OpenDesktop() {
    // The desktop app as the launcher role sees it: this process's
    // responsible process.
    owner->store(spawn::ResponsiblePID(::getpid()).value_or(0));
    reg = NewScreenCommands(nullptr, &clock);
    return Open([this](Options& o) {
      o.FullAccessAllowed = [] { return true; };
      o.ScreenCommands = reg;
      o.DesktopPrivacyOwner = [owner = owner] { return owner->load(); };
      o.DesktopTransition = [t = transition] { return t->load(); };
    });
  }
  // The command the prepare step hands back: the request's vector with the
  // fake capture tool first on the path, unsandboxed, in the test's folder.
  void PrepareCapture(const std::vector<std::string>& argv) {
    Script(true, "full");
    std::lock_guard lk(world->mu);
    world->prepared.Argv = argv;
    world->prepared.Dir = tmp->path();
    std::string bin = testsupport::FakeProgram("screencapture");
    world->prepared.Env = {"PATH=" + bin.substr(0, bin.rfind('/')) + ":/usr/bin:/bin", "OSTREL_SESSION=s-1"};
  }
  static qevexecutor::LaunchRequest Capture(std::string id, std::string session, std::string script) {
    auto req = Start(std::move(id), std::move(session));
    req.Argv = {"/bin/sh", "-c", std::move(script)};
    return req;
  }
  // Launches on a task of its own; returns once the consent wait is armed.
  std::future<base::Result<qevexecutor::LaunchSpec>> LaunchWaiting(Runner& r, qevexecutor::LaunchRequest req) {
    uint64_t mark = clock.LastID();
    auto f = std::async(std::launch::async, [&r, req] { return A::Launch(r, base::Context::Background(), req); });
    EXPECT_TRUE(clock.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.Delay == 40s && w.ID > mark; }));
    return f;
  }
  std::unique_ptr<base::Process> Spawn(const qevexecutor::LaunchSpec& spec) {
    auto child = base::Process::Spawn({.Path = spec.Argv[0], .Args = spec.Argv, .Env = *spec.Env, .Dir = spec.Dir,
                                       .Stdout = base::Stdio::Null(), .Stderr = base::Stdio::Inherit()});
    EXPECT_TRUE(child) << child.error().message();
    return child ? std::move(*child) : nullptr;
  }
};

// "<code> <reason>" of an executor error, else its text.
std::string refusalOf(const base::Error& err) {
  const auto* rpc = base::As<qevexecutor::RPCError>(err);
  if (!rpc || !rpc->Data) return err.message();
  return std::to_string(rpc->Code) + " " + rpc->Data->Reason;
}

// A capture waits for the person's consent; allowed, its child reports,
// gets the desktop app as its privacy process and runs.
TEST_F(CaptureTest, AllowedCaptureRunsWithTheDesktopPrivacyProcess) {
  Runner* r = OpenDesktop();
  ASSERT_TRUE(r);
  ASSERT_GT(owner->load(), 0);
  const std::string script = "screencapture -x out.png";
  PrepareCapture({"/bin/sh", "-c", script});
  auto launched = LaunchWaiting(*r, Capture("p-1", "s-1", script));
  EXPECT_EQ(reg->Waiting(), std::vector<std::string>{"s-1"});
  std::string token = reg->Consent("s-1", owner->load(), "", "").Token;
  ASSERT_EQ(token.size(), 40u);
  ASSERT_TRUE(reg->Consent("s-1", owner->load(), token, "").Allowed);
  auto spec = launched.get();
  ASSERT_TRUE(spec) << spec.error().message();
  {
    std::lock_guard lk(world->mu);
    ASSERT_FALSE(world->infos.empty());
    EXPECT_TRUE(world->infos.back().ScreenCapture);
    EXPECT_FALSE(world->infos.back().Recovery);
  }
  auto child = Spawn(*spec);
  ASSERT_TRUE(child);
  auto st = child->Wait(base::Context::Background(), 30s);
  ASSERT_TRUE(st && st->Success()) << (st ? st->String() : st.error().message()) << ::testing::PrintToString(Ops());
  std::ifstream out(tmp->Join("out.png"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "fake capture\n");
  EXPECT_FALSE(reg->take("s-1", token));  // used up at the report

  // Nobody answers: refused after 40 s.
  auto unanswered = LaunchWaiting(*r, Capture("p-2", "s-1", script));
  clock.Advance(40s);
  auto refused = unanswered.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refusalOf(refused.error()), "-32001 screen_recording_required");
  EXPECT_EQ(refused.error().message(),
            "qevexecutor: json-rpc error -32001: Ostrel needs approval to capture the screen on this Mac.");

  // A refusal after the gate gives the consent back.
  auto failing = LaunchWaiting(*r, Capture("p-3", "s-1", script));
  {
    std::lock_guard lk(world->mu);
    world->prepareErr = base::New("prepare broke");
  }
  token = reg->Consent("s-1", owner->load(), "", "").Token;
  ASSERT_TRUE(reg->Consent("s-1", owner->load(), token, "").Allowed);
  ASSERT_FALSE(failing.get());
  EXPECT_TRUE(reg->Waiting().empty());
  EXPECT_FALSE(reg->take("s-1", token));

  // The desktop app gone during the wait: refused, consent given back.
  PrepareCapture({"/bin/sh", "-c", script});
  auto changed = LaunchWaiting(*r, Capture("p-4", "s-1", script));
  token = reg->Consent("s-1", owner->load(), "", "").Token;
  int64_t before = owner->exchange(0);
  ASSERT_TRUE(reg->Consent("s-1", before, token, "").Allowed);
  auto moved = changed.get();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "executor: the Desktop changed before screen capture");
  EXPECT_TRUE(reg->Waiting().empty());
  owner->store(before);

  // Commands without a capture pass the gate at once.
  auto plain = A::Launch(*r, base::Context::Background(), Capture("p-5", "s-1", "echo screencapture"));
  EXPECT_TRUE(plain) << plain.error().message();
}

// Allowed, but the child reports 41 s after the request: the 40 s timer took
// the consent back, so the report is refused and the child never runs.
TEST_F(CaptureTest, LateReportIsRefused) {
  Runner* r = OpenDesktop();
  ASSERT_TRUE(r);
  const std::string script = "screencapture -x late.png";
  PrepareCapture({"/bin/sh", "-c", script});
  auto launched = LaunchWaiting(*r, Capture("p-1", "s-1", script));
  std::string token = reg->Consent("s-1", owner->load(), "", "").Token;
  ASSERT_TRUE(reg->Consent("s-1", owner->load(), token, "").Allowed);
  auto spec = launched.get();
  ASSERT_TRUE(spec) << spec.error().message();
  clock.Advance(41s);
  auto child = Spawn(*spec);
  ASSERT_TRUE(child);
  auto st = child->Wait(base::Context::Background(), 30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code, 1);
  EXPECT_FALSE(std::filesystem::exists(tmp->Join("late.png")));
  auto ops = Ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "register/fail/desktop_privacy_expired/0"), ops.end())
      << ::testing::PrintToString(ops);
}

// The permission recovery: required, allowed, started, then in progress;
// another operation conflicts; a cancelled one says so; an unknown desktop
// app is unavailable unless it is in a transition.
TEST_F(CaptureTest, PermissionRecovery) {
  Runner* r = OpenDesktop();
  ASSERT_TRUE(r);
  const std::string script = "screencapture -x r.png";
  PrepareCapture({"/bin/sh", "-c", script});
  auto recovery = [&](std::string id, std::string session) {
    auto req = Capture(std::move(id), std::move(session), script);
    req.Metadata = std::map<std::string, std::string>{{"permission_recovery", "1"}, {"tool_call_id", "tc-1"}};
    return req;
  };
  auto bg = base::Context::Background();
  auto launch = [&](const qevexecutor::LaunchRequest& req) -> std::string {
    auto got = A::Launch(*r, bg, req);
    return got ? "started" : refusalOf(got.error());
  };
  EXPECT_EQ(launch(recovery("p-1", "s-1")), "-32001 permission_recovery_required");
  std::string token = reg->Consent("s-1", owner->load(), "", "").Token;
  auto ok = reg->Consent("s-1", owner->load(), token, "");
  EXPECT_TRUE(ok.Allowed && ok.RecoveryManaged);
  EXPECT_EQ(launch(recovery("p-1", "s-1")), "started");
  EXPECT_EQ(launch(recovery("p-1", "s-1")), "-32013 permission_recovery_in_progress");
  // Any other value of the metadata is an ordinary launch (which waits).
  auto ordinary = recovery("p-9", "s-9");
  (*ordinary.Metadata)["permission_recovery"] = "true";
  auto waits = LaunchWaiting(*r, ordinary);
  reg->Cancel("s-9");
  EXPECT_EQ(refusalOf(waits.get().error()), "-32001 screen_recording_required");

  // The same process with another environment is another operation.
  EXPECT_EQ(launch(recovery("p-2", "s-2")), "-32001 permission_recovery_required");
  auto otherEnv = recovery("p-2", "s-2");
  otherEnv.Env = {"A=2"};
  EXPECT_EQ(launch(otherEnv), "-32013 permission_recovery_conflict");
  reg->Cancel("s-2");
  EXPECT_EQ(launch(recovery("p-2", "s-2")), "-32001 permission_recovery_cancelled");

  // The privacy owner unknown: unavailable, or required while in a transition.
  owner->store(0);
  EXPECT_EQ(launch(recovery("p-3", "s-3")), "-32001 permission_recovery_desktop_unavailable");
  transition->store(true);
  EXPECT_EQ(launch(recovery("p-3", "s-3")), "-32001 permission_recovery_required");
  transition->store(false);

  // An admission refused because the desktop state changed asks again.
  owner->store(spawn::ResponsiblePID(::getpid()).value_or(0));
  {
    std::lock_guard lk(world->mu);
    world->admitErr = ipc::NewError(base::rpc::ipc::Conflict, "desktop_state_conflict", "changed", true);
  }
  EXPECT_EQ(launch(recovery("p-4", "s-4")), "-32001 permission_recovery_required");
}

TEST(ScreenRecoveryTest, DesktopStateChangedAndDigest) {
  EXPECT_TRUE(desktopStateChanged(base::Wrap(ipc::NewError(-32004, "desktop_state_conflict", "m", true), "admit")));
  EXPECT_FALSE(desktopStateChanged(ipc::NewError(-32004, "desktop_state_conflict", "m", false)));
  EXPECT_FALSE(desktopStateChanged(ipc::NewError(-32004, "other", "m", true)));
  EXPECT_FALSE(desktopStateChanged(ipc::NewError(-32001, "desktop_state_conflict", "m", true)));
  EXPECT_FALSE(desktopStateChanged(base::New("desktop_state_conflict")));

  qevexecutor::LaunchRequest req;
  req.SessionID = "cs";
  req.ProcessID = "p";
  req.Argv = {"screencapture", "a"};
  auto base = screenRecoverySpec(req, 5);
  EXPECT_EQ(base.processID, "p");
  EXPECT_EQ(base.desktopPID, 5);
  EXPECT_EQ(screenRecoverySpec(req, 6).spec, base.spec);  // the desktop is kept apart
  const std::function<void(qevexecutor::LaunchRequest&)> changes[] = {
      [](auto& q) { q.SessionID = "other"; },
      [](auto& q) { q.Cwd = "/x"; },
      [](auto& q) { q.DefaultCwd = "/x"; },
      [](auto& q) { q.Metadata = std::map<std::string, std::string>{{"tool_call_id", "t"}}; },
      [](auto& q) { q.Argv.push_back("b"); },
      [](auto& q) { q.Env = {"A=1"}; },
      [](auto& q) { q.WriteApproval = qevexecutor::BashWriteApproval{.Scope = "workspace"}; },
  };
  for (const auto& change : changes) {
    auto q = req;
    change(q);
    EXPECT_NE(screenRecoverySpec(q, 5).spec, base.spec);
  }
  auto same = req;
  same.Metadata = std::map<std::string, std::string>{{"other", "x"}};
  EXPECT_EQ(screenRecoverySpec(same, 5).spec, base.spec);
}

}  // namespace
}  // namespace ostrel::executor
