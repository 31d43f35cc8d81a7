#include "qev-executor-sdk/brain/local_route.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/process.h"
#include <fmt/format.h>
#include "qev-executor-sdk/core/file_access.h"
#include "qev-executor-sdk/core/launch.h"
#include "testsupport/temp_dir.h"

namespace qevexecutor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = base::json::Value;
using Input = std::map<std::string, json>;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}
// Waits for cond with a generous limit.
bool eventually(const std::function<bool()>& cond, base::Duration limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

struct fakeComputer : ComputerUseBackend {
  base::Result<std::vector<ContentBlock>> Action(const base::Context&, const ComputerActionRequest&) override {
    return std::vector<ContentBlock>{};
  }
  base::Result<std::vector<ContentBlock>> Observe(const base::Context&, const ComputerObserveRequest&) override {
    return std::vector<ContentBlock>{};
  }
};

// A real core with a local session "s1" at <tmp>/ws, the real turn ledger
// in <tmp>/state, recording launch and file-access hooks, a fake computer
// backend and a fake clock for the bash windows.
class LocalRouteTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(ws); }
  void TearDown() override {
    if (core) {
      core->background().killAll();
      core->Close();
    }
  }

  void makeCore(bool outputDir = true, std::function<void(CoreOptions&)> edit = nullptr) {
    CoreOptions o{.WorkRoot = dir.Join("work")};
    if (outputDir) o.ToolOutputDir = dir.Join("out");
    o.Clock = &clock;
    // The login shell reads a profile of its own, not the service user's.
    stdfs::create_directories(dir.Join("home"));
    o.Env = {{"HOME", dir.Join("home")}};
    o.ComputerUse = std::make_shared<fakeComputer>();
    o.Launch = [this](const base::Context&, const LaunchRequest& r) -> base::Result<LaunchSpec> {
      std::lock_guard lk(mu);
      launches.push_back(r);
      if (!launchRefusal.empty())
        return NewRPCError(-32001, "not here", JSONRPCErrorData{.Reason = launchRefusal});
      return LaunchSpec{};
    };
    o.FileAccess = [this](const base::Context&, const FileAccessRequest& r) -> base::Error {
      std::lock_guard lk(mu);
      accesses.push_back(r);
      if (!fileRefusal.empty()) return NewRPCError(-32001, "keep out", JSONRPCErrorData{.Reason = fileRefusal});
      return {};
    };
    o.ComputerCheck = [this](const base::Context&, const std::string&, const std::string&, const std::string& tool,
                             const Input&) -> std::optional<RouteResult> {
      ++computerChecks;
      if (computerRefusal) return acpRefusal("computer_denied", "no " + tool);
      return std::nullopt;
    };
    o.ComputerTool = [this](const base::Context& ctx, CoreSession&, const ToolCallParams& call,
                            const ToolInput&) -> base::Result<ToolOutput> {
      std::lock_guard lk(mu);
      const auto* b = ctx.Value<LocalExistingBrowserKey>();
      computerRuns.push_back(call.Tool + (b ? " existing:" + b->sessionID : "") +
                             (computerChecked(ctx) ? " checked" : ""));
      return ToolOutput{.Content = {{.Type = "text", .Text = "one"},
                                    {.Type = "image", .Data = "AAAA", .MimeType = "image/png"},
                                    {.Type = "image", .Text = "two"}}};
    };
    if (edit) edit(o);
    core = NewCore(std::move(o)).value();
    ASSERT_FALSE(core->openLocal("acp", "s1", ws));
    ledger = core->ledgers().ledger(ledgerPath(dir.Join("state"), "s1"), "s1").value();
    ASSERT_TRUE(ledger->begin("t1", false));
  }

  std::shared_ptr<LocalToolRoute> route(const std::string& turn = "t1") {
    auto r = std::make_shared<LocalToolRoute>();
    r->core = core;
    r->sessionID = "s1";
    r->turnID = turn;
    r->ledger = ledger;
    r->policy = {{"bash", "allow"}, {"read", "allow"}, {"write", "allow"}, {"edit", "allow"}, {"glob", "allow"},
                 {"grep", "allow"}, {"computer_action", "allow"}, {"computer_observe", "allow"}};
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    r->ctx = c;
    cancelTurn = cancel;
    r->allowExistingProfile = true;
    r->log = [this](std::string_view level, const std::string& msg, const base::Error&) {
      std::lock_guard lk(mu);
      logs.push_back(std::string(level) + " " + msg);
    };
    return r;
  }

  RouteResult bash(LocalToolRoute& r, const std::string& id, const std::string& command, Input extra = {}) {
    extra["command"] = command;
    return r.Call(base::Context::Background(), {.ID = id, .Name = "bash", .Input = extra});
  }

  // Runs the call on its own thread and moves the fake clock to the end of
  // the call's foreground window (its time limit, at most 55 s) once that
  // timer is armed.
  RouteResult bashAdvancing(LocalToolRoute& r, const std::string& id, const std::string& command, Input extra) {
    const base::Duration window =
        std::min<base::Duration>(std::chrono::milliseconds(extra["timeout"].get<int64_t>()), bashForegroundWindow);
    const uint64_t mark = clock.LastID();
    auto fut = std::async(std::launch::async, [&] { return bash(r, id, command, extra); });
    auto armed = clock.WaitTimer([&](const base::FakeClock::Waiting& w) { return w.ID > mark && w.Delay == window; });
    EXPECT_TRUE(armed);
    if (armed) clock.AdvanceTo(armed->Due);
    auto res = fut.get();
    // A command left in the background arms its lifetime before the next call.
    if (res.Background) {
      EXPECT_TRUE(lifetime(mark));
    }
    return res;
  }
  // The lifetime timer of a background command started after mark.
  std::optional<base::FakeClock::Waiting> lifetime(uint64_t mark = 0) {
    return clock.WaitTimer(
        [&](const base::FakeClock::Waiting& w) { return w.ID > mark && w.Delay == bashBackgroundLifetime; });
  }

  testsupport::TempDir dir;
  std::string ws = dir.Join("ws");
  base::FakeClock clock;
  std::shared_ptr<Core> core;
  std::shared_ptr<AcpLedger> ledger;
  base::CancelFunc cancelTurn;
  base::Mutex mu;
  std::vector<LaunchRequest> launches;
  std::vector<FileAccessRequest> accesses;
  std::vector<std::string> computerRuns;
  std::vector<std::string> logs;
  std::string launchRefusal, fileRefusal;
  bool computerRefusal = false;
  std::atomic<int> computerChecks{0};
};

// ---- Inputs and hashes ----

TEST(LocalRouteInput, HashPinsTheEncodingAndNumbersAsDoubles) {
  Input in{{"n", json(uint64_t{9007199254740993})}, {"b", nullptr}, {"a", json::array({1, 2.5, "<&>"})}};
  EXPECT_EQ(acpInputHash(in), "438706bcf39dcf2e090e7a71f253ee1e0a0b28a331aa4193323dd85b1342cb91");
  Input asDouble{{"n", 9007199254740992.0}, {"b", nullptr}, {"a", json::array({1.0, 2.5, "<&>"})}};
  EXPECT_EQ(acpInputHash(asDouble), acpInputHash(in));
  EXPECT_EQ(acpInputHash(Input{{"command", "ls"}, {"timeout", 1e21}}),
            "224d7d4ba45d9bff4988b262dbbbabc041aa6b9e9ef065ecb764e5d72c757fe2");
  EXPECT_EQ(acpInputHash(json()), "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
  EXPECT_TRUE(matchesACPInputHash({}, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"));
  EXPECT_TRUE(matchesACPInputHash({}, acpInputHash(json())));
}

TEST(LocalRouteInput, NumbersTakeTheirWholePartWithSaturation) {
  struct Case {
    json timeout;
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{{json("30000"), 120000},
                                         {json(900000), 600000},
                                         {json(1e300), 600000},
                                         {json(-1e300), 120000},
                                         {json(10.7), 10},
                                         {json(0), 120000},
                                         {json(nullptr), 120000}})
    EXPECT_EQ(bashTimeoutMS({{"timeout", c.timeout}}), c.want) << c.timeout.dump();
  EXPECT_EQ(bashTimeoutMS({}), 120000);

  LocalToolRoute r;
  EXPECT_EQ(r.toolInput("read", {{"offset", "10"}}).Offset, 0);
  EXPECT_EQ(r.toolInput("read", {{"offset", 10.7}}).Offset, 10);
  EXPECT_EQ(r.toolInput("read", {{"offset", 1e300}}).Offset, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(r.toolInput("read", {{"limit", -1e300}}).Limit, std::numeric_limits<int64_t>::min());
  auto g = r.toolInput("grep", {{"pattern", "todo"}, {"case_insensitive", true}, {"path", "src"}, {"file_path", "x"}});
  EXPECT_EQ(g.Pattern, "(?i)todo");
  EXPECT_EQ(g.Path, "src");
  EXPECT_EQ(r.toolInput("grep", {{"pattern", "todo"}, {"case_insensitive", "true"}}).Pattern, "todo");
}

TEST(LocalRouteInput, GrepOutputGroupsByFile) {
  const std::string text = "a.txt:3:x\na.txt:9:y\nb.txt:1:z";
  EXPECT_EQ(grepOutput(text, "count"), "a.txt:2\nb.txt:1");
  EXPECT_EQ(grepOutput(text, "files_with_matches"), "a.txt\nb.txt");
  EXPECT_EQ(grepOutput(text, "content"), text);
  EXPECT_EQ(grepOutput(text, ""), text);
  // With the match records a path holding ":" stays whole.
  std::vector<GrepMatch> m{{"a:b.txt", 1}, {"a:b.txt", 2}, {"c.txt", 4}};
  EXPECT_EQ(grepOutput("a:b.txt:1:q\na:b.txt:2:q\nc.txt:4:q", "count", m), "a:b.txt:2\nc.txt:1");
}

// ---- The route's order ----

TEST_F(LocalRouteTest, RefusesCallsWithoutIdentity) {
  makeCore();
  auto r = route();
  for (auto call : {RouteCall{.Name = "bash"}, RouteCall{.ID = "c1"}}) {
    auto res = r->Call(base::Context::Background(), call);
    EXPECT_EQ(res.Outcome, "not_forwarded");
    EXPECT_EQ(res.Code, "invalid_tool_input");
    EXPECT_EQ(res.Text, "invalid_tool_input: a tool call needs an ID (its idempotency identity) and a Name");
    EXPECT_TRUE(res.IsError);
  }
  EXPECT_TRUE(ledger->call("c1").phase.empty());
}

TEST_F(LocalRouteTest, PolicyGateAndRecordedApprovals) {
  makeCore();
  auto r = route();
  r->policy = {{"write", "deny"}, {"read", "ask"}};  // grep: no entry
  Input in{{"file_path", "f.txt"}};
  put(ws + "/f.txt", "hello\n");
  struct Case {
    std::string name, tool, decision, interaction, recordedTool;
    Input recordedInput;
    std::string code, text;
  };
  const std::string good = ApprovalID("s1", "t1", "");
  std::vector<Case> cases{
      {"deny wins over an approval", "write", "allow", "", "write", in, "permission_denied",
       "permission_denied: the write tool is not allowed in this session"},
      {"no entry needs an approval", "grep", "", "", "", {}, "approval_required",
       "approval_required: the grep tool needs the user's approval and none was given for this call"},
      {"approval of another call", "read", "allow", "appr_000000000000000000000000", "read", in, "approval_invalid",
       "approval_invalid: the approval belongs to another session, turn or call"},
      {"approval for other input", "read", "allow", "", "read", {{"file_path", "g.txt"}}, "approval_invalid",
       "approval_invalid: the approval was given for another tool or input"},
      {"user said no", "read", "deny", "", "read", in, "approval_invalid",
       "approval_invalid: the user did not approve this call"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "g" + std::to_string(n++);
    if (!c.decision.empty()) {
      std::string inter = c.interaction.empty() ? ApprovalID("s1", "t1", id) : c.interaction;
      ASSERT_FALSE(ledger->decide("t1", id, c.decision, inter, c.recordedTool, c.recordedInput)) << c.name;
    }
    auto res = r->Call(base::Context::Background(), {.ID = id, .Name = c.tool, .Input = in});
    EXPECT_EQ(res.Code, c.code) << c.name;
    EXPECT_EQ(res.Text, c.text) << c.name;
    EXPECT_EQ(res.Outcome, "not_forwarded") << c.name;
    // Not recorded: the same id may come again.
    EXPECT_TRUE(ledger->call(id).phase.empty()) << c.name;
  }
  // Once the approval is recorded the same call id passes; an approval for
  // an input without members accepts a missing input.
  auto res = r->Call(base::Context::Background(), {.ID = "g1", .Name = "grep", .Input = {{"pattern", "hello"}}});
  EXPECT_EQ(res.Code, "approval_required");
  ASSERT_FALSE(ledger->decide("t1", "g1", "allow", ApprovalID("s1", "t1", "g1"), "grep", {{"pattern", "hello"}}));
  res = r->Call(base::Context::Background(), {.ID = "g1", .Name = "grep", .Input = {{"pattern", "hello"}}});
  EXPECT_EQ(res.Outcome, "executed");
  EXPECT_THAT(res.Text, HasSubstr("f.txt:1:hello"));
  ASSERT_FALSE(ledger->decide("t1", "g9", "allow", ApprovalID("s1", "t1", "g9"), "read", {}));
  res = r->Call(base::Context::Background(), {.ID = "g9", .Name = "read", .Input = {}});
  EXPECT_EQ(res.Outcome, "executed");
  (void)good;
  EXPECT_THAT(logs, ::testing::Contains(StartsWith("warn tool call g0 (write) of session s1 refused: ")));
}

TEST_F(LocalRouteTest, ReplaysRunOnceAndDuplicates) {
  makeCore();
  auto r = route();
  const std::string count = dir.Join("count");
  auto first = bash(*r, "c1", "echo ran >> " + count + "; echo hi");
  EXPECT_EQ(first.Outcome, "executed");
  EXPECT_EQ(first.Text, "hi\n\nexit_code: 0");
  EXPECT_FALSE(first.IsError);
  auto again = bash(*r, "c1", "echo ran >> " + count + "; echo hi");
  EXPECT_TRUE(again.Replayed);
  EXPECT_EQ(again.Text, first.Text);
  EXPECT_EQ(slurp(count), "ran\n");
  auto other = bash(*r, "c1", "echo other");
  EXPECT_EQ(other.Text, "invalid_tool_input: the tool call ID already belongs to different input");

  // A duplicate while the first still runs is not run.
  const std::string go = dir.Join("go");
  const std::string line = "while [ ! -e " + go + " ]; do sleep 0.05; done; echo ran >> " + count;
  auto running = std::async(std::launch::async, [&] { return bash(*r, "c2", line); });
  ASSERT_TRUE(eventually([&] { return ledger->call("c2").phase == "started"; }));
  auto dup = bash(*r, "c2", line);
  EXPECT_EQ(dup.Outcome, "unknown");
  EXPECT_EQ(dup.Code, "outcome_unknown");
  EXPECT_EQ(dup.Text, "The original tool call is still running; this duplicate was not run.");
  put(go, "");
  EXPECT_EQ(running.get().Text, "exit_code: 0");
  EXPECT_EQ(slurp(count), "ran\nran\n");
}

TEST_F(LocalRouteTest, CallStartedBeforeARestartIsNotRunAgain) {
  makeCore();
  RouteCall call{.ID = "c1", .Name = "bash", .Input = {{"command", "touch " + dir.Join("ran")}}};
  ASSERT_FALSE(ledger->startCall("t1", call, false).err);
  // A new cache reads the same file, as a restarted service would.
  LocalState fresh;
  ledger = fresh.ledger(ledgerPath(dir.Join("state"), "s1"), "s1").value();
  ASSERT_TRUE(ledger->begin("t1", false));
  auto r = route();
  auto res = r->Call(base::Context::Background(), call);
  EXPECT_EQ(res.Outcome, "unknown");
  EXPECT_EQ(res.Code, "outcome_unknown");
  EXPECT_THAT(res.Text, StartsWith("outcome_unknown: the tool call was started before the executor restarted"));
  EXPECT_FALSE(exists(dir.Join("ran")));
  auto again = r->Call(base::Context::Background(), call);
  EXPECT_TRUE(again.Replayed);
  EXPECT_EQ(again.Code, "outcome_unknown");
}

TEST_F(LocalRouteTest, StaleTurnsAndUnsavableLedger) {
  makeCore();
  auto r = route();
  ASSERT_TRUE(ledger->begin("t2", false));
  auto res = bash(*r, "c1", "true");
  EXPECT_EQ(res.Text, "stale_turn: the turn this tool call belongs to is over");
  auto r2 = route("t2");
  cancelTurn();
  res = bash(*r2, "c1", "true");
  EXPECT_EQ(res.Code, "stale_turn");

  // A ledger whose folder is gone once the turn has begun answers turn_state.
  LocalState fresh;
  ledger = fresh.ledger(ledgerPath(dir.Join("st2"), "s1"), "s1").value();
  ASSERT_TRUE(ledger->begin("t2", false));
  stdfs::remove_all(dir.Join("st2"));
  put(dir.Join("st2"), "a file, not a folder");
  auto r3 = route("t2");
  res = bash(*r3, "c9", "touch " + dir.Join("ran"));
  EXPECT_EQ(res.Outcome, "unknown");
  EXPECT_EQ(res.Code, "turn_state");
  EXPECT_THAT(res.Text, StartsWith("turn state: "));
  EXPECT_FALSE(exists(dir.Join("ran")));
}

TEST_F(LocalRouteTest, HookRefusalsAreRecordedAndReplayed) {
  makeCore();
  auto r = route();
  launchRefusal = "workspace_unavailable";
  auto res = bash(*r, "c1", "true");
  EXPECT_EQ(res.Outcome, "not_forwarded");
  EXPECT_EQ(res.Code, "workspace_unavailable");
  EXPECT_EQ(res.Text, "workspace_unavailable: not here");
  launchRefusal.clear();
  EXPECT_TRUE(bash(*r, "c1", "true").Replayed);
  EXPECT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].Tool, "bash");
  EXPECT_EQ(launches[0].ToolCallID, "c1");

  fileRefusal = "workspace_boundary";
  put(ws + "/f.txt", "x");
  RouteCall read{.ID = "r1", .Name = "read", .Input = {{"file_path", "f.txt"}}};
  res = r->Call(base::Context::Background(), read);
  EXPECT_EQ(res.Text, "workspace_boundary: keep out");
  const size_t asked = accesses.size();
  res = r->Call(base::Context::Background(), read);
  EXPECT_TRUE(res.Replayed);
  EXPECT_EQ(accesses.size(), asked);
  fileRefusal.clear();

  // The file-access hook is asked once per call, by the route.
  res = r->Call(base::Context::Background(), {.ID = "r2", .Name = "read", .Input = {{"file_path", "f.txt"}}});
  EXPECT_EQ(res.Text, "x");
  EXPECT_EQ(accesses.size(), asked + 1);
  EXPECT_THAT(logs, ::testing::Contains(HasSubstr("refused by the launch hook: workspace_unavailable: not here")));
  EXPECT_THAT(logs, ::testing::Contains(HasSubstr("refused by the file access hook: ")));
}

// ---- Browser selection and computer tools ----

TEST_F(LocalRouteTest, SignedInBrowserHoldsForTheTurn) {
  makeCore();
  auto r = route();
  Input prepare{{"action", "browser"}, {"browser", {{"method", "prepare"}, {"mode", "existing_profile"}}}};
  computerRefusal = true;  // refused after the browser check: the selection stays
  auto res = r->Call(base::Context::Background(), {.ID = "p1", .Name = "computer_action", .Input = prepare});
  EXPECT_EQ(res.Code, "computer_denied");
  computerRefusal = false;
  res = bash(*r, "b1", "true");
  EXPECT_EQ(res.Code, "browser_existing_profile_only");
  res = r->Call(base::Context::Background(), {.ID = "o1", .Name = "computer_observe", .Input = {}});
  EXPECT_EQ(res.Code, "browser_existing_profile_only");
  Input click{{"action", "browser"}, {"browser", {{"method", "click"}}}};
  res = r->Call(base::Context::Background(), {.ID = "k1", .Name = "computer_action", .Input = click});
  EXPECT_EQ(res.Outcome, "executed");
  EXPECT_EQ(res.Text, "one\ntwo");
  ASSERT_EQ(res.Images.size(), 1u);
  EXPECT_EQ(res.Images[0].Data, "AAAA");
  EXPECT_THAT(computerRuns, ::testing::ElementsAre("computer_action existing:s1 checked"));

  // A route without the signed-in profile is refused it.
  auto plain = route();
  plain->allowExistingProfile = false;
  res = plain->Call(base::Context::Background(), {.ID = "p2", .Name = "computer_action", .Input = prepare});
  EXPECT_EQ(res.Code, "browser_existing_profile_unavailable");

  ASSERT_TRUE(ledger->begin("t2", false));
  auto next = route("t2");
  res = bash(*next, "b1", "echo back");
  EXPECT_EQ(res.Text, "back\n\nexit_code: 0");
}

TEST_F(LocalRouteTest, ComputerCheckBeforeApprovalIsUsed) {
  makeCore();
  auto r = route();
  Input in{{"action", "screenshot"}};
  auto refusal = acpRefusal("screen_denied", "no screen");
  base::Context c = base::WithValue(base::Context::Background(),
                                    ComputerCheckValue{.key = computerRouteKey(base::Context::Background(), "x1",
                                                                               "computer_action", in),
                                                       .refusal = refusal});
  auto res = r->Call(c, {.ID = "x1", .Name = "computer_action", .Input = in});
  EXPECT_EQ(res.Text, refusal.Text);
  EXPECT_TRUE(r->Call(base::Context::Background(), {.ID = "x1", .Name = "computer_action", .Input = in}).Replayed);
  EXPECT_EQ(computerChecks.load(), 0);
  EXPECT_THAT(logs, ::testing::Contains(HasSubstr("refused before its approval: screen_denied")));
}

// ---- File tools ----

TEST_F(LocalRouteTest, FileToolsThroughTheCore) {
  makeCore();
  auto r = route();
  r->policy["list_files"] = "allow";
  auto call = [&](const std::string& id, const std::string& tool, Input in) {
    return r->Call(base::Context::Background(), {.ID = id, .Name = tool, .Input = std::move(in)});
  };
  put(ws + "/w.txt", "x y x z x");
  auto res = call("e1", "edit", {{"file_path", "w.txt"}, {"old_string", "x"}, {"new_string", ""}, {"replace_all", true}});
  EXPECT_EQ(res.Text, "edited w.txt (3 replacements)");
  EXPECT_EQ(slurp(ws + "/w.txt"), " y  z ");
  res = call("e2", "edit", {{"file_path", "w.txt"}, {"old_string", "q"}, {"new_string", "r"}, {"replace_all", true}});
  EXPECT_EQ(res.Text, "old_string was not found");
  EXPECT_TRUE(res.IsError);
  res = call("e3", "edit", {{"file_path", "w.txt"}, {"new_string", "r"}, {"replace_all", true}});
  EXPECT_EQ(res.Text, "edit requires old_string and new_string");

  res = call("l1", "list_files", {});
  EXPECT_EQ(res.Outcome, "executed");
  EXPECT_EQ(res.Text, "tool \"list_files\" is not available on this computer");
  EXPECT_TRUE(call("l1", "list_files", {}).Replayed);

  // Grep groups by file, even when a name holds ":".
  put(ws + "/a:b.txt", "todo 1\nTODO 2\n");
  put(ws + "/c.txt", "todo 3\n");
  res = call("g1", "grep", {{"pattern", "todo"}, {"case_insensitive", true}, {"output_mode", "count"}});
  EXPECT_EQ(res.Text, "a:b.txt:2\nc.txt:1");
  res = call("g2", "grep", {{"pattern", "todo"}, {"output_mode", "files_with_matches"}});
  EXPECT_EQ(res.Text, "a:b.txt\nc.txt");

  put(ws + "/n.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n");
  res = call("rd", "read", {{"file_path", "n.txt"}, {"offset", 10.7}, {"limit", 1}});
  EXPECT_THAT(res.Text, StartsWith("10\n"));
}

// ---- bash ----

TEST_F(LocalRouteTest, BashAnswers) {
  makeCore();
  auto r = route();
  struct Case {
    std::string command, want;
    bool isError;
  };
  for (const auto& c : std::vector<Case>{{"echo hi", "hi\n\nexit_code: 0", false},
                                         {"exit 3", "exit_code: 3", false},
                                         {"kill -9 $$", "exit_code: -1", false},
                                         {"", "bash requires command", true}}) {
    auto res = bash(*r, "b-" + c.command, c.command);
    EXPECT_EQ(res.Text, c.want) << c.command;
    EXPECT_EQ(res.IsError, c.isError) << c.command;
    EXPECT_EQ(res.Outcome, "executed");
  }
  EXPECT_FALSE(exists(core->bashOutputDir("s1") + "/" + bashOutputName("s1", "b-echo hi")));
  // 2 MiB of output is cut to 1 MiB.
  auto big = bash(*r, "big", "head -c 2097152 /dev/zero | tr '\\0' a");
  EXPECT_EQ(big.Text, std::string(1048576, 'a') + "\n[truncated]\nexit_code: 0");

  // Without an open session.
  core->stop("acp", "s1");
  EXPECT_EQ(bash(*r, "gone", "true").Text, "session_not_active: the session is not open");
}

TEST_F(LocalRouteTest, BashWindowBackgroundAndCancel) {
  makeCore();
  auto r = route();
  auto res = bashAdvancing(*r, "slow", "echo started; sleep 60", {{"timeout", 10000}});
  ASSERT_TRUE(res.Background) << res.Text;
  EXPECT_FALSE(res.IsError);
  const std::string out = res.Background->OutputFile;
  EXPECT_EQ(res.Text, fmt::format("running in the background (pid {}), output in {}", res.Background->PID, out));
  EXPECT_EQ(out, core->bashOutputDir("s1") + "/" + bashOutputName("s1", "slow"));
  EXPECT_TRUE(core->background().hasLive("s1"));
  // Its file is read while it runs.
  ASSERT_TRUE(eventually([&] {
    return r->Call(base::Context::Background(), {.ID = "rd" + std::to_string(::rand()), .Name = "read",
                                                 .Input = {{"file_path", out}}})
               .Text.starts_with("started");
  }));
  // A path entering the folder and leaving it again is judged cleaned.
  EXPECT_FALSE(r->ownOutputFile(core->bashOutputDir("s1") + "/../x/" + bashOutputName("s1", "slow")).second);
  EXPECT_TRUE(r->ownOutputFile(core->bashOutputDir("s1") + "/./" + bashOutputName("s1", "slow")).second);
  // Replayed without a background record.
  auto again = bash(*r, "slow", "echo started; sleep 60", {{"timeout", 10000}});
  EXPECT_TRUE(again.Replayed);
  EXPECT_FALSE(again.Background);

  // Kill at the end of the window.
  res = bashAdvancing(*r, "killed", "sleep 60", {{"timeout", 10000}, {"on_timeout", "kill"}});
  EXPECT_EQ(res.Text, "tool timed out");
  EXPECT_TRUE(res.IsError);
  EXPECT_FALSE(exists(core->bashOutputDir("s1") + "/" + bashOutputName("s1", "killed")));

  // A cancelled call.
  auto [c, cancel] = base::WithCancel(base::Context::Background());
  auto fut = std::async(std::launch::async, [&, c = c] {
    return r->Call(c, {.ID = "cx", .Name = "bash", .Input = {{"command", "sleep 60"}}});
  });
  ASSERT_TRUE(eventually([&] { return ledger->call("cx").phase == "started"; }));
  cancel();
  res = fut.get();
  EXPECT_EQ(res.Text, "tool was canceled");

  // A cancelled turn kills its background command at once.
  cancelTurn();
  EXPECT_TRUE(eventually([&] { return !core->background().hasLive("s1"); }));
}

TEST_F(LocalRouteTest, CompletedTurnKeepsItsCommandUntilTheHour) {
  makeCore();
  auto r = route();
  auto res = bashAdvancing(*r, "slow", "sleep 600", {{"timeout", 1000}});
  ASSERT_TRUE(res.Background);
  r->completed = true;
  cancelTurn();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(core->background().hasLive("s1"));
  auto life = lifetime();
  ASSERT_TRUE(life);
  clock.AdvanceTo(life->Due);
  EXPECT_TRUE(eventually([&] { return !core->background().hasLive("s1"); }));
}

TEST_F(LocalRouteTest, CloseReapsBackgroundCommandsAndFiles) {
  makeCore();
  auto r = route();
  auto a = bashAdvancing(*r, "a", "sleep 600", {{"timeout", 1000}});
  auto b = bashAdvancing(*r, "b", "sleep 600 & wait", {{"timeout", 1000}});
  ASSERT_TRUE(a.Background && b.Background);
  EXPECT_NE(a.Background->OutputFile, b.Background->OutputFile);
  core->closeLocalSession("s1");
  EXPECT_FALSE(core->background().hasLive("s1"));
  EXPECT_TRUE(*base::GroupGone(static_cast<pid_t>(a.Background->PID)));
  EXPECT_TRUE(*base::GroupGone(static_cast<pid_t>(b.Background->PID)));
  EXPECT_FALSE(exists(a.Background->OutputFile));
  EXPECT_FALSE(exists(core->bashOutputDir("s1")));
}

TEST_F(LocalRouteTest, PlantedLinksLeaveTheirTargetsAlone) {
  makeCore(false);  // output beside the work, in .qev-bash
  auto r = route();
  const std::string elsewhere = dir.Join("elsewhere");
  stdfs::create_directories(elsewhere);
  put(elsewhere + "/keep", "keep");
  stdfs::create_symlink(elsewhere, ws + "/.qev-bash");
  auto res = bash(*r, "c1", "echo hi");
  EXPECT_THAT(res.Text, StartsWith("spawn bash: "));
  EXPECT_TRUE(res.IsError);
  EXPECT_EQ(slurp(elsewhere + "/keep"), "keep");
  EXPECT_FALSE(exists(elsewhere + "/" + bashOutputName("s1", "c1")));

  stdfs::remove(ws + "/.qev-bash");
  stdfs::create_directories(ws + "/.qev-bash");
  const std::string target = dir.Join("target");
  put(target, "precious");
  stdfs::create_symlink(target, ws + "/.qev-bash/" + bashOutputName("s1", "c2"));
  res = bash(*r, "c2", "echo hi");
  EXPECT_EQ(res.Text, "hi\n\nexit_code: 0");
  EXPECT_EQ(slurp(target), "precious");

  // A named pipe or a link at an output file is not read.
  core->Close();
  makeCore(true);
  auto r2 = route();
  const std::string outDir = core->bashOutputDir("s1");
  stdfs::create_directories(outDir);
  ASSERT_EQ(::mkfifo((outDir + "/fifo.out").c_str(), 0600), 0);
  stdfs::create_symlink(target, outDir + "/link.out");
  for (const auto* name : {"/fifo.out", "/link.out"}) {
    auto got = r2->Call(base::Context::Background(),
                        {.ID = std::string("rd") + name, .Name = "read", .Input = {{"file_path", outDir + name}}});
    EXPECT_EQ(got.Text, outDir + name + " is not a regular file");
    EXPECT_TRUE(got.IsError);
  }
}

// Runs in a re-run test program with a file-size limit (see below).
TEST_F(LocalRouteTest, FileSizeLimitChild) {
  if (!std::getenv("OSTREL_TEST_FSIZE_CHILD")) GTEST_SKIP() << "runs only as the child of FileSizeLimitGivesTheRealExit";
  makeCore();
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim{.rlim_cur = 65536, .rlim_max = 65536};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto r = route();
  auto p = r->prepareBash(base::Context::Background(), "big", {{"command", "head -c 1000000 /dev/zero | tr '\\0' a; exit 7"}});
  ASSERT_FALSE(p.refusal);
  auto ans = r->runBash(base::Context::Background(), "big", {{"command", "x"}}, p.plan);
  std::printf("RESULT-TAIL[%s]\n", ans.text.substr(ans.text.size() > 200 ? ans.text.size() - 200 : 0).c_str());
  std::printf("RESULT-SIZE[%zu]\n", ans.text.size());
}

TEST(LocalRouteFileSize, FileSizeLimitGivesTheRealExit) {
  // The child runs the one case, whatever shard this program runs as.
  std::string cmd = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX OSTREL_TEST_FSIZE_CHILD=1 /proc/" + std::to_string(::getpid()) +
                    "/exe --gtest_filter=LocalRouteTest.FileSizeLimitChild 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  EXPECT_THAT(out, HasSubstr("output incomplete: not all of the command's output could be written to its output "
                             "file\nexit_code: 7]"));
  EXPECT_THAT(out, HasSubstr("RESULT-SIZE[65"));
}

}  // namespace
}  // namespace qevexecutor
