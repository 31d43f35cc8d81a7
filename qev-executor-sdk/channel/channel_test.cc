// The control channel end to end over the fake executor service: start and
// registration, stop and the service's close, request dispatch, sessions,
// the advertised capabilities and tool calls through the client's seams.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/mutex.h"
#include "qev-executor-sdk/channel/client_impl.h"
#include "testsupport/fake_executor.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using testsupport::FakeChannel;
using testsupport::FakeExecutor;

json::Value parse(const std::string& frame) { return json::Parse(frame, 64 << 20).value(); }

// The service's side of the channel: sends requests and picks frames out of
// what the client sent, keeping the others for later.
class Peer {
 public:
  explicit Peer(std::shared_ptr<FakeChannel> ch) : ch_(std::move(ch)) {}

  // The next frame that pred accepts.
  std::optional<json::Value> Take(const std::function<bool(const json::Value&)>& pred, base::Duration timeout = 5s) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (pred(*it)) {
        json::Value v = std::move(*it);
        kept_.erase(it);
        return v;
      }
    }
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto f = ch_->Next(std::chrono::duration_cast<base::Duration>(until - std::chrono::steady_clock::now()));
      if (!f) break;
      json::Value v = parse(*f);
      if (pred(v)) return v;
      kept_.push_back(std::move(v));
    }
    return std::nullopt;
  }
  std::optional<json::Value> Answer(const std::string& id) {
    return Take([&](const json::Value& v) { return v.value("id", "") == id && !v.contains("method"); });
  }
  std::optional<json::Value> Method(const std::string& method, base::Duration timeout = 5s) {
    return Take([&](const json::Value& v) { return v.value("method", "") == method; }, timeout);
  }
  // Sends a request and waits for its answer.
  std::optional<json::Value> Request(const std::string& method, const std::string& params) {
    std::string id = "s" + std::to_string(++n_);
    std::string frame = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + "\"";
    if (!params.empty()) frame += R"(,"params":)" + params;
    frame += "}";
    if (ch_->Send(frame)) return std::nullopt;
    return Answer(id);
  }
  FakeChannel& Channel() { return *ch_; }

 private:
  std::shared_ptr<FakeChannel> ch_;
  std::deque<json::Value> kept_;
  int n_ = 0;
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { fx = FakeExecutor::Start({}).value(); }
  void TearDown() override {
    if (client) (void)client->Stop(base::Context::Background(), "test over");
  }

  Options options() {
    return Options{.EnvironmentKey = "env-key",
                   .EnvironmentID = "env_1",
                   .Executor = {.Name = "mac", .OS = "linux"},
                   .BaseURL = fx->BaseURL(),
                   .RequestTimeout = 5s,
                   .ToolResultRetryBaseDelay = 1ms,
                   .OnToolResultLost =
                       [this](const ToolResultParams& r, const base::Error& err) {
                         std::lock_guard lock(mu);
                         lost.emplace_back(r, err);
                       },
                   .OnLog =
                       [this](const LogEvent& e) {
                         std::lock_guard lock(mu);
                         logs.push_back(e);
                       },
                   .LookupEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
  }

  // A started client and the service's side of its channel.
  void start(std::function<void(Options&)> edit = nullptr, std::function<void(Client&)> attach = nullptr) {
    Options o = options();
    if (edit) edit(o);
    client = NewClient(std::move(o)).value();
    if (attach) attach(*client);
    auto reg = client->Start(base::Context::Background());
    ASSERT_TRUE(reg.has_value()) << reg.error().message();
    peer = std::make_unique<Peer>(fx->WaitChannel(5s));
  }

  size_t countLogs(std::string_view level, std::string_view prefix) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& e : logs) n += e.Level == level && e.Message.starts_with(prefix);
    return n;
  }
  bool waitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; i++) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Frames of one method the client has sent so far on the channel.
  std::vector<json::Value> sent(const std::string& method) {
    std::vector<json::Value> out;
    for (const auto& f : peer->Channel().All()) {
      auto v = parse(f);
      if (v.value("method", "") == method) out.push_back(std::move(v));
    }
    return out;
  }

  std::unique_ptr<FakeExecutor> fx;
  std::shared_ptr<Client> client;
  std::unique_ptr<Peer> peer;
  base::Mutex mu;
  std::vector<LogEvent> logs;
  std::vector<std::pair<ToolResultParams, base::Error>> lost;
};

// ---- Start, registration, stop ----

TEST_F(ChannelTest, StartRegistersAndStopEnds) {
  auto signal = std::make_shared<Signal>();
  // What every handler and hook holds; Stop lets go of all of them.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> heldWeak = held;
  start(nullptr, [&](Client& c) {
    EXPECT_EQ(c.State(), ConnectionState::Disconnected);
    signal = c.RegisteredSignal();
    c.OnRequest("x.y", [held](const base::Context&, const json::RawValue&) -> base::Result<json::Value> { return {}; });
    c.SetToolHandler("t", [held](const base::Context&, const ToolCallParams&,
                                 const ProgressFunc&) -> base::Result<ToolResultParams> { return {}; });
    c.OnToolCallAccept([held](const ToolCallParams&) { return base::Error(); });
    c.AfterToolResult([held](const ToolCallParams&) {});
    c.OnSessionsLost([held](const std::vector<std::string>&) {});
    c.OnSessionAssign([held](const base::Context&, const SessionAssignParams&) -> base::Result<SessionAssignResult> {
      return SessionAssignResult{};
    });
    c.OnSessionStop([held](const base::Context&, const SessionStopParams&) -> base::Result<SessionStopResult> {
      return SessionStopResult{};
    });
  });
  held.reset();
  EXPECT_TRUE(signal->Raised());
  EXPECT_FALSE(client->RegisteredSignal()->Raised());
  EXPECT_EQ(client->State(), ConnectionState::Ready);
  EXPECT_EQ(StateName(client->State()), "ready");
  EXPECT_EQ(client->ConnectionID(), "conn_fake");
  EXPECT_EQ(countLogs("info", "executor registered as exe_fake"), 1u);
  EXPECT_EQ(peer->Channel().Channel, "control");
  EXPECT_EQ(peer->Channel().Subprotocol, "qev.executor.v1.1");

  auto reg = sent("executor.register");
  ASSERT_EQ(reg.size(), 1u);
  const json::Value& p = reg[0]["params"];
  EXPECT_EQ(p["protocol"], "qev.executor.v1.1");
  EXPECT_EQ(p["environment_id"], "env_1");
  EXPECT_EQ(p["executor"]["name"], "mac");
  EXPECT_EQ(json::Encode(p["capabilities"]).value(),
            R"({"shell":{"enabled":false},"files":{"enabled":false},"max_control_frame_bytes":8388608})");
  EXPECT_FALSE(p.contains("resume"));  // nothing to resume on a first registration

  auto again = client->Start(base::Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "qevexecutor: client already started");

  EXPECT_FALSE(client->Stop(base::Context::Background(), "service stopping"));
  EXPECT_TRUE(client->Done()->Raised());
  EXPECT_FALSE(client->Err());
  EXPECT_EQ(client->State(), ConnectionState::Closed);
  auto close = peer->Method("executor.close");
  ASSERT_TRUE(close);
  EXPECT_FALSE(close->contains("id"));
  EXPECT_EQ((*close)["params"]["reason"], "service stopping");
  ASSERT_TRUE(peer->Channel().WaitGone(5s));
  ASSERT_TRUE(peer->Channel().ClientClose());
  EXPECT_EQ(peer->Channel().ClientClose()->Code, 1000);
  EXPECT_EQ(peer->Channel().ClientClose()->Reason, "service stopping");
  EXPECT_EQ(detail::ClientTestAccess::Tasks(*client), 0u);
  EXPECT_TRUE(heldWeak.expired());

  EXPECT_FALSE(client->Stop(base::Context::Background(), "again"));
  EXPECT_TRUE(base::Is(client->Start(base::Context::Background()).error(), ErrClientStopped));
}

TEST_F(ChannelTest, ExecutorCloseEndsTheClient) {
  start();
  ASSERT_FALSE(peer->Channel().Send(R"({"jsonrpc":"2.0","method":"executor.close","params":{"reason":"bye"}})"));
  ASSERT_FALSE(client->Done()->Wait(base::Context::Background()));
  EXPECT_FALSE(client->Err());
  EXPECT_EQ(client->State(), ConnectionState::Closed);
  ASSERT_TRUE(peer->Channel().WaitGone(5s));
  EXPECT_EQ(peer->Channel().ClientClose()->Reason, "executor.close");
  // Stop after the end sends nothing more and leaves no task behind.
  EXPECT_FALSE(client->Stop(base::Context::Background(), "late"));
  EXPECT_EQ(detail::ClientTestAccess::Tasks(*client), 0u);
}

TEST_F(ChannelTest, RegistrationAnswers) {
  struct Case {
    const char* name;
    std::string protocol;  // the client's
    std::string answer;
    bool isError = false;
    std::string err;  // empty: Start succeeds
  };
  const std::string base = R"({"executor_id":"exe_1","connection_id":"conn_1")";
  const Case cases[] = {
      {"missing protocol", "", base + "}", false,
       R"(qevexecutor: register result protocol "", need qev.executor.v1.1)"},
      {"other protocol", "", base + R"(,"protocol":"qev.executor.v1"})", false,
       R"(qevexecutor: register result protocol "qev.executor.v1", need qev.executor.v1.1)"},
      {"older client accepts none", "qev.executor.v1", base + "}"},
      {"refused", "", R"({"code":-32602,"message":"machine executors need a capability"})", true,
       "qevexecutor: json-rpc error -32602: machine executors need a capability"},
      {"undecodable", "", R"({"executor_id":7,"protocol":"qev.executor.v1.1"})", false,
       "qevexecutor: decode executor.register result"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    fx->Answer("executor.register", cs.answer, cs.isError);
    fx->SelectSubprotocol(cs.protocol.empty() ? std::string(ProtocolV1_1) : cs.protocol);
    Options o = options();
    o.Protocol = cs.protocol;
    auto c = NewClient(std::move(o)).value();
    auto reg = c->Start(base::Context::Background());
    auto ch = fx->WaitChannel(5s);
    ASSERT_TRUE(ch);
    if (cs.err.empty()) {
      ASSERT_TRUE(reg.has_value()) << reg.error().message();
      EXPECT_EQ(reg->ConnectionID, "conn_1");
      EXPECT_EQ(c->State(), ConnectionState::Ready);
    } else {
      ASSERT_FALSE(reg.has_value());
      EXPECT_TRUE(reg.error().message().starts_with(cs.err)) << reg.error().message();
      if (cs.isError) {
        EXPECT_EQ(base::As<RPCError>(reg.error())->Code, -32602);
      }
      EXPECT_EQ(c->State(), ConnectionState::Disconnected);
      ASSERT_TRUE(ch->WaitGone(5s));
      ASSERT_TRUE(ch->ClientClose());
      EXPECT_EQ(ch->ClientClose()->Code, 1011);
      EXPECT_EQ(ch->ClientClose()->Reason, "registration failed");
    }
    (void)c->Stop(base::Context::Background(), "next");
  }
  // Token failures come back unchanged and leave the client startable.
  fx->SelectSubprotocol(std::string(ProtocolV1_1));
  fx->QueueToken({.Status = 500, .Body = "down"});
  auto c = NewClient(options()).value();
  auto reg = c->Start(base::Context::Background());
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().message(), "qevexecutor: token request failed: 500 Internal Server Error: down");
  EXPECT_EQ(c->State(), ConnectionState::Disconnected);
  fx->Answer("executor.register", R"({"executor_id":"e","connection_id":"c2","protocol":"qev.executor.v1.1"})");
  ASSERT_TRUE(c->Start(base::Context::Background()).has_value());
  (void)c->Stop(base::Context::Background(), "done");

  // A token endpoint that holds its answer fails Start at RequestTimeout,
  // also when the caller's context has no end.
  fx->QueueToken({.Delay = 60s});
  Options slow = options();
  slow.RequestTimeout = 300ms;
  auto s = NewClient(std::move(slow)).value();
  auto start = std::chrono::steady_clock::now();
  auto late = s->Start(base::Context::Background());
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), base::DeadlineExceeded)) << late.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(s->State(), ConnectionState::Disconnected);
}

TEST_F(ChannelTest, CloudDurationsSaturate) {
  struct Case {
    const char* answer;
    base::Duration heartbeat;
    base::Duration lease;
  };
  const Case cases[] = {
      {R"("heartbeat_interval_ms":5000,"lease_ttl_ms":90000)", 5s, 90s},
      {R"("heartbeat_interval_ms":0,"lease_ttl_ms":0)", 15s, 60s},  // the option and the default lease stay
      {R"("heartbeat_interval_ms":9223372036854775807,"lease_ttl_ms":9223372036854775000)", MaxCloudDuration,
       MaxCloudDuration},
      {R"("heartbeat_interval_ms":-5,"lease_ttl_ms":-1)", 15s, 60s},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.answer);
    fx->Answer("executor.register", std::string(R"({"executor_id":"e","connection_id":"c","protocol":"qev.executor.v1.1",)") +
                                        cs.answer + "}");
    auto c = NewClient(options()).value();
    ASSERT_TRUE(c->Start(base::Context::Background()).has_value());
    auto [hb, lease] = detail::ClientTestAccess::Periods(*c);
    EXPECT_EQ(hb, cs.heartbeat);
    EXPECT_EQ(lease, cs.lease);
    (void)c->Stop(base::Context::Background(), "next");
  }
  EXPECT_EQ(CloudMillis(0), base::Duration::zero());
  EXPECT_EQ(CloudMillis(1500), 1500ms);
  EXPECT_EQ(CloudMillis(std::numeric_limits<int64_t>::max()), MaxCloudDuration);
}

TEST_F(ChannelTest, ResumeRecordAndAgentInEveryRegistration) {
  start(nullptr, [](Client& c) {
    c.AttachAgent([] { return json::Value{{"enabled", true}, {"models", {"m1"}}}; });
  });
  ASSERT_TRUE(peer->Request("session.assign", R"({"session_id":"ses_1","work_id":"w"})"));
  // A new connection (as a reconnect makes it) carries what to resume.
  ASSERT_FALSE(detail::ClientTestAccess::Connect(*client, base::Context::Background()));
  auto second = std::make_unique<Peer>(fx->WaitChannel(5s));
  auto regs = std::vector<json::Value>{parse(peer->Channel().All().front())};
  for (const auto& f : second->Channel().All()) regs.push_back(parse(f));
  ASSERT_GE(regs.size(), 2u);
  EXPECT_EQ(regs[0]["method"], "executor.register");
  EXPECT_EQ(regs[1]["method"], "executor.register");
  for (const auto& r : regs) EXPECT_EQ(json::Encode(r["params"]["capabilities"]["agent"]).value(), R"({"enabled":true,"models":["m1"]})");
  EXPECT_EQ(json::Encode(regs[1]["params"]["resume"]).value(),
            R"({"executor_id":"exe_fake","last_connection_id":"conn_fake","active_sessions":["ses_1"]})");
  EXPECT_EQ(regs[0]["id"], "req_1");
  EXPECT_EQ(regs[1]["id"], "req_2");  // ids go on across connections
}

// A Conn around the dialed one that records both directions and may rewrite
// what it reads, as the runner's wrapper does.
struct InspectingConn : Conn {
  std::unique_ptr<Conn> inner;
  std::shared_ptr<std::vector<std::string>> seen;
  std::shared_ptr<base::Mutex> mu;
  base::Error Close(int code, std::string_view reason) override { return inner->Close(code, reason); }
  base::Result<std::string> Read(const base::Context& ctx) override {
    auto m = TRY(inner->Read(ctx));
    {
      std::lock_guard lock(*mu);
      seen->push_back("in " + m);
    }
    if (auto at = m.find(R"("lease_id":"l1")"); at != std::string::npos) m.replace(at, 15, R"("lease_id":"l2")");
    return m;
  }
  std::string Subprotocol() const override { return inner->Subprotocol(); }
  base::Error Write(const base::Context& ctx, std::string_view data) override {
    {
      std::lock_guard lock(*mu);
      seen->push_back("out " + std::string(data));
    }
    return inner->Write(ctx, data);
  }
};

TEST_F(ChannelTest, WrappedDialSeesEveryFrame) {
  auto seen = std::make_shared<std::vector<std::string>>();
  auto seenMu = std::make_shared<base::Mutex>();
  std::string gotLease;
  start(
      [&](Options& o) {
        Dialer inner = WebSocketDialer({});
        o.Dial = [inner, seen, seenMu](const base::Context& ctx, const ExecutorTokenResponse& tok, const std::string& proto,
                                       const ChannelTarget& target) -> base::Result<std::unique_ptr<Conn>> {
          auto c = TRY(inner(ctx, tok, proto, target));
          auto w = std::make_unique<InspectingConn>();
          w->inner = std::move(c);
          w->seen = seen;
          w->mu = seenMu;
          return std::unique_ptr<Conn>(std::move(w));
        };
      },
      [&](Client& c) {
        c.ServeDesktopControl([&](const base::Context&, const json::RawValue& params) -> base::Result<json::Value> {
          gotLease = params.Parse()->value("lease_id", "");
          return json::Value{{"ok", true}};
        });
      });
  auto ans = peer->Request("screen.control", R"({"lease_id":"l1"})");
  ASSERT_TRUE(ans);
  EXPECT_EQ(gotLease, "l2");
  std::lock_guard lock(*seenMu);
  ASSERT_GE(seen->size(), 4u);
  EXPECT_TRUE((*seen)[0].starts_with(R"(out {"jsonrpc":"2.0","id":"req_1","method":"executor.register")"));
  EXPECT_TRUE((*seen)[1].starts_with(R"(in {"jsonrpc":"2.0","id":"req_1","result":)"));
  EXPECT_EQ(seen->back(), R"(out {"jsonrpc":"2.0","id":"s1","result":{"ok":true}})");
}

// A Conn whose writes stall, once told to, until their deadline.
struct StallingConn : Conn {
  std::unique_ptr<Conn> inner;
  std::shared_ptr<std::atomic<bool>> stall;
  base::Error Close(int code, std::string_view reason) override { return inner->Close(code, reason); }
  base::Result<std::string> Read(const base::Context& ctx) override { return inner->Read(ctx); }
  std::string Subprotocol() const override { return inner->Subprotocol(); }
  base::Error Write(const base::Context& ctx, std::string_view data) override {
    if (!*stall) return inner->Write(ctx, data);
    (void)ctx.Sleep(base::Duration::max());
    return ctx.Err();
  }
};

TEST_F(ChannelTest, HeartbeatClosesAConnectionWhoseWritesTimeOut) {
  auto stall = std::make_shared<std::atomic<bool>>(false);
  start([&](Options& o) {
    o.HeartbeatInterval = 50ms;
    o.RequestTimeout = 300ms;
    Dialer inner = WebSocketDialer({});
    o.Dial = [inner, stall](const base::Context& ctx, const ExecutorTokenResponse& tok, const std::string& proto,
                            const ChannelTarget& target) -> base::Result<std::unique_ptr<Conn>> {
      auto c = TRY(inner(ctx, tok, proto, target));
      auto w = std::make_unique<StallingConn>();
      w->inner = std::move(c);
      w->stall = stall;
      return std::unique_ptr<Conn>(std::move(w));
    };
  });
  *stall = true;
  ASSERT_TRUE(peer->Channel().WaitGone(20s));
  ASSERT_TRUE(peer->Channel().ClientClose());
  EXPECT_EQ(peer->Channel().ClientClose()->Reason, "heartbeat timeout");
  EXPECT_GE(countLogs("warn", "executor heartbeat timed out; closing the connection to reconnect"), 1u);
  *stall = false;
}

// A token renewal serves one connection: lost connections leave none behind.
TEST_F(ChannelTest, RenewalTasksEndWithTheirConnection) {
  start([](Options& o) {
    o.ReconnectBaseDelay = 1ms;
    o.ReconnectMaxDelay = 2ms;
  });
  const size_t before = detail::ClientTestAccess::Tasks(*client);
  for (int i = 0; i < 40; i++) {
    SCOPED_TRACE(i);
    peer->Channel().Drop();
    auto next = fx->WaitChannel(10s);
    ASSERT_TRUE(next);
    peer = std::make_unique<Peer>(next);
    ASSERT_TRUE(waitFor([&] { return client->State() == ConnectionState::Ready; }));
  }
  // Idle pooled threads may remain for a while; forty renewals may not.
  EXPECT_TRUE(waitFor([&] { return detail::ClientTestAccess::Tasks(*client) <= before + 4; }))
      << detail::ClientTestAccess::Tasks(*client) << " tasks, " << before << " before";
}

// ---- Dispatch ----

TEST_F(ChannelTest, DispatchOrderAndAnswers) {
  std::atomic<int> toolCallHandler{0};
  std::string seenID, seenParams;
  std::promise<void> release;
  auto released = release.get_future().share();
  start(nullptr, [&](Client& c) {
    c.OnRequest("tool.call", [&](const base::Context&, const json::RawValue&) -> base::Result<json::Value> {
      toolCallHandler++;
      return json::Value();
    });
    c.OnRequest("process.start", [&](const base::Context& ctx, const json::RawValue& params) -> base::Result<json::Value> {
      seenID = RequestIDFrom(ctx);
      seenParams = params.bytes();
      return json::Value{{"process_id", "p1"}};
    });
    c.OnRequest("terminal.open", [](const base::Context&, const json::RawValue&) -> base::Result<json::Value> {
      return NewRPCError(-32007, "session is not active", JSONRPCErrorData{.Reason = "gone"});
    });
    c.OnRequest("terminal.close", [](const base::Context&, const json::RawValue&) -> base::Result<json::Value> {
      return base::New("disk full");
    });
    c.OnRequest("terminal.attach", [](const base::Context&, const json::RawValue&) -> base::Result<json::Value> {
      throw std::runtime_error("boom");
    });
    c.OnRequest("process.read", [released](const base::Context&, const json::RawValue&) -> base::Result<json::Value> {
      released.wait();
      return json::Value{{"data", ""}};
    });
  });
  // A slow handler holds neither the read loop nor other requests.
  ASSERT_FALSE(peer->Channel().Send(R"({"jsonrpc":"2.0","id":"slow","method":"process.read","params":{}})"));

  struct Case {
    std::string method;
    std::string params;
    std::string answer;  // "result" or "error" member as JSON
  };
  const Case cases[] = {
      {"tool.call", R"("x")", R"({"code":-32602,"message":"invalid tool.call params"})"},
      {"tool.call", "", R"({"code":-32602,"message":"invalid tool.call params"})"},
      {"tool.call", R"({"tool_call_id":5})", R"({"code":-32602,"message":"invalid tool.call params"})"},
      {"tool.cancel", "[]", R"({"code":-32602,"message":"invalid tool.cancel params"})"},
      {"session.stop", "null", R"({"code":-32602,"message":"invalid session.stop params"})"},
      {"executor.drain", R"({"deadline_ms":"soon"})", R"({"code":-32602,"message":"invalid executor.drain params"})"},
      {"session.assign", R"({"metadata":{"a":1}})", R"({"code":-32602,"message":"invalid session.assign params"})"},
      {"tool.call", R"({"session_id":"s","tool_call_id":"c","tool":"bash"})",
       R"({"code":-32012,"message":"capability_unavailable","data":{"capability":"tool:bash"}})"},
      {"process.start", R"({ "session_id" : "s" })", R"({"process_id":"p1"})"},
      {"terminal.open", "{}", R"({"code":-32007,"message":"session is not active","data":{"reason":"gone"}})"},
      {"terminal.close", "{}", R"({"code":-32603,"message":"disk full"})"},
      {"terminal.attach", "{}", R"({"code":-32603,"message":"boom"})"},
      {"process.list", "{}",
       R"({"code":-32012,"message":"capability_unavailable","data":{"capability":"process.enabled"}})"},
      {"Process.Start", "{}", R"({"code":-32601,"message":"unknown method Process.Start"})"},
      {"executor.heartbeat", "{}", R"({"code":-32601,"message":"unknown method executor.heartbeat"})"},
      {"no.such", "{}", R"({"code":-32601,"message":"unknown method no.such"})"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.method + " " + cs.params);
    auto ans = peer->Request(cs.method, cs.params);
    ASSERT_TRUE(ans);
    const json::Value& got = ans->contains("error") ? (*ans)["error"] : (*ans)["result"];
    EXPECT_EQ(json::Encode(got).value(), cs.answer);
  }
  EXPECT_EQ(toolCallHandler, 0);
  EXPECT_EQ(seenID, "s9");
  EXPECT_EQ(seenParams, R"({ "session_id" : "s" })");  // raw, as received
  release.set_value();
  EXPECT_TRUE(peer->Answer("slow"));
}

TEST_F(ChannelTest, SessionsAssignStopDrain) {
  std::vector<std::string> assignCalls;
  base::Mutex callsMu;
  start(nullptr, [&](Client& c) {
    c.OnSessionAssign([&](const base::Context&, const SessionAssignParams& p) -> base::Result<SessionAssignResult> {
      {
        std::lock_guard lock(callsMu);
        assignCalls.push_back(p.SessionID);
      }
      if (p.SessionID == "bad") return NewRPCError(-32602, "no room");
      if (p.SessionID == "full") return SessionAssignResult{.Accepted = false, .SessionID = "full"};
      return SessionAssignResult{.Accepted = true, .SessionID = p.SessionID == "alias" ? "other" : p.SessionID};
    });
    c.OnSessionStop([](const base::Context&, const SessionStopParams& p) -> base::Result<SessionStopResult> {
      if (p.SessionID == "ses_busy") return NewRPCError(-32007, "session is not active");
      return SessionStopResult{.Stopped = p.SessionID != "ses_no"};
    });
  });
  auto sessions = [&] {
    auto s = client->ActiveSessions();
    std::sort(s.begin(), s.end());
    return s;
  };
  struct Case {
    std::string method, params, answer;
  };
  const Case cases[] = {
      {"session.assign",
       R"({"session_id":"ses_1","work_id":"w","lease":{"token":"t","fencing_token":3},"metadata":{"agent_session_id":"a"},)"
       R"("mcp_servers":[{"server_key":"k","transport":{"type":"stdio","command":"x","timeout_ms":5}}]})",
       R"({"accepted":true,"session_id":"ses_1"})"},
      {"session.assign", R"({"session_id":"alias"})", R"({"accepted":true,"session_id":"other"})"},
      {"session.assign", R"({"session_id":"bad"})", R"({"code":-32602,"message":"no room"})"},
      {"session.assign", R"({"session_id":"full"})", R"({"accepted":false,"session_id":"full"})"},
      {"session.assign", R"({"session_id":"ses_busy"})", R"({"accepted":true,"session_id":"ses_busy"})"},
      {"session.assign", R"({"session_id":"ses_no"})", R"({"accepted":true,"session_id":"ses_no"})"},
      {"session.stop", R"({"session_id":"ses_busy","reason":"x"})", R"({"code":-32007,"message":"session is not active"})"},
      {"session.stop", R"({"session_id":"ses_no","reason":"x"})", R"({"stopped":false})"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.params);
    auto ans = peer->Request(cs.method, cs.params);
    ASSERT_TRUE(ans);
    const json::Value& got = ans->contains("error") ? (*ans)["error"] : (*ans)["result"];
    EXPECT_EQ(json::Encode(got).value(), cs.answer);
  }
  // The requested id is recorded; a refusal or a hook error records nothing;
  // a stop that answers false still removes the session.
  EXPECT_EQ(sessions(), (std::vector<std::string>{"alias", "ses_1", "ses_busy"}));

  auto drain = peer->Request("executor.drain", R"({"reason":"update"})");
  ASSERT_TRUE(drain);
  EXPECT_EQ((*drain)["result"]["accepted"], true);
  EXPECT_EQ((*drain)["result"]["active_sessions"].size(), 3u);
  EXPECT_EQ(client->State(), ConnectionState::Draining);
  auto hookCalls = [&] {
    std::lock_guard lock(callsMu);
    return assignCalls.size();
  };
  size_t before = hookCalls();
  auto declined = peer->Request("session.assign", R"({"session_id":"ses_2"})");
  EXPECT_EQ(json::Encode((*declined)["result"]).value(), R"({"accepted":false,"session_id":"ses_2"})");
  EXPECT_EQ(hookCalls(), before);

  // Without hooks: stop of an unknown session is stopped true; an empty drain.
  client->OnSessionStop(nullptr);
  auto unknown = peer->Request("session.stop", R"({"session_id":"nobody","reason":"x"})");
  EXPECT_EQ(json::Encode((*unknown)["result"]).value(), R"({"stopped":true})");
  for (const auto& s : client->ActiveSessions()) client->RemoveSession(s);
  auto empty = peer->Request("executor.drain", "{}");
  EXPECT_EQ(json::Encode((*empty)["result"]).value(), R"({"accepted":true,"active_sessions":[]})");
}

TEST_F(ChannelTest, AdvertisedCapabilities) {
  auto noop = [](const base::Context&, const ToolCallParams& p, const ProgressFunc&) -> base::Result<ToolResultParams> {
    return ToolResultParams{.SessionID = p.SessionID};
  };
  struct Case {
    const char* name;
    std::function<void(Capabilities&)> opts;
    std::vector<std::string> tools;
    std::string want;
  };
  const Case cases[] = {
      {"nothing registered", nullptr, {},
       R"({"shell":{"enabled":false},"files":{"enabled":false},"max_control_frame_bytes":8388608})"},
      {"bash and one file tool", nullptr, {"bash", "list_files"},
       R"({"shell":{"enabled":true},"files":{"enabled":true},"max_control_frame_bytes":8388608})"},
      {"options say no shell",
       [](Capabilities& c) {
         c.Shell = ShellCapability{.Enabled = false};
         c.Files = FilesCapability{.Enabled = true, .ReadRoots = {"/w"}, .WriteRoots = {"/w"}};
       },
       {"bash", "read"},
       R"({"shell":{"enabled":false},"files":{"enabled":true,"read_roots":["/w"],"write_roots":["/w"]},"max_control_frame_bytes":8388608})"},
      {"computer use needs both tools",
       [](Capabilities& c) {
         c.ComputerUse = true;
         c.ComputerWindows = true;
         c.LocalMCP = true;
         c.MaxControlFrameBytes = 5;
         c.Process = json::Value{{"enabled", true}};
       },
       {"computer_observe", "local_mcp_list", "local_mcp_call"},
       R"({"shell":{"enabled":false},"files":{"enabled":false},"local_mcp":true,"process":{"enabled":true},"max_control_frame_bytes":8388608})"},
      {"computer use with windows",
       [](Capabilities& c) {
         c.ComputerUse = true;
         c.ComputerWindows = true;
         c.BrowserUse = true;
       },
       {"computer_observe", "computer_action"},
       R"({"shell":{"enabled":false},"files":{"enabled":false},"computer_use":true,"computer_windows":true,"browser_use":true,"max_control_frame_bytes":8388608})"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Options o = options();
    if (cs.opts) cs.opts(o.Capabilities);
    auto c = NewClient(std::move(o)).value();
    for (const auto& t : cs.tools) c->SetToolHandler(t, noop);
    c->SetToolHandler("grep", nullptr);  // an empty handler does not count
    EXPECT_EQ(json::Encode(ToJSON(ClientImpl::Of(*c).registeredCapabilities())).value(), cs.want);
  }

  // Registered: a new handler re-advertises at once, with the agent record.
  start([](Options& o) { o.Capabilities.Shell = ShellCapability{.Enabled = true}; },
        [](Client& c) { c.AttachAgent([] { return json::Value{{"enabled", true}}; }); });
  client->Tools.Bash.Set(noop);
  auto update = peer->Method("executor.capabilities.update");
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->contains("id"));
  EXPECT_EQ((*update)["params"]["capabilities"]["shell"]["enabled"], true);
  EXPECT_EQ((*update)["params"]["capabilities"]["agent"]["enabled"], true);
  // Not registered: nothing is sent.
  detail::ClientTestAccess::SetState(*client, ConnectionState::Connecting);
  client->Tools.Read.Set(noop);
  EXPECT_FALSE(peer->Method("executor.capabilities.update", 100ms));
}

// ---- Tool calls through a small core attached by the seams ----

// What a core attaches: an accept hook, slot handlers, an after-result hook.
struct TestCore {
  base::Mutex mu;
  std::vector<std::string> runs GUARDED_BY(mu);
  std::vector<std::string> after GUARDED_BY(mu);
  std::map<std::string, std::promise<void>> gates GUARDED_BY(mu);  // call id -> released by the test
  std::map<std::string, std::shared_future<void>> gateFutures GUARDED_BY(mu);

  std::shared_future<void> gate(const std::string& id) {
    std::lock_guard lock(mu);
    if (!gateFutures.contains(id)) gateFutures[id] = gates[id].get_future().share();
    return gateFutures[id];
  }
  void open(const std::string& id) {
    gate(id);
    std::lock_guard lock(mu);
    gates[id].set_value();
  }

  void Attach(Client& c) {
    c.OnToolCallAccept([](const ToolCallParams& p) -> base::Error {
      if (p.SessionID != "ses_1") return NewRPCError(-32007, "session is not active");
      return {};
    });
    c.Tools.Bash.Set([this](const base::Context& ctx, const ToolCallParams& p,
                            const ProgressFunc& progress) -> base::Result<ToolResultParams> {
      {
        std::lock_guard lock(mu);
        runs.push_back(p.ToolCallID);
      }
      auto input = p.Input.Parse().value();
      std::string cmd = input.value("command", "");
      progress("running " + cmd);
      if (cmd == "fail") return base::New("exit status 2");
      if (cmd == "throw") throw std::runtime_error("handler crashed");
      if (cmd == "throw-int") throw 42;
      if (cmd == "stuck") {  // ignores its context
        gate(p.ToolCallID).wait();
        return ToolResultParams{.Outcome = "succeeded"};
      }
      if (cmd == "wait") {
        auto g = gate(p.ToolCallID);
        while (g.wait_for(5ms) != std::future_status::ready && !ctx.Done()) {
        }
        return ToolResultParams{.SessionID = "wrong", .ToolCallID = "wrong", .Outcome = "succeeded",
                                .Content = {ContentBlock{.Type = "text", .Text = ctx.Done() ? "ctx ended" : "ok"}}};
      }
      return ToolResultParams{.Outcome = "succeeded", .Content = {ContentBlock{.Type = "text", .Text = "ran " + cmd}},
                              .DurationMS = 3};
    });
    c.AfterToolResult([this](const ToolCallParams& p) {
      std::lock_guard lock(mu);
      after.push_back(p.ToolCallID);
    });
  }
};

std::string toolCall(const std::string& id, const std::string& cmd, const std::string& extra = "",
                     const std::string& tool = "bash", const std::string& session = "ses_1") {
  return R"({"session_id":")" + session + R"(","tool_call_id":")" + id + R"(","tool":")" + tool +
         R"(","input":{"command":")" + cmd + "\"}" + extra + "}";
}

class ToolCallTest : public ChannelTest {
 protected:
  void startCore(std::function<void(Options&)> edit = nullptr) {
    start(std::move(edit), [this](Client& c) { core.Attach(c); });
  }
  // The tool.result request of a call; answered with answer (a result or
  // error member) unless empty.
  std::optional<json::Value> result(const std::string& id, const std::string& answer = R"("result":{"accepted":true})") {
    auto r = peer->Take([&](const json::Value& v) {
      return v.value("method", "") == "tool.result" && v["params"].value("tool_call_id", "") == id;
    });
    if (r && !answer.empty()) {
      EXPECT_FALSE(peer->Channel().Send(R"({"jsonrpc":"2.0","id":")" + (*r)["id"].get<std::string>() + "\"," + answer + "}"));
    }
    return r;
  }
  TestCore core;
};

TEST_F(ToolCallTest, RunProgressResultAndRepeat) {
  startCore();
  auto ack = peer->Request("tool.call", toolCall("c1", "ls", R"(,"deadline_ms":60000,"permission":{"mode":"ask"})"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(json::Encode((*ack)["result"]).value(), R"({"accepted":true})");
  auto progress = peer->Method("tool.progress");
  ASSERT_TRUE(progress);
  EXPECT_EQ(json::Encode((*progress)["params"]).value(),
            R"({"session_id":"ses_1","tool_call_id":"c1","message":"running ls"})");
  auto r = result("c1");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::Encode((*r)["params"]).value(),
            R"({"session_id":"ses_1","tool_call_id":"c1","outcome":"succeeded","is_error":false,)"
            R"("content":[{"type":"text","text":"ran ls"}],"duration_ms":3})");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(core.mu);
    return core.after.size() == 1;
  }));

  // The same id again: acknowledged, not run, no second result.
  auto again = peer->Request("tool.call", toolCall("c1", "ls"));
  EXPECT_EQ(json::Encode((*again)["result"]).value(), R"({"accepted":true})");
  ASSERT_TRUE(waitFor([&] { return countLogs("debug", "duplicate tool.call for c1 ignored") == 1; }));
  std::lock_guard lock(core.mu);
  EXPECT_EQ(core.runs, std::vector<std::string>{"c1"});
  EXPECT_EQ(sent("tool.result").size(), 1u);
}

TEST_F(ToolCallTest, ResultsOfEveryEnding) {
  startCore();
  struct Case {
    const char* name;
    std::string call;
    std::string want;  // the result's params
  };
  const Case cases[] = {
      {"handler error", toolCall("e1", "fail"),
       R"({"session_id":"ses_1","tool_call_id":"e1","outcome":"failed","is_error":true,"content":[{"type":"text","text":"exit status 2"}]})"},
      {"handler throws", toolCall("e2", "throw"),
       R"({"session_id":"ses_1","tool_call_id":"e2","outcome":"failed","is_error":true,"content":[{"type":"text","text":"handler crashed"}]})"},
      {"handler throws something that is no exception", toolCall("e7", "throw-int"),
       R"({"session_id":"ses_1","tool_call_id":"e7","outcome":"failed","is_error":true,"content":[{"type":"text","text":"tool handler failed"}]})"},
      {"no handler, accepted by the hook", toolCall("e3", "x", "", "glob"),
       R"({"session_id":"ses_1","tool_call_id":"e3","outcome":"failed","is_error":true,"content":[{"type":"text","text":"no handler registered for tool glob"}]})"},
      {"deadline passed: the handler's result stands", toolCall("e4", "wait", R"(,"deadline_ms":30)"),
       R"({"session_id":"ses_1","tool_call_id":"e4","outcome":"succeeded","is_error":false,"content":[{"type":"text","text":"ctx ended"}]})"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto ack = peer->Request("tool.call", cs.call);
    ASSERT_TRUE(ack);
    EXPECT_EQ(json::Encode((*ack)["result"]).value(), R"({"accepted":true})");
    auto r = result(parse(cs.call)["tool_call_id"]);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::Encode((*r)["params"]).value(), cs.want);
  }
  // The accept hook's refusal is the answer; nothing runs.
  auto refused = peer->Request("tool.call", toolCall("e5", "ls", "", "bash", "ses_other"));
  EXPECT_EQ(json::Encode((*refused)["error"]).value(), R"({"code":-32007,"message":"session is not active"})");
  // A deadline too large for the clock saturates instead of ending the call at once.
  auto huge = peer->Request("tool.call", toolCall("e6", "wait", R"(,"deadline_ms":9223372036854775807)"));
  ASSERT_TRUE(huge);
  std::this_thread::sleep_for(20ms);
  core.open("e6");
  auto r = result("e6");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["params"]["content"][0]["text"], "ok");
  // A result the service does not accept is logged.
  ASSERT_TRUE(peer->Request("tool.call", toolCall("e8", "ls")));
  ASSERT_TRUE(result("e8", R"("result":{"accepted":false})"));
  EXPECT_TRUE(waitFor([&] { return countLogs("warn", "tool.result for e8 was not accepted by the service") == 1; }));
}

TEST_F(ToolCallTest, CancelReplacesTheResult) {
  startCore();
  ASSERT_TRUE(peer->Request("tool.call", toolCall("k1", "wait")));
  // The handler ignores nothing here but returns success anyway.
  auto canceled = peer->Request("tool.cancel", R"({"session_id":"other","tool_call_id":"k1","reason":"user"})");
  EXPECT_EQ(json::Encode((*canceled)["result"]).value(), R"({"canceled":true})");
  auto r = result("k1");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::Encode((*r)["params"]).value(),
            R"({"session_id":"ses_1","tool_call_id":"k1","outcome":"canceled","is_error":false,"content":[{"type":"text","text":"canceled: user"}]})");
  EXPECT_EQ(countLogs("info", "canceled tool.call k1"), 1u);
  // Finished or unknown calls: nothing to cancel.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(core.mu);
    return core.after.size() == 1;
  }));
  auto late = peer->Request("tool.cancel", R"({"session_id":"ses_1","tool_call_id":"k1"})");
  EXPECT_EQ(json::Encode((*late)["result"]).value(), R"({"canceled":false})");
  // Without a reason the text is "canceled".
  ASSERT_TRUE(peer->Request("tool.call", toolCall("k2", "wait")));
  ASSERT_TRUE(peer->Request("tool.cancel", R"({"session_id":"ses_1","tool_call_id":"k2"})"));
  auto r2 = result("k2");
  EXPECT_EQ((*r2)["params"]["content"][0]["text"], "canceled");
}

TEST_F(ToolCallTest, ReportRetries) {
  struct Case {
    const char* name;
    std::string error;
    size_t sends;
    bool retryable;
  };
  const Case cases[] = {
      {"-32009 is retried five times", R"({"code":-32009,"message":"busy"})", 5, true},
      {"retryable data", R"({"code":-32000,"message":"x","data":{"retryable":true}})", 5, true},
      {"-32004 too", R"({"code":-32004,"message":"later"})", 5, true},
      {"-32602 is final", R"({"code":-32602,"message":"bad result"})", 1, false},
  };
  startCore();
  int n = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    {
      std::lock_guard lock(mu);
      logs.clear();
      lost.clear();
    }
    fx->Answer("tool.result", cs.error, true);
    std::string id = "r" + std::to_string(++n);
    size_t before = sent("tool.result").size();
    ASSERT_TRUE(peer->Request("tool.call", toolCall(id, "ls")));
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(mu);
      return lost.size() == 1;
    }));
    EXPECT_EQ(sent("tool.result").size() - before, cs.sends);
    EXPECT_EQ(countLogs("warn", "tool.result failed on attempt"), cs.sends - 1);
    EXPECT_EQ(countLogs("error", "failed to report tool result for " + id), 1u);
    std::lock_guard lock(mu);
    EXPECT_EQ(lost[0].first.ToolCallID, id);
    EXPECT_EQ(ClientImpl::retryableToolResultError(lost[0].second), cs.retryable);
  }
  // The after-result hooks ran for every call, reported or lost.
  std::lock_guard lock(core.mu);
  EXPECT_EQ(core.after.size(), std::size(cases));
}

// A result the service never answers is sent again after each time limit,
// then handed to OnToolResultLost.
TEST_F(ToolCallTest, UnansweredResultTimesOut) {
  startCore([](Options& o) {
    o.RequestTimeout = 200ms;
    o.ToolResultRetryAttempts = 2;
  });
  fx->NoAnswer("tool.result");
  ASSERT_TRUE(peer->Request("tool.call", toolCall("u1", "ls")));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return lost.size() == 1;
  }));
  EXPECT_EQ(sent("tool.result").size(), 2u);
  std::lock_guard lock(mu);
  EXPECT_TRUE(base::Is(lost[0].second, base::DeadlineExceeded));
  EXPECT_EQ(lost[0].first.ToolCallID, "u1");
}

TEST_F(ToolCallTest, ResultLostWhileTheConnectionIsDown) {
  startCore();
  ASSERT_TRUE(peer->Request("tool.call", toolCall("d1", "wait")));
  peer->Channel().Drop();
  ASSERT_TRUE(waitFor([&] { return client->State() == ConnectionState::Disconnected; }));
  core.open("d1");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return lost.size() == 1;
  }));
  std::lock_guard lock(mu);
  EXPECT_TRUE(base::Is(lost[0].second, ErrNotConnected));
  EXPECT_EQ(lost[0].first.ToolCallID, "d1");
  EXPECT_EQ(lost[0].first.Outcome, "succeeded");
}

TEST_F(ToolCallTest, ReportOnceAndStopEndsRunningCalls) {
  startCore();
  fx->Answer("tool.result", R"({"accepted":true})");
  ToolResultParams r{.SessionID = "ses_1", .ToolCallID = "x1", .Outcome = "succeeded"};
  EXPECT_TRUE(client->ReportToolResult(base::Context::Background(), r).value());
  EXPECT_TRUE(client->ReportToolResult(base::Context::Background(), r).value());
  EXPECT_EQ(sent("tool.result").size(), 1u);

  // A running call sees the stop as cancellation; Stop returns with no task left.
  fx->NoAnswer("tool.result");
  ASSERT_TRUE(peer->Request("tool.call", toolCall("x2", "wait")));
  EXPECT_FALSE(client->Stop(base::Context::Background(), "bye"));
  EXPECT_EQ(detail::ClientTestAccess::Tasks(*client), 0u);
  std::lock_guard lock(mu);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_TRUE(base::Is(lost[0].second, ErrClientStopped));
}

// A handler that ignores its context holds Stop only up to Stop's deadline;
// the calls still running are named.
TEST_F(ToolCallTest, StopWaitsForStuckCallsUpToItsDeadline) {
  startCore();
  fx->NoAnswer("tool.result");
  ASSERT_TRUE(peer->Request("tool.call", toolCall("st1", "stuck")));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(core.mu);
    return core.runs.size() == 1;
  }));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto stopped = std::async(std::launch::async, [c = client, ctx = ctx] { return c->Stop(ctx, "bye"); });
  bool returned = stopped.wait_for(10s) == std::future_status::ready;
  core.open("st1");  // lets the handler end either way
  ASSERT_TRUE(returned);
  base::Error err = stopped.get();
  EXPECT_EQ(err.message(), "qevexecutor: stop: tool calls still running: st1");
  EXPECT_TRUE(client->Done()->Raised());
  // The call ends once its handler returns; its result is lost with the client.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return lost.size() == 1;
  }));
  EXPECT_FALSE(client->Stop(base::Context::Background(), "again"));
  EXPECT_EQ(detail::ClientTestAccess::Tasks(*client), 0u);
}

// The repeat detection keeps the most recent ids, oldest out first.
TEST(ToolCallIDs, OldestIdsLeaveFirst) {
  detail::FifoSet s(4);
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_TRUE(s.insert(id));
  EXPECT_FALSE(s.insert("a"));
  EXPECT_TRUE(s.insert("e"));  // evicts a
  EXPECT_FALSE(s.contains("a"));
  s.erase("c");
  EXPECT_TRUE(s.insert("f"));  // room after the erase: nothing evicted
  EXPECT_TRUE(s.contains("b"));
  EXPECT_TRUE(s.insert("c"));  // evicts b, the oldest still present
  EXPECT_FALSE(s.contains("b"));
  for (const char* id : {"d", "e", "f", "c"}) EXPECT_TRUE(s.contains(id)) << id;

  auto c = NewClient(Options{.EnvironmentKey = "k", .Executor = {.Name = "m"}, .BaseURL = "http://127.0.0.1:1"}).value();
  const size_t total = ClientImpl::MaxRememberedToolCalls + 100;
  for (size_t i = 0; i < total; i++) ASSERT_TRUE(detail::ClientTestAccess::BeginAndFinish(*c, fmt::format("t{}", i)));
  for (size_t i = total - ClientImpl::MaxRememberedToolCalls; i < total; i++)
    ASSERT_FALSE(detail::ClientTestAccess::BeginAndFinish(*c, fmt::format("t{}", i))) << i;
  EXPECT_TRUE(detail::ClientTestAccess::BeginAndFinish(*c, "t0"));
}

}  // namespace
}  // namespace qevexecutor
