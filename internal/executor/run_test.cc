#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/net/httpserver.h"
#include "base/json.h"
#include "base/process.h"
#include "base/procinfo.h"
#include "base/net/unix_socket.h"
#include "internal/executor/executor_testing.h"
#include "internal/executor/runner.h"
#include "internal/store/processes.h"
#include "internal/store/settings.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/session_context.h"
#include "qev-executor-sdk/sessionfiles/session_files.h"

namespace ostrel::executor {
namespace {

using namespace std::chrono_literals;

using testing::RunnerTest;
using A = detail::RunnerTestAccess;

// The test program runs with a machine id in its environment, as a service
// started by hand might: a runner whose credential is not machine-scoped must
// not send it, and must leave the environment alone.
constexpr const char* envMachineID = "m-from-environment";
class MachineIDEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("QEV_MACHINE_ID", envMachineID, 1); }
};
[[maybe_unused]] const auto* machineIDEnvironment = ::testing::AddGlobalTestEnvironment(new MachineIDEnvironment);

// A port nobody listens on.
uint16_t closedPort() {
  auto s = base::httpserver::NewServer({});
  EXPECT_TRUE(s);
  uint16_t port = (*s)->Port();
  (*s)->Close();
  return port;
}

// What a case does while its pass runs.
struct Pass {
  RunnerTest& t;
  testsupport::FakeExecutor& fx;
  base::FakeClock& clock;
  Runner& runner;
  base::CancelFunc cancel;
  std::shared_ptr<testsupport::FakeChannel> ch;  // the first control connection, once registered

  // Waits for the first connection's registration.
  void registered() {
    ASSERT_TRUE(t.states->WaitFor("registered"));
    ch = fx.WaitChannel(5s);
    ASSERT_TRUE(ch);
  }
};

class RunnerPassTest : public RunnerTest {
 protected:
  std::string markers() {
    auto rd = store::DB::OpenRead(base::Context::Background(), {.DataDir = tmp->Join("data")});
    if (!rd) return "unreadable";
    auto m = store::ReadMarkers(**rd, base::Context::Background());
    if (!m) return "unreadable";
    std::string out;
    if (m->Revoked) out += "revoked:" + m->Revoked->Reason;
    if (m->Replaced) out += "replaced:" + m->Replaced->Reason;
    return out;
  }
};

const std::string refusedReason = [] {
  std::string r = "Registration REFUSED\n\xc3\xa9t\xc3\xa9 ";
  while (r.size() < 100) r += 'x';
  return r;
}();

// How a pass ends, as the service sees it: what Run returns, the marker
// written, the states reported and the operation records.
TEST_F(RunnerPassTest, HowAPassEnds) {
  struct Case {
    const char* name;
    std::function<void(RunnerPassTest&, Options&)> setup;
    std::function<void(Pass&)> during;
    std::string result;  // the returned error's text; empty: none
    std::string marker;
    std::vector<std::string> states;
    std::vector<std::string> ops;  // after "start/ok//0"
    std::string refusal;           // the refused record's attributes, or empty
    bool fakeClock = false;
  };
  const std::vector<std::string> registeredOnly = {"connecting", "registered", "closed"};
  const std::vector<std::string> startOnly = {"connecting", "closed"};
  auto registerAnswers = [](std::string error) {
    return [error](RunnerPassTest& t, Options&) { t.fx->Answer("executor.register", error, true); };
  };
  const Case cases[] = {
      {"the service ends the pass", nullptr,
       [](Pass& p) {
         p.registered();
         p.cancel();
       },
       "", "", {"connecting", "registered", "draining", "closed"}, {"register/ok//0", "stop/ok//0"}},
      {"the service ends the pass while registering",
       [](RunnerPassTest& t, Options&) { t.fx->NoAnswer("executor.register"); },
       [](Pass& p) {
         auto ch = p.fx.WaitChannel(5s);
         ASSERT_TRUE(ch);
         ASSERT_TRUE(ch->Next(5s));  // the registration, unanswered
         p.cancel();
       },
       "", "", startOnly, {"stop/ok//0"}},
      {"credential rejected at registration",
       [](RunnerPassTest& t, Options&) { t.fx->QueueToken({.Status = 401, .Body = "no"}); }, nullptr, "",
       "revoked:credential_rejected", startOnly, {"stop/ok/revoked/0"}},
      {"refused: -32012", registerAnswers(R"({"code":-32012,"message":"capability_unavailable"})"), nullptr,
       "executor: registration refused", "", startOnly, {"stop/fail/registration_refused/1"}, "rpc_code=-32012"},
      {"refused: -32602", registerAnswers(R"({"code":-32602,"message":"bad"})"), nullptr,
       "executor: registration refused", "", startOnly, {"stop/fail/registration_refused/1"}, "rpc_code=-32602"},
      {"unavailable: -32009", registerAnswers(R"({"code":-32009,"message":"busy"})"), nullptr,
       "executor: registration temporarily unavailable", "", startOnly, {"start/fail/other/1"}},
      {"unavailable: -32004", registerAnswers(R"({"code":-32004,"message":"later"})"), nullptr,
       "executor: registration temporarily unavailable", "", startOnly, {"start/fail/other/1"}},
      {"start failed: -32001", registerAnswers(R"({"code":-32001,"message":"no"})"), nullptr,
       "executor: start failed", "", startOnly, {"start/fail/other/1"}},
      {"unavailable: token request 429",
       [](RunnerPassTest& t, Options&) { t.fx->QueueToken({.Status = 429, .Body = "slow down"}); }, nullptr,
       "executor: registration temporarily unavailable", "", startOnly, {"start/fail/other/1"}},
      {"unavailable: token answer announcing 10 GiB",
       [](RunnerPassTest& t, Options&) { t.fx->QueueToken({.DeclaredBytes = uint64_t{10} << 30}); }, nullptr,
       "executor: registration temporarily unavailable", "", startOnly, {"start/fail/token_response_too_large/1"}},
      {"unavailable: token answer past its size",
       [](RunnerPassTest& t, Options&) { t.fx->QueueToken({.OversizeBytes = (1 << 20) + 1}); }, nullptr,
       "executor: registration temporarily unavailable", "", startOnly, {"start/fail/token_response_too_large/1"}},
      {"unavailable: token answer a compressed bomb",
       [](RunnerPassTest& t, Options&) { t.fx->QueueToken({.GzipBombBytes = uint64_t{64} << 20}); }, nullptr,
       "executor: registration temporarily unavailable", "", startOnly, {"start/fail/token_response_invalid/1"}},
      {"unavailable: token answer not JSON",
       [](RunnerPassTest& t, Options&) { t.fx->QueueToken({.Body = "<html>"}); }, nullptr,
       "executor: registration temporarily unavailable", "", startOnly, {"start/fail/token_response_invalid/1"}},
      {"unavailable: token answer without a token",
       [](RunnerPassTest& t, Options&) { t.fx->QueueToken({.OmitToken = true}); }, nullptr,
       "executor: registration temporarily unavailable", "", startOnly, {"start/fail/token_response_invalid/1"}},
      {"unavailable: WebSocket opening 503", [](RunnerPassTest& t, Options&) { t.fx->RefuseUpgrade(503); }, nullptr,
       "executor: registration temporarily unavailable", "", startOnly, {"start/fail/other/1"}},
      {"start failed: WebSocket opening 403", [](RunnerPassTest& t, Options&) { t.fx->RefuseUpgrade(403); },
       nullptr, "executor: start failed", "", startOnly, {"start/fail/other/1"}},
      {"unavailable: service unreachable",
       [](RunnerPassTest&, Options& o) { o.BaseURL = "http://127.0.0.1:" + std::to_string(closedPort()); }, nullptr,
       "executor: registration temporarily unavailable", "", startOnly, {"start/fail/other/1"}},
      {"unavailable: no answer within the registration limit",
       [](RunnerPassTest& t, Options&) { t.fx->NoAnswer("executor.register"); },
       [](Pass& p) {
         auto ch = p.fx.WaitChannel(5s);
         ASSERT_TRUE(ch);
         ASSERT_TRUE(ch->Next(5s));
         p.clock.Advance(31s);
       },
       "executor: registration temporarily unavailable", "", startOnly, {"start/fail/timeout/1"}, "", true},
      {"client stopped cleanly", nullptr,
       [](Pass& p) {
         p.registered();
         ASSERT_FALSE(A::Client(p.runner).Stop(base::Context::Background(), "done"));
       },
       "", "", registeredOnly, {"register/ok//0", "stop/ok//0"}},
      {"replaced (close 4004)", nullptr,
       [](Pass& p) {
         p.registered();
         p.ch->Close(4004, "replaced by a newer connection");
       },
       "", "replaced:4004", registeredOnly, {"register/ok//0", "stop/ok/replaced/0"}},
      {"replaced, no database", [](RunnerPassTest&, Options& o) { o.Store = nullptr; },
       [](Pass& p) {
         p.registered();
         p.ch->Close(4004, "replaced");
       },
       "executor: marker was not recorded", "", registeredOnly, {"register/ok//0", "stop/fail/marker/1"}},
      {"replaced, the marker write fails", [](RunnerPassTest& t, Options&) { ASSERT_FALSE(t.db->Close()); },
       [](Pass& p) {
         p.registered();
         p.ch->Close(4004, "replaced");
       },
       "executor: marker was not recorded: other", "", registeredOnly, {"register/ok//0", "stop/fail/other/1"}},
      {"terminal close 4003", nullptr,
       [](Pass& p) {
         p.registered();
         p.ch->Close(4003, "executor retired");
       },
       "executor: client stopped", "", registeredOnly, {"register/ok//0", "stop/fail/close_4003/1"}},
      {"close 4002 for another reason reconnects", nullptr,
       [](Pass& p) {
         p.registered();
         p.ch->Close(4002, "maintenance");
         ASSERT_TRUE(p.t.WaitSDKKind("reconnecting", 1));
         p.cancel();
       },
       "", "", {"connecting", "registered", "draining", "closed"}, {"register/ok//0", "stop/ok//0"}},
      {"credential rejected while connected", nullptr,
       [](Pass& p) {
         p.registered();
         p.fx.QueueToken({.Status = 401, .Body = "revoked"});  // the reconnect's
         p.ch->Drop();
       },
       "", "revoked:credential_rejected", registeredOnly, {"register/ok//0", "stop/ok/revoked/0"}},
      {"registration refused while connected (close 4002 three times)", nullptr,
       [](Pass& p) {
         p.registered();
         auto ch = p.ch;
         for (size_t k = 1;; ++k) {
           ch->Close(4002, refusedReason);
           if (k == 3) break;
           ch = p.fx.WaitChannel(10s);
           ASSERT_TRUE(ch);
           ASSERT_TRUE(p.t.WaitSDKKind("registered", k + 1));
         }
       },
       "executor: registration refused", "", registeredOnly, {"register/ok//0", "stop/fail/registration_refused/1"},
       "close_code=4002 close_reason=" +
           safeReason("websocket: closed by peer: 4002 " + refusedReason)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a fresh executor service, database, log and states.
    Reset();
    // Deadlines of the fake clock become socket time-outs of the real one:
    // it starts at the real time. Only the case that drives the registration
    // limit runs on it; reconnects wait their real back-off (about a second).
    base::FakeClock clock(std::chrono::system_clock::now());
    Options o = Opts();
    if (c.fakeClock) o.Clock = &clock;
    o.StatePoll = std::chrono::hours(1000);  // the poll stays out of the sequences
    if (c.setup) c.setup(*this, o);
    auto r = Build(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto run = RunPass(**r, ctx);
    Pass p{*this, *fx, clock, **r, cancel, nullptr};
    if (c.during) c.during(p);
    if (run.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the pass did not end";
      cancel();
    }
    base::Error err = run.get();
    if (c.result.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.result);
    }
    if (c.result == "executor: registration refused") {
      EXPECT_TRUE(base::Is(err, ErrRegistrationRefused));
    }
    if (c.result == "executor: registration temporarily unavailable") {
      EXPECT_TRUE(base::Is(err, ErrRegistrationUnavailable));
    }
    if (c.result.starts_with("executor: marker was not recorded")) {
      EXPECT_TRUE(base::Is(err, detail::errMarkerNotRecorded));
    }
    EXPECT_EQ(markers(), c.marker);
    EXPECT_EQ(states->All(), c.states);
    std::vector<std::string> ops = {"start/ok//0"};
    ops.insert(ops.end(), c.ops.begin(), c.ops.end());
    EXPECT_EQ(Ops(), ops);
    std::string refusal;
    for (const auto& rec : LogRecords()) {
      if (rec.value("event", "") != "registration_refused") continue;
      EXPECT_EQ(rec["level"], "ERROR");
      EXPECT_EQ(rec["version"], "1.2.3");
      if (rec.contains("close_code"))
        refusal += "close_code=" + std::to_string(rec["close_code"].get<int>()) +
                   " close_reason=" + rec["close_reason"].get<std::string>();
      if (rec.contains("rpc_code")) refusal += "rpc_code=" + std::to_string(rec["rpc_code"].get<int>());
    }
    EXPECT_EQ(refusal, c.refusal);
    // No credential, folder or message of the channel reaches the log.
    std::string text = LogText();
    EXPECT_EQ(text.find(testing::TestToken), std::string::npos);
    EXPECT_EQ(text.find(tmp->path()), std::string::npos);
    EXPECT_EQ(text.find("connection lost"), std::string::npos);
    EXPECT_EQ(text.find("Registration REFUSED\n"), std::string::npos);
  }
}

// The registration as the cloud receives it.
TEST_F(RunnerPassTest, RegistrationFrame) {
  auto files = qevexecutor::SessionFiles::New({.Root = tmp->Join("sessions")});
  ASSERT_TRUE(files) << files.error().message();
  struct NoAdmission final : Admission {
    base::Result<AdmittedPtr> Admit(const base::Context&, int, const qevexecutor::ProcessContext&) override {
      return base::New("not here");
    }
  };
  Options o = Opts();
  o.Files = std::move(*files);
  o.BashWriteApproval = true;
  o.Admit = std::make_shared<NoAdmission>();
  o.Prepare = [](const base::Context&, const std::vector<std::string>&,
                 const std::vector<std::string>&) -> base::Result<Prepared> { return base::New("no"); };
  std::string root = o.Files->Root();
  auto r = Build(std::move(o));
  ASSERT_TRUE(r) << r.error().message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = RunPass(**r, ctx);
  ASSERT_TRUE(states->WaitFor("registered"));
  auto ch = fx->WaitChannel(5s);
  ASSERT_TRUE(ch);
  auto frames = ch->All();
  ASSERT_FALSE(frames.empty());
  auto reg = nlohmann::json::parse(frames[0]);
  ASSERT_EQ(reg["method"], "executor.register");
  auto params = reg["params"];
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  std::string machine = u.machine;
  std::string arch = machine == "x86_64" ? "amd64" : machine == "aarch64" ? "arm64" : machine;
  EXPECT_EQ(params["executor"], nlohmann::json({{"name", "ostrel"}, {"os", "linux"}, {"arch", arch}, {"version", "1.2.3"}}));
  auto caps = params["capabilities"];
  EXPECT_EQ(caps["shell"], nlohmann::json({{"enabled", false}}));
  EXPECT_EQ(caps["files"], nlohmann::json({{"enabled", false}}));
  EXPECT_FALSE(caps.contains("mcp")) << caps.dump();
  EXPECT_FALSE(caps.contains("local_mcp")) << caps.dump();
  EXPECT_EQ(caps["session_files"]["root"], root);
  EXPECT_EQ(caps["process"]["consent_wait_ms"], 120000);
  EXPECT_EQ(caps["process"]["write_approval"], true);
  EXPECT_EQ(caps["process"].value("file_transfer", false), false);
  EXPECT_TRUE(caps.contains("terminal"));
  // The token request carried the same description.
  auto tokens = fx->TokenRequests();
  ASSERT_EQ(tokens.size(), 1u);
  auto body = nlohmann::json::parse(tokens[0].Body);
  EXPECT_EQ(body["executor"]["os"], "linux");
  EXPECT_EQ(body["executor"]["arch"], arch);
  cancel();
  EXPECT_FALSE(run.get());
}

// The machine id goes out only with a machine-scoped credential; the
// environment's is never taken, and Build leaves the environment as it was.
TEST_F(RunnerPassTest, MachineIDOnlyWhenMachineScoped) {
  struct Case {
    const char* name;
    bool scoped;
    std::string path;
  };
  const Case cases[] = {
      {"not machine-scoped", false, "/api/v1/executors/token"},
      {"machine-scoped", true, "/v1/machines/m-own/token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Options o = Opts();
    o.MachineScopedToken = c.scoped;
    o.MachineID = "m-own";
    auto r = Build(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    const char* env = std::getenv("QEV_MACHINE_ID");
    ASSERT_NE(env, nullptr);
    EXPECT_STREQ(env, envMachineID);
    EXPECT_EQ(A::Client(**r).options().MachineID, c.scoped ? "m-own" : "");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto run = RunPass(**r, ctx);
    ASSERT_TRUE(states->WaitFor("registered"));
    cancel();
    EXPECT_FALSE(run.get());
    auto tokens = fx->TokenRequests();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].Path, c.path);
    EXPECT_EQ(tokens[0].Header.Get("Authorization"), "Bearer " + std::string(testing::TestToken));
  }
}

// The service's transport wrapper carries the client's requests; one that
// answers none leaves the transport as it was.
TEST_F(RunnerPassTest, WrapTransport) {
  struct counting final : base::http::Transport {
    explicit counting(std::shared_ptr<base::http::Transport> n) : next(std::move(n)) {}
    base::Result<base::http::Response> Do(const base::Context& ctx, base::http::Request req) override {
      paths->push_back(req.URL.substr(req.URL.find('/', 8)));
      return next->Do(ctx, std::move(req));
    }
    std::shared_ptr<base::http::Transport> next;
    std::shared_ptr<std::vector<std::string>> paths = std::make_shared<std::vector<std::string>>();
  };
  for (bool none : {false, true}) {
    SCOPED_TRACE(none ? "wrapper answers none" : "wrapper");
    Reset();
    auto seen = std::make_shared<std::shared_ptr<std::vector<std::string>>>();
    Options o = Opts();
    o.WrapTransport = [none, seen](std::shared_ptr<base::http::Transport> t) -> std::shared_ptr<base::http::Transport> {
      if (none) return nullptr;
      auto c = std::make_shared<counting>(std::move(t));
      *seen = c->paths;
      return c;
    };
    auto r = Build(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto run = RunPass(**r, ctx);
    ASSERT_TRUE(states->WaitFor("registered"));
    cancel();
    EXPECT_FALSE(run.get());
    if (none) {
      EXPECT_EQ(*seen, nullptr);
    } else {
      ASSERT_NE(*seen, nullptr);
      EXPECT_EQ(**seen, (std::vector<std::string>{"/api/v1/executors/token"}));
    }
  }
}

// The runner's session-context lookup is the client's: it asks the daemon
// API at the executor's origin with the machine credential.
TEST_F(RunnerPassTest, SessionContextsGoThroughTheClient) {
  Options o = Opts();
  o.MachineScopedToken = true;
  o.MachineID = "m-own";
  auto r = Build(std::move(o));
  ASSERT_TRUE(r) << r.error().message();
  auto contexts = (*r)->SessionContexts();
  ASSERT_NE(contexts, nullptr);
  auto got = contexts->SessionContextByID(base::Context::Background(), "s-1");
  ASSERT_FALSE(got);  // the fake serves no sessions
  EXPECT_TRUE(base::Is(got.error(), qevexecutor::ErrSessionContextNotFound)) << got.error().message();
  bool asked = false;
  for (const auto& req : fx->Server().Requests()) {
    if (!req.Path.starts_with("/api/v1/daemon/")) continue;
    asked = true;
    EXPECT_EQ(req.Header.Get("Authorization"), "Bearer " + std::string(testing::TestToken));
  }
  EXPECT_TRUE(asked);
}

// A client that stays ready is reported once, however often the state is
// polled; a change is reported when the poll sees it.
TEST_F(RunnerPassTest, StatePollReportsOnlyChanges) {
  fx->Answer("executor.register",
             R"({"executor_id":"exe_fake","connection_id":"c1","heartbeat_interval_ms":20,"lease_ttl_ms":60000,)"
             R"("protocol":"qev.executor.v1.1"})");
  Options o = Opts();
  o.StatePoll = 1ms;
  auto r = Build(std::move(o));
  ASSERT_TRUE(r) << r.error().message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = RunPass(**r, ctx);
  ASSERT_TRUE(states->WaitFor("registered"));
  auto ch = fx->WaitChannel(5s);
  ASSERT_TRUE(ch);
  // Five heartbeats at 20 ms: the state was polled about a hundred times.
  auto heartbeats = [&] {
    size_t n = 0;
    for (const auto& f : ch->All()) n += f.find("\"executor.heartbeat\"") != std::string::npos;
    return n;
  };
  for (auto until = std::chrono::steady_clock::now() + 10s; heartbeats() < 5;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "heartbeats: " << heartbeats();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(states->All(), (std::vector<std::string>{"connecting", "registered"}));
  ch->Drop();
  ASSERT_TRUE(states->WaitFor("disconnected"));
  cancel();
  EXPECT_FALSE(run.get());
  auto all = states->All();
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3),
            (std::vector<std::string>{"connecting", "registered", "disconnected"}));
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()), (std::vector<std::string>{"draining", "closed"}));
  for (size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i], all[i - 1]) << i;
  // The register record carries what the cloud granted.
  bool seen = false;
  for (const auto& rec : LogRecords()) {
    if (rec.value("op", "") != "register") continue;
    seen = true;
    EXPECT_EQ(rec["executor_id"], "exe_fake");
    EXPECT_EQ(rec["lease_ttl_ms"], 60000);
    EXPECT_EQ(rec["heartbeat_ms"], 20);
  }
  EXPECT_TRUE(seen);
}

// A shutdown drains: with nothing running it sweeps at once; a running group
// that ignores SIGTERM is stopped with SIGKILL and its row removed.
TEST_F(RunnerPassTest, ShutdownDrainsAndSweeps) {
  {
    SCOPED_TRACE("nothing running");
    auto r = Build(Opts());
    ASSERT_TRUE(r) << r.error().message();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto run = RunPass(**r, ctx);
    ASSERT_TRUE(states->WaitFor("registered"));
    auto began = std::chrono::steady_clock::now();
    cancel();
    EXPECT_FALSE(run.get());
    // Far inside the 30 s grace: nothing was waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    auto ch = fx->WaitChannel(5s);
    ASSERT_TRUE(ch);
    ASSERT_TRUE(ch->WaitGone(5s));
    bool closeSent = false;
    for (const auto& f : ch->All()) closeSent |= f.find("\"executor.close\"") != std::string::npos;
    EXPECT_TRUE(closeSent);
  }
  Reset();
  {
    SCOPED_TRACE("a group ignoring SIGTERM");
    std::string path = testsupport::FakeProgram("proc_sleeper");
    auto p = base::Process::Spawn({.Path = path, .Args = {path, "--ignore-term"}, .Stdout = base::Stdio::Pipe()});
    ASSERT_TRUE(p) << p.error().message();
    std::string ready;
    char ch = 0;
    while (::read((*p)->Stdout().fd(), &ch, 1) == 1 && ch != '\n') ready += ch;
    ASSERT_TRUE(ready.starts_with("ready")) << ready;
    pid_t pid = (*p)->Pid();
    auto started = base::ProcessStartTime(pid);
    ASSERT_TRUE(started) << started.error().message();
    auto bg = base::Context::Background();
    ASSERT_FALSE(store::InsertProcess(*db, bg, {.ProcessID = "p-1", .AgentSessionID = "s-1", .SessionMark = "s-1"}));
    ASSERT_FALSE(store::SetProcessStarted(*db, bg, "p-1", pid, (*p)->Pgid(), *started));

    Options o = Opts();
    o.Grace = 50ms;        // the drain stops waiting soon
    o.StopTimeout = 2s;    // SIGKILL after 1 s
    auto r = Build(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto run = RunPass(**r, ctx);
    ASSERT_TRUE(states->WaitFor("registered"));
    cancel();
    base::Error err = run.get();
    EXPECT_FALSE(err) << err.message();
    auto status = (*p)->Wait(bg);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->Signal, SIGKILL);
    auto rows = store::ListLiveProcesses(*db, bg);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(Ops(), (std::vector<std::string>{"start/ok//0", "register/ok//0", "stop/ok//0"}));
  }
  Reset();
  {
    SCOPED_TRACE("a launch that has not reported yet");
    auto bg = base::Context::Background();
    ASSERT_FALSE(store::InsertProcess(*db, bg, {.ProcessID = "p-2", .AgentSessionID = "s-2", .SessionMark = "s-2"}));
    auto r = Build(Opts());
    ASSERT_TRUE(r) << r.error().message();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto run = RunPass(**r, ctx);
    ASSERT_TRUE(states->WaitFor("registered"));
    cancel();
    ASSERT_TRUE(states->WaitFor("draining"));
    // The launch reports while the drain runs: its row is still there and
    // the drain waits for the command to end by itself.
    std::string path = testsupport::FakeProgram("proc_sleeper");
    auto p = base::Process::Spawn({.Path = path, .Args = {path}, .Stdout = base::Stdio::Pipe()});
    ASSERT_TRUE(p) << p.error().message();
    std::string ready;
    char ch = 0;
    while (::read((*p)->Stdout().fd(), &ch, 1) == 1 && ch != '\n') ready += ch;
    ASSERT_TRUE(ready.starts_with("ready")) << ready;
    auto started = base::ProcessStartTime((*p)->Pid());
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_FALSE(store::SetProcessStarted(*db, bg, "p-2", (*p)->Pid(), (*p)->Pgid(), *started))
        << "the drain swept a launch before it could report";
    ASSERT_FALSE((*p)->Signal(SIGTERM));
    auto status = (*p)->Wait(bg);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->Signal, SIGTERM);
    base::Error err = run.get();
    EXPECT_FALSE(err) << err.message();
    auto rows = store::ListLiveProcesses(*db, bg);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
  }
}

// The registration rule on the transport and the dialer: only token
// requests and WebSocket openings answered 408, 429 or 5xx are "unavailable";
// every other answer passes through as it came.
TEST_F(RunnerPassTest, RegistrationTransportAndDialer) {
  fx->Server().Handle("", "/other", [](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
    (void)base::httpserver::Reply(w, 503, "busy");
  });
  auto curl = base::http::NewCurlTransport({});
  ASSERT_TRUE(curl);
  RegistrationTransport t(*curl);
  auto bg = base::Context::Background();
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    int status;           // the fake's answer
    bool upgrade;         // sent with "Upgrade: WebSocket"
    bool unavailable;
  };
  const Case cases[] = {
      {"token 429", "POST", "/api/v1/executors/token", 429, false, true},
      {"machine token 503", "POST", "/v1/machines/m-1/token", 503, false, true},
      {"token 408", "POST", "/api/v1/executors/token", 408, false, true},
      {"token 401", "POST", "/api/v1/executors/token", 401, false, false},
      {"token 200", "POST", "/api/v1/executors/token", 200, false, false},
      {"other request 503", "GET", "/other", 503, false, false},
      {"opening 503", "GET", "/other", 503, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path.ends_with("/token")) fx->QueueToken({.Status = c.status, .Body = "x"});
    base::http::Request req{.Method = c.method, .URL = fx->BaseURL() + c.path};
    req.Header.Set("Authorization", "Bearer " + std::string(testing::TestToken));
    if (c.upgrade) req.Header.Set("Upgrade", "WebSocket");
    if (c.method == "POST") req.SetBody("{}");
    auto resp = t.Do(bg, std::move(req));
    if (c.unavailable) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(base::Is(resp.error(), ErrRegistrationUnavailable));
    } else {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->Status, c.status);
    }
  }
  // The client's transport never follows a redirect, even when asked to.
  fx->Server().Handle("", "/moved", [](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
    w.Header().Set("Location", "/other");
    (void)base::httpserver::Reply(w, 302, "");
  });
  auto noFollow = refuseRedirect(*curl);
  base::http::Request moved{.URL = fx->BaseURL() + "/moved", .FollowRedirects = true};
  auto resp = noFollow->Do(bg, std::move(moved));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 302);

  // The opening through the dialer.
  for (int status : {503, 429, 403}) {
    SCOPED_TRACE(status);
    fx->RefuseUpgrade(status);
    auto dial = registrationDialer(qevexecutor::WebSocketDialer({}));
    auto conn = dial(bg, {.Token = fx->IssueToken(), .WSURL = fx->ChannelURL()}, "qev.executor.v1.1",
                     {.Channel = "control"});
    ASSERT_FALSE(conn);
    EXPECT_EQ(base::Is(conn.error(), ErrRegistrationUnavailable), status != 403) << conn.error().message();
  }
}

// The classifiers on their own.
TEST(ExecutorClassifiers, RefusedUnavailableAndCause) {
  struct Case {
    const char* name;
    base::Error err;
    bool refused;
    bool unavailable;
  };
  const Case cases[] = {
      {"channel refusal", qevexecutor::ErrRegistrationRefused, true, false},
      {"rpc -32012", qevexecutor::NewRPCError(-32012, "x"), true, false},
      {"rpc -32602", base::Wrap(qevexecutor::NewRPCError(-32602, "x"), "register"), true, false},
      {"rpc -32009", qevexecutor::NewRPCError(-32009, "x"), false, true},
      {"rpc -32004", qevexecutor::NewRPCError(-32004, "x"), false, true},
      {"rpc -32001", qevexecutor::NewRPCError(-32001, "x"), false, false},
      {"close 4002 refused", qevexecutor::NewCloseError(4002, "x: REGISTRATION refused"), true, false},
      {"close 4002 other", qevexecutor::NewCloseError(4002, "maintenance"), false, false},
      {"deadline", base::Wrap(base::DeadlineExceeded, "register"), false, true},
      {"not sent", base::Wrap(base::http::ErrNotSent, "token"), false, true},
      {"network", base::Wrap(base::http::ErrNetwork, "read"), false, true},
      {"reset", base::Wrap(base::Errno(ECONNRESET), "read"), false, true},
      {"end of stream", base::unixsock::ErrEOF, false, true},
      {"own unavailable", ErrRegistrationUnavailable, false, true},
      {"plain", base::New("qevexecutor: register result protocol"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registrationRefused(c.err), c.refused);
    EXPECT_EQ(registrationUnavailable(c.err), c.unavailable);
  }
  EXPECT_TRUE(SameIdentity(causeErr(detail::errSweepFailed, {}), detail::errSweepFailed));
  base::Error e = causeErr(detail::errMarkerNotRecorded, base::PathError("open", "/secret/state.db",
                                                                         base::Errno(ENOLCK)));
  EXPECT_EQ(e.message(), "executor: marker was not recorded: locked");
  EXPECT_TRUE(base::Is(e, detail::errMarkerNotRecorded));

  struct reader final : ConnectionStateReader {
    std::string s;
    std::string State() const override { return s; }
  };
  EXPECT_EQ(registeredConnectionState(nullptr), "registered");
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"ready", "registered"},
                                                                          {"closed", "closed"},
                                                                          {"draining", "draining"},
                                                                          {"connecting", "connecting"},
                                                                          {"disconnected", "disconnected"},
                                                                          {"odd", "disconnected"}}) {
    reader rd;
    rd.s = in;
    EXPECT_EQ(registeredConnectionState(&rd), out) << in;
  }
}

}  // namespace
}  // namespace ostrel::executor
