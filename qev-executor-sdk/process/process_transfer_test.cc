// File transfers and package installs started as processes, through the
// host's transferer and installer hooks.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/signals.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/core/launch.h"
#include "qev-executor-sdk/process/file_transfer.h"
#include "qev-executor-sdk/process/process_capability.h"
#include "qev-executor-sdk/sessionfiles/session_files.h"
#include "qev-executor-sdk/testing/process_testing.h"
#include "testsupport/fake_daemon.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using testing::ProcessTest;
using ::testing::HasSubstr;

const bool processTransferSigpipe = (base::IgnoreSigpipe(), true);

// A transferer whose behaviour the local path names: "ok", "fail" (an error
// and a result carrying it), "empty" (an error and an empty result), "slow"
// (until its context ends) and "gated" (succeeds once the test lets one
// through).
class fakeTransfers final : public SessionFileTransferer {
 public:
  FileTransferOutcome TransferSessionFile(const base::Context& ctx, const ProcessContext& pc,
                                          const ProcessFileTransfer& t) override {
    {
      std::lock_guard lk(mu_);
      contexts_.push_back(pc);
    }
    return run(ctx, t);
  }
  FileTransferOutcome TransferFile(const base::Context& ctx, const std::string& processID,
                                   const ProcessFileTransfer& t) override {
    {
      std::lock_guard lk(mu_);
      plainCalls_.push_back(processID);
    }
    return run(ctx, t);
  }
  void letOneThrough() {
    std::lock_guard lk(mu_);
    ++permits_;
    cv_.Broadcast();
  }
  // A permit a stopped transfer never took would let the next one through
  // at once.
  void dropPermits() {
    std::lock_guard lk(mu_);
    permits_ = 0;
  }
  int entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }
  std::vector<ProcessContext> contexts() {
    std::lock_guard lk(mu_);
    return contexts_;
  }
  std::vector<std::string> plainCalls() {
    std::lock_guard lk(mu_);
    return plainCalls_;
  }

 private:
  FileTransferOutcome run(const base::Context& ctx, const ProcessFileTransfer& t) {
    const FileTransferResult ok{.Path = "/work/" + t.LocalPath, .Digest = "sha256:ab12"};
    if (t.LocalPath == "ok") return {ok, {}};
    if (t.LocalPath == "fail") {
      FileTransferResult r{.Err = FileTransferError{.Code = "digest_mismatch", .Error = "the file changed"}};
      return {r, base::New("digest_mismatch: the file changed")};
    }
    if (t.LocalPath == "empty") return {{}, base::New("session_busy: no turn of this agent session is running")};
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.Broadcast();
    });
    std::lock_guard lk(mu_);
    ++entered_;
    if (t.LocalPath == "gated") {
      while (permits_ <= 0 && !ctx.Done()) cv_.Wait(mu_);
      if (permits_ > 0) {
        --permits_;
        return {ok, {}};
      }
    } else {
      while (!ctx.Done()) cv_.Wait(mu_);
    }
    return {{}, ctx.Err()};
  }

  base::Mutex mu_;
  base::CondVar cv_;
  int permits_ GUARDED_BY(mu_) = 0;
  int entered_ GUARDED_BY(mu_) = 0;
  std::vector<ProcessContext> contexts_ GUARDED_BY(mu_);
  std::vector<std::string> plainCalls_ GUARDED_BY(mu_);
};

// The same transferer seen as a plain one.
class plainTransfers final : public FileTransferer {
 public:
  explicit plainTransfers(std::shared_ptr<fakeTransfers> f) : f_(std::move(f)) {}
  FileTransferOutcome TransferFile(const base::Context& ctx, const std::string& id,
                                   const ProcessFileTransfer& t) override {
    return f_->TransferFile(ctx, id, t);
  }

 private:
  std::shared_ptr<fakeTransfers> f_;
};

bool transferEventually(const std::function<bool()>& cond, base::Duration limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class TransferTest : public testing::ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    daemon = std::make_unique<testsupport::FakeDaemon>(fx->Server(), "env-key");
    files = NewSessionFiles({.Root = dir.Join("files")}).value();
    startProcesses([&](ProcessOptions& o) {
      o.FileTransfer = transfers;
      o.SessionFiles = files;
    });
  }
  void TearDown() override {
    ProcessTest::TearDown();
    daemon->ReleaseHangs();
  }
  json::Value transfer(const std::string& id, const std::string& direction, const std::string& path,
                       json::Value extra = json::Value::object()) {
    extra["file_transfer"] = {{"direction", direction}, {"local_path", path}};
    extra["metadata"] = {{"agent_session_id", "as1"}, {"k", "v"}};
    return start(id, nullptr, extra);
  }
  json::Value readOf(const std::string& id, const std::string& stream = "stdout") {
    return rpc("process.read", {{"process_id", id}, {"stream", stream}, {"cursor", 0}})["result"];
  }

  std::shared_ptr<fakeTransfers> transfers = std::make_shared<fakeTransfers>();
  std::unique_ptr<testsupport::FakeDaemon> daemon;
  std::shared_ptr<SessionFiles> files;
};

TEST_F(TransferTest, EndsAsTheTransferersOutcomeSays) {
  struct tc {
    std::string path;
    int exitCode;
    std::string output;
    json::Value result;
  };
  std::vector<tc> cases = {
      {"ok", 0, "", {{"path", "/work/ok"}, {"digest", "sha256:ab12"}}},
      {"fail", 1, "digest_mismatch: the file changed\n",
       {{"error", {{"code", "digest_mismatch"}, {"error", "the file changed"}}}}},
      // An error with an empty result is a failure all the same.
      {"empty", 1, "session_busy: no turn of this agent session is running\n", json::Value::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string id = "t-" + c.path;
    auto st = transfer(id, "upload", c.path, {{"wait_ms", 10000}})["result"];
    EXPECT_EQ(st["state"], "exited") << st.dump();
    EXPECT_EQ(st["exit_code"], c.exitCode);
    EXPECT_FALSE(st.contains("pid"));
    EXPECT_EQ(st["file_transfer"], c.result);
    EXPECT_EQ(readAll(id), c.output);
    auto r = readOf(id);
    EXPECT_EQ(r["file_transfer"], c.result);
    EXPECT_FALSE(r.contains("session_outputs"));  // an upload has no files session
    EXPECT_EQ(status(id)["exit_code"], c.exitCode);
  }
  auto seen = transfers->contexts();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].SessionID, "s1");
  EXPECT_EQ(seen[0].ProcessID, "t-ok");
  EXPECT_EQ(seen[0].AgentSessionID, "as1");
  EXPECT_EQ(seen[0].Metadata->at("k"), "v");
  EXPECT_EQ(seen[0].Client, client.get());
  EXPECT_TRUE(transfers->plainCalls().empty());
}

TEST_F(TransferTest, RunsBeyondItsStartAndShowsItsResultOnlyAtTheEnd) {
  auto st = transfer("g", "upload", "gated")["result"];
  ASSERT_EQ(st["state"], "running") << st.dump();
  ASSERT_TRUE(transferEventually([&] { return transfers->entered() == 1; }));
  auto running = readOf("g");
  EXPECT_EQ(running["state"], "running");
  EXPECT_FALSE(running.contains("file_transfer"));
  // Standard error has ended and input is closed from the start.
  auto err = readOf("g", "stderr");
  EXPECT_EQ(err["eof"], true);
  EXPECT_EQ(err["data"], "");
  auto w = errorOf(rpc("process.write", {{"process_id", "g"}, {"data", "eA=="}}));
  EXPECT_EQ(w["code"], -32013);
  EXPECT_EQ(w["data"], (json::Value{{"reason", "stdin_closed"}}));
  EXPECT_EQ(rpc("process.list", json::Value::object())["result"]["processes"].size(), 1u);

  transfers->letOneThrough();
  EXPECT_EQ(status("g")["exit_code"], 0);
  EXPECT_EQ(readOf("g")["file_transfer"], (json::Value{{"path", "/work/gated"}, {"digest", "sha256:ab12"}}));
}

TEST_F(TransferTest, StopsEndItKilledWithoutAResult) {
  struct tc {
    std::string method;
    std::string signal;
  };
  for (const tc& c : {tc{"process.terminate", "SIGTERM"}, tc{"process.interrupt", "SIGINT"}}) {
    SCOPED_TRACE(c.method);
    const std::string id = "s-" + c.signal;
    ASSERT_EQ(transfer(id, "upload", "slow")["result"]["state"], "running");
    rpc(c.method, {{"process_id", id}});
    auto s = status(id);
    EXPECT_EQ(s["state"], "killed");
    EXPECT_EQ(s["exit_signal"], c.signal);
    auto r = readOf(id);
    EXPECT_EQ(r["state"], "killed");
    EXPECT_FALSE(r.contains("file_transfer"));
    EXPECT_EQ(readAll(id), "context canceled\n");
  }
  // The run-time limit stops it as a failure.
  ASSERT_EQ(transfer("limit", "upload", "slow", {{"timeout_ms", 100}})["result"]["state"], "running");
  auto s = status("limit");
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["reason"], "timeout");
  EXPECT_FALSE(readOf("limit").contains("file_transfer"));
}

TEST_F(TransferTest, StopsAsItFinishesNeverKillWithAResult) {
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const std::string id = "race" + std::to_string(i);
    ASSERT_EQ(transfer(id, "upload", "gated")["result"]["state"], "running");
    ASSERT_TRUE(transferEventually([&] { return transfers->entered() == i + 1; }));
    const std::string q1 = nextID(), q2 = nextID();
    if (i % 2 == 0) transfers->letOneThrough();
    send(q1, "process.terminate", {{"process_id", id}});
    if (i % 2 == 1) transfers->letOneThrough();
    send(q2, "process.terminate", {{"process_id", id}});
    auto s = status(id);
    for (const auto& st : {answer(q1)["result"], answer(q2)["result"], readOf(id)}) {
      EXPECT_EQ(st["state"], s["state"]);
      if (st["state"] == "killed") {
        EXPECT_FALSE(st.contains("file_transfer")) << st.dump();
      } else {
        EXPECT_EQ(st["state"], "exited") << st.dump();
        EXPECT_EQ(st["exit_code"], 0);
        EXPECT_TRUE(st.contains("file_transfer")) << st.dump();
      }
    }
    transfers->dropPermits();
  }
}

TEST_F(TransferTest, ADownloadShowsTheSessionFilesFirst) {
  daemon->PutSessionFiles("d1", R"({"session_id":"as1","files":[]})");
  auto st = transfer("d1", "download", "ok", {{"wait_ms", 10000}})["result"];
  EXPECT_EQ(st["state"], "exited") << st.dump();
  EXPECT_TRUE(readOf("d1").contains("session_outputs"));
  // Files that cannot be shown do not stop the download.
  json::Value other = {{"file_transfer", {{"direction", "download"}, {"local_path", "ok"}}},
                       {"metadata", {{"agent_session_id", "as2"}}},
                       {"wait_ms", 10000}};
  EXPECT_EQ(start("d2", nullptr, other)["result"]["exit_code"], 0);
  EXPECT_TRUE(waitLog("session files not shown before a download"));
}

TEST_F(ProcessTest, APlainTransfererGetsTheProcessID) {
  auto f = std::make_shared<fakeTransfers>();
  startProcesses([&](ProcessOptions& o) { o.FileTransfer = std::make_shared<plainTransfers>(f); });
  auto st = start("p", nullptr, {{"file_transfer", {{"direction", "download"}, {"local_path", "ok"}}}, {"wait_ms", 10000}});
  EXPECT_EQ(st["result"]["exit_code"], 0) << st.dump();
  EXPECT_EQ(f->plainCalls(), std::vector<std::string>{"p"});
  EXPECT_TRUE(f->contexts().empty());
}

// ---- Package installs ----

// The facts proc_inspect printed, by name (several lines of one name are
// joined with a line feed).
std::map<std::string, std::string> facts(const std::string& out) {
  std::map<std::string, std::string> f;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto sp = line.find(' ');
    std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
    f[key] += (f[key].empty() ? "" : "\n") + value;
  }
  return f;
}

class fakeInstaller final : public PackageInstaller {
 public:
  std::function<base::Result<qevexecutor::PackageInstallCommand>(const ProcessPackageInstall&)> answer;
  base::Result<qevexecutor::PackageInstallCommand> PackageInstallCommand(const std::string&,
                                                                         const ProcessPackageInstall& pi) override {
    return answer(pi);
  }
};

class InstallTest : public testing::ProcessTest {
 protected:
  void startWith(LaunchFunc launch = nullptr,
                 const std::function<void(CoreOptions&)>& editCore = nullptr) {
    startProcesses(
        [&](ProcessOptions& o) {
          o.PackageInstaller = installer;
          o.Launch = std::move(launch);
        },
        editCore);
  }
  json::Value install(const std::string& id, json::Value extra = json::Value::object()) {
    extra["package_install"] = {{"manager", "apt"}, {"packages", {"git", "libc6-dev"}}};
    if (!extra.contains("wait_ms")) extra["wait_ms"] = 10000;
    return start(id, nullptr, extra);
  }
  std::shared_ptr<fakeInstaller> installer = std::make_shared<fakeInstaller>();
  const std::string inspect = testsupport::FakeProgram("proc_inspect");
};

TEST_F(InstallTest, RunsTheInstallersCommandWithClosedInput) {
  startWith();
  const std::string folder = dir.Join("work");
  installer->answer = [&](const ProcessPackageInstall& pi) -> base::Result<qevexecutor::PackageInstallCommand> {
    std::vector<std::string> argv = {inspect, pi.Manager};
    argv.insert(argv.end(), pi.Packages.begin(), pi.Packages.end());
    return qevexecutor::PackageInstallCommand{.Argv = argv, .Dir = folder, .Env = std::vector<std::string>{"A=1"}};
  };
  ASSERT_EQ(install("i1", {{"stdin", "open"}})["result"]["exit_code"], 0);
  auto f = facts(readAll("i1"));
  EXPECT_EQ(f["arg"], inspect + "\napt\ngit\nlibc6-dev");
  EXPECT_EQ(f["cwd"], folder);
  EXPECT_EQ(f["env"], "A=1");
  EXPECT_EQ(f["pgid"], f["pid"]);

  // Input is closed though "open" was asked: cat ends at once.
  installer->answer = [](const ProcessPackageInstall&) -> base::Result<qevexecutor::PackageInstallCommand> {
    return qevexecutor::PackageInstallCommand{.Argv = {"sh", "-c", "cat; echo done"}};
  };
  auto st = install("i2", {{"stdin", "open"}, {"wait_ms", 0}})["result"];
  auto w = errorOf(rpc("process.write", {{"process_id", "i2"}, {"data", "eA=="}}));
  EXPECT_EQ(w["data"], (json::Value{{"reason", "stdin_closed"}}));
  EXPECT_EQ(readAll("i2"), "done\n");

  // Without an environment from anyone, the service's own is passed.
  installer->answer = [&](const ProcessPackageInstall&) -> base::Result<qevexecutor::PackageInstallCommand> {
    return qevexecutor::PackageInstallCommand{.Argv = {inspect}};
  };
  ASSERT_EQ(install("i3")["result"]["exit_code"], 0);
  f = facts(readAll("i3"));
  EXPECT_THAT(f["env"], HasSubstr("PATH=" + std::string(std::getenv("PATH"))));
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  EXPECT_EQ(f["cwd"], cwd);
}

TEST_F(InstallTest, RefusesWhatTheInstallerCannotGive) {
  startWith();
  struct tc {
    std::string name;
    base::Result<qevexecutor::PackageInstallCommand> answer;
    int code;
    std::string message;
    json::Value data;
  };
  std::vector<tc> cases = {
      {"installer error", base::New("apt is not available"), -32602, "apt is not available", nullptr},
      {"no command", qevexecutor::PackageInstallCommand{}, -32603, "package installer returned no command",
       {{"reason", "spawn_failed"}}},
      {"spawn failure", qevexecutor::PackageInstallCommand{.Argv = {"/nonexistent/apt"}}, -32603, "",
       {{"reason", "spawn_failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installer->answer = [&](const ProcessPackageInstall&) { return c.answer; };
    auto err = errorOf(install("bad"));
    EXPECT_EQ(err["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(err["message"], c.message);
    }
    EXPECT_EQ(err.value("data", json::Value(nullptr)), c.data);
  }
  // Names that are not plain package names never reach the installer.
  installer->answer = [](const ProcessPackageInstall&) -> base::Result<qevexecutor::PackageInstallCommand> {
    ADD_FAILURE() << "installer called";
    return base::New("called");
  };
  json::Value many = json::Value::array();
  for (int i = 0; i < 33; ++i) many.push_back("p" + std::to_string(i));
  for (const json::Value& packages :
       {json::Value{"a@1"}, json::Value{"a/b"}, json::Value{"a=1"}, json::Value{"a_b"}, json::Value{"a b"},
        json::Value{std::string(129, 'a')}, many}) {
    SCOPED_TRACE(packages.dump());
    auto err = errorOf(start("bad", nullptr, {{"package_install", {{"manager", "pip"}, {"packages", packages}}}}));
    EXPECT_EQ(err["code"], -32602);
    EXPECT_THAT(err["message"].get<std::string>(), ::testing::StartsWith("package_install.packages"));
  }
  EXPECT_EQ(rpc("process.list", json::Value::object())["result"]["processes"], json::Value::array());
}

TEST_F(InstallTest, TheLaunchHookMayChangeTheCommand) {
  base::Mutex mu;
  std::vector<LaunchRequest> seen;
  std::string answerDir = "/";
  startWith([&](const base::Context&, const LaunchRequest& req) -> base::Result<LaunchSpec> {
    std::lock_guard lk(mu);
    seen.push_back(req);
    return LaunchSpec{.Dir = answerDir, .Argv = {inspect, "wrapped"}, .Env = std::vector<std::string>{"B=2"}};
  });
  installer->answer = [](const ProcessPackageInstall&) -> base::Result<qevexecutor::PackageInstallCommand> {
    return qevexecutor::PackageInstallCommand{.Argv = {"apt-get", "install"}, .Dir = "/var", .Env = std::vector<std::string>{"A=1"}};
  };
  ASSERT_EQ(install("h1")["result"]["exit_code"], 0);
  auto f = facts(readAll("h1"));
  EXPECT_EQ(f["arg"], inspect + "\nwrapped");
  EXPECT_EQ(f["cwd"], "/");
  EXPECT_EQ(f["env"], "B=2");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].PackageInstall);
    EXPECT_EQ(seen[0].PackageInstall->Packages, (std::vector<std::string>{"git", "libc6-dev"}));
    EXPECT_EQ(seen[0].Argv, (std::vector<std::string>{"apt-get", "install"}));
    EXPECT_EQ(seen[0].Env, std::vector<std::string>{"A=1"});
    EXPECT_EQ(seen[0].Cwd, "/var");
    EXPECT_EQ(seen[0].DefaultCwd, core->workspace("cloud", "s1"));
    answerDir = "rel";
  }
  auto err = errorOf(install("h2"));
  EXPECT_EQ(err["message"], "launch: dir \"rel\" is not absolute");
  EXPECT_EQ(err["data"], (json::Value{{"reason", "spawn_failed"}}));
}

TEST_F(InstallTest, RunsAsTheSessionAccountUnlessPrivileged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change accounts";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string prog = dir.Join("proc_inspect");
  std::filesystem::copy_file(inspect, prog);
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  const RunAs nobody{.UID = 65534, .GID = 65534, .Home = "/nonexistent", .User = "nobody"};
  startWith(nullptr, [&](CoreOptions& o) {
    o.SessionRunAs = [nobody](std::string_view, const SessionAssignParams&) -> base::Result<std::optional<RunAs>> {
      return std::optional<RunAs>(nobody);
    };
  });
  bool privileged = false;
  installer->answer = [&](const ProcessPackageInstall&) -> base::Result<qevexecutor::PackageInstallCommand> {
    return qevexecutor::PackageInstallCommand{.Argv = {prog}, .Dir = "/", .Privileged = privileged};
  };
  ASSERT_EQ(install("as")["result"]["exit_code"], 0);
  auto f = facts(readAll("as"));
  EXPECT_EQ(f["uid"], "65534");
  EXPECT_EQ(f["env"], "HOME=/nonexistent\nUSER=nobody");
  privileged = true;
  ASSERT_EQ(install("root")["result"]["exit_code"], 0);
  f = facts(readAll("root"));
  EXPECT_EQ(f["uid"], "0");
  EXPECT_THAT(f["env"], HasSubstr("PATH="));
}

}  // namespace
}  // namespace qevexecutor
