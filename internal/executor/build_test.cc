#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include <re2/re2.h>

#include "internal/executor/executor_testing.h"
#include "internal/executor/patterns.h"
#include "internal/executor/runner.h"
#include "internal/executor/steps.h"
#include "qev-executor-sdk/core/computer_use.h"
#include "qev-executor-sdk/core/file_access.h"
#include "qev-executor-sdk/process/file_transfer.h"
#include "qev-executor-sdk/sessionfiles/session_files.h"

namespace ostrel::executor {
namespace {

using testing::RunnerTest;
using testing::ScriptedSecrets;
using A = detail::RunnerTestAccess;

TEST(ExecutorTakeToken, ReadsTheMachineCredential) {
  struct Case {
    const char* name;
    std::shared_ptr<Secrets> secrets;
    base::Error want;
  };
  const Case cases[] = {
      {"no store", nullptr, ErrNotPaired},
      {"no item", std::make_shared<ScriptedSecrets>(base::Wrap(ErrNotPaired, "keychain")), ErrNotPaired},
      {"store refuses", std::make_shared<ScriptedSecrets>(base::New("keychain: locked")), ErrCredentialLocked},
      {"empty value", std::make_shared<ScriptedSecrets>(base::Error(), ""), ErrNotPaired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tok = takeToken(c.secrets);
    ASSERT_FALSE(tok);
    EXPECT_TRUE(base::Is(tok.error(), c.want)) << tok.error().message();
    EXPECT_EQ(tok.error().message(), c.want.message());
  }
  auto tok = takeToken(std::make_shared<ScriptedSecrets>(base::Error(), "mt-1"));
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok, "mt-1");
}

TEST(ExecutorDenySecretEnv, NamesKeptFromCommands) {
  for (const char* name : {"OSTREL_PID_SOCK", "GITHUB_TOKEN", "aws_secret_access_key", "Db_Password", "apikey",
                           "SSH_AUTH_KEYS", "monkey"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(denySecretEnv(name));
  }
  for (const char* name : {"PATH", "HOME", "OSTREL_PROCESS", "ostrel_pid_sock", "TOKE", "LANG"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(denySecretEnv(name));
  }
}

TEST(ExecutorPatterns, AcceptWhatTheirIdentifiersAllow) {
  struct Case {
    const re2::RE2& re;
    std::string text;
    bool match;
  };
  const std::string hex64(64, 'a');
  const Case cases[] = {
      {revocationSessionID(), "s-1.a_b", true},
      {revocationSessionID(), std::string(128, 'a'), true},
      {revocationSessionID(), std::string(129, 'a'), false},
      {revocationSessionID(), ".hidden", false},
      {revocationSessionID(), "a/b", false},
      {skillPathID(), "skill_1-a", true},
      {skillPathID(), "a.b", false},
      {skillPathID(), "../x", false},
      {digestPattern(), "sha256:" + hex64, true},
      {digestPattern(), "sha256:" + std::string(64, 'A'), false},
      {digestPattern(), hex64, false},
      {terminalSessionRE(), "terminal-" + std::string(119, 'x'), true},
      {terminalSessionRE(), "terminal-" + std::string(120, 'x'), false},
      {terminalSessionRE(), "terminal-", false},
      {terminalSessionRE(), "terminal-a b", false},
      {localFileHeader(), "[ostrel.local_file:v1 approval=allowed_once failure=none]\nrest", true},
      {localFileHeader(), "[ostrel.local_file:v1 approval=allowed_once failure=none]", true},
      {localFileHeader(), "[ostrel.local_file:v1 approval=allowed_once failure=none]\r\n", true},
      {localFileHeader(), "[ostrel.local_file:v1 approval=Allowed failure=none]", false},
      {localFileHeader(), " [ostrel.local_file:v1 approval=a failure=b]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, c.re), c.match);
  }
}

// checkCaps on its own: the record must be exactly what the options set up.
TEST(ExecutorCheckCaps, RecordMustMatchTheOptions) {
  auto good = [] {
    qevexecutor::Capabilities c;
    c.Shell = qevexecutor::ShellCapability{.Enabled = false};
    c.Files = qevexecutor::FilesCapability{.Enabled = false};
    c.Process = base::json::Value{{"enabled", true}, {"max_processes", 64}};
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(qevexecutor::Capabilities&, Options&)> edit;
    bool ok;
  };
  const Case cases[] = {
      {"as configured", nullptr, true},
      {"mcp advertised", [](auto& c, auto&) { c.MCP = base::json::Value{{"stdio", true}}; }, false},
      {"shell on", [](auto& c, auto&) { c.Shell->Enabled = true; }, false},
      {"files missing", [](auto& c, auto&) { c.Files.reset(); }, false},
      {"process off with commands", [](auto& c, auto&) { c.Process["enabled"] = false; }, false},
      {"transfer advertised without a hook", [](auto& c, auto&) { c.Process["file_transfer"] = true; }, false},
      {"package installs", [](auto& c, auto&) { c.Process["package_install"] = true; }, false},
      {"git credentials", [](auto& c, auto&) { c.Process["git_credentials"] = true; }, false},
      {"computer use without a backend", [](auto& c, auto&) { c.ComputerUse = true; }, false},
      {"backend without computer use",
       [](auto&, auto& o) { o.Brain.ComputerUse = std::make_shared<testing::BareComputer>(); }, false},
      {"no commands, process disabled",
       [](auto& c, auto& o) {
         o.NoCommands = true;
         c.Process["enabled"] = false;
       },
       true},
      {"no commands, session files left",
       [](auto& c, auto& o) {
         o.NoCommands = true;
         c.Process["enabled"] = false;
         c.SessionFiles = base::json::Value{{"root", "/x"}};
       },
       false},
      {"no commands, process missing",
       [](auto& c, auto& o) {
         o.NoCommands = true;
         c.Process = nullptr;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto caps = good();
    Options o;
    if (c.edit) c.edit(caps, o);
    base::Error err = checkCaps(caps, o);
    EXPECT_EQ(!err, c.ok) << err.message();
    if (err) {
      EXPECT_TRUE(base::Is(err, detail::errCaps));
    }
  }
}

// Build's failure table: each condition's result, its operation record, and
// nothing left running.
TEST_F(RunnerTest, BuildFailures) {
  const std::string badVersion = "executor: version must be MAJOR.MINOR.PATCH or 0.0.0-dev";
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    std::string want;    // the error's text
    std::string record;  // op/result/err_kind/exit_code, or empty
  };
  const Case cases[] = {
      {"no secrets store", [](Options& o) { o.Secrets = nullptr; }, "executor: not paired", ""},
      {"no credential stored",
       [this](Options&) { ASSERT_FALSE(keys->Delete(base::Context::Background(), "machine_token")); },
       "executor: not paired", ""},
      {"empty credential",
       [this](Options&) {
         ASSERT_FALSE(keys->Put(base::Context::Background(), "machine_token", base::crypto::ByteView()));
       },
       "executor: not paired", ""},
      {"store refuses (folder open to others)",
       [this](Options&) { ASSERT_EQ(::chmod(tmp->Join("keys").c_str(), 0755), 0); }, "executor: credential locked",
       ""},
      {"version 1.02.3", [](Options& o) { o.Version = "1.02.3"; }, badVersion, "start/fail/version/1"},
      {"version 1.2", [](Options& o) { o.Version = "1.2"; }, badVersion, "start/fail/version/1"},
      {"version v1.2.3", [](Options& o) { o.Version = "v1.2.3"; }, badVersion, "start/fail/version/1"},
      {"empty version", [](Options& o) { o.Version = ""; }, badVersion, "start/fail/version/1"},
      {"machine-scoped without machine id", [](Options& o) { o.MachineScopedToken = true; }, "executor: not paired",
       "start/fail/machine_id/1"},
      {"core cannot be made", [](Options& o) { o.WorkRoot = ""; }, "executor: core setup failed",
       "start/fail/core/1"},
      {"capabilities rejected (backend without the four operations)",
       [](Options& o) { o.Brain.ComputerUse = std::make_shared<testing::BareComputer>(); },
       "executor: capabilities rejected", ""},
      {"client cannot be made (blank credential)",
       [this](Options&) {
         ASSERT_FALSE(keys->Put(base::Context::Background(), "machine_token", base::crypto::ByteView(
                                                                                  reinterpret_cast<const uint8_t*>("  "), 2)));
       },
       "executor: client setup failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(tmp->Join("keys").c_str(), 0700), 0);
    ASSERT_FALSE(keys->Put(base::Context::Background(), "machine_token",
                           base::crypto::ByteView(reinterpret_cast<const uint8_t*>(testing::TestToken.data()),
                                                  testing::TestToken.size())));
    cap->Clear();
    Options o = Opts();
    c.edit(o);
    auto r = Build(std::move(o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    if (c.want == "executor: not paired") {
      EXPECT_TRUE(base::Is(r.error(), ErrNotPaired));
    }
    if (c.want == "executor: credential locked") {
      EXPECT_TRUE(base::Is(r.error(), ErrCredentialLocked));
    }
    std::vector<std::string> records;
    for (auto& rec : cap->Records()) {
      if (rec.value("msg", "") == "executor")
        records.push_back(rec.value("op", "") + "/" + rec.value("result", "") + "/" + rec.value("err_kind", "") +
                          "/" + std::to_string(rec.value("exit_code", -1)));
    }
    EXPECT_EQ(records, c.record.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.record});
  }
  EXPECT_EQ(LogText().find(testing::TestToken), std::string::npos);
}

// An always-failing transferer: only its presence matters here.
struct NoTransfer final : qevexecutor::SessionFileTransferer {
  qevexecutor::FileTransferOutcome TransferFile(const base::Context&, const std::string&,
                                                const qevexecutor::ProcessFileTransfer&) override {
    return {};
  }
  qevexecutor::FileTransferOutcome TransferSessionFile(const base::Context&, const qevexecutor::ProcessContext&,
                                                       const qevexecutor::ProcessFileTransfer&) override {
    return {};
  }
};

struct NoAdmission final : Admission {
  base::Result<AdmittedPtr> Admit(const base::Context&, int, const qevexecutor::ProcessContext&) override {
    return base::New("not here");
  }
};

// Build's edge cases: what the core gets and what the executor advertises.
TEST_F(RunnerTest, BuildEdges) {
  auto files = qevexecutor::SessionFiles::New({.Root = tmp->Join("sessions")});
  ASSERT_TRUE(files) << files.error().message();
  std::shared_ptr<qevexecutor::SessionFiles> sessionFiles = std::move(*files);
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    int maxSessions;
    std::string process;        // the advertised process record
    std::string sessionFiles;   // the advertised session_files root, or "-" for none
    bool readRecovery = false;  // workspace_read_recovery advertised
  };
  // Only the consent registry's presence is read here: a pointer that owns
  // nothing stands for it.
  int registry = 0;
  auto withConsent = [&](Options& o) {
    o.ScreenCommands = std::shared_ptr<ScreenCommands>(std::shared_ptr<void>(),
                                                       reinterpret_cast<ScreenCommands*>(&registry));
    o.DesktopPrivacyOwner = [] { return int64_t{0}; };
  };
  auto withWriteApproval = [](Options& o) {
    o.BashWriteApproval = true;
    o.Admit = std::make_shared<NoAdmission>();
    o.Prepare = [](const base::Context&, const std::vector<std::string>&,
                   const std::vector<std::string>&) -> base::Result<Prepared> { return base::New("no"); };
  };
  const std::string plainProcess = R"({"enabled":true,"max_processes":64,"buffer_bytes":1048576,"pty":true})";
  const Case cases[] = {
      {"every hook absent, no commands", [](Options& o) { o.NoCommands = true; }, 16,
       R"({"enabled":false,"max_processes":0,"buffer_bytes":0,"pty":false,"file_transfer":false,)"
       R"("git_credentials":false,"package_install":false,"consent_wait_ms":0,"write_approval":false})",
       "-"},
      {"commands, brain off", nullptr, 16, plainProcess, "-"},
      {"brain on, MaxTurns 0", [](Options& o) { o.Brain.Enabled = true; }, 116, plainProcess, "-"},
      {"brain on, MaxTurns 5",
       [](Options& o) {
         o.Brain.Enabled = true;
         o.Brain.MaxTurns = 5;
       },
       21, plainProcess, "-"},
      {"transfers", [](Options& o) { o.Transfer = std::make_shared<NoTransfer>(); }, 16,
       R"({"enabled":true,"max_processes":64,"buffer_bytes":1048576,"pty":true,"file_transfer":true})", "-"},
      {"write approvals", withWriteApproval, 16,
       R"({"enabled":true,"max_processes":64,"buffer_bytes":1048576,"pty":true,"write_approval":true,)"
       R"("consent_wait_ms":120000})",
       "-"},
      {"screen-capture consent", [&](Options& o) { withConsent(o); }, 16,
       R"({"enabled":true,"max_processes":64,"buffer_bytes":1048576,"pty":true,"consent_wait_ms":40000})", "-"},
      {"screen-capture consent and write approvals",
       [&](Options& o) {
         withConsent(o);
         withWriteApproval(o);
       },
       16,
       R"({"enabled":true,"max_processes":64,"buffer_bytes":1048576,"pty":true,"write_approval":true,)"
       R"("consent_wait_ms":160000})",
       "-"},
      {"consent registry without the privacy owner",
       [&](Options& o) {
         withConsent(o);
         o.DesktopPrivacyOwner = nullptr;
       },
       16, plainProcess, "-"},
      {"write approvals asked without the hooks", [](Options& o) { o.BashWriteApproval = true; }, 16, plainProcess,
       "-"},
      {"session files", [&](Options& o) { o.Files = sessionFiles; }, 16, plainProcess, sessionFiles->Root()},
      {"read recovery with both hooks",
       [](Options& o) {
         o.WorkspaceReadRecovery = true;
         o.ReadWorkspaceFile = [](const base::Context&, const std::string&,
                                  const qevexecutor::ReadInput&) -> base::Result<WorkspaceRead> { return WorkspaceRead{}; };
         o.WriteWorkspaceFile = [](const base::Context&, const std::string&, const qevexecutor::WriteInput&,
                                   const files::AuthorizeCommit&) -> base::Result<WorkspaceMutation> {
           return WorkspaceMutation{};
         };
       },
       16, plainProcess, "-", true},
      {"read recovery without the write hook", [](Options& o) { o.WorkspaceReadRecovery = true; }, 16, plainProcess,
       "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Opts();
    if (c.edit) c.edit(o);
    auto r = Build(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    auto& core = A::Core(**r);
    EXPECT_EQ(core.options().MaxSessions, c.maxSessions);
    EXPECT_EQ(core.options().MaxSessionsPerBrain, 16);
    const auto& caps = A::Client(**r).options().Capabilities;
    EXPECT_EQ(base::json::Encode(caps.Process).value(), c.process);
    EXPECT_TRUE(caps.MCP.is_null());
    ASSERT_TRUE(caps.Shell && caps.Files);
    EXPECT_FALSE(caps.Shell->Enabled);
    EXPECT_FALSE(caps.Files->Enabled);
    EXPECT_FALSE(caps.ComputerUse);
    EXPECT_FALSE(caps.LocalMCP);
    if (c.sessionFiles == "-") {
      EXPECT_TRUE(caps.SessionFiles.is_null()) << caps.SessionFiles.dump();
    } else {
      EXPECT_EQ(caps.SessionFiles.value("root", ""), c.sessionFiles);
    }
    EXPECT_EQ(caps.WorkspaceReadRecovery.is_boolean() && caps.WorkspaceReadRecovery.get<bool>(), c.readRecovery);
  }
}

// What a build reports of the local brain before it can start one, and the
// places that would admit work refusing it.
TEST_F(RunnerTest, BuildReportsTheBrainAndRefusesUnfilledLaunches) {
  auto applied = std::make_shared<BrainApplied>();
  auto status = std::make_shared<brain::Status>();
  Options o = Opts();
  o.Brain.Enabled = true;
  o.Brain.OnApplied = [applied](const BrainApplied& a) { *applied = a; };
  o.Brain.OnStatus = [status](const brain::Status& s) { *status = s; };
  auto r = Build(std::move(o));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(applied->MaxTurns, 100);
  EXPECT_EQ(applied->State, status->State);
  EXPECT_FALSE(applied->ComputerUse);
  EXPECT_TRUE(status->Enabled && status->Sandboxed);
  EXPECT_NE(status->State, "ready");
  auto recs = cap->Records();
  bool brainRecord = false;
  for (auto& rec : recs) brainRecord |= rec.value("msg", "") == "brain" && rec.value("event", "") == "brain";
  EXPECT_TRUE(brainRecord);

  auto& core = A::Core(**r);
  auto spec = core.options().Launch(base::Context::Background(),
                                    qevexecutor::LaunchRequest{{.ProcessID = "p1", .AgentSessionID = "s1"}});
  ASSERT_FALSE(spec);
  const auto* rpc = base::As<qevexecutor::RPCError>(spec.error());
  ASSERT_NE(rpc, nullptr) << spec.error().message();
  EXPECT_EQ(rpc->Code, -32001);
  EXPECT_EQ(rpc->Data->Reason, "session_rejected");
  base::Error access = core.options().FileAccess(base::Context::Background(), qevexecutor::FileAccessRequest{});
  ASSERT_NE(base::As<qevexecutor::RPCError>(access), nullptr);
  EXPECT_EQ(base::As<qevexecutor::RPCError>(access)->Code, -32001);
}

}  // namespace
}  // namespace ostrel::executor
