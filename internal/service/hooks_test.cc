// The executor hooks: the admission adapter's order, the prepare step over a
// recording sandbox driver and recording workspace hooks, the session
// temporary folder's checks, and the graph's small hooks.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>

#include "base/fs.h"
#include "base/rpc_codes.h"
#include "internal/executor/launch.h"
#include "internal/ipc/protocol.h"
#include "internal/keychain/bridge.h"
#include "internal/service/hooks.h"
#include "internal/service/service_testing.h"
#include "internal/service/wiring.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "internal/store/network_allowances.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::service {
namespace {

using namespace testing;
using ::testing::ElementsAre;

struct RPCSeen {
  int64_t code = 0;
  std::string message, reason;
};
RPCSeen rpcOf(const base::Error& err) {
  if (const auto* e = base::As<qevexecutor::RPCError>(err)) return {e->Code, e->Message, e->Data ? e->Data->Reason : ""};
  if (const auto* e = base::As<ipc::Error>(err)) return {e->Code, e->Message, e->Data.Code};
  return {0, err.message(), ""};
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ---- Helpers ----

TEST(ServiceHooks, LoginShellRewriteAndEnv) {
  using V = std::vector<std::string>;
  struct Case {
    V in, want;
  };
  const Case cases[] = {
      {{"bash", "-lc", "echo hi"}, {"bash", "--noprofile", "--norc", "-c", "echo hi"}},
      {{"/bin/bash", "-lc", "x"}, {"/bin/bash", "--noprofile", "--norc", "-c", "x"}},
      {{"bash", "-lc"}, {"bash", "-lc"}},
      {{"/usr/local/bin/bash", "-lc", "x"}, {"/usr/local/bin/bash", "-lc", "x"}},
      {{"bash", "-lc", "x", "y"}, {"bash", "-lc", "x", "y"}},
      {{"sh", "-lc", "x"}, {"sh", "-lc", "x"}},
      {{"bash", "-c", "x"}, {"bash", "-c", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(noLoginShell(c.in), c.want);
  }
  EXPECT_THAT(withEnv({"PWD=/a", "A=1", "PWDX=2", "PWD=/b"}, "PWD", "/c"), ElementsAre("A=1", "PWDX=2", "PWD=/c"));
  EXPECT_THAT(withEnv({}, "PWD", ""), ElementsAre("PWD="));
}

TEST(ServiceHooks, FolderNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"Site", true},
      {"", false},
      {"a\tb", false},
      {"a\x7f", false},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {[] {
         std::string s;
         for (int i = 0; i < 200; i++) s += "\xc3\xa9";  // 200 characters, 400 bytes
         return s;
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 12));
    EXPECT_EQ(usableFolderName(c.name), c.ok);
  }
}

TEST(ServiceHooks, SessionTempChecksTheSharedFolder) {
  testsupport::TempDir tmp;
  const uid_t me = ::geteuid();
  // Another owner: a real one when root can hand the folder over, else the
  // owner the check expects is another.
  const bool root = me == 0;
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> setup;
    bool ok;
    uid_t owner = 0;  // 0: this user
  };
  const std::vector<Case> cases = {
      {"missing, parents too", [](const std::string&) {}, true},
      {"ours and closed",
       [](const std::string& d) {
         std::filesystem::create_directories(d);
         ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
       },
       true},
      // Anyone could have put entries in it (a link at a session's name).
      {"ours and open",
       [](const std::string& d) {
         std::filesystem::create_directories(d);
         ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
       },
       false},
      {"a link to a folder of ours",
       [&](const std::string& d) {
         std::filesystem::create_directories(tmp.Join("elsewhere"));
         std::filesystem::create_directories(base::fs::SplitPath(d).first);
         ::symlink(tmp.Join("elsewhere").c_str(), d.c_str());
       },
       false},
      {"a file", [](const std::string& d) {
         std::filesystem::create_directories(base::fs::SplitPath(d).first);
         std::ofstream(d) << "x";
       },
       false},
      {"another owner",
       [&](const std::string& d) {
         std::filesystem::create_directories(d);
         ::chmod(d.c_str(), 0777);
         if (root) {
           ASSERT_EQ(::chown(d.c_str(), 4242, 4242), 0);
         }
       },
       false, root ? 0 : me + 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = tmp.Join("t" + std::to_string(n++) + "/deeper");
    const std::string dir = base + "/ostrel-sessions";
    c.setup(dir);
    ScopedEnv env("TMPDIR", base);
    auto got = sessionTemp("s1", c.owner ? c.owner : me);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, dir + "/s1");
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_FALSE(std::filesystem::exists(*got));  // the driver makes it
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0777u);  // a refused folder is left alone
    }
    if (c.owner) {
      // The expected owner is not this user: no folder this user makes can do.
      EXPECT_FALSE(got);
      continue;
    }
    // The commands get a private folder of an unpredictable name beside it.
    ASSERT_TRUE(got) << got.error().message();
    auto [fallback, leaf] = base::fs::SplitPath(*got);
    EXPECT_EQ(leaf, "s1");
    EXPECT_TRUE(fallback.starts_with(dir + "-")) << fallback;
    struct stat fst {};
    ASSERT_EQ(::lstat(fallback.c_str(), &fst), 0);
    EXPECT_TRUE(S_ISDIR(fst.st_mode));
    EXPECT_EQ(fst.st_mode & 07777, 0700u);
    EXPECT_EQ(fst.st_uid, me);
    EXPECT_EQ(sessionTemp("s1", me).value_or(""), *got) << "the same one for the rest of the run";
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Join("elsewhere")));
  // No TMPDIR: under the shared /tmp, a name of this user's own.
  ScopedEnv none("TMPDIR", "");
  auto got = sessionTemp("s1", me);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->starts_with("/tmp/ostrel-sessions-" + std::to_string(me))) << *got;
}

// ---- The admission adapter ----

struct AdmitLog {
  base::Mutex mu;
  std::vector<std::string> calls GUARDED_BY(mu);
  void add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};
struct FakeAdmitter final : files::Admitter {
  std::shared_ptr<AdmitLog> log;
  base::Error refuse;
  base::Result<admission::Session> Admit(const base::Context&, admission::Kind kind,
                                         const qevexecutor::ProcessContext& pc) override {
    log->add("admit " + std::to_string(kind) + " " + pc.ProcessID);
    if (refuse) return refuse;
    return admission::Session{.AgentSessionID = pc.AgentSessionID, .ProcessID = pc.ProcessID, .FullAccess = true};
  }
  base::Error Escalate(const base::Context&, const admission::Session&, const admission::Escalation&) override {
    return {};
  }
};
struct FakeTracker final : files::SessionTracker {
  std::shared_ptr<AdmitLog> log;
  base::Error err;
  base::Error Enter(const base::Context&, const admission::Session& s, std::string_view processID) override {
    log->add("enter " + s.AgentSessionID + " " + std::string(processID));
    return err;
  }
};

TEST(ServiceHooks, AdmitAdapterChecksInOrder) {
  const base::Error admitRefusal = qevexecutor::NewRPCError(base::rpc::executor::Refused, "no grant",
                                                            qevexecutor::JSONRPCErrorData{.Reason = "session_rejected"});
  const base::Error enterErr = base::New("files: session folder unavailable");
  struct Case {
    std::string name;
    int kind;
    bool leaseRefuses, drainOpen;
    base::Error admitErr, enterErr;
    std::vector<std::string> calls;
    RPCSeen want;  // code 0: admitted
  };
  const std::vector<Case> cases = {
      {"command", 0, false, false, {}, {}, {"admit 0 p1", "enter a1 p1"}, {}},
      {"lease first", 0, true, true, {}, {}, {}, {-32004, "the desktop execution state changed", "desktop_state_conflict"}},
      {"drain refuses commands", 0, false, true, {}, {}, {},
       {-32011, "Ostrel on this computer is being updated; please try again in a few minutes (retry_later).",
        "retry_later"}},
      {"drain lets a transfer through", 1, false, true, {}, {}, {"admit 1 p1"}, {}},
      {"admission refusal unchanged", 0, false, false, admitRefusal, {}, {"admit 0 p1"}, {-32001, "no grant", "session_rejected"}},
      {"enter error unchanged", 0, false, false, {}, enterErr, {"admit 0 p1", "enter a1 p1"},
       {0, "files: session folder unavailable", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<AdmitLog>();
    FakeAdmitter adm;
    adm.log = log;
    adm.refuse = c.admitErr;
    FakeTracker tr;
    tr.log = log;
    tr.err = c.enterErr;
    base::FakeClock clk;
    auto drain = std::make_shared<Drain>(&clk);
    if (c.drainOpen) drain->hold();
    auto lease = std::make_shared<LeaseRecord>();
    lease->allow = !c.leaseRefuses;
    AdmitAdapter a(&adm, &tr, drain, std::make_shared<StandInLease>(lease));
    auto got = a.Admit(base::Context::Background(), c.kind, {.SessionID = "s1", .ProcessID = "p1", .AgentSessionID = "a1"});
    EXPECT_EQ(log->take(), c.calls);
    if (c.want.code == 0 && c.want.message.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      const auto* s = dynamic_cast<const AdmittedSession*>(got->get());
      ASSERT_TRUE(s);
      EXPECT_EQ(s->S.AgentSessionID, "a1");
      EXPECT_TRUE(executor::admittedFull(*got));
      continue;
    }
    ASSERT_FALSE(got);
    auto seen = rpcOf(got.error());
    EXPECT_EQ(seen.code, c.want.code);
    EXPECT_EQ(seen.message, c.want.message);
    EXPECT_EQ(seen.reason, c.want.reason);
    if (c.leaseRefuses) {
      const auto* e = base::As<ipc::Error>(got.error());
      ASSERT_TRUE(e);
      EXPECT_TRUE(e->Data.Retryable);
    }
  }
  // Absent parts: no lease allows, no drain is never active, no tracker is
  // skipped; the drain's window closes after 120 s or on release.
  auto log = std::make_shared<AdmitLog>();
  FakeAdmitter adm;
  adm.log = log;
  EXPECT_TRUE(AdmitAdapter(&adm, nullptr, nullptr, nullptr).Admit(base::Context::Background(), 0, {.ProcessID = "p"}));
  base::FakeClock clk;
  Drain d(&clk);
  EXPECT_FALSE(d.Active());
  d.hold();
  clk.Advance(119s);
  EXPECT_TRUE(d.Active());
  clk.Advance(1s);
  EXPECT_FALSE(d.Active());
  d.hold();
  d.release();
  EXPECT_FALSE(d.Active());
}

// ---- The prepare step ----

struct DriverLog {
  base::Mutex mu;
  std::vector<sandbox::Session> reqs GUARDED_BY(mu);
  std::vector<std::vector<std::string>> argvs GUARDED_BY(mu);
  std::vector<sandbox::Env> envs GUARDED_BY(mu);
  std::vector<std::string> cleaned GUARDED_BY(mu);
  base::Error cleanupErr GUARDED_BY(mu);
};
class RecordingDriver final : public sandbox::Driver {
 public:
  explicit RecordingDriver(std::shared_ptr<DriverLog> log) : log_(std::move(log)) {}
  base::Error Cleanup(const base::Context&, std::string_view id) override {
    std::lock_guard lk(log_->mu);
    log_->cleaned.emplace_back(id);
    return log_->cleanupErr;
  }
  base::Result<sandbox::Prepared> Prepare(const base::Context&, const sandbox::Session& s,
                                          const std::vector<std::string>& argv, const sandbox::Env& env) override {
    std::lock_guard lk(log_->mu);
    log_->reqs.push_back(s);
    log_->argvs.push_back(argv);
    log_->envs.push_back(env);
    return sandbox::Prepared{.Dir = s.Root, .Mode = s.Mode, .Backend = "test", .Argv = argv, .Env = env};
  }

 private:
  std::shared_ptr<DriverLog> log_;
};

// What the workspace hooks were asked.
struct HookLog {
  base::Mutex mu;
  std::vector<std::string> views GUARDED_BY(mu);  // "id|ref|name|mode|network"
  std::vector<std::string> baselines GUARDED_BY(mu);
  std::vector<bool> sources GUARDED_BY(mu);  // the allowance each network step read
  std::vector<std::string> networkModes GUARDED_BY(mu);
};

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w = std::make_unique<ServiceWorld>();
    root = w->tmp.Join("home/proj");
    std::filesystem::create_directories(root + "/sub");
    // Each test's own shared temporary folder.
    tmpdir = std::make_unique<ScopedEnv>("TMPDIR", w->tmp.Join("t"));
    db = std::shared_ptr<store::DB>(store::DB::Open(base::Context::Background(), {.DataDir = w->tmp.Join("data")}).value());
    for (auto [ref, name] : std::vector<std::pair<std::string, std::string>>{
             {refA, "Site"}, {refTab, "a\tb"}, {refLong, std::string(201, 'n')}}) {
      ASSERT_FALSE(store::PutFolder(*db, base::Context::Background(),
                                    {.IdemKey = "idem-" + ref, .Ref = ref, .ProjectID = "prj_1", .Name = name,
                                     .Path = w->tmp.Join("f-" + ref), .Scope = "project", .Mode = "rw",
                                     .Trust = "trusted", .State = "active", .OwnerUserID = "usr_1"}));
    }
  }
  void TearDown() override {
    if (g) g->close();
  }

  Options opts() {
    auto o = w->Opts();
    o.Sandbox = std::make_shared<RecordingDriver>(drv);
    o.Workspace.noteSession = [h = hooks](std::string_view id, std::string_view ref, std::string_view name,
                                          std::string_view mode, bool net) {
      std::lock_guard lk(h->mu);
      h->views.push_back(std::string(id) + "|" + std::string(ref) + "|" + std::string(name) + "|" +
                         std::string(mode) + "|" + (net ? "net" : "-"));
    };
    o.Workspace.captureBaseline = [h = hooks](const base::Context&, const admission::Session& s) {
      std::lock_guard lk(h->mu);
      h->baselines.push_back(s.AgentSessionID);
    };
    o.Workspace.applyNetwork = [h = hooks](const base::Context& ctx, const NetworkSource& src, std::string_view mode,
                                           std::string_view, bool defaultOpen, const std::string& temp,
                                           const std::vector<std::string>& argv, const obs::Logger&) {
      auto open = src(ctx);
      std::lock_guard lk(h->mu);
      h->sources.push_back(open && *open);
      h->networkModes.push_back(std::string(mode));
      NetworkPlan p{.Argv = argv};
      if (mode == sandbox::ModeFull) return p;
      p.Network.Open = defaultOpen || (open && *open);
      p.Network.RequestDir = temp + "/net-requests";
      return p;
    };
    return o;
  }
  Wiring& graph(Options o) {
    g = Wiring::New(db, o).value();
    return *g;
  }
  Wiring& graph() { return graph(opts()); }

  static admission::Session session(std::string id, std::string ref, std::string mode) {
    return admission::Session{.AgentSessionID = std::move(id),
                              .ProcessID = "p1",
                              .Grant = {.Ref = ref, .Mode = mode},
                              .Folder = {.Ref = ref, .Mode = mode == "ro" ? "ro" : "rw", .Trust = "trusted"},
                              .Writable = mode != "ro",
                              .FullAccess = mode == "full"};
  }
  base::Context launch(admission::Session s, std::string cwd = "", std::string tool = "") {
    s.Folder.Root = root;
    return executor::WithLaunchInfo(
        base::Context::Background(),
        {.Admitted = std::make_shared<AdmittedSession>(std::move(s)), .Cwd = std::move(cwd), .Tool = std::move(tool)});
  }
  std::vector<sandbox::Session> reqs() {
    std::lock_guard lk(drv->mu);
    return drv->reqs;
  }
  std::vector<std::string> views() {
    std::lock_guard lk(hooks->mu);
    return hooks->views;
  }

  const std::string refA = "lfd_" + std::string(26, 'a');
  const std::string refTab = "lfd_" + std::string(26, 'b');
  const std::string refLong = "lfd_" + std::string(26, 'c');
  std::unique_ptr<ServiceWorld> w;
  std::string root;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<DriverLog> drv = std::make_shared<DriverLog>();
  std::shared_ptr<HookLog> hooks = std::make_shared<HookLog>();
  std::unique_ptr<Wiring> g;
  std::unique_ptr<ScopedEnv> tmpdir;
};

TEST_F(PrepareTest, FillsTheSandboxRequestAndRewritesLoginShells) {
  auto& gr = graph();
  // The credential store's folder exists from the start, owner-only.
  const std::string kc = keychain::DefaultKeychainDir();
  ASSERT_THAT(kc, ::testing::StartsWith(w->tmp.Join("xdg")));
  struct stat st {};
  ASSERT_EQ(::stat(kc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  struct Case {
    std::string mode, cwd;
    std::vector<std::string> argv, want;
    std::string dir;
  };
  const std::vector<Case> cases = {
      {"ro", "", {"bash", "-lc", "echo hi"}, {"bash", "--noprofile", "--norc", "-c", "echo hi"}, root},
      {"rw", "sub", {"/bin/bash", "-lc", "x"}, {"/bin/bash", "--noprofile", "--norc", "-c", "x"}, root + "/sub"},
      {"full", "sub", {"bash", "-lc", "echo hi"}, {"bash", "-lc", "echo hi"}, root + "/sub"},
      {"rw", root + "/sub", {"bash", "-lc"}, {"bash", "-lc"}, root + "/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.cwd);
    auto p = gr.prepare(launch(session("ses_1", refA, c.mode), c.cwd), c.argv, {"PWD=/elsewhere", "A=1"});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Dir, c.dir);
    EXPECT_EQ(p->Argv, c.want);
    EXPECT_EQ(p->Mode, c.mode);
    EXPECT_THAT(p->Env, ElementsAre("A=1", "PWD=" + c.dir));
    auto r = reqs().back();
    EXPECT_EQ(r.ID, "ses_1");
    EXPECT_EQ(r.Home, w->tmp.Join("home"));
    EXPECT_EQ(r.Root, root);
    EXPECT_EQ(r.Dir, c.dir);  // the command starts where admission put it
    EXPECT_EQ(r.SessionFiles, w->tmp.Join("sessions/ses_1"));
    EXPECT_EQ(r.Outputs, w->tmp.Join("sessions/ses_1/outputs"));
    EXPECT_EQ(r.Temp, w->tmp.Join("t/ostrel-sessions/ses_1"));
    EXPECT_EQ(r.Mode, c.mode);
    EXPECT_EQ(r.StateDir, w->tmp.Join("data"));
    EXPECT_EQ(r.IPCDir, w->tmp.Join("run"));
    EXPECT_THAT(r.KeychainDirs, ElementsAre(kc));
    EXPECT_TRUE(r.ReadOutside);
    EXPECT_EQ(r.Network.RequestDir, c.mode == "full" ? "" : r.Temp + "/net-requests");
  }
  // Task views with the base mode and the network; baselines after each.
  EXPECT_THAT(views(), ElementsAre("ses_1|" + refA + "|Site|ro|-", "ses_1|" + refA + "|Site|rw|-",
                                   "ses_1|" + refA + "|Site|full|net", "ses_1|" + refA + "|Site|rw|-"));
  std::lock_guard lk(hooks->mu);
  EXPECT_EQ(hooks->baselines.size(), 4u);
}

TEST_F(PrepareTest, AnnouncesUnsandboxedSessionsOncePerRun) {
  auto& gr = graph();
  struct Case {
    std::string id, ref;
    std::string view;  // "" : none
  };
  const std::vector<Case> cases = {
      {"ses_1", refA, "ses_1|" + refA + "|Site|full|net"},
      {"ses_1", refA, "ses_1|" + refA + "|Site|full|net"},
      {"ses_2", refTab, "ses_2|" + refTab + "||full|net"},
      {"ses_3", refLong, "ses_3|" + refLong + "||full|net"},
      {"ses_4", "lfd_bad", "ses_4|||full|net"},
      {"ses 5", refA, ""},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = gr.prepare(launch(session(c.id, c.ref, "full")), {"/bin/true"}, {});
    ASSERT_TRUE(p) << p.error().message();  // a session id with a space still runs
    if (!c.view.empty()) want.push_back(c.view);
  }
  EXPECT_EQ(views(), want);
  std::vector<std::string> announced;
  for (const auto& e : w->cap->With("session unsandboxed")) {
    EXPECT_EQ(e.Str("event"), "session.unsandboxed");
    announced.push_back(e.Str("session_id") + "|" + e.Str("folder_ref"));
  }
  EXPECT_THAT(announced, ElementsAre("ses_1|" + refA, "ses_2|" + refTab, "ses_3|" + refLong, "ses_4|"));
}

TEST_F(PrepareTest, Refusals) {
  const std::string tbase = w->tmp.Join("t");
  auto o = opts();
  auto& gr = graph(o);
  auto bare = [](admission::Session s, std::string cwd, std::optional<qevexecutor::BashWriteApproval> wa = {}) {
    return executor::LaunchInfo{.Admitted = std::make_shared<AdmittedSession>(std::move(s)), .Cwd = std::move(cwd),
                                .WriteApproval = std::move(wa)};
  };
  auto s = session("ses_1", refA, "rw");
  s.Folder.Root = root;
  struct Case {
    std::string name;
    base::Context ctx;
    RPCSeen want;
  };
  const std::vector<Case> cases = {
      {"no launch record", base::Context::Background(), {-32001, "this process has no admitted session", "session_rejected"}},
      {"a terminal without its hook",
       executor::WithLaunchInfo(base::Context::Background(),
                                {.Admitted = std::make_shared<executor::TerminalAdmitted>("terminal-1", true)}),
       {-32001, "the terminal folder is not available", "workspace_unavailable"}},
      {"outside the folder", executor::WithLaunchInfo(base::Context::Background(), bare(s, "../")),
       {-32001, "", "workspace_boundary"}},
      {"a write approval without its hook",
       executor::WithLaunchInfo(base::Context::Background(),
                                bare(s, "", qevexecutor::BashWriteApproval{.Scope = "workspace", .Reason = "r"})),
       {-32001, "write approvals are not available", "workspace_unavailable"}},
      {"an unusable temporary base", executor::WithLaunchInfo(base::Context::Background(), bare(s, "")),
       {-32001, "the session temp directory is not available", "workspace_unavailable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "an unusable temporary base") {
      // A planted root no longer refuses commands (they get a private
      // folder beside it); a base that is not a folder still does.
      std::filesystem::remove_all(tbase);
      std::ofstream(tbase) << "not a folder";
    }
    auto p = gr.prepare(c.ctx, {"/bin/true"}, {});
    ASSERT_FALSE(p);
    auto seen = rpcOf(p.error());
    EXPECT_EQ(seen.code, c.want.code);
    if (!c.want.message.empty()) {
      EXPECT_EQ(seen.message, c.want.message);
    }
    EXPECT_EQ(seen.reason, c.want.reason);
  }
  EXPECT_TRUE(reqs().empty());
  EXPECT_TRUE(views().empty());
}

TEST_F(PrepareTest, HooksDecideModeWritePathNetworkAndTerminals) {
  auto o = opts();
  auto terminalAsked = std::make_shared<std::atomic<int>>(0);
  o.Workspace.prepareTerminal = [terminalAsked](const base::Context&, const std::string& session, bool full,
                                                const std::string& cwd, const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env) -> base::Result<executor::Prepared> {
    terminalAsked->fetch_add(1);
    return executor::Prepared{.Dir = cwd, .Argv = argv, .Env = env, .Mode = full ? "full" : session};
  };
  o.Workspace.approveBashWrite = [](const base::Context&, const admission::Session&, const std::string& dir,
                                    const std::vector<std::string>&, const executor::LaunchInfo& info) {
    (void)dir;
    return base::Result<WriteGrant>(WriteGrant{.Mode = "rw", .WritePath = info.WriteApproval->Path});
  };
  o.Workspace.commandWritePath = [](const base::Context&, const admission::Session&, const std::string& dir,
                                    const std::string& wp, const std::vector<std::string>&) {
    return base::Result<std::string>(wp.empty() ? "" : dir + "/" + wp);
  };
  auto& gr = graph(o);
  // A terminal goes to its own hook; nothing else happens.
  auto term = gr.prepare(
      executor::WithLaunchInfo(base::Context::Background(),
                               {.Admitted = std::make_shared<executor::TerminalAdmitted>("terminal-1", false), .Cwd = "/x"}),
      {"/bin/zsh"}, {"A=1"});
  ASSERT_TRUE(term);
  EXPECT_EQ(term->Mode, "terminal-1");
  EXPECT_EQ(term->Dir, "/x");
  EXPECT_EQ(terminalAsked->load(), 1);
  EXPECT_TRUE(reqs().empty());

  // A write approval widens a read-only session's mode to its answer.
  auto ro = session("ses_1", refA, "ro");
  ro.Folder.Root = root;
  auto p = gr.prepare(
      executor::WithLaunchInfo(base::Context::Background(),
                               {.Admitted = std::make_shared<AdmittedSession>(ro),
                                .WriteApproval = qevexecutor::BashWriteApproval{.Scope = "file", .Path = root + "/a.txt"}}),
      {"bash", "-lc", "x"}, {});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Mode, "rw");
  EXPECT_EQ(reqs().back().WritePath, root + "/a.txt");
  // The declared write path otherwise.
  auto rw = session("ses_1", refA, "rw");
  rw.Folder.Root = root;
  ASSERT_TRUE(gr.prepare(executor::WithLaunchInfo(base::Context::Background(),
                                                  {.Admitted = std::make_shared<AdmittedSession>(rw), .Cwd = "sub",
                                                   .Tool = "bash", .WritePath = "out.txt"}),
                         {"/bin/true"}, {}));
  EXPECT_EQ(reqs().back().WritePath, root + "/sub/out.txt");

  // The agent's tool route: its session files folders are made 0700, and a
  // project allowance of its folder opens the network; a cloud command
  // counts only the session's own.
  ASSERT_FALSE(store::AllowProject(*db, base::Context::Background(), refA, "Site"));
  auto net = session("ses_9", refA, "rw");
  net.Grant.NetworkOpen = true;  // outside desktop mode no default-open
  for (std::string tool : {"", "bash"}) {
    SCOPED_TRACE("tool " + tool);
    ASSERT_TRUE(gr.prepare(launch(net, "", tool), {"/bin/true"}, {}));
  }
  {
    std::lock_guard lk(hooks->mu);
    EXPECT_EQ(hooks->sources.back(), true);
    EXPECT_EQ(hooks->sources[hooks->sources.size() - 2], false);
  }
  EXPECT_TRUE(reqs().back().Network.Open);
  EXPECT_FALSE(reqs()[reqs().size() - 2].Network.Open) << "the grant's flag opens nothing outside desktop mode";
  for (const char* d : {"sessions/ses_9/uploads", "sessions/ses_9/outputs"}) {
    struct stat st {};
    ASSERT_EQ(::stat(w->tmp.Join(d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
}

// ---- The graph's small hooks ----

TEST_F(PrepareTest, GraphHooksAndOptions) {
  // Folders the local agent may use: roots first, then active folders with
  // a path that are not task folders, in stored order.
  ASSERT_FALSE(store::PutFolder(*db, base::Context::Background(),
                                {.IdemKey = "idem-task", .Ref = "lfd_" + std::string(26, 'd'), .Name = "t",
                                 .Path = w->tmp.Join("task"), .TaskID = "tsk_1", .Scope = "task", .Mode = "rw",
                                 .Trust = "trusted", .State = "active", .OwnerUserID = "usr_1"}));
  ASSERT_FALSE(store::PutFolder(*db, base::Context::Background(),
                                {.IdemKey = "idem-gone", .ProjectID = "prj_2", .Name = "g", .Path = w->tmp.Join("gone"),
                                 .Scope = "project", .Mode = "rw", .Trust = "trusted", .State = "removed",
                                 .OwnerUserID = "usr_1"}));
  auto o = opts();
  o.TaskRoot = w->tmp.Join("Tasks");
  auto stops = std::make_shared<std::atomic<int>>(0);
  o.Workspace.stopSessions = [stops](const base::Context&, const std::string&) {
    stops->fetch_add(1);
    return base::Error();
  };
  o.Workspace.admitTerminal = [](const base::Context&) { return base::Error(); };
  auto& gr = graph(o);
  std::vector<std::string> active = {w->tmp.Join("f-" + refA), w->tmp.Join("f-" + refTab), w->tmp.Join("f-" + refLong)};
  EXPECT_EQ(gr.activeFolderPaths(), active);
  std::vector<std::string> roots = {w->tmp.Join("Tasks"), w->tmp.Join("Organizations")};
  roots.insert(roots.end(), active.begin(), active.end());
  EXPECT_EQ(gr.brainFolders(), roots);

  auto eo = gr.executorOptions();
  EXPECT_TRUE(eo.Admit && eo.Prepare && eo.OnSessionIdle && eo.WrapTransport && eo.FullAccessAllowed);
  EXPECT_TRUE(eo.Files && eo.Transfer && eo.Turns);
  EXPECT_EQ(eo.Brain.AllowedRoots, roots);
  EXPECT_TRUE(eo.AdmitTerminal);
  EXPECT_FALSE(eo.AdmitTool || eo.AdmitFile || eo.AdmitTurn || eo.ReadWorkspaceFile);  // absent hooks stay unset
  EXPECT_FALSE(eo.DesktopTransition || eo.DesktopPrivacyOwner || eo.ScreenCommands || eo.DeviceMCP);
  EXPECT_FALSE(eo.WorkspaceReadRecovery || eo.BashWriteApproval);
  EXPECT_EQ(eo.MachineID, "");
  ASSERT_TRUE(eo.StopRevokedSession);
  EXPECT_FALSE(eo.StopRevokedSession(base::Context::Background(), "ses_1"));
  EXPECT_EQ(stops->load(), 1);

  // The connection state reaches the run state; "registered" also the flag.
  eo.OnState("connecting");
  EXPECT_EQ(gr.state().connection(), "connecting");
  EXPECT_FALSE(gr.flags().registered.load());
  eo.OnState("registered");
  EXPECT_TRUE(gr.flags().registered.load());
  EXPECT_EQ(gr.state().connection(), "registered");

  // An idle session's temporary folders go; a failure is only a warning.
  eo.OnSessionIdle("ses_1");
  {
    std::lock_guard lk(drv->mu);
    drv->cleanupErr = sandbox::ErrCleanup;
  }
  eo.OnSessionIdle("ses_2");
  {
    std::lock_guard lk(drv->mu);
    EXPECT_THAT(drv->cleaned, ElementsAre("ses_1", "ses_2"));
  }
  auto warned = w->cap->With("session temp not removed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].Str("err_kind"), "");

  // Desktop mode: the lease's transition, no privacy owner yet, the consent
  // registry.
  g->close();
  g.reset();
  auto lease = std::make_shared<LeaseRecord>();
  auto od = opts();
  od.Desktop = std::make_shared<StandInLease>(lease);
  auto& dg = graph(od);
  auto de = dg.executorOptions();
  ASSERT_TRUE(de.DesktopTransition && de.DesktopPrivacyOwner);
  EXPECT_FALSE(de.DesktopTransition());
  lease->allow = false;
  EXPECT_TRUE(de.DesktopTransition());
  EXPECT_EQ(de.DesktopPrivacyOwner(), 0);
  EXPECT_EQ(de.ScreenCommands, dg.screenCommands());
  EXPECT_EQ(de.DeviceMCP, dg.deviceMCP());
}

TEST_F(PrepareTest, ModelChangeStoresAroundAMissingModel) {
  auto o = opts();
  o.LocalBrain = true;  // no runtime folder: every check says "missing_runtime"
  auto& gr = graph(o);
  const brain::Status starting{.Enabled = true, .State = "starting"};
  const brain::Status missingModel{.Enabled = true, .State = "missing_model"};
  struct Case {
    brain::Status before;
    std::string after;
  };
  // Stored only when the old or the new state is "missing_model".
  const Case cases[] = {{starting, "starting"}, {missingModel, "missing_runtime"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.State);
    gr.state().setBrain(c.before);
    gr.modelChanged();
    EXPECT_EQ(gr.state().brainStatus().State, c.after);
  }
}

}  // namespace
}  // namespace ostrel::service
