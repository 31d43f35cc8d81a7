// The method table on a real IPC server and socket, with the caller's class
// scripted by the server's Identify: the table's groups and "not available
// yet" methods, strict parameters, the status record and its publisher, and
// every service-level method with its failures.
#include "internal/service/rpc.h"

#include <cerrno>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>

#include <gtest/gtest.h>

#include "internal/confirm/gate.h"
#include "internal/executor/turns.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/client.h"
#include "internal/ipc/params.h"
#include "internal/ostrelapi/client.h"
#include "internal/service/hooks.h"
#include "internal/service/service_testing.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "internal/store/processes.h"
#include "internal/store/settings.h"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using testing::ServiceWorld;

// A pairer that answers what the test put in it.
struct FakePairer final : Pairer {
  base::Result<Pairing> Begin(const base::Context&, std::string_view name) override {
    began = std::string(name);
    return Pairing{.ID = "pr_1", .State = "waiting", .Token = "made", .ExpiresAt = "2026-12-17T00:00:00Z"};
  }
  base::Result<Pairing> Status(const base::Context&, std::string_view id) override {
    if (id != "pr_1") return ipc::NewError(base::rpc::ipc::NotFound, "pairing_not_found", "no such pairing", false);
    return Pairing{.ID = "pr_1", .State = "confirmed", .ExpiresAt = "2026-12-17T00:00:00Z"};
  }
  std::string LinkToken(std::string_view id) override { return "link-" + std::string(id); }
  std::optional<PairingSummary> Summary() override {
    return PairingSummary{.ID = "pr_1", .State = "waiting", .ExpiresAt = "2026-12-17T00:00:00Z"};
  }
  std::string began;
};

// Permissions whose request fails with a scripted error.
struct FailingPermissions final : Permissions {
  explicit FailingPermissions(base::Error e) : err(std::move(e)) {}
  PermissionStatus Check(const base::Context&) override { return {.Accessibility = "granted", .ScreenRecording = "denied"}; }
  base::Error Request(const base::Context&, std::string_view, std::function<void()>) override { return err; }
  base::Error err;
};

// A confirmation store that answers n pending rows, or a scripted error.
struct CountedConfirmations final : confirm::Store {
  base::Error ConfirmTx(const base::Context&, const std::function<base::Error(store::ConfirmTx&)>&) override {
    return base::New("not used");
  }
  base::Result<std::vector<store::Confirmation>> PendingConfirmations(const base::Context&, base::TimePoint) override {
    if (err) return err;
    return std::vector<store::Confirmation>(n);
  }
  base::Result<store::ConfirmationSweep> SweepConfirmations(const base::Context&, base::TimePoint,
                                                            base::TimePoint) override {
    return store::ConfirmationSweep{};
  }
  size_t n = 0;
  base::Error err;
};

// What the hooks of one table saw; outlives the table.
struct Hooks {
  std::atomic<int> enabled{0}, disabled{0}, restarted{0};
  base::Mutex mu;
  std::vector<std::string> stops GUARDED_BY(mu);
  base::Error stopErr GUARDED_BY(mu);
};

class Table : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::shared_ptr<store::DB>(
        store::DB::Open(base::Context::Background(), {.DataDir = w.tmp.Join("data")}).value());
    state = std::make_shared<RunState>("1.2.3", db, base::RealClock());
    local = std::make_unique<identity::Local>(w.tmp.Join("data"));
    api = ostrelapi::Client::New({.BaseURL = "https://api.example",
                                  .Transport = base::http::NewCurlTransport().value()})
              .value();
  }
  void TearDown() override {
    if (srv) srv->Close();
    if (serving.valid()) (void)serving.get();
  }

  RPCOptions Opts() {
    return RPCOptions{.Status = state,
                      .Store = db,
                      .Folders = api.get(),
                      .Secrets = w.keys,
                      .Local = local.get(),
                      .Private = {.Data = w.tmp.Join("data"), .Logs = w.tmp.Join("logs")},
                      .Version = "9.9.9",
                      .OnEnable = [h = hooks] { h->enabled++; },
                      .OnDisable = [h = hooks] { h->disabled++; },
                      .OnRestart = [h = hooks] { h->restarted++; },
                      .StopSessions = [h = hooks](const base::Context&, const std::string& id) {
                        std::lock_guard lk(h->mu);
                        h->stops.emplace_back(id);
                        return h->stopErr;
                      },
                      .Log = &w.logger};
  }

  // Makes the table from o and serves it.
  void Serve(RPCOptions o) {
    rpc = NewRPC(std::move(o)).value();
    srv = ipc::NewServer({.SocketPath = w.tmp.Join("run/s.sock"),
                          .Identify = [cls = cls, task = task](base::unixsock::Conn&) -> base::Result<ipc::Peer> {
                            return ipc::Peer{.UID = ::getuid(),
                                             .PID = ::getpid(),
                                             .Class = static_cast<ipc::Class>(cls->load()),
                                             .SameExe = true,
                                             .Task = task->load()};
                          },
                          .Version = "9.9.9"})
              .value();
    rpc->Register(srv.get());
    serving = std::async(std::launch::async, [s = srv.get()] { return s->Serve(base::Context::Background()); });
  }

  // One call as a peer of this class.
  base::Result<json::Value> Call(ipc::Class c, std::string_view method, std::optional<json::Value> params = {},
                                 bool asTask = false) {
    cls->store(static_cast<int>(c));
    task->store(asTask);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto client = TRY(ipc::Client::Dial(ctx, w.tmp.Join("run/s.sock"), "test"));
    auto got = client->Call(ctx, method, params);
    (void)client->Close();
    cancel();
    return got;
  }

  ServiceWorld w;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<RunState> state;
  std::unique_ptr<identity::Local> local;
  std::unique_ptr<ostrelapi::Client> api;
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  std::shared_ptr<std::atomic<int>> cls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> task = std::make_shared<std::atomic<bool>>(false);
  base::FakeClock drainClock;  // outlives the table's drain
  std::unique_ptr<RPC> rpc;
  std::unique_ptr<ipc::Server> srv;
  std::future<base::Error> serving;
};

// The answer's code, kind and message, or "ok".
std::string Outcome(const base::Result<json::Value>& r) {
  if (r) return "ok";
  const auto* e = base::As<ipc::Error>(r.error());
  if (!e) return "not an ipc error: " + r.error().message();
  return std::to_string(e->Code) + " " + e->Data.Code + " " + e->Message;
}

std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(Table, RequiredOptions) {
  auto o = Opts();
  o.Secrets = nullptr;
  auto r = NewRPC(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrRPCOptions));
  EXPECT_EQ(r.error().message(), "service: status, store, folder api, secrets and local identity are required");
}

TEST_F(Table, GroupsAndLaterMethods) {
  Serve(Opts());
  using C = ipc::Class;
  struct Case {
    std::string_view method;
    C cls;
    bool task;
    std::optional<json::Value> params;
    std::string want;
  };
  const std::string forbidden = "-32001 ipc_forbidden this client may not call the method";
  const std::string later = "-32005 not_available not available yet";
  const std::vector<Case> cases = {
      {"service.status", C::Local, true, {}, "ok"},
      {"permissions.check", C::Local, true, {}, "ok"},
      {"service.enable", C::Local, false, {}, forbidden},
      {"service.enable", C::Terminal, true, {}, forbidden},
      {"service.full_access.set", C::Local, true, json::Value{{"enabled", false}}, forbidden},
      {"service.full_access.set", C::Local, false, json::Value{{"enabled", false}}, "ok"},
      {"folders.add", C::Local, false, {}, forbidden},
      {"folders.trust", C::Desktop, false, {}, forbidden},
      {"folders.trust", C::UI, false, {}, later},
      {"folders.list", C::Local, false, {}, later},
      {"update.apply", C::Local, false, {}, "-32005 not_available this function is not available yet"},
      {"update.apply", C::Local, true, json::Value{{"cancel", true}}, forbidden},
      {"update.status", C::Local, true, {}, "ok"},
      {"service.unpair", C::Local, false, {}, forbidden},
      {"service.unpair", C::Terminal, true, {}, forbidden},
      {"diagnostics.bundle", C::Local, true, {}, "-32005 not_available this function is not available yet"},
      {"no.such", C::Terminal, false, {}, "-32601 method_not_found method not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(ipc::ClassWord(c.cls)) + (c.task ? " task" : ""));
    EXPECT_EQ(Outcome(Call(c.cls, c.method, c.params, c.task)), c.want);
  }
  // The hello lists every method and the five events.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto client = ipc::Client::Dial(ctx, w.tmp.Join("run/s.sock"), "test").value();
  auto sub = client->Subscribe(ctx, {"service.changed", "logs.changed", "session.unsandboxed", "confirm.requested",
                                     "task.changed"});
  EXPECT_TRUE(sub) << sub.error().message();
  (void)client->Close();
  cancel();
}

TEST_F(Table, StrictParameters) {
  struct Case {
    std::string raw;
    std::string want;  // "ok" or the error text
  };
  const std::vector<Case> cases = {
      {"", "ok"},
      {"null", "ok"},
      {" \n null \t", "ok"},
      {"{}", "ok"},
      {R"({"stop_active":true} {"x":1})", "ok"},  // only the first value is read
      {R"({"x":1})", "bad"},
      {R"({"stop_active":"yes"})", "bad"},
      {"[]", "bad"},
      {"7", "bad"},
      {"{", "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    struct P {
      bool StopActive = false;
    } p;
    auto err = [&] {
      auto v = ipc::ParamsValue(c.raw);
      if (!v) return v.error();
      if (!*v) return base::Error();
      json::Fields f(**v);
      f.Get("stop_active", p.StopActive);
      if (f.Strict()) return rpcerr::InvalidParams();
      return base::Error();
    }();
    if (c.want == "ok") {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      const auto* e = base::As<ipc::Error>(err);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Code, -32602);
      EXPECT_EQ(e->Data.Code, "invalid_params");
      EXPECT_EQ(e->Message, "the parameters are not valid");
    }
  }
}

TEST_F(Table, BadInput) {
  Serve(Opts());
  using C = ipc::Class;
  const std::string invalid = "-32602 invalid_params the parameters are not valid";
  struct Case {
    std::string_view method;
    C cls;
    std::optional<json::Value> params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"service.status", C::Local, json::Value{{"x", 1}}, "ok"},  // params ignored
      {"service.status", C::Local, json::Value("garbage"), "ok"},
      {"service.enable", C::Terminal, json::Value{{"x", 1}}, invalid},
      {"service.enable", C::Terminal, json::Value(nullptr), "ok"},
      {"service.restart", C::Terminal, json::Value::array(), invalid},
      {"permissions.check", C::Local, json::Value{{"kind", "screen"}}, invalid},
      {"logs.tail", C::Local, json::Value{{"lines", "5"}}, invalid},
      {"logs.tail", C::Local, json::Value{{"lines", 1.5}}, invalid},
      {"logs.tail", C::Local, json::Value{{"lines", -1}}, "-32602 invalid_params lines must be from 1 to 500"},
      {"logs.tail", C::Local, json::Value{{"lines", 501}}, "-32602 invalid_params lines must be from 1 to 500"},
      {"logs.tail", C::Local, json::Value{{"lines", 500}}, "ok"},
      {"logs.tail", C::Local, json::Value{{"lines", 0}}, "ok"},
      {"logs.tail", C::Local, json::Value{{"cursor", "garbage"}}, "-32602 invalid_params the cursor is not valid"},
      {"permissions.request", C::Local, json::Value{{"kind", "microphone"}},
       "-32602 invalid_params kind must be accessibility, screen, or computer_use"},
      {"permissions.request", C::Local, json::Value{{"kind", "screen"}, {"x", 1}}, invalid},
      {"service.full_access.set", C::Terminal, {}, "-32602 invalid_params enabled is required"},
      {"service.full_access.set", C::Terminal, json::Value{{"enabled", nullptr}},
       "-32602 invalid_params enabled is required"},
      {"service.full_access.set", C::Terminal, json::Value{{"enabled", "true"}}, invalid},
      {"service.full_access.set", C::Local, json::Value{{"enabled", true}},
       "-32001 ipc_forbidden turning full access on needs a terminal, the desktop, or the interface"},
      {"service.pair.begin", C::Terminal, json::Value{{"name", 5}}, invalid},
      {"update.apply", C::Terminal, json::Value{{"cancel", "yes"}}, invalid},
      {"update.apply", C::Terminal, json::Value{{"cancel", true}, {"force", true}}, invalid},
      {"update.status", C::Local, json::Value{{"cancel", true}}, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.params ? c.params->dump() : "none"));
    EXPECT_EQ(Outcome(Call(c.cls, c.method, c.params)), c.want);
  }
  // Nothing was switched on.
  EXPECT_FALSE(store::FullAccessAllowed(*db, base::Context::Background()).value());
}

TEST_F(Table, StatusRecord) {
  Serve(Opts());
  auto bare = Call(ipc::Class::Local, "service.status");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(Keys(*bare), (std::vector<std::string>{"version", "pid", "started_at", "paired", "connection", "credential",
                                                   "processes", "folders", "full_access_allowed", "brain"}));
  EXPECT_EQ((*bare)["version"], "1.2.3");  // the run state's
  EXPECT_EQ((*bare)["pid"], ::getpid());
  EXPECT_EQ((*bare)["paired"], false);

  w.Pair();
  auto ctx = base::Context::Background();
  ASSERT_FALSE(store::SetMarker(*db, ctx, store::MarkerRevoked, "server", {}));
  ASSERT_FALSE(store::SetMarker(*db, ctx, store::MarkerReplaced, "other", {}));
  ASSERT_FALSE(store::SetFullAccessAllowed(*db, ctx, true));
  state->setConnection("registered");
  auto full = Call(ipc::Class::Local, "service.status");
  ASSERT_TRUE(full);
  EXPECT_EQ(Keys(*full),
            (std::vector<std::string>{"version", "pid", "started_at", "paired", "device_id", "owner_user_id",
                                      "account_user_id", "server", "connection", "disabled", "credential", "processes",
                                      "folders", "full_access_allowed", "brain"}));
  EXPECT_EQ((*full)["device_id"], "dev_1");
  EXPECT_EQ((*full)["account_user_id"], "usr_1");
  EXPECT_EQ((*full)["connection"], "registered");
  EXPECT_EQ((*full)["disabled"], "replaced");  // replaced outranks revoked
  EXPECT_EQ((*full)["full_access_allowed"], true);
}

TEST_F(Table, StatusExtras) {
  auto o = Opts();
  auto pairer = std::make_shared<FakePairer>();
  o.Pairer = pairer;
  o.TaskShellPrivacy = [] { return true; };
  o.ComputerUse = [] {
    return std::optional<ComputerUseSummary>(
        ComputerUseSummary{.State = "unavailable", .Reason = "unsupported_platform", .Approval = "risky"});
  };
  o.DesktopStatus = [] { return std::optional<json::Value>(json::Value{{"phase", "active"}}); };
  Serve(o);
  auto st = Call(ipc::Class::Local, "service.status");
  ASSERT_TRUE(st);
  EXPECT_EQ(Keys(*st), (std::vector<std::string>{"desktop", "version", "pid", "started_at", "paired", "connection",
                                                 "credential", "processes", "folders", "full_access_allowed", "pairing",
                                                 "brain", "computer_use", "task_shell_privacy"}));
  EXPECT_EQ((*st)["pairing"].dump(), R"({"id":"pr_1","state":"waiting","expires_at":"2026-12-17T00:00:00Z"})");
  EXPECT_EQ((*st)["computer_use"].dump(),
            R"({"enabled":false,"state":"unavailable","reason":"unsupported_platform","approval":"risky"})");
}

TEST_F(Table, EnableClearsStopMarkers) {
  Serve(Opts());
  struct Case {
    std::vector<std::string_view> set;
    bool clearedDisabled, clearedReplaced, revoked;
  };
  const std::vector<Case> cases = {
      {{}, false, false, false},
      {{store::MarkerDisabled}, true, false, false},
      {{store::MarkerReplaced, store::MarkerDisabled}, true, true, false},
      {{store::MarkerRevoked}, false, false, true},
  };
  auto ctx = base::Context::Background();
  int calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.set));
    for (auto m : c.set) ASSERT_FALSE(store::SetMarker(*db, ctx, m, "test", {}));
    auto st = Call(ipc::Class::Terminal, "service.enable");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(hooks->enabled.load(), ++calls);
    auto m = store::ReadMarkers(*db, ctx).value();
    EXPECT_FALSE(m.Disabled);
    EXPECT_FALSE(m.Replaced);
    EXPECT_EQ(m.Revoked.has_value(), c.revoked);
    EXPECT_EQ(st->value("disabled", ""), c.revoked ? "revoked" : "");
    auto rec = w.cap->With("service enabled").back();
    EXPECT_EQ(rec.Get("service.cleared_disabled")->boolean(), c.clearedDisabled);
    EXPECT_EQ(rec.Get("service.cleared_replaced")->boolean(), c.clearedReplaced);
    EXPECT_EQ(rec.Get("service.revoked")->boolean(), c.revoked);
  }
}

TEST_F(Table, DisableOverRunningCommands) {
  Serve(Opts());
  auto ctx = base::Context::Background();
  auto marked = [&] { return store::ReadMarkers(*db, ctx).value().Disabled.has_value(); };

  // No live process: stop_active does not matter.
  auto st = Call(ipc::Class::Terminal, "service.disable", json::Value{{"stop_active", true}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ((*st)["disabled"], "user");
  EXPECT_EQ(hooks->disabled.load(), 1);
  {
    std::lock_guard lk(hooks->mu);
    EXPECT_TRUE(hooks->stops.empty());
  }
  ASSERT_FALSE(store::ClearMarker(*db, ctx, store::MarkerDisabled));

  // A live process without stop_active: refused, nothing changed.
  ASSERT_FALSE(store::InsertProcess(*db, ctx, {.ProcessID = "p1", .AgentSessionID = "s1", .SessionMark = "m"}));
  EXPECT_EQ(Outcome(Call(ipc::Class::Terminal, "service.disable")),
            "-32004 processes_active commands are still running; set stop_active to stop them");
  EXPECT_FALSE(marked());
  EXPECT_EQ(hooks->disabled.load(), 1);

  // The stop fails: its error unchanged, nothing changed.
  {
    std::lock_guard lk(hooks->mu);
    hooks->stopErr = ipc::NewError(base::rpc::InternalError, "stop_incomplete",
                                   "some of the task could not be stopped yet; try again", true);
  }
  EXPECT_EQ(Outcome(Call(ipc::Class::Terminal, "service.disable", json::Value{{"stop_active", true}})),
            "-32603 stop_incomplete some of the task could not be stopped yet; try again");
  EXPECT_FALSE(marked());

  // With stop_active: every session stopped, then disabled.
  {
    std::lock_guard lk(hooks->mu);
    hooks->stopErr = {};
  }
  st = Call(ipc::Class::Desktop, "service.disable", json::Value{{"stop_active", true}});
  ASSERT_TRUE(st) << st.error().message();
  {
    std::lock_guard lk(hooks->mu);
    EXPECT_EQ(hooks->stops, (std::vector<std::string>{"", ""}));
  }
  EXPECT_TRUE(marked());
  EXPECT_EQ(hooks->disabled.load(), 2);
  auto rec = w.cap->With("service disabled").back();
  EXPECT_EQ(rec.Get("service.stop_active")->boolean(), true);
  EXPECT_EQ(rec.Str("ipc.class"), "desktop");
}

TEST_F(Table, MissingHooksAndHelper) {
  auto o = Opts();
  o.OnRestart = nullptr;
  o.StopSessions = nullptr;
  o.Private.Logs = "";
  Serve(o);
  const std::string na = "-32005 not_available this function is not available yet";
  ASSERT_FALSE(store::InsertProcess(*db, base::Context::Background(),
                                    {.ProcessID = "p1", .AgentSessionID = "s1", .SessionMark = "m"}));
  EXPECT_EQ(Outcome(Call(ipc::Class::Terminal, "service.restart")), na);
  EXPECT_EQ(Outcome(Call(ipc::Class::Terminal, "service.disable", json::Value{{"stop_active", true}})), na);
  EXPECT_FALSE(store::ReadMarkers(*db, base::Context::Background()).value().Disabled);
  EXPECT_EQ(Outcome(Call(ipc::Class::Local, "logs.tail")), na);
  EXPECT_EQ(Outcome(Call(ipc::Class::Terminal, "service.pair.begin")), na);
  EXPECT_EQ(Outcome(Call(ipc::Class::Terminal, "service.pair.status", json::Value{{"pairing_id", "pr_1"}})), na);
  // The helper app is never available here.
  auto perms = Call(ipc::Class::Local, "permissions.check");
  ASSERT_TRUE(perms);
  EXPECT_EQ(perms->dump(), R"({"accessibility":"unknown","screen_recording":"unknown"})");
  EXPECT_EQ(Outcome(Call(ipc::Class::Local, "permissions.request", json::Value{{"kind", "screen"}})), na);
  auto warn = w.cap->With("permissions request failed").back();
  EXPECT_EQ(warn.Str("permission.kind"), "screen");
  EXPECT_EQ(warn.Str("ipc.class"), "local");
}

TEST_F(Table, RestartAndPermissionFailure) {
  auto o = Opts();
  o.Permissions = std::make_shared<FailingPermissions>(base::New("helper crashed"));
  Serve(o);
  auto r = Call(ipc::Class::Terminal, "service.restart");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), "{}");
  EXPECT_EQ(hooks->restarted.load(), 1);
  EXPECT_EQ(Outcome(Call(ipc::Class::UI, "permissions.request", json::Value{{"kind", "computer_use"}})),
            "-32603 internal internal error");
  EXPECT_EQ(Call(ipc::Class::Local, "permissions.check")->dump(),
            R"({"accessibility":"granted","screen_recording":"denied"})");
}

TEST_F(Table, Pairing) {
  auto o = Opts();
  auto pairer = std::make_shared<FakePairer>();
  o.Pairer = pairer;
  Serve(o);
  for (auto c : {ipc::Class::Terminal, ipc::Class::UI, ipc::Class::Desktop}) {
    SCOPED_TRACE(ipc::ClassWord(c));
    auto p = Call(c, "service.pair.begin", json::Value{{"name", "Mac"}});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(pairer->began, "Mac");
    EXPECT_EQ((*p)["pairing_id"], "pr_1");
    // Only the desktop app sees a token, and then the link's.
    if (c == ipc::Class::Desktop) {
      EXPECT_EQ((*p)["token"], "link-pr_1");
    } else {
      EXPECT_FALSE(p->contains("token"));
    }
  }
  auto st = Call(ipc::Class::Terminal, "service.pair.status", json::Value{{"pairing_id", "pr_1"}});
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["state"], "confirmed");
  EXPECT_EQ(Outcome(Call(ipc::Class::Terminal, "service.pair.status", json::Value{{"pairing_id", "pr_2"}})),
            "-32003 pairing_not_found no such pairing");
}

TEST_F(Table, LogsTailWithCursor) {
  Serve(Opts());
  const std::string file = w.tmp.Join("logs/ostrel-20261217.log");
  auto append = [&](std::string_view text) {
    std::FILE* f = std::fopen(file.c_str(), "a");
    ASSERT_TRUE(f);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  append("{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
  auto t = Call(ipc::Class::Local, "logs.tail", json::Value{{"lines", 2}});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ((*t)["lines"].dump(), R"(["{\"n\":2}","{\"n\":3}"])");
  append("{\"n\":4}\n");
  auto after = Call(ipc::Class::Local, "logs.tail", json::Value{{"cursor", (*t)["cursor"]}});
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["lines"].dump(), R"(["{\"n\":4}"])");
  auto none = Call(ipc::Class::Local, "logs.tail", json::Value{{"cursor", (*after)["cursor"]}});
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["lines"].empty());
  EXPECT_EQ((*none)["cursor"], (*after)["cursor"]);
}

TEST_F(Table, FullAccessByClass) {
  Serve(Opts());
  auto ctx = base::Context::Background();
  for (auto c : {ipc::Class::Terminal, ipc::Class::UI, ipc::Class::Desktop}) {
    SCOPED_TRACE(ipc::ClassWord(c));
    auto on = Call(c, "service.full_access.set", json::Value{{"enabled", true}});
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_EQ((*on)["full_access_allowed"], true);
    EXPECT_TRUE(store::FullAccessAllowed(*db, ctx).value());
    auto off = Call(ipc::Class::Local, "service.full_access.set", json::Value{{"enabled", false}});
    ASSERT_TRUE(off) << off.error().message();
    EXPECT_EQ((*off)["full_access_allowed"], false);
  }
  auto rec = w.cap->With("full access setting").back();
  EXPECT_EQ(rec.Str("ipc.class"), "local");
  EXPECT_EQ(rec.Get("full_access_allowed")->boolean(), false);
}

TEST_F(Table, StatusPublisher) {
  Serve(Opts());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto client = ipc::Client::Dial(ctx, w.tmp.Join("run/s.sock"), "test").value();
  auto sub = client->Subscribe(ctx, {"service.changed"}).value();
  auto [pctx, pcancel] = base::WithCancel(base::Context::Background());
  auto publishing = std::async(std::launch::async, [r = rpc.get(), pctx] { r->Run(pctx); });
  struct End {
    base::CancelFunc f;
    ~End() { f(); }
  } end{pcancel};

  // A change notice publishes the status...
  ASSERT_FALSE(store::SetFullAccessAllowed(*db, base::Context::Background(), true));
  rpc->NotifyChanged();
  auto e = sub->Recv(ctx);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Name, "service.changed");
  EXPECT_EQ(e->Params.Parse().value()["full_access_allowed"], true);
  // ...and so does a change of the run state.
  state->setConnection("connecting");
  for (;;) {
    auto next = sub->Recv(ctx);
    ASSERT_TRUE(next) << next.error().message();
    if (next->Params.Parse().value()["connection"] == "connecting") break;
  }
  pcancel();
  publishing.get();
  (void)client->Close();
  cancel();
}

TEST_F(Table, UpdateStatusCounts) {
  auto ctx = base::Context::Background();
  ASSERT_FALSE(store::InsertProcess(*db, ctx, {.ProcessID = "p1", .AgentSessionID = "s1", .SessionMark = "m"}));
  auto turns = executor::NewTurns();
  ASSERT_FALSE(executor::Open(turns.get(), "s1", "t1"));
  auto turn = executor::Begin(turns.get(), ctx, "s1", "t1").value();
  CountedConfirmations confirmations;
  confirmations.n = 2;
  auto gate = confirm::Gate::New(&confirmations);
  auto closed = std::shared_ptr<store::DB>(store::DB::Open(ctx, {.DataDir = w.tmp.Join("closed")}).value());
  ASSERT_FALSE(closed->Close());

  struct Case {
    std::string name;
    std::function<void(RPCOptions&)> edit;
    std::string want;  // the answer's JSON
  };
  const std::vector<Case> cases = {
      {"bare: one live process", [](RPCOptions&) {},
       R"({"draining":false,"busy":true,"processes":1,"turns":0,"transfers":0,"confirmations":0})"},
      {"every count",
       [&](RPCOptions& o) {
         o.Turns = turns;
         o.Transfers = [] { return int64_t{3}; };
         o.Confirm = gate.get();
       },
       R"({"draining":false,"busy":true,"processes":1,"turns":1,"transfers":3,"confirmations":2})"},
      {"unreadable processes", [&](RPCOptions& o) { o.Store = closed; },
       R"({"draining":false,"busy":true,"processes":0,"turns":0,"transfers":0,"confirmations":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Opts();
    c.edit(o);
    EXPECT_EQ(ToJSON(NewRPC(o).value()->updateStatus(ctx)).dump(), c.want);
  }

  // Idle once the work ended; unreadable confirmations keep it busy.
  turn.End();
  ASSERT_FALSE(store::DeleteProcess(*db, ctx, "p1"));
  auto o = Opts();
  o.Turns = turns;
  o.Confirm = gate.get();
  confirmations.n = 0;
  auto t = NewRPC(o).value();
  auto idle = t->updateStatus(ctx);
  EXPECT_FALSE(idle.Busy);
  EXPECT_EQ(idle.Turns, 0);
  confirmations.err = base::New("database is locked");
  auto unknown = t->updateStatus(ctx);
  EXPECT_TRUE(unknown.Busy);
  EXPECT_EQ(unknown.Confirmations, 0);
}

TEST_F(Table, UpdateApplyHoldsRenewsAndCancels) {
  auto& clk = drainClock;
  auto drain = std::make_shared<Drain>(&clk);
  auto o = Opts();
  o.Drain = drain;
  Serve(o);
  auto logged = [&] { return w.cap->With("update drain").size(); };

  // Cancelling with no window open answers idle and logs nothing.
  auto st = Call(ipc::Class::Terminal, "update.apply", json::Value{{"cancel", true}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->dump(),
            R"({"draining":false,"busy":false,"processes":0,"turns":0,"transfers":0,"confirmations":0})");
  EXPECT_EQ(logged(), 0u);

  // Opening logs once, with the caller's class; the answer is never a
  // refusal, even with work running.
  ASSERT_FALSE(store::InsertProcess(*db, base::Context::Background(),
                                    {.ProcessID = "p1", .AgentSessionID = "s1", .SessionMark = "m"}));
  st = Call(ipc::Class::Local, "update.apply", json::Value::object());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ((*st)["draining"], true);
  EXPECT_EQ((*st)["busy"], true);
  EXPECT_EQ((*st)["processes"], 1);
  ASSERT_EQ(logged(), 1u);
  auto rec = w.cap->With("update drain")[0];
  EXPECT_EQ(rec.Str("event"), "update_drain");
  EXPECT_EQ(rec.Get("draining")->boolean(), true);
  EXPECT_EQ(rec.Get("busy")->boolean(), true);
  EXPECT_EQ(rec.Str("peer_class"), "local");

  // A renewal 100 s later keeps the window until 120 s after it, and
  // logs nothing (the window was already open).
  clk.Advance(100s);
  ASSERT_TRUE(Call(ipc::Class::Local, "update.apply"));
  EXPECT_EQ(logged(), 1u);
  clk.Advance(119s);
  EXPECT_EQ((*Call(ipc::Class::Local, "update.status"))["draining"], true);
  clk.Advance(1s);
  EXPECT_EQ((*Call(ipc::Class::Local, "update.status"))["draining"], false);

  // A lapsed window opens again; cancel closes it, both logged.
  ASSERT_TRUE(Call(ipc::Class::Desktop, "update.apply"));
  st = Call(ipc::Class::Desktop, "update.apply", json::Value{{"cancel", true}});
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["draining"], false);
  EXPECT_FALSE(drain->Active());
  auto recs = w.cap->With("update drain");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].Get("draining")->boolean(), false);
  EXPECT_EQ(recs[2].Str("peer_class"), "desktop");
}

TEST_F(Table, DeviceKeyAndPairedDevice) {
  Serve(Opts());
  auto ctx = base::Context::Background();
  auto k1 = rpc->deviceKey(ctx);
  ASSERT_TRUE(k1) << k1.error().message();
  auto k2 = rpc->deviceKey(ctx);
  ASSERT_TRUE(k2);
  EXPECT_EQ(k1->get(), k2->get());  // cached
  auto stored = w.keys->Get(ctx, "device_key");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 32u);

  auto unpaired = rpc->pairedDevice();
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(Outcome(base::Result<json::Value>(std::unexpected(unpaired.error()))),
            "-32002 not_paired this computer is not paired yet");
  w.Pair();
  auto rec = rpc->pairedDevice();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->DeviceID, "dev_1");

  struct Case {
    base::Error stored;
    std::string want;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {keychain::ErrLocked, "-32005 credential_locked the keychain is locked or access was denied", true},
      {base::New("disk gone"), "-32603 internal cannot use the keychain", false},
      {base::PathError("write", "/d/key", base::Errno(ENOSPC)), "-32603 internal cannot use the keychain: the disk is full",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto o = Opts();
    o.Secrets = std::make_shared<testing::FailingSecrets>(c.stored);
    auto t = NewRPC(o).value();
    auto k = t->deviceKey(ctx);
    ASSERT_FALSE(k);
    EXPECT_EQ(Outcome(base::Result<json::Value>(std::unexpected(k.error()))), c.want);
    EXPECT_EQ(base::As<ipc::Error>(k.error())->Data.Retryable, c.retryable);
  }
  // A context that already ended answers its own error.
  auto o = Opts();
  o.Secrets = std::make_shared<testing::FailingSecrets>(base::New("unused"));
  auto t = NewRPC(o).value();
  auto [dctx, dcancel] = base::WithCancel(ctx);
  dcancel();
  auto k = t->deviceKey(dctx);
  ASSERT_FALSE(k);
  EXPECT_TRUE(base::Is(k.error(), base::Canceled));
}

}  // namespace
}  // namespace ostrel::service
