// The service's small parts: the exit record, the lock phrase, the final
// status, the callback guard, the classifying secrets view, the run state,
// the graph's option defaults and its stop request.
#include <future>

#include "base/json.h"
#include "internal/ipc/client.h"
#include "internal/ipc/protocol.h"
#include "internal/executor/turns.h"
#include "internal/obs/log_capture.h"
#include "internal/service/service_testing.h"
#include "internal/service/account/tables.h"
#include "internal/service/wiring.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "internal/store/processes.h"
#include "internal/store/settings.h"
#include "testsupport/fake_product_api.h"

namespace ostrel::service {
namespace {

using namespace testing;

TEST(ServiceParts, ExitRecordHasSevenAttributesInOrder) {
  auto cap = std::make_shared<obs::testing::LogCapture>();
  logExit(obs::New(cap, obs::Level::Info), "stop", "ok", "restart", 75);
  auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& l = lines[0];
  std::vector<size_t> at;
  for (const char* k : {"\"msg\":\"executor\"", "\"event\":\"executor\"", "\"op\":\"stop\"", "\"result\":\"ok\"",
                        "\"exit_code\":75", "\"lease_ttl_ms\":0", "\"heartbeat_ms\":0", "\"err_kind\":\"restart\""}) {
    at.push_back(l.find(k));
    EXPECT_NE(at.back(), std::string::npos) << k << " in " << l;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << l;
  // Nothing without a logger.
  logExit(obs::Logger(), "stop", "ok", "", 0);
}

TEST(ServiceParts, LockedPhrase) {
  EXPECT_EQ(LockedPhrase(store::NewLockedError(42)), "service already running (pid 42)");
  EXPECT_EQ(LockedPhrase(base::Wrap(store::NewLockedError(7), "start")), "service already running (pid 7)");
  EXPECT_EQ(LockedPhrase(store::NewLockedError(0)), "service already running");
  EXPECT_EQ(LockedPhrase(base::New("other")), "service already running");
}

TEST(ServiceParts, FinalResult) {
  struct Case {
    bool ipcFailed, restarting;
    RunResult loop;
    int status;
  };
  const std::vector<Case> cases = {
      {false, false, {0, {}}, 0},
      {false, true, {0, {}}, 75},
      // A restart during a failing loop keeps the failure's status.
      {false, true, {1, ErrServiceFailed}, 1},
      {false, true, {3, executor::ErrNotPaired}, 3},
      // An IPC failure is 1 even when the loop ended cleanly.
      {true, false, {0, {}}, 1},
      {true, true, {0, {}}, 1},
  };
  for (const auto& c : cases) {
    auto cap = std::make_shared<obs::testing::LogCapture>();
    auto r = finalResult(cap->Logger(), c.ipcFailed, c.restarting, c.loop);
    EXPECT_EQ(r.Status, c.status) << c.ipcFailed << c.restarting << c.loop.Status;
    EXPECT_EQ(cap->With("executor").size(), c.status == 75 ? 1u : 0u);
  }
}

TEST(ServiceParts, LifecycleWaitsForRunningCallbacksWithinItsBound) {
  base::FakeClock clk;
  {
    Lifecycle l;
    EXPECT_TRUE(l.close(10s, clk));  // none running: at once
    EXPECT_FALSE(l.enter());
  }
  {
    auto l = std::make_shared<Lifecycle>();
    ASSERT_TRUE(l->enter());
    auto closed = std::async(std::launch::async, [l, &clk] { return l->close(10s, clk); });
    ASSERT_TRUE(clk.WaitTimer(10s));
    EXPECT_FALSE(l->enter());
    l->leave();
    EXPECT_TRUE(closed.get());
  }
  {
    auto l = std::make_shared<Lifecycle>();
    ASSERT_TRUE(l->enter());
    auto closed = std::async(std::launch::async, [l, &clk] { return l->close(10s, clk); });
    ASSERT_TRUE(clk.WaitTimer(10s));
    clk.Advance(10s);
    EXPECT_FALSE(closed.get());
    l->leave();
  }
}

// A secrets store that answers one scripted value or error, and can end a
// lifetime while it reads.
class ScriptedStore final : public keychain::Secrets {
 public:
  base::Error err;
  std::string value;
  base::CancelFunc endDuringRead;
  base::Error Delete(const base::Context&, std::string_view) override { return {}; }
  base::Result<keychain::SecretBytes> Get(const base::Context&, std::string_view) override {
    if (endDuringRead) endDuringRead();
    if (err) return err;
    return keychain::SecretBytes(std::string(value));
  }
  base::Error Put(const base::Context&, std::string_view, keychain::ByteView) override { return {}; }
  base::Error Add(const base::Context&, std::string_view, keychain::ByteView) override { return {}; }
};

TEST(ServiceParts, ClassifyingSecrets) {
  const auto bg = base::Context::Background();
  auto ended = base::WithCancel(bg);
  ended.second();
  struct Case {
    std::string name;
    base::Error err;
    std::string value;
    bool noInner = false;
    bool endedLifetime = false;
    bool endDuringRead = false;
    base::Error want;  // none: the value
  };
  const std::vector<Case> cases = {
      {"value", {}, "tok"},
      {"no store", {}, "", true, false, false, executor::ErrNotPaired},
      {"missing item", keychain::ErrNotFound, "", false, false, false, executor::ErrNotPaired},
      {"empty item", {}, "", false, false, false, executor::ErrNotPaired},
      {"locked", keychain::ErrLocked, "", false, false, false, executor::ErrCredentialLocked},
      {"other failure", base::New("io"), "", false, false, false, executor::ErrCredentialLocked},
      {"lifetime over", {}, "tok", false, true, false, base::Canceled},
      {"lifetime ends during the read", {}, "tok", false, false, true, base::Canceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<ScriptedStore>();
    store->err = c.err;
    store->value = c.value;
    std::optional<base::Context> lifetime;
    if (c.endedLifetime) lifetime = ended.first;
    std::shared_ptr<std::pair<base::Context, base::CancelFunc>> live;
    if (c.endDuringRead) {
      live = std::make_shared<std::pair<base::Context, base::CancelFunc>>(base::WithCancel(bg));
      lifetime = live->first;
      store->endDuringRead = live->second;
    }
    ClassifyingSecrets s(c.noInner ? nullptr : store, lifetime);
    auto got = s.Get(bg, "machine_token");
    if (!c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Reveal(), c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().message();
    }
  }
}

TEST(ServiceParts, RunState) {
  ServiceWorld w;
  base::FakeClock clk;
  auto db = std::shared_ptr<store::DB>(
      store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value());
  RunState st("1.2.3", db, clk);
  auto s0 = st.Snapshot();
  EXPECT_EQ(s0.Connection, "disconnected");
  EXPECT_EQ(s0.Credential, "missing");
  EXPECT_EQ(s0.Version, "1.2.3");
  EXPECT_EQ(s0.StartedAt, clk.Now());
  EXPECT_FALSE(st.Changed().TryTake());

  // The same pending list twice signals once.
  st.setPending({"computer_use"});
  EXPECT_TRUE(st.Changed().TryTake());
  st.setPending({"computer_use"});
  EXPECT_FALSE(st.Changed().TryTake());
  EXPECT_TRUE(st.hasPending("computer_use"));
  EXPECT_FALSE(st.hasPending("screen_live"));
  // Setters signal even with the same value; bursts coalesce into one.
  st.setConnection("disconnected");
  st.setCredential("ok");
  EXPECT_TRUE(st.Changed().TryTake());
  EXPECT_FALSE(st.Changed().TryTake());

  // Registered only with a harness and a registered connection; the live
  // process rows are counted.
  st.setBrain({.Enabled = true, .State = "ready", .Harness = "acp"});
  auto s1 = st.Snapshot();
  EXPECT_FALSE(s1.Brain.Registered);
  EXPECT_EQ(s1.Brain.PendingReconnect, std::vector<std::string>{"computer_use"});
  st.setConnection("registered");
  ASSERT_FALSE(store::InsertProcess(*db, base::Context::Background(),
                                    {.ProcessID = "p1", .AgentSessionID = "s1", .SessionMark = "m"}));
  auto s2 = st.Snapshot();
  EXPECT_TRUE(s2.Brain.Registered);
  EXPECT_EQ(s2.Processes, 1);
  // Working turns are counted from the registry.
  auto turns = executor::NewTurns();
  st.setTurns(turns);
  ASSERT_FALSE(executor::Open(turns.get(), "s1", "t1"));
  auto begun = executor::Begin(turns.get(), base::Context::Background(), "s1", "t1");
  ASSERT_TRUE(begun);
  EXPECT_EQ(st.Snapshot().Brain.TurnsRunning, 1);
}

TEST(ServiceParts, GraphDefaultsAndFailures) {
  EXPECT_EQ(orgRootBeside("/x/Tasks"), "/x/Organizations");
  EXPECT_EQ(orgRootBeside("/x/Tasks/"), "/x/Organizations");
  EXPECT_EQ(orgRootBeside("/Tasks"), "/Organizations");

  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string err;  // empty: builds
  };
  const std::vector<Case> cases = {
      {"trailing slash", [](Options& o) { o.ProductAPI = "https://api.example///"; }, ""},
      {"loopback http", [](Options& o) { o.ProductAPI = "http://127.0.0.1:8080"; }, ""},
      {"plain http elsewhere", [](Options& o) { o.ProductAPI = "http://api.example"; },
       "service: product api address is not usable"},
      {"user part", [](Options& o) { o.ProductAPI = "https://u@api.example"; },
       "service: product api address is not usable"},
      {"socket folder missing", [](Options& o) { o.SocketPath = "/nonexistent/x/service.sock"; }, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceWorld w;
    auto db = std::shared_ptr<store::DB>(
        store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value());
    auto o = w.Opts();
    o.TaskRoot = w.tmp.Join("t/Tasks");
    c.change(o);
    auto g = Wiring::New(db, o);
    if (c.err.empty()) {
      ASSERT_TRUE(g) << g.error().message();
      EXPECT_EQ((*g)->options().OrgRoot, w.tmp.Join("t/Organizations"));
      EXPECT_EQ((*g)->productAPI().back() == '/', false);
      EXPECT_EQ((*g)->home(), w.tmp.Join("home"));
      EXPECT_TRUE((*g)->admitter() && (*g)->gate() && (*g)->grantKeys() && (*g)->server() && (*g)->sessions() &&
                  (*g)->transferer() && (*g)->sandboxDriver());
      EXPECT_EQ(hostPlatform(), "linux");
      (*g)->close();
    } else {
      ASSERT_FALSE(g);
      if (c.err != "?") {
        EXPECT_EQ(g.error().message(), c.err);
      }
    }
  }
}

TEST(ServiceParts, StopSoonStopsTheLoopOnceAfterItsDelay) {
  ServiceWorld w;
  base::FakeClock clk;
  auto db = std::shared_ptr<store::DB>(
      store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value());
  auto o = w.Opts();
  o.Clock = &clk;
  auto g = Wiring::New(db, o).value();
  auto stops = std::make_shared<std::atomic<int>>(0);
  g->setStopLoop([stops] { stops->fetch_add(1); });
  const auto mark = clk.LastID();
  g->restartSoon();
  g->stopSoon();
  EXPECT_TRUE(g->restarting());
  auto t = clk.WaitTimer([mark](const base::FakeClock::Waiting& x) { return x.ID > mark; });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Delay, 200ms);
  clk.Advance(199ms);
  EXPECT_EQ(stops->load(), 0);
  clk.Advance(1ms);
  EXPECT_EQ(stops->load(), 1);
  EXPECT_EQ(clk.LastID(), t->ID);  // the second call armed nothing
  g->close();

  // Desktop mode ends the lease first: "update" for a restart, else
  // "disabled".
  for (bool restart : {false, true}) {
    ServiceWorld dw;
    auto ddb = std::shared_ptr<store::DB>(
        store::DB::Open(base::Context::Background(), {.DataDir = dw.tmp.Join("data")}).value());
    auto lease = std::make_shared<LeaseRecord>();
    auto dopts = dw.Opts();
    dopts.Clock = &clk;
    dopts.Desktop = std::make_shared<StandInLease>(lease);
    auto dg = Wiring::New(ddb, dopts).value();
    EXPECT_EQ(dg->state().credential(), "checking");
    if (restart) {
      dg->restartSoon();
    } else {
      dg->stopSoon();
    }
    EXPECT_EQ(lease->Reasons(), std::vector<std::string>{restart ? "update" : "disabled"});
    dg->close();
  }
}

TEST(ServiceParts, CloseCutsATurnAndACallbackThatNeverEndAtTheirBounds) {
  ServiceWorld w;
  base::FakeClock clk;
  auto db = std::shared_ptr<store::DB>(
      store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value());
  auto o = w.Opts();
  o.Clock = &clk;
  o.Times.TurnsWait = 3s;
  o.Times.CallbacksWait = 4s;
  std::shared_ptr<Wiring> g = Wiring::New(db, o).value();
  // A turn that never ends and a callback that never leaves.
  ASSERT_FALSE(executor::Open(g->turns().get(), "s1", "t1"));
  auto begun = executor::Begin(g->turns().get(), base::Context::Background(), "s1", "t1");
  ASSERT_TRUE(begun);
  ASSERT_TRUE(g->life()->enter());
  auto closed = std::async(std::launch::async, [g] { g->close(); });
  ASSERT_TRUE(clk.WaitTimer(3s));
  clk.Advance(3s);
  ASSERT_TRUE(clk.WaitTimer(4s));
  clk.Advance(4s);
  closed.get();
  auto turns = w.cap->With("turns did not end before the stop");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].Str("event"), "shutdown");
  EXPECT_EQ(turns[0].Get("wait_ms")->i64(), 3000);
  auto cbs = w.cap->With("turn callbacks did not end before the stop");
  ASSERT_EQ(cbs.size(), 1u);
  EXPECT_EQ(cbs[0].Get("wait_ms")->i64(), 4000);
  // The guard is closed: a late turn change does nothing.
  EXPECT_FALSE(g->life()->enter());
  g->life()->leave();
}

TEST(ServiceParts, MachineTokenAndDiagConfig) {
  ServiceWorld w;
  auto db = std::shared_ptr<store::DB>(
      store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value());
  auto o = w.Opts();
  o.TrustedDesktopExecutables = {"/a", "/b"};
  auto g = Wiring::New(db, o).value();
  EXPECT_EQ(g->machineToken(), "");
  w.PutToken(TestToken);
  EXPECT_EQ(g->machineToken(), TestToken);
  g->close();

  ::setenv("OSTREL_SUPERVISOR", "launchd", 1);
  auto d = diagConfig(o);
  ::unsetenv("OSTREL_SUPERVISOR");
  EXPECT_EQ(d.at("product_api").get<std::string>(), "https://api.example/");
  EXPECT_EQ(d.at("qev_base_url").get<std::string>(), o.BaseURL);
  EXPECT_EQ(d.at("executor_ws_url_set").get<bool>(), false);
  EXPECT_EQ(d.at("trusted_desktop_executables_count").get<int64_t>(), 2);
  EXPECT_EQ(d.at("supervisor").get<std::string>(), "launchd");
}

TEST(ServiceParts, DeviceMCPAndConsentRegistryJoinTheGraph) {
  for (bool desktop : {false, true}) {
    SCOPED_TRACE(desktop ? "desktop" : "plain");
    ServiceWorld w;
    auto db = std::shared_ptr<store::DB>(
        store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value());
    auto o = w.Opts();
    if (desktop) o.Desktop = std::make_shared<StandInLease>(std::make_shared<LeaseRecord>());
    auto g = Wiring::New(db, o).value();
    ASSERT_TRUE(g->deviceMCP() && g->screenCommands());

    // The executor gets the consent registry and the device MCP registry
    // only in desktop mode.
    auto eo = g->executorOptions();
    EXPECT_EQ(eo.ScreenCommands, desktop ? g->screenCommands() : nullptr);
    EXPECT_EQ(eo.DeviceMCP, desktop ? g->deviceMCP() : nullptr);
    const devicemcp::Key key{.Scope = {.User = "usr_1", .Device = "dev_1", .Space = "spc_1"}, .Service = "svc_1"};
    ASSERT_TRUE(g->deviceMCP()->Change(key, "rev-1", "emp-1", {.Transport = "stdio", .Command = "/bin/true"}));
    EXPECT_EQ(g->deviceMCP()->Allowed(key.Scope, "emp-1").size(), 1u);

    // A capture waiting for consent is a change notice.
    EXPECT_FALSE(g->changeNotice()->TryTake());
    auto [wctx, wcancel] = base::WithCancel(base::Context::Background());
    auto screens = g->screenCommands();
    auto waiting = std::async(std::launch::async, [screens, wctx] {
      return screens->Wait(wctx, "ses_1", {.Display = "main"});
    });
    auto [nctx, ncancel] = base::WithTimeout(base::Context::Background(), 20s);
    EXPECT_FALSE(g->changeNotice()->Wait(nctx));
    ncancel();
    EXPECT_EQ(screens->Waiting(), std::vector<std::string>{"ses_1"});
    wcancel();
    EXPECT_EQ(waiting.get(), "");

    // The device MCP methods exist on the socket in desktop mode only, in
    // the control group (which this test's peer is not in).
    auto [sctx, scancel] = base::WithCancel(base::Context::Background());
    auto* srv = g->server();
    auto serving = std::async(std::launch::async, [srv, sctx] { return srv->Serve(sctx); });
    auto c = ipc::Client::Dial(base::Context::Background(), o.SocketPath, "test");
    ASSERT_TRUE(c) << c.error().message();
    auto call = (*c)->Call(base::Context::Background(), "mcp.status", std::nullopt);
    ASSERT_FALSE(call);
    auto* e = base::As<ipc::Error>(call.error());
    ASSERT_TRUE(e) << call.error().message();
    EXPECT_EQ(e->Message, desktop ? "this client may not call the method" : "method not found")
        << call.error().message();
    // So do the lease's; its status is open to every peer.
    auto lease = (*c)->Call(base::Context::Background(), "service.desktop.status", std::nullopt);
    ASSERT_FALSE(lease);
    e = base::As<ipc::Error>(lease.error());
    ASSERT_TRUE(e) << lease.error().message();
    EXPECT_EQ(e->Message, desktop ? "not available yet" : "method not found");
    (void)(*c)->Close();
    scancel();
    g->close();
    (void)serving.get();
    EXPECT_FALSE(ipc::Client::Dial(base::Context::Background(), o.SocketPath, "test"));
  }
}

TEST(ServiceParts, ProductAPIBrowserReplayAndRouterJoinTheGraph) {
  auto api = testsupport::FakeProductAPI::Start().value();
  api->SetOverride("/v1/ping", {.Status = 200, .Body = R"({"ok":true})"});
  // The stored capture switch wins over the store's default; an unset one
  // keeps the default on.
  for (std::optional<bool> stored : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    SCOPED_TRACE(stored ? (*stored ? "stored on" : "stored off") : "unset");
    ServiceWorld w;
    auto db = std::shared_ptr<store::DB>(
        store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value());
    if (stored) {
      ASSERT_FALSE(store::SetBrowserReplayCaptureEnabled(*db, base::Context::Background(), *stored));
    }
    auto o = w.Opts();
    o.ProductAPI = api->BaseURL() + "/";
    auto asked = std::make_shared<std::atomic<int>>(0);
    o.BrainModel = [asked](const base::Context&) -> base::Result<brain::Model> {
      asked->fetch_add(1);
      return brain::ErrNoModel;
    };
    auto g = Wiring::New(db, o).value();

    // The product API client speaks to the product API address.
    ASSERT_TRUE(g->productClient());
    EXPECT_EQ(g->productClient()->Base(), api->BaseURL());
    std::string body;
    ASSERT_FALSE(g->productClient()->Do(base::Context::Background(), &body, {.Method = "GET", .Path = "/v1/ping"}));
    EXPECT_EQ(body, R"({"ok":true})");

    ASSERT_TRUE(g->browserReplay());
    EXPECT_EQ(g->browserReplay()->CaptureEnabled(), stored.value_or(true));
    // Applied, not written back.
    auto kept = store::BrowserReplayCaptureEnabled(*db, base::Context::Background());
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, stored.value_or(true));

    // The executor's model router is the graph's; a platform model's
    // request asks the model source for the gateway.
    auto eo = g->executorOptions();
    ASSERT_TRUE(g->router() && eo.Brain.Router);
    EXPECT_EQ(eo.Brain.Router->URL(), g->router()->URL());
    auto hc = base::http::NewCurlTransport().value();
    auto post = [&] {
      base::http::Request req;
      req.Method = "POST";
      req.URL = eo.Brain.Router->URL() + "/chat/completions";
      req.Header.Set("Content-Type", "application/json");
      eo.Brain.Router->Header(base::Context::Background(), req.Header);
      req.SetBody(R"({"model":"m1","messages":[]})");
      req.Timeout = 20s;
      return hc->Do(base::Context::Background(), std::move(req));
    };
    auto resp = post();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->Status, 503);
    // Once for the intranet keeper's device-model test, once for the gateway.
    EXPECT_EQ(asked->load(), 2);

    // Closed with the graph: nothing answers on its address any more.
    g->close();
    EXPECT_FALSE(post());
  }
}

TEST(ServiceParts, LogWatchPublishesEachStampChangeOnce) {
  ServiceWorld w;
  base::FakeClock clk;
  auto db = std::shared_ptr<store::DB>(
      store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value());
  auto o = w.Opts();
  o.Clock = &clk;
  auto g = Wiring::New(db, o).value();
  EXPECT_EQ(g->diagDir(), w.tmp.Join("data/diagnostics"));
  auto [sctx, scancel] = base::WithCancel(base::Context::Background());
  auto* srv = g->server();
  auto serving = std::async(std::launch::async, [srv, sctx] { return srv->Serve(sctx); });
  auto c = ipc::Client::Dial(base::Context::Background(), o.SocketPath, "test").value();
  auto sub = c->Subscribe(base::Context::Background(), {"logs.changed"});
  ASSERT_TRUE(sub) << sub.error().message();

  const std::string logDir = o.LogDir;
  auto append = [&](std::string_view line) {
    std::FILE* f = std::fopen((logDir + "/ostrel-20261217.log").c_str(), "a");
    ASSERT_TRUE(f);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  };
  auto tick = [&](uint64_t& mark) {
    auto t = clk.WaitTimer([mark](const base::FakeClock::Waiting& x) { return x.ID > mark && x.Delay == 1s; });
    ASSERT_TRUE(t);
    mark = t->ID;
    clk.Advance(1s);
  };
  // The mark comes before the watch starts: its first timer may be
  // scheduled before this thread runs on.
  uint64_t mark = clk.LastID();
  auto [wctx, wcancel] = base::WithCancel(base::Context::Background());
  auto watching = std::async(std::launch::async, [srv, logDir, wctx, &clk] {
    watchLogs(wctx, srv, logDir, 1s, clk);
  });
  // A failed assertion still ends the watch before its task is awaited.
  struct EndWatch {
    base::CancelFunc f;
    ~EndWatch() { f(); }
  } endWatch{wcancel};
  // Two lines within one period: one event.
  tick(mark);
  append("{\"a\":1}\n");
  append("{\"a\":2}\n");
  tick(mark);
  auto [rctx, rcancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto e = (*sub)->Recv(rctx);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Name, "logs.changed");
  // An unchanged stamp publishes nothing; the next change publishes again.
  tick(mark);
  append("{\"a\":3}\n");
  tick(mark);
  auto e2 = (*sub)->Recv(rctx);
  ASSERT_TRUE(e2) << e2.error().message();
  EXPECT_EQ(e2->Seq, e->Seq + 1);
  rcancel();
  wcancel();
  watching.get();
  (void)c->Close();
  scancel();
  g->close();
  (void)serving.get();

  // Without a log folder the watch ends at once.
  watchLogs(base::Context::Background(), nullptr, "", 1s, clk);
}

TEST(ServiceParts, StartUpTables) {
  struct Case {
    Pattern p;
    std::string_view text;
    bool match;
  };
  const std::vector<Case> cases = {
      {Pattern::ProjectID, "prj_a-B_9", true},
      {Pattern::ProjectID, "prj_", false},
      {Pattern::ProjectID, "prj_a\n", false},
      {Pattern::EmployeeID, "emp_x", true},
      {Pattern::EmployeeID, "prj_x", false},
      {Pattern::SpaceID, std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), true},
      {Pattern::SpaceID, "a b", false},
      {Pattern::IntranetID, "src_1", true},
      {Pattern::ConfirmID, "cfm_0123456789abcdef", true},
      {Pattern::ConfirmID, "cfm_0123456789ABCDEF", false},
      {Pattern::NetSession, "s.1-a_b", true},
      {Pattern::NetSession, ".s", false},
      {Pattern::FolderRef, "lfd_abcdefghijklmnopqrstuvwxyz", true},
      {Pattern::FolderRef, "lfd_abcdefghijklmnopqrstuvwxy1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Matches(c.p, c.text), c.match) << c.text;
  EXPECT_EQ(thisOSFor("darwin"), "macos");
  EXPECT_EQ(thisOSFor("linux"), "linux");
  EXPECT_EQ(thisOS(), "linux");
  EXPECT_EQ(helperKind("screen"), "screen_recording");
  EXPECT_EQ(helperKind("accessibility"), "accessibility");
  EXPECT_EQ(helperKind("mic"), std::nullopt);
  EXPECT_TRUE(publisherStep("first_frame"));
  EXPECT_FALSE(publisherStep("last_frame"));
}

}  // namespace
}  // namespace ostrel::service
