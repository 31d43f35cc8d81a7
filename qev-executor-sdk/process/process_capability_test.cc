#include "qev-executor-sdk/process/process_capability.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/core/launch.h"
#include "qev-executor-sdk/sessionfiles/session_files.h"
#include "qev-executor-sdk/testing/process_testing.h"
#include "qev-executor-sdk/testing/session_memory_testing.h"
#include "qev-executor-sdk/testing/session_mounter_testing.h"
#include "testsupport/fake_daemon.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using testing::ProcessTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The service ignores SIGPIPE at start; so must this program, where a write
// into a process that has gone would otherwise end the test process.
const bool processCapabilitySigpipe = (base::IgnoreSigpipe(), true);

TEST_F(ProcessTest, AdvertisesWhatTheHostOffers) {
  struct granter final : GitCredentialGranter {
    base::Result<GitCredentialGrant> Grant(const std::string&, const std::vector<std::string>& env) override {
      return GitCredentialGrant{.Env = env};
    }
  };
  makeCore();
  ASSERT_FALSE(core->Register(NewProcessCapability(*core, {})));
  auto plain = core->Capabilities();
  EXPECT_EQ(plain.Process,
            json::Value::parse(R"({"enabled":true,"max_processes":64,"buffer_bytes":1048576,"pty":true})"));
  EXPECT_TRUE(plain.SessionFiles.is_null());

  auto files = NewSessionFiles({.Root = dir.Join("files")}).value();
  std::string root = files->Root();
  auto other = NewCore({.WorkRoot = dir.Join("work2")}).value();
  ASSERT_FALSE(other->Register(NewProcessCapability(*other, {.GitCredentials = std::make_shared<granter>(),
                                                             .ConsentWait = 40s,
                                                             .BashWriteApproval = true,
                                                             .SessionFiles = std::move(files)})));
  auto full = other->Capabilities();
  // Write approvals need a launch hook as well.
  EXPECT_EQ(full.Process, json::Value::parse(R"({"enabled":true,"max_processes":64,"buffer_bytes":1048576,"pty":true,)"
                                             R"("git_credentials":true,"consent_wait_ms":40000})"));
  // Mounting is offered when the session files have a mounter.
  testing::FakeMounter mounter;
  auto mounted = NewSessionFiles({.Root = dir.Join("mounted"), .Mounter = &mounter}).value();
  auto fourth = NewCore({.WorkRoot = dir.Join("work4")}).value();
  ASSERT_FALSE(fourth->Register(NewProcessCapability(*fourth, {.SessionFiles = std::move(mounted)})));
  EXPECT_EQ(fourth->Capabilities().SessionFiles["mount"], true);
  fourth->Close();

  auto third = NewCore({.WorkRoot = dir.Join("work3")}).value();
  struct transferer final : FileTransferer {
    FileTransferOutcome TransferFile(const base::Context&, const std::string&, const ProcessFileTransfer&) override {
      return {};
    }
  };
  struct installer final : PackageInstaller {
    base::Result<qevexecutor::PackageInstallCommand> PackageInstallCommand(const std::string&,
                                                                           const ProcessPackageInstall&) override {
      return qevexecutor::PackageInstallCommand{};
    }
  };
  ASSERT_FALSE(third->Register(NewProcessCapability(
      *third, {.Launch = [](const base::Context&, const LaunchRequest&) -> base::Result<LaunchSpec> { return LaunchSpec{}; },
               .FileTransfer = std::make_shared<transferer>(),
               .PackageInstaller = std::make_shared<installer>(),
               .BashWriteApproval = true})));
  EXPECT_EQ(third->Capabilities().Process,
            json::Value::parse(R"({"enabled":true,"max_processes":64,"buffer_bytes":1048576,"pty":true,)"
                               R"("file_transfer":true,"package_install":true,"write_approval":true})"));
  third->Close();
  EXPECT_EQ(full.SessionFiles, (json::Value{{"root", root}, {"memory", true}, {"mount", false}, {"memory_writeback", true}}));
  EXPECT_TRUE(other->sessionFiles());
  // The unscoped method comes with the session files only.
  EXPECT_THAT(other->Register({.UnscopedMethods = {{"session_files.sync", nullptr}}}).message(),
              HasSubstr("already registered"));
  EXPECT_FALSE(core->Register({.UnscopedMethods = {{"session_files.sync", nullptr}}}));
  other->Close();
}

TEST_F(ProcessTest, RefusesBadStarts) {
  startProcesses();
  const std::string long4097(4097, 'x'), long4096(4096, 'x');
  json::Value many = json::Value::array();
  for (int i = 0; i < 257; ++i) many.push_back("a");
  json::Value packages = json::Value::array();
  for (int i = 0; i < 33; ++i) packages.push_back("pkg");
  struct tc {
    std::string name;
    json::Value params;  // over {"process_id":"p","argv":["true"]}
    int code;
    std::string message;
    json::Value data;  // expected "data", null for none
  };
  const json::Value none = nullptr;
  std::vector<tc> cases = {
      {"no id", {{"process_id", ""}}, -32602, "process_id is required", none},
      {"long id", {{"process_id", std::string(129, 'i')}}, -32602, "process_id is required", none},
      {"io_mode tty", {{"io_mode", "tty"}}, -32602, "io_mode must be empty or pty", none},
      {"257 argv", {{"argv", many}}, -32602, "argv must have 1-256 entries", none},
      {"no argv", {{"argv", json::Value::array()}}, -32602, "argv must have 1-256 entries", none},
      {"4097-byte entry", {{"argv", {"echo", long4097}}}, -32602, "argv entry exceeds 4096 bytes", none},
      {"16385 bytes", {{"argv", {long4096, long4096, long4096, long4096, "y"}}}, -32602, "argv exceeds 16384 bytes", none},
      {"stderr both", {{"stderr", "both"}}, -32602, "stderr must be empty or merge", none},
      {"stdin half", {{"stdin", "half"}}, -32602, "stdin must be open or closed", none},
      {"wait_ms -1", {{"wait_ms", -1}}, -32602, "wait_ms must be 0-300000", none},
      {"wait_ms 300001", {{"wait_ms", 300001}}, -32602, "wait_ms must be 0-300000", none},
      {"timeout_ms 86400001", {{"timeout_ms", 86400001}}, -32602, "timeout_ms must be 0-86400000", none},
      {"timeout_ms -5", {{"timeout_ms", -5}}, -32602, "timeout_ms must be 0-86400000", none},
      {"pty false", {{"pty", false}}, -32602, "pty is not part of process.start; use io_mode pty or terminal.open", none},
      {"install with argv", {{"package_install", {{"manager", "apt"}, {"packages", {"git"}}}}}, -32602,
       "package_install excludes argv, io_mode, file_transfer and git_credentials", none},
      {"install manager", {{"argv", nullptr}, {"package_install", {{"manager", "brew"}, {"packages", {"git"}}}}}, -32602,
       "package_install.manager must be apt, pip or npm", none},
      {"33 packages", {{"argv", nullptr}, {"package_install", {{"manager", "pip"}, {"packages", packages}}}}, -32602,
       "package_install.packages must have 1-32 entries", none},
      {"package name", {{"argv", nullptr}, {"package_install", {{"manager", "npm"}, {"packages", {"a@b"}}}}}, -32602,
       "package_install.packages: \"a@b\" is not a plain package name", none},
      {"transfer with argv", {{"file_transfer", {{"direction", "upload"}, {"local_path", "a"}}}}, -32602,
       "file_transfer excludes argv, io_mode and git_credentials", none},
      {"transfer direction", {{"argv", nullptr}, {"file_transfer", {{"direction", "sideways"}, {"local_path", "a"}}}},
       -32602, "file_transfer.direction must be upload or download", none},
      {"transfer path", {{"argv", nullptr}, {"file_transfer", {{"direction", "upload"}, {"local_path", long4097}}}},
       -32602, "file_transfer.local_path is invalid", none},
      {"transfer NUL", {{"argv", nullptr}, {"file_transfer", {{"direction", "upload"}, {"local_path", std::string("a\0b", 3)}}}},
       -32602, "file_transfer.local_path is invalid", none},
      {"install offered by nobody", {{"argv", nullptr}, {"package_install", {{"manager", "apt"}, {"packages", {"git"}}}}},
       -32012, "package installs are not supported by this executor", {{"capability", "process.package_install"}}},
      {"transfer offered by nobody", {{"argv", nullptr}, {"file_transfer", {{"direction", "upload"}, {"local_path", "a"}}}},
       -32012, "file transfers are not supported by this executor", {{"capability", "process.file_transfer"}}},
      {"git credentials", {{"git_credentials", true}}, -32012, "Git credentials are not supported by this executor",
       {{"capability", "process.git_credentials"}}},
      {"write approval",
       {{"metadata", {{"agent_session_id", "s1"}, {"tool_call_id", "t1"}}},
        {"write_approval", {{"scope", "workspace"}, {"reason", "r"}}}},
       -32012,
       "write approval is not supported by this executor", {{"capability", "process.write_approval"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value p = {{"process_id", "p"}, {"argv", {"true"}}};
    for (auto& [k, v] : c.params.items()) p[k] = v;
    auto err = errorOf(rpc("process.start", p));
    EXPECT_EQ(err.value("code", 0), c.code);
    EXPECT_EQ(err.value("message", ""), c.message);
    EXPECT_EQ(err.value("data", json::Value(nullptr)), c.data);
  }
  // Bodies of the wrong shape answer the decoder's message.
  for (const json::Value& bad : {json::Value{{"process_id", "p"}, {"argv", "true"}},
                                 json::Value{{"process_id", "p"}, {"argv", {"true"}}, {"env", {{"A", 1}}}},
                                 json::Value{{"process_id", "p"}, {"argv", {"true"}}, {"write_approval", "yes"}},
                                 json::Value{{"process_id", 7}}}) {
    SCOPED_TRACE(bad.dump());
    auto err = errorOf(rpc("process.start", bad));
    EXPECT_EQ(err.value("code", 0), -32602);
    EXPECT_THAT(err.value("message", ""), StartsWith("invalid params: "));
  }
  // No refused start left a process behind.
  EXPECT_EQ(rpc("process.list", json::Value::object())["result"]["processes"], json::Value::array());

  // The limits themselves pass; unknown members are ignored and a null
  // member counts as absent.
  json::Value full = json::Value::array();
  full.push_back("true");
  for (int i = 0; i < 255; ++i) full.push_back("a");
  auto r = start("edge1", full, {{"wait_ms", 300000}, {"something_new", {1, 2}}, {"cwd", nullptr}});
  EXPECT_EQ(r["result"]["state"], "exited") << r.dump();
  r = start("edge2", {"true", long4096, long4096, long4096, std::string(4096 - 4, 'x')}, {{"wait_ms", 10000}});
  EXPECT_EQ(r["result"]["state"], "exited") << r.dump();
}

TEST_F(ProcessTest, RunsACommandToItsEnd) {
  startProcesses();
  auto r = start("zeros", {"sh", "-c", "head -c 2000000 /dev/zero; exit 3"}, {{"wait_ms", 20000}});
  const auto& st = r["result"];
  ASSERT_EQ(st["state"], "exited") << r.dump();
  EXPECT_EQ(st["exit_code"], 3);
  EXPECT_TRUE(st["exit_signal"].is_null());
  EXPECT_EQ(st["accepted"], true);
  EXPECT_GT(st["pid"].get<int>(), 0);
  // The end can be answered before the output pump has read the pipe to its end.
  const json::Value allRead{{"stdout", 2000000}, {"stderr", 0}};
  json::Value cursors = st["cursors"];
  for (int i = 0; i < 400 && cursors != allRead; ++i) {
    std::this_thread::sleep_for(50ms);
    const json::Value list = rpc("process.list", json::Value::object());  // outlives the loop over it
    for (const auto& p : list["result"]["processes"])
      if (p["process_id"] == "zeros") cursors = p["cursors"];
  }
  EXPECT_EQ(cursors, allRead);
  EXPECT_FALSE(st.contains("stderr"));
  EXPECT_LE(base::ParseRFC3339(st["started_at"].get<std::string>()).value(),
            base::ParseRFC3339(st["ended_at"].get<std::string>()).value());

  // The first 951424 bytes are gone: a read from 0 answers the gap.
  const int64_t earliest = 2000000 - 1048576;
  auto gap = rpc("process.read", {{"process_id", "zeros"}, {"stream", "stdout"}, {"cursor", 0}})["result"];
  EXPECT_EQ(gap["gap"], true);
  EXPECT_EQ(gap["data"], "");
  EXPECT_EQ(gap["from_cursor"], earliest);
  EXPECT_EQ(gap["next_cursor"], earliest);
  EXPECT_EQ(gap["earliest_cursor"], earliest);
  EXPECT_EQ(gap["eof"], false);
  EXPECT_EQ(gap["state"], "exited");
  EXPECT_EQ(gap["exit_code"], 3);

  int64_t cursor = earliest, reads = 0, total = 0;
  for (;;) {
    auto res = rpc("process.read", {{"process_id", "zeros"}, {"stream", "stdout"}, {"cursor", cursor}})["result"];
    auto bytes = base::Base64Decode(res["data"].get<std::string>()).value();
    ASSERT_LE(bytes.size(), 32768u);
    EXPECT_EQ(bytes, std::string(bytes.size(), '\0'));
    EXPECT_EQ(res["from_cursor"], cursor);
    total += static_cast<int64_t>(bytes.size());
    cursor = res["next_cursor"].get<int64_t>();
    ++reads;
    if (res["eof"] == true) {
      EXPECT_EQ(res["truncated"], false);
      break;
    }
    EXPECT_EQ(res["truncated"], true);
  }
  EXPECT_EQ(total, 1048576);
  EXPECT_EQ(reads, 32);
  EXPECT_EQ(cursor, 2000000);

  auto s = status("zeros");
  EXPECT_EQ(s["session_id"], "s1");
  EXPECT_EQ(s["state"], "exited");
  EXPECT_EQ(s["exit_code"], 3);
  EXPECT_FALSE(s.contains("exit_signal"));
  EXPECT_FALSE(s.contains("reason"));
  EXPECT_EQ(s["ended_at"], st["ended_at"]);
  EXPECT_TRUE(s.contains("observed_at"));
  EXPECT_EQ(statuses("zeros").size(), 1u);
}

TEST_F(ProcessTest, SeparatesOrMergesStandardError) {
  startProcesses();
  auto apart = start("apart", {"sh", "-c", "echo out; echo err >&2"}, {{"wait_ms", 10000}, {"stdin", "closed"}});
  EXPECT_FALSE(apart["result"].contains("stderr"));
  EXPECT_EQ(readAll("apart"), "out\n");
  EXPECT_EQ(readAll("apart", "stderr"), "err\n");
  // The pumps may finish after the end; the cursors count what they kept.
  auto again = start("apart", {"sh", "-c", "echo out; echo err >&2"}, {{"stdin", "closed"}});
  EXPECT_EQ(again["result"]["cursors"], (json::Value{{"stdout", 4}, {"stderr", 4}}));

  auto merged = start("merged", {"sh", "-c", "echo out; echo err >&2"}, {{"wait_ms", 10000}, {"stderr", "merge"}});
  EXPECT_EQ(merged["result"]["stderr"], "merge");
  EXPECT_EQ(readAll("merged"), "out\nerr\n");
  auto e = rpc("process.read", {{"process_id", "merged"}, {"stream", "stderr"}, {"cursor", 0}, {"wait_ms", 10000}});
  EXPECT_EQ(e["result"]["eof"], true);
  EXPECT_EQ(e["result"]["data"], "");
}

TEST_F(ProcessTest, TimeLimitEndsInFailure) {
  startProcesses();
  auto r = start("slow", {"sleep", "30"}, {{"timeout_ms", 200}, {"wait_ms", 20000}});
  const auto& st = r["result"];
  EXPECT_EQ(st["state"], "failed") << r.dump();
  EXPECT_EQ(st["reason"], "timeout");
  EXPECT_EQ(st["exit_signal"], "SIGTERM");
  EXPECT_TRUE(st["exit_code"].is_null());
  auto s = status("slow");
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["reason"], "timeout");
  EXPECT_EQ(s["exit_signal"], "SIGTERM");
  EXPECT_FALSE(s.contains("exit_code"));
}

TEST_F(ProcessTest, RepeatedStartsShareOneProcess) {
  startProcesses();
  // Two identical starts racing: one process, two answers about it.
  json::Value params = {{"process_id", "twin"}, {"argv", {"sleep", "30"}}, {"env", {{"A", "1"}, {"B", "2"}}}};
  send("race1", "process.start", params);
  send("race2", "process.start", params);
  auto a = answer("race1")["result"], b = answer("race2")["result"];
  ASSERT_TRUE(a.contains("pid")) << a.dump();
  EXPECT_EQ(a["pid"], b["pid"]);
  EXPECT_EQ(rpc("process.list", json::Value::object())["result"]["processes"].size(), 1u);

  // Another wait_ms, other metadata and the variables in another order are
  // still the same start.
  json::Value again = {{"process_id", "twin"}, {"argv", {"sleep", "30"}}, {"env", {{"B", "2"}, {"A", "1"}}},
                       {"metadata", {{"k", "v"}}}, {"wait_ms", 1}};
  EXPECT_EQ(rpc("process.start", again)["result"]["pid"], a["pid"]);

  for (const auto& [key, value] : std::vector<std::pair<std::string, json::Value>>{
           {"argv", {"sleep", "31"}}, {"cwd", "sub"}, {"env", {{"A", "1"}}}, {"stdin", "closed"},
           {"stderr", "merge"}, {"timeout_ms", 5}, {"io_mode", "pty"}}) {
    SCOPED_TRACE(key);
    json::Value other = params;
    other[key] = value;
    auto err = errorOf(rpc("process.start", other));
    EXPECT_EQ(err["code"], -32013);
    EXPECT_EQ(err["message"], "conflict");
    EXPECT_EQ(err["data"], (json::Value{{"reason", "process_id_spec_mismatch"}}));
  }
  auto term = rpc("process.terminate", {{"process_id", "twin"}, {"grace_ms", 0}})["result"];
  EXPECT_EQ(term["state"], "killed");
  EXPECT_EQ(term["exit_signal"], "SIGKILL");
  // An ended process still answers its start.
  EXPECT_EQ(rpc("process.start", params)["result"]["state"], "killed");
}

TEST_F(ProcessTest, SixtyFourRunAtOnce) {
  startProcesses();
  for (int i = 0; i < 64; ++i) send("s" + std::to_string(i), "process.start",
                                    {{"process_id", "p" + std::to_string(i)}, {"argv", {"sleep", "30"}}});
  for (int i = 0; i < 64; ++i) ASSERT_EQ(answer("s" + std::to_string(i))["result"]["state"], "running");
  auto refused = errorOf(start("p64", {"sleep", "30"}));
  EXPECT_EQ(refused["code"], -32009);
  EXPECT_EQ(refused["message"], "process limit reached");
  EXPECT_EQ(refused["data"], (json::Value{{"retryable", true}}));
  EXPECT_EQ(rpc("process.terminate", {{"process_id", "p0"}, {"grace_ms", 0}})["result"]["state"], "killed");
  EXPECT_EQ(start("p64", {"sleep", "30"})["result"]["state"], "running");
}

TEST_F(ProcessTest, ForgetsTheOldestEndedProcesses) {
  startProcesses();
  // 1025 ends, the first alone, then in batches below the running limit.
  ASSERT_EQ(start("e0", {"true"}, {{"wait_ms", 30000}})["result"]["state"], "exited");
  status("e0");
  const int total = 1025, batch = 50;
  for (int first = 1; first < total; first += batch) {
    std::vector<std::string> ids;
    for (int i = first; i < std::min(total, first + batch); ++i) {
      ids.push_back("b" + std::to_string(i));
      send(ids.back(), "process.start",
           {{"process_id", "e" + std::to_string(i)},
            {"argv", {"true"}},
            {"wait_ms", 30000},
            {"stderr", "merge"},
            {"stdin", "closed"}});
    }
    for (const auto& id : ids) ASSERT_EQ(answer(id)["result"]["state"], "exited") << id;
  }
  // The last end is answered before its watcher has pruned the table.
  json::Value gone;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    gone = errorOf(rpc("process.read", {{"process_id", "e0"}, {"stream", "stdout"}, {"cursor", 0}}));
    if (gone.is_object() && gone.contains("code")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(gone["code"], -32002);
  EXPECT_EQ(gone["message"], "process not found");
  EXPECT_TRUE(rpc("process.read", {{"process_id", "e1"}, {"stream", "stdout"}, {"cursor", 0}}).contains("result"));
  EXPECT_EQ(rpc("process.list", json::Value::object())["result"]["processes"].size(), 1024u);
  // The forgotten id starts afresh.
  EXPECT_EQ(start("e0", {"sh", "-c", "exit 4"}, {{"wait_ms", 10000}})["result"]["exit_code"], 4);
}

TEST_F(ProcessTest, ListsByStartTime) {
  base::FakeClock clock;
  startProcesses([&](ProcessOptions& o) { o.Clock = &clock; });
  // Start times whose texts sort the other way round: "...05Z", "...05.5Z", "...05.55Z".
  ASSERT_TRUE(start("c", {"true"})["result"].contains("pid"));
  clock.Advance(500ms);
  ASSERT_TRUE(start("b", {"true"})["result"].contains("pid"));
  clock.Advance(50ms);
  ASSERT_TRUE(start("a", {"true"})["result"].contains("pid"));
  auto list = rpc("process.list", json::Value::object())["result"]["processes"];
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> ids, texts;
  for (const auto& p : list) {
    ids.push_back(p["process_id"]);
    texts.push_back(p["started_at"]);
    EXPECT_FALSE(p.contains("accepted"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_THAT(texts[0], ::testing::EndsWith(":20Z"));
  EXPECT_THAT(texts[1], ::testing::EndsWith(":20.5Z"));
  EXPECT_THAT(texts[2], ::testing::EndsWith(":20.55Z"));
  for (const auto& id : ids) status(id);
}

TEST_F(ProcessTest, LaunchHookDecidesTheCommand) {
  base::Mutex mu;
  std::vector<LaunchRequest> seen;
  std::function<base::Result<LaunchSpec>(const LaunchRequest&)> answerWith;
  startProcesses([&](ProcessOptions& o) {
    o.Env = {{"OPERATOR", "yes"}};
    o.Launch = [&](const base::Context&, const LaunchRequest& req) -> base::Result<LaunchSpec> {
      std::lock_guard lk(mu);
      seen.push_back(req);
      return answerWith(req);
    };
  });
  answerWith = [](const LaunchRequest& req) -> base::Result<LaunchSpec> {
    return LaunchSpec{.Dir = "/", .Argv = {"sh", "-c", "pwd; echo $OPERATOR $MINE; echo " + req.Argv[0]}};
  };
  auto ok = start("l1", {"orig"}, {{"cwd", "sub"}, {"env", {{"MINE", "m"}}}, {"wait_ms", 10000},
                                    {"metadata", {{"agent_session_id", "as9"}, {"x", "y"}}}});
  ASSERT_EQ(ok["result"]["state"], "exited") << ok.dump();
  EXPECT_EQ(readAll("l1"), "/\nyes m\norig\n");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);
    const auto& req = seen[0];
    EXPECT_EQ(req.SessionID, "s1");
    EXPECT_EQ(req.ProcessID, "l1");
    EXPECT_EQ(req.AgentSessionID, "as9");
    EXPECT_EQ(req.Metadata->at("x"), "y");
    EXPECT_TRUE(req.Tool.empty());
    EXPECT_EQ(req.Cwd, "sub");
    EXPECT_EQ(req.DefaultCwd, core->workspace("cloud", "s1"));
    EXPECT_THAT(req.Env, ::testing::Contains("MINE=m"));
    EXPECT_THAT(req.Env, ::testing::Contains("OPERATOR=yes"));
    EXPECT_EQ(req.Client, client.get());
  }

  struct tc {
    std::string name;
    std::function<base::Result<LaunchSpec>(const LaunchRequest&)> hook;
    int code;
    std::string message;
    json::Value data;
  };
  std::vector<tc> cases = {
      {"relative dir", [](const LaunchRequest&) -> base::Result<LaunchSpec> { return LaunchSpec{.Dir = "rel/dir"}; },
       -32603, "launch: dir \"rel/dir\" is not absolute", {{"reason", "spawn_failed"}}},
      {"plain error", [](const LaunchRequest&) -> base::Result<LaunchSpec> { return base::New("no sandbox"); }, -32603,
       "launch: no sandbox", {{"reason", "spawn_failed"}}},
      {"refusal", [](const LaunchRequest&) -> base::Result<LaunchSpec> {
         return base::Wrap(NewRPCError(-32001, "not in this folder", JSONRPCErrorData{.Reason = "session_rejected"}), "admit");
       },
       -32001, "not in this folder", {{"reason", "session_rejected"}}},
      {"missing program", [](const LaunchRequest&) -> base::Result<LaunchSpec> {
         return LaunchSpec{.Argv = {"/nonexistent/program"}};
       },
       -32603, "", {{"reason", "spawn_failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answerWith = c.hook;
    auto err = errorOf(start("bad", {"true"}));
    EXPECT_EQ(err["code"], c.code);
    if (!c.message.empty()) EXPECT_EQ(err["message"], c.message);
    else EXPECT_THAT(err["message"].get<std::string>(), StartsWith("spawn /nonexistent/program: "));
    EXPECT_EQ(err["data"], c.data);
    // A failed start leaves no process.
    EXPECT_EQ(errorOf(rpc("process.read", {{"process_id", "bad"}, {"stream", "stdout"}, {"cursor", 0}}))["code"], -32002);
  }
}

TEST_F(ProcessTest, WithoutAHookTheSessionResolvesTheFolder) {
  startProcesses();
  ASSERT_EQ(::mkdir((core->workspace("cloud", "s1") + "/sub").c_str(), 0700), 0);
  start("cwd", {"pwd"}, {{"cwd", "sub"}, {"wait_ms", 10000}});
  EXPECT_EQ(readAll("cwd"), core->workspace("cloud", "s1") + "/sub\n");
  auto out = errorOf(start("out", {"pwd"}, {{"cwd", "/"}}));
  EXPECT_EQ(out["code"], -32602);
  EXPECT_EQ(out["message"], "cwd must be under the executor work root");
  auto env = errorOf(start("env", {"true"}, {{"env", {{"A=B", "x"}}}}));
  EXPECT_EQ(env["code"], -32602);
  EXPECT_EQ(env["message"], "env key \"A=B\" is invalid");
}

TEST_F(ProcessTest, GitCredentialsAreLentAndTakenBack) {
  struct granter final : GitCredentialGranter {
    std::atomic<int> grants{0}, releases{0};
    base::Result<GitCredentialGrant> Grant(const std::string& id, const std::vector<std::string>& env) override {
      ++grants;
      return GitCredentialGrant{.Env = withEnv(env, {{"GIT_LENT", id}}), .Release = [this] { ++releases; }};
    }
  };
  auto g = std::make_shared<granter>();
  startProcesses([&](ProcessOptions& o) { o.GitCredentials = g; });
  auto r = start("git", {"sh", "-c", "echo $GIT_LENT"}, {{"git_credentials", true}, {"wait_ms", 10000}});
  ASSERT_EQ(r["result"]["state"], "exited");
  EXPECT_EQ(readAll("git"), "git\n");
  status("git");
  EXPECT_EQ(g->releases, 1);
  // A spawn that fails gives the credentials back at once.
  auto err = errorOf(start("nogit", {"/nonexistent/program"}, {{"git_credentials", true}}));
  EXPECT_EQ(err["data"], (json::Value{{"reason", "spawn_failed"}}));
  EXPECT_EQ(g->grants, 2);
  EXPECT_EQ(g->releases, 2);
}

TEST_F(ProcessTest, SessionEndTerminatesEveryProcess) {
  startProcesses();
  for (const char* id : {"x1", "x2", "x3"}) ASSERT_EQ(start(id, {"sleep", "30"})["result"]["state"], "running");
  EXPECT_EQ(rpc("session.stop", {{"session_id", "s1"}})["result"]["stopped"], true);
  for (const char* id : {"x1", "x2", "x3"}) {
    auto s = status(id);
    EXPECT_EQ(s["state"], "killed");
    EXPECT_EQ(s["exit_signal"], "SIGTERM");
  }
  waitFrame([](const json::Value& v) { return v.value("method", "") == "session.ended"; });
  for (const char* id : {"x1", "x2", "x3"}) EXPECT_EQ(statuses(id).size(), 1u);
}

TEST_F(ProcessTest, RunsAsTheSessionAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change accounts";
  // The account must reach its workspace through the test's folders.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const RunAs nobody{.UID = 65534, .GID = 65534, .Home = "/nonexistent", .User = "nobody"};
  startProcesses(nullptr, [&](CoreOptions& o) {
    o.SessionRunAs = [nobody](std::string_view, const SessionAssignParams&) -> base::Result<std::optional<RunAs>> {
      return std::optional<RunAs>(nobody);
    };
  });
  ASSERT_EQ(::chmod(core->options().WorkRoot.c_str(), 0711), 0);
  start("who", {"sh", "-c", "id -u; echo $HOME $USER"}, {{"wait_ms", 10000}});
  EXPECT_EQ(readAll("who"), "65534\n/nonexistent nobody\n");
  start("ptywho", {"id", "-u"}, {{"wait_ms", 10000}, {"io_mode", "pty"}});
  EXPECT_EQ(readAll("ptywho"), "65534\r\n");
}

class ProcessFilesTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    daemon = std::make_unique<testsupport::FakeDaemon>(fx->Server(), "env-key");
    files = NewSessionFiles({.Root = dir.Join("files")}).value();
    startProcesses([&](ProcessOptions& o) { o.SessionFiles = files; });
  }
  void TearDown() override {
    // The manager keeps each session's client, and the client's handlers
    // keep the manager: the stopped client must break that cycle.
    std::weak_ptr<Client> stopped = client;
    ProcessTest::TearDown();
    files.reset();
    EXPECT_TRUE(stopped.expired());
    daemon->ReleaseHangs();
  }
  std::unique_ptr<testsupport::FakeDaemon> daemon;
  std::shared_ptr<SessionFiles> files;
};

TEST_F(ProcessFilesTest, ReportsTheSessionOutputsOnceEnded) {
  daemon->PutSessionFiles("f1", R"({"session_id":"as1","files":[]})");
  const std::string outputs = files->Dirs("as1").second;
  // Runs until the test closes its input, so it is surely running when checked.
  auto r = start("f1", {"sh", "-c", "printf done > " + outputs + "/result.txt; read line"},
                 {{"metadata", {{"agent_session_id", "as1"}}}});
  ASSERT_EQ(r["result"]["state"], "running") << r.dump();
  EXPECT_EQ(files->Running("as1"), 1);
  auto running = rpc("process.read", {{"process_id", "f1"}, {"stream", "stdout"}, {"cursor", 0}})["result"];
  EXPECT_FALSE(running.contains("session_outputs"));
  EXPECT_EQ(rpc("process.write", {{"process_id", "f1"}, {"close_stdin", true}})["result"]["accepted"], true);
  status("f1");
  EXPECT_EQ(files->Running("as1"), 0);
  auto ended = rpc("process.read", {{"process_id", "f1"}, {"stream", "stdout"}, {"cursor", 0}})["result"];
  ASSERT_EQ(ended["session_outputs"].size(), 1u) << ended.dump();
  EXPECT_EQ(ended["session_outputs"][0]["path"], "result.txt");
  EXPECT_EQ(ended["session_outputs"][0]["uploaded"], true);
  EXPECT_THAT(ended["session_outputs"][0]["digest"].get<std::string>(), StartsWith("sha256:"));
  EXPECT_EQ(ended["session_memory"], json::Value::array());
  ASSERT_EQ(daemon->Outputs().size(), 1u);
  EXPECT_EQ(daemon->Outputs()[0].Path, "result.txt");

  // A start whose session files cannot be loaded does not run.
  auto err = errorOf(start("f2", {"true"}, {{"metadata", {{"agent_session_id", "as2"}}}}));
  EXPECT_EQ(err["code"], -32603);
  EXPECT_THAT(err["message"].get<std::string>(), StartsWith("session files: "));
  EXPECT_EQ(err["data"], (json::Value{{"reason", "spawn_failed"}}));
}

TEST_F(ProcessFilesTest, CommandsSeeTheMirroredMemoryAndTheEndReportsItsWriteBack) {
  const json::Value store = {{"memory_store_id", "st"},
                             {"slug", "notes"},
                             {"access", "read_write"},
                             {"mount_path", "/mnt/memory/notes"},
                             {"materialized", true},
                             {"files", {{{"memory_id", "mem-a"},
                                         {"path", "/a.md"},
                                         {"size_bytes", 5},
                                         {"digest", "sha256:" + qevexecutor::testing::hexOf("alpha")}}}}};
  daemon->PutMemory("st", "/a.md", "alpha");
  daemon->PutSessionFiles(
      "m1", json::Encode(json::Value{{"session_id", "as1"}, {"files", json::Value::array()}, {"memory_stores", {store}}})
                .value());
  daemon->Script("/processes/m1/session-memory/st/memories",
                 {{.Status = 400, .Body = R"({"code":"bad","message":"memory refused"})"}});
  auto r = start("m1", {"sh", "-c", "echo \"$QEV_MEMORY_DIR\"; printf two > \"$QEV_MEMORY_DIR/notes/a.md\""},
                 {{"metadata", {{"agent_session_id", "as1"}}}});
  ASSERT_EQ(r["result"]["state"], "running") << r.dump();
  status("m1");
  // One read after the end: the write-back's reports are handed out once.
  auto ended = rpc("process.read", {{"process_id", "m1"}, {"stream", "stdout"}, {"cursor", 0}})["result"];
  EXPECT_EQ(base::Base64Decode(ended.value("data", "")).value_or(""), files->MemoryDir("as1") + "\n");
  EXPECT_EQ(ended["session_memory"],
            (json::Value{{{"memory_store_id", "st"}, {"path", "/a.md"}, {"outcome", "rejected"}, {"message", "memory refused"}}}))
      << ended.dump();
}

TEST_F(ProcessFilesTest, SyncAnswersFailureAsAState) {
  daemon->PutSessionFiles("tok", R"({"session_id":"as1","files":[]})");
  auto ok = call("session_files.sync", {{"agent_session_id", "as1"}, {"download_token", "tok"}});
  EXPECT_EQ(ok["result"], (json::Value{{"state", "synced"}}));
  auto failed = call("session_files.sync", {{"agent_session_id", "as1"}, {"download_token", "unknown"}});
  EXPECT_EQ(failed["result"]["state"], "failed");
  EXPECT_FALSE(failed["result"]["error"].get<std::string>().empty());
  EXPECT_TRUE(waitLog("session memory not synced: as1"));
  auto bad = call("session_files.sync", {{"agent_session_id", 5}});
  EXPECT_THAT(bad["error"]["message"].get<std::string>(), StartsWith("invalid params: "));
}

}  // namespace
}  // namespace qevexecutor
