#include "qev-executor-sdk/channel/client_impl.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/net/urlcheck.h"
#include "testsupport/fake_executor.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using testsupport::FakeExecutor;
using testsupport::TokenScript;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { fx = FakeExecutor::Start({}).value(); }

  std::shared_ptr<ClientImpl> newClient(std::function<void(Options&)> edit = nullptr) {
    Options o{.EnvironmentKey = "env-key",
              .Executor = {.Name = "mac", .OS = "linux"},
              .BaseURL = fx->BaseURL(),
              .RequestTimeout = 5s,
              .ToolResultRetryBaseDelay = 1ms,
              .OnLog = [this](const LogEvent& e) {
                std::lock_guard lock(logMu);
                logs.push_back(e);
              },
              .LookupEnv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
    if (edit) edit(o);
    return ClientImpl::Of(NewClient(std::move(o)).value());
  }

  // A client with a control channel attached; ch is the fake's side.
  std::shared_ptr<ClientImpl> connected(std::function<void(Options&)> edit = nullptr) {
    auto c = newClient(std::move(edit));
    auto tok = c->fetchToken(base::Context::Background()).value();
    auto conn = c->options().Dial(base::Context::Background(), tok, c->options().Protocol, {.Channel = "control"});
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
    detail::ClientTestAccess::Attach(*c, std::move(*conn));
    ch = fx->WaitChannel(5s);
    EXPECT_TRUE(ch);
    return c;
  }

  // The method and id of a request frame.
  static std::pair<std::string, std::string> methodAndID(const std::string& frame) {
    auto v = json::Parse(frame, 1 << 20).value();
    return {v.value("method", ""), v.value("id", "")};
  }

  bool waitLog(std::string_view msg) {
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard lock(logMu);
        for (auto& e : logs)
          if (e.Message == msg) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<FakeExecutor> fx;
  std::shared_ptr<testsupport::FakeChannel> ch;
  base::Mutex logMu;
  std::vector<LogEvent> logs;
};

TEST_F(ClientTest, TokenRequestPathsAndBody) {
  struct Case {
    std::function<void(Options&)> edit;
    const char* path;
  };
  const Case cases[] = {
      {[](Options& o) { o.EnvironmentID = "env/1"; }, "/v1/environments/env%2F1/token"},
      {[](Options& o) { o.MachineID = "mch_1"; }, "/v1/machines/mch_1/token"},
      {nullptr, "/api/v1/executors/token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fx->QueueToken({.ExpiresIn = 900, .ChannelScope = {"control", "mcp"}});
    auto tok = newClient(c.edit)->fetchToken(base::Context::Background());
    ASSERT_TRUE(tok.has_value()) << tok.error().message();
    EXPECT_EQ(tok->ExecutorID, "exe_fake");
    EXPECT_FALSE(tok->Token.empty());
    EXPECT_EQ(tok->ExpiresIn, 900);
    EXPECT_EQ(tok->WSURL, fx->ChannelURL());
    EXPECT_EQ(tok->ChannelScope, (std::vector<std::string>{"control", "mcp"}));
    auto req = fx->TokenRequests().back();
    EXPECT_EQ(req.Target, c.path);
    EXPECT_EQ(req.Header.Get("Authorization"), "Bearer env-key");
    EXPECT_EQ(req.Header.Get("Content-Type"), "application/json");
  }
  EXPECT_EQ(fx->TokenRequests().front().Body,
            R"({"environment_id":"env/1","executor":{"name":"mac","os":"linux","arch":"","version":""}})");
}

TEST_F(ClientTest, TokenRequestFailures) {
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    std::optional<TokenScript> script;
    std::string prefix;  // of the error text
    bool rejected = false;
    base::Error is = {};
  };
  std::string body(10000, 'b');
  body.replace(0, 3, "  x");  // leading white space is trimmed
  const Case cases[] = {
      {"403 long body", nullptr, TokenScript{.Status = 403, .Body = body},
       "qevexecutor: executor credential rejected: qevexecutor: token request failed: 403 Forbidden: x" +
           std::string(4093, 'b'),
       true},
      {"401 wrong key", [](Options& o) { o.EnvironmentKey = "wrong"; }, std::nullopt,
       "qevexecutor: executor credential rejected: qevexecutor: token request failed: 401 Unauthorized: invalid "
       "environment key",
       true},
      {"500", nullptr, TokenScript{.Status = 500, .Body = "oops\n"},
       "qevexecutor: token request failed: 500 Internal Server Error: oops"},
      {"no token", nullptr, TokenScript{.OmitToken = true}, "qevexecutor: token response is missing token or ws_url"},
      {"no ws_url", nullptr, TokenScript{.OmitWSURL = true},
       "qevexecutor: token response is missing token or ws_url"},
      {"not json", nullptr, TokenScript{.Body = "<html>"}, "qevexecutor: decode token response: "},
      {"over 1 MiB", nullptr, TokenScript{.OversizeBytes = (1 << 20) + 1}, "qevexecutor: decode token response: ",
       false, base::http::ErrBodyTooLarge},
      {"malformed BaseURL", [](Options& o) { o.BaseURL = "http://exa mple"; }, std::nullopt, "qevexecutor: token request"},
      {"plain address", [](Options& o) { o.BaseURL = "http://executor.example"; }, std::nullopt,
       "qevexecutor: token request: ", false, base::urlcheck::ErrPlainBearer},
      {"not sent", [](Options& o) { o.BaseURL = "http://127.0.0.1:1"; }, std::nullopt, "qevexecutor: token request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script) fx->QueueToken(*c.script);
    auto tok = newClient(c.edit)->fetchToken(base::Context::Background());
    ASSERT_FALSE(tok.has_value());
    const std::string& msg = tok.error().message();
    EXPECT_TRUE(msg.starts_with(c.prefix)) << msg;
    if (c.script && c.script->Status == 403) {
      EXPECT_EQ(msg, c.prefix);
    }
    EXPECT_EQ(base::Is(tok.error(), ErrCredentialRejected), c.rejected);
    if (c.is) {
      EXPECT_TRUE(base::Is(tok.error(), c.is)) << msg;
    }
    EXPECT_EQ(msg.find("env-key"), std::string::npos);
  }
  // An answer of exactly 1 MiB is still read.
  fx->QueueToken({.OversizeBytes = 1 << 20});
  EXPECT_TRUE(newClient()->fetchToken(base::Context::Background()).has_value());
}

TEST_F(ClientTest, TokenSource) {
  auto c = newClient([](Options& o) {
    o.EnvironmentKey = "";
    o.TokenSource = [](const base::Context&) -> base::Result<ExecutorTokenResponse> {
      return ExecutorTokenResponse{.Token = "t"};
    };
  });
  auto tok = c->fetchToken(base::Context::Background());
  ASSERT_FALSE(tok.has_value());
  EXPECT_EQ(tok.error().message(), "qevexecutor: token source returned no ws_url");
  EXPECT_TRUE(fx->TokenRequests().empty());
}

TEST_F(ClientTest, CallsMatchAnswersByID) {
  auto c = connected();
  // Two calls answered in reverse order, ids counting from 1.
  auto first = std::async(std::launch::async, [&] {
    return c->RefreshModelToken(base::Context::Background(), "ses_1", "turn_1");
  });
  auto a = ch->Next(5s).value();
  auto second = std::async(std::launch::async, [&] {
    return c->RefreshToolsToken(base::Context::Background(), "ses_1", "turn_1");
  });
  auto b = ch->Next(5s).value();
  EXPECT_EQ(a,
            R"({"jsonrpc":"2.0","id":"req_1","method":"model_token.refresh","params":{"session_id":"ses_1","turn_id":"turn_1"}})");
  EXPECT_EQ(methodAndID(b), (std::pair<std::string, std::string>{"tools_token.refresh", "req_2"}));
  ASSERT_FALSE(ch->Send(
      R"({"jsonrpc":"2.0","id":"req_2","result":{"tools_mcp_token":"tt","tools_mcp_url":"https://t","expires_at":"e2"}})"));
  ASSERT_FALSE(ch->Send(R"({"jsonrpc":"2.0","id":"req_1","result":{"model_token":"mt","model_base_url":"https://m"}})"));
  auto tools = second.get().value();
  EXPECT_EQ(tools.ToolsMCPToken, "tt");
  EXPECT_EQ(tools.ExpiresAt, "e2");
  auto model = first.get().value();
  EXPECT_EQ(model.ModelToken, "mt");
  EXPECT_EQ(model.ExpiresAt, "");

  struct Case {
    const char* name;
    std::string answer;  // after {"jsonrpc":"2.0","id":"<id>",
    std::function<void(base::Result<ModelTokenRefreshResult>&)> check;
  };
  const Case cases[] = {
      {"error answer", R"("error":{"code":-32011,"message":"later","data":{"reason":"retry_later"}}})",
       [](auto& r) {
         ASSERT_FALSE(r.has_value());
         const RPCError* e = base::As<RPCError>(r.error());
         ASSERT_NE(e, nullptr);
         EXPECT_EQ(e->Code, -32011);
         EXPECT_EQ(e->Message, "later");
         EXPECT_EQ(e->Data->Reason, "retry_later");
       }},
      {"result and error", R"("result":{"model_token":"x"},"error":{"code":-1,"message":"both"}})",
       [](auto& r) {
         ASSERT_FALSE(r.has_value());
         EXPECT_EQ(base::As<RPCError>(r.error())->Message, "both");
       }},
      {"no result", "\"x\":1}",
       [](auto& r) {
         ASSERT_TRUE(r.has_value()) << r.error().message();
         EXPECT_EQ(r->ModelToken, "");
       }},
      {"undecodable result", R"("result":{"model_token":5}})",
       [](auto& r) {
         ASSERT_FALSE(r.has_value());
         EXPECT_TRUE(r.error().message().starts_with("qevexecutor: decode model_token.refresh result: "))
             << r.error().message();
       }},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto f = std::async(std::launch::async, [&] { return c->RefreshModelToken(base::Context::Background(), "s", "t"); });
    auto [method, id] = methodAndID(ch->Next(5s).value());
    ASSERT_FALSE(ch->Send(R"({"jsonrpc":"2.0","id":")" + id + "\"," + cs.answer));
    auto r = f.get();
    cs.check(r);
  }
}

TEST_F(ClientTest, CallFailures) {
  auto c = connected([](Options& o) { o.RequestTimeout = 200ms; });
  // No answer within RequestTimeout; the late answer is dropped without a log.
  auto r = c->call(base::Context::Background(), "session.history", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));
  EXPECT_TRUE(r.error().message().starts_with("qevexecutor: session.history: ")) << r.error().message();
  auto [m, id] = methodAndID(ch->Next(5s).value());
  ASSERT_FALSE(ch->Send(R"({"jsonrpc":"2.0","id":")" + id + R"(","result":{}})"));
  EXPECT_EQ(detail::ClientTestAccess::Pending(*c), 0u);

  // The caller's own cancellation is not a stop.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto f = std::async(std::launch::async, [&] { return c->call(ctx, "session.history", nullptr); });
  ASSERT_TRUE(ch->Next(5s));
  cancel();
  auto canceled = f.get();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(base::Is(canceled.error(), base::Canceled));
  EXPECT_FALSE(base::Is(canceled.error(), ErrClientStopped));

  // A connection that drops fails the waiting call with ErrNotConnected.
  auto dropped = std::async(std::launch::async, [&] { return c->call(base::Context::Background(), "a", nullptr); });
  ASSERT_TRUE(ch->Next(5s));
  ch->Drop();
  auto d = dropped.get();
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(base::Is(d.error(), ErrNotConnected)) << "[" << d.error().message() << "]";
  // Without a connection nothing is written and ids are not spent.
  EXPECT_TRUE(base::Is(c->call(base::Context::Background(), "a", nullptr).error(), ErrNotConnected));
  EXPECT_TRUE(base::Is(c->Notify(base::Context::Background(), "tool.progress", nullptr), ErrNotConnected));

  // After a reconnect the ids go on; a stop fails the waiting call.
  auto tok = c->fetchToken(base::Context::Background()).value();
  detail::ClientTestAccess::Attach(*c, c->options().Dial(base::Context::Background(), tok, "qev.executor.v1.1",
                                                         {.Channel = "control"})
                                           .value());
  ch = fx->WaitChannel(5s);
  ASSERT_TRUE(ch);
  auto stopped = std::async(std::launch::async, [&] { return c->call(base::Context::Background(), "b", nullptr); });
  EXPECT_EQ(methodAndID(ch->Next(5s).value()).second, "req_4");
  detail::ClientTestAccess::Stop(*c);
  auto s = stopped.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), ErrClientStopped));
  // Only the loss is logged, not the late answer.
  std::lock_guard lock(logMu);
  for (const LogEvent& e : logs) EXPECT_EQ(e.Message, "executor connection lost");
}

TEST_F(ClientTest, WriteFailureCountsAsNotConnected) {
  // A Conn whose writes fail: the call and the notification say so differently.
  struct BrokenConn : Conn {
    base::Error Close(int, std::string_view) override { return {}; }
    base::Result<std::string> Read(const base::Context& ctx) override {
      (void)ctx.Sleep(10s);
      return base::Canceled;
    }
    std::string Subprotocol() const override { return "qev.executor.v1.1"; }
    base::Error Write(const base::Context& ctx, std::string_view) override {
      if (ctx.Done()) return ctx.Err();
      return base::New("pipe broke");
    }
  };
  auto c = newClient();
  detail::ClientTestAccess::Attach(*c, std::make_unique<BrokenConn>());
  auto r = c->call(base::Context::Background(), "session.ready", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "qevexecutor: write session.ready: qevexecutor: executor channel is not connected: pipe broke");
  EXPECT_TRUE(base::Is(r.error(), ErrNotConnected));
  // A caller whose context already ended sees that, as well as the missing connection.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto rc = c->call(ended, "session.ready", nullptr);
  ASSERT_FALSE(rc.has_value());
  EXPECT_TRUE(base::Is(rc.error(), base::Canceled)) << rc.error().message();
  EXPECT_TRUE(base::Is(rc.error(), ErrNotConnected));
  base::Error n = c->Notify(base::Context::Background(), "tool.progress", nullptr);
  EXPECT_EQ(n.message(), "qevexecutor: write tool.progress: pipe broke");
  EXPECT_FALSE(base::Is(n, ErrNotConnected));
  detail::ClientTestAccess::Stop(*c);
}

// Frames queue behind a write in progress and go out in order once it
// completes; a call that gives up while its frame still waits fails as a
// write, and its frame never goes out.
TEST_F(ClientTest, QueuedFramesGoOutInOrderAndAWithdrawnOneNever) {
  struct Gate {
    base::Mutex m;
    base::CondVar cv;
    bool open GUARDED_BY(m) = false;
    bool closed GUARDED_BY(m) = false;
    std::vector<std::string> written GUARDED_BY(m);
    std::deque<std::string> answers GUARDED_BY(m);
  };
  // Its first write holds until the gate opens; reads return the answers the test queues.
  struct GateConn : Conn {
    explicit GateConn(std::shared_ptr<Gate> gate) : g(std::move(gate)) {}
    std::shared_ptr<Gate> g;
    base::Error Close(int, std::string_view) override {
      {
        std::lock_guard lock(g->m);
        g->closed = true;
      }
      g->cv.Broadcast();
      return {};
    }
    base::Result<std::string> Read(const base::Context& ctx) override {
      base::Registration reg = ctx.OnDone([g = g] {
        { std::lock_guard lock(g->m); }
        g->cv.Broadcast();
      });
      std::lock_guard lock(g->m);
      while (g->answers.empty() && !g->closed && !ctx.Done()) g->cv.Wait(g->m);
      if (g->answers.empty()) return base::Canceled;
      std::string a = std::move(g->answers.front());
      g->answers.pop_front();
      return a;
    }
    std::string Subprotocol() const override { return "qev.executor.v1.1"; }
    base::Error Write(const base::Context&, std::string_view data) override {
      std::lock_guard lock(g->m);
      g->written.emplace_back(data);
      g->cv.Broadcast();
      while (!g->open) g->cv.Wait(g->m);
      return {};
    }
  };
  auto g = std::make_shared<Gate>();
  auto c = newClient();
  detail::ClientTestAccess::Attach(*c, std::make_unique<GateConn>(g));
  auto written = [&](size_t n) {
    std::lock_guard lock(g->m);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (g->written.size() < n && g->cv.WaitUntil(g->m, deadline)) {
    }
    return g->written.size() >= n;
  };
  auto pending = [&](size_t n) {
    for (int i = 0; i < 5000 && detail::ClientTestAccess::Pending(*c) < n; i++) std::this_thread::sleep_for(1ms);
    return detail::ClientTestAccess::Pending(*c) >= n;
  };
  auto a = std::async(std::launch::async, [c] { return c->call(base::Context::Background(), "a", nullptr); });
  ASSERT_TRUE(written(1));  // a's write holds
  auto [bctx, cancelB] = base::WithCancel(base::Context::Background());
  auto b = std::async(std::launch::async, [c, bctx] { return c->call(bctx, "b", nullptr); });
  ASSERT_TRUE(pending(2));
  auto cf = std::async(std::launch::async, [c] { return c->call(base::Context::Background(), "c", nullptr); });
  ASSERT_TRUE(pending(3));
  cancelB();
  auto rb = b.get();
  ASSERT_FALSE(rb.has_value());
  EXPECT_TRUE(base::Is(rb.error(), base::Canceled)) << rb.error().message();
  EXPECT_TRUE(base::Is(rb.error(), ErrNotConnected));
  {
    std::lock_guard lock(g->m);
    g->open = true;
  }
  g->cv.Broadcast();
  ASSERT_TRUE(written(2));
  std::vector<std::string> frames;
  {
    std::lock_guard lock(g->m);
    frames = g->written;
    for (const std::string& f : frames)
      g->answers.push_back(R"({"jsonrpc":"2.0","id":")" + methodAndID(f).second + R"(","result":{}})");
  }
  g->cv.Broadcast();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(methodAndID(frames[0]).first, "a");
  EXPECT_EQ(methodAndID(frames[1]).first, "c");
  EXPECT_TRUE(a.get().has_value());
  EXPECT_TRUE(cf.get().has_value());
  {
    std::lock_guard lock(g->m);
    EXPECT_EQ(g->written.size(), 2u);  // b's frame never went out
  }
  detail::ClientTestAccess::Stop(*c);
}

TEST_F(ClientTest, SessionEndedRetries) {
  struct Case {
    const char* error;
    size_t sends;
    bool ok;
  };
  const Case cases[] = {
      {R"({"code":-32602,"message":"bad"})", 1, false},
      {R"({"code":-32009,"message":"busy"})", 5, false},
      {R"({"code":-1,"message":"x","data":{"retryable":true}})", 5, false},
      {nullptr, 1, true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.error ? cs.error : "accepted");
    if (cs.error) {
      fx->Answer("session.ended", cs.error, true);
    } else {
      fx->Answer("session.ended", R"({"accepted":true})");
    }
    auto c = connected();
    detail::ClientTestAccess::AddSession(*c, "ses_1");
    auto r = c->SessionEnded(base::Context::Background(), {.SessionID = "ses_1", .Reason = "done"});
    EXPECT_EQ(r.has_value(), cs.ok);
    if (cs.ok) {
      EXPECT_TRUE(*r);
    }
    EXPECT_EQ(detail::ClientTestAccess::HasSession(*c, "ses_1"), !cs.ok);
    size_t sends = 0;
    for (auto& f : fx->Server().Frames())
      if (f.FromClient && f.Data.find("session.ended") != std::string::npos) sends++;
    EXPECT_EQ(sends, cs.sends);
    detail::ClientTestAccess::Stop(*c);
    fx->Close();
    fx = FakeExecutor::Start({}).value();
  }
}

TEST_F(ClientTest, IncomingFramesKeepTheChannelUp) {
  auto c = connected();
  struct Case {
    std::string frame;
    const char* log;     // the log line it causes, if any
    const char* answer;  // the answer it gets, if any
  };
  const Case cases[] = {
      {"not json", "invalid JSON-RPC frame", nullptr},
      {R"({"jsonrpc":"2.0","id":7,"method":"tool.call","params":{}})", "invalid JSON-RPC frame", nullptr},
      {R"({"jsonrpc":"2.0"})", "JSON-RPC frame is neither request nor response", nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"session.status"})", nullptr, nullptr},
      {R"({"jsonrpc":"2.0","id":"unknown","result":{}})", nullptr, nullptr},
      {R"({"jsonrpc":"2.0","id":"d1","method":"desktop.attach","params":{}})", nullptr,
       R"({"jsonrpc":"2.0","id":"d1","error":{"code":-32012,"message":"capability_unavailable","data":{"capability":"display.desktop"}}})"},
      {R"({"jsonrpc":"2.0","id":"r1","method":"executor.register"})", nullptr,
       R"({"jsonrpc":"2.0","id":"r1","error":{"code":-32601,"message":"unknown method executor.register"}})"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.frame);
    ASSERT_FALSE(ch->Send(cs.frame));
    if (cs.log) {
      EXPECT_TRUE(waitLog(cs.log));
    }
    if (cs.answer) {
      EXPECT_EQ(ch->Next(5s), cs.answer);
    }
  }
  // Still up: a call goes through.
  fx->Answer("session.ready", R"({"accepted":true})");
  Ack ack;
  EXPECT_FALSE(c->CallInto(base::Context::Background(), "session.ready", nullptr, &ack));
  EXPECT_TRUE(ack.Accepted);
  // Nothing was answered for the numeric id, the notification or the stray answer.
  EXPECT_FALSE(ch->Next(50ms));
  {
    std::lock_guard lock(logMu);
    for (auto& e : logs) EXPECT_EQ(e.Level, "error");
  }
  // A message over 8 MiB ends the connection; waiting calls see ErrNotConnected.
  fx->NoAnswer("session.ready");
  auto f = std::async(std::launch::async, [&] { return c->call(base::Context::Background(), "session.ready", nullptr); });
  ASSERT_TRUE(ch->Next(5s));
  std::jthread big([&] { (void)ch->Send(std::string(MaxChannelMessage + 1, ' ')); });
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrNotConnected));
}

TEST_F(ClientTest, ExecutorCloseNotificationEndsTheClient) {
  auto c = connected();
  auto f = std::async(std::launch::async, [&] { return c->call(base::Context::Background(), "session.ready", nullptr); });
  ASSERT_TRUE(ch->Next(5s));
  ASSERT_FALSE(ch->Send(R"({"jsonrpc":"2.0","method":"executor.close"})"));
  auto r = f.get();
  EXPECT_TRUE(base::Is(r.error(), ErrClientStopped));
  ASSERT_TRUE(ch->WaitGone(5s));
  ASSERT_TRUE(ch->ClientClose());
  EXPECT_EQ(ch->ClientClose()->Code, 1000);
  EXPECT_EQ(ch->ClientClose()->Reason, "executor.close");
}

}  // namespace
}  // namespace qevexecutor
