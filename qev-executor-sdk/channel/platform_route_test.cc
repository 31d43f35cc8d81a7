#include "qev-executor-sdk/channel/platform_route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/testing/test_clock.h"
#include "testsupport/fake_mcp.h"

namespace qevexecutor {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeMCPGateway;
namespace json = base::json;

class PlatformRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::FakeServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    gw_ = std::make_unique<FakeMCPGateway>(*server_, "/mcp", "tok-1");
    auto t = base::http::NewCurlTransport();
    ASSERT_TRUE(t);
    http_ = *t;
  }
  PlatformToolRouteOptions opts() {
    return {.Endpoint = gw_->URL(),
            .Token = "tok-1",
            .OnLog = [this](std::string_view level, std::string_view msg,
                            const base::Error&) { logs_.push_back(std::string(level) + " " + std::string(msg)); },
            .TurnID = "turn-1",
            .SessionID = "sess-1",
            .HTTPClient = http_,
            .Clock = &clock_};
  }
  std::shared_ptr<PlatformToolRoute> route(PlatformToolRouteOptions o) {
    auto r = NewPlatformToolRoute(std::move(o));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }
  RouteResult call(PlatformToolRoute& r, RouteCall c, base::Context ctx = base::Context::Background()) {
    return testing_clock::Drive(clock_, [&] { return r.Call(ctx, c); }, pause);
  }
  // The pauses between attempts (1 s doubling up to 15 s): the clock moves
  // for them only, never for a refresh's time limit.
  static bool pause(const base::FakeClock::Waiting& w) {
    for (base::Duration d = platformRetryBase;; d *= 2) {
      if (w.Delay == std::min(d, platformRetryMax)) return true;
      if (d >= platformRetryMax) return false;
    }
  }
  static RouteCall basic(std::string id = "call-1") { return {.ID = std::move(id), .Name = "web_search"}; }
  static std::string meta(const FakeMCPGateway::Message& m, const std::string& key) {
    const auto& mt = m.Body["params"]["_meta"];
    return mt.contains(key) ? mt[key].dump() : "";
  }

  base::FakeClock clock_;
  std::unique_ptr<testsupport::FakeServer> server_;
  std::unique_ptr<FakeMCPGateway> gw_;
  std::shared_ptr<base::http::Transport> http_;
  std::vector<std::string> logs_;
};

TEST_F(PlatformRouteTest, OptionsAreChecked) {
  struct Case {
    std::string name;
    std::function<void(PlatformToolRouteOptions&)> change;
    std::string err;  // "" when accepted
  };
  const std::string required = "qevexecutor: PlatformToolRouteOptions.Endpoint, Token, SessionID and TurnID are required";
  const std::string url = "qevexecutor: PlatformToolRouteOptions.Endpoint must be an http(s) URL";
  std::vector<Case> cases = {
      {"complete", [](auto&) {}, ""},
      {"no endpoint", [](auto& o) { o.Endpoint = ""; }, required},
      {"no token", [](auto& o) { o.Token = ""; }, required},
      {"no session", [](auto& o) { o.SessionID = ""; }, required},
      {"no turn", [](auto& o) { o.TurnID = ""; }, required},
      {"other scheme", [](auto& o) { o.Endpoint = "ftp://gw.example/mcp"; }, url},
      {"no host", [](auto& o) { o.Endpoint = "https:///mcp"; }, url},
      {"plain http elsewhere", [](auto& o) { o.Endpoint = "http://gw.example/mcp"; }, url},
      {"https", [](auto& o) { o.Endpoint = "https://gw.example/mcp"; }, ""},
      {"http to localhost", [](auto& o) { o.Endpoint = "http://localhost:1/mcp"; }, ""},
      {"http to ::1", [](auto& o) { o.Endpoint = "http://[::1]:1/mcp"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = opts();
    c.change(o);
    auto r = NewPlatformToolRoute(o);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST_F(PlatformRouteTest, OneHandshakeThenCallsWithTheirHeadersAndMeta) {
  auto o = opts();
  o.ApprovalFor = [](std::string_view id) { return id == "call-2" ? std::string("appr-ledger") : std::string(); };
  o.SyncWait = 1500ms;
  auto r = route(o);
  RouteCall c1 = basic("call-1");
  c1.ToolUseID = "tu-1";
  c1.ApprovalID = "appr-given";
  c1.Input = {{"q", "weather"}};
  RouteResult a = call(*r, c1);
  EXPECT_EQ(a.Outcome, "executed");
  EXPECT_EQ(a.Text, "ran web_search");
  EXPECT_FALSE(a.IsError);
  RouteResult b = call(*r, basic("call-2"));
  EXPECT_EQ(b.Outcome, "executed");

  auto msgs = gw_->Messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].Method, "initialize");
  EXPECT_FALSE(msgs[0].HTTP.Header.Has("MCP-Protocol-Version"));
  EXPECT_FALSE(msgs[0].HTTP.Header.Has("Mcp-Session-Id"));
  EXPECT_EQ(msgs[0].ID, "1");
  EXPECT_EQ(msgs[0].Body["params"].dump(),
            R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"qev-executor-sdk","version":"0"}})");
  EXPECT_EQ(msgs[1].Method, "notifications/initialized");
  EXPECT_EQ(msgs[1].ID, "");
  EXPECT_FALSE(msgs[1].Body.contains("params"));
  for (size_t i = 1; i < msgs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& h = msgs[i].HTTP.Header;
    EXPECT_EQ(h.Get("MCP-Protocol-Version"), "2025-06-18");
    EXPECT_EQ(h.Get("Mcp-Session-Id"), "mcp-session-1");
    EXPECT_EQ(h.Get("Authorization"), "Bearer tok-1");
    EXPECT_EQ(h.Get("Content-Type"), "application/json");
    EXPECT_EQ(h.Get("Accept"), "application/json, text/event-stream");
  }
  EXPECT_EQ(msgs[2].ID, "2");
  EXPECT_EQ(msgs[3].ID, "3");
  EXPECT_EQ(msgs[2].Body["params"]["arguments"].dump(), R"({"q":"weather"})");
  EXPECT_EQ(msgs[3].Body["params"]["arguments"].dump(), "{}");
  EXPECT_EQ(meta(msgs[2], "ai.halvex.qev/idempotency_key"),
            "\"" + platformIdempotencyKey("sess-1", "turn-1", "call-1") + "\"");
  EXPECT_EQ(meta(msgs[2], "ai.halvex.qev/approval"), "\"appr-given\"");
  EXPECT_EQ(meta(msgs[3], "ai.halvex.qev/approval"), "\"appr-ledger\"");
  EXPECT_EQ(meta(msgs[2], "ai.halvex.qev/tool_use_id"), "\"tu-1\"");
  EXPECT_EQ(meta(msgs[3], "ai.halvex.qev/tool_use_id"), "");
  EXPECT_EQ(meta(msgs[2], "ai.halvex.qev/sync_wait_ms"), "1500");

  std::string key = platformIdempotencyKey("sess-1", "turn-1", "call-1");
  EXPECT_THAT(key, ::testing::MatchesRegex("qev-tool-[0-9a-f]{32}"));
  EXPECT_NE(key, platformIdempotencyKey("sess-1", "turn-1c", "all-1"));
}

TEST_F(PlatformRouteTest, RepliesAreReadFromEventStreams) {
  struct Case {
    std::string name;
    FakeMCPGateway::StreamOptions opts;
  };
  std::vector<Case> cases = {
      {"space after the colon, notification first", {.NotificationFirst = true, .SpaceAfterColon = true}},
      {"no space after the colon", {.NotificationFirst = true, .SpaceAfterColon = false}},
      {"last event without its blank line", {.NotificationFirst = false, .FinalBlankLine = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw_->SetEventStream(true, c.opts);
    auto r = route(opts());
    json::Value result = FakeMCPGateway::ToolResult("executed", " two  spaces");
    gw_->Script({FakeMCPGateway::ResultStream(result, c.opts)});
    RouteResult got = call(*r, basic());
    EXPECT_EQ(got.Outcome, "executed");
    // Only one leading space is taken away by the stream, none by the JSON.
    EXPECT_EQ(got.Text, " two  spaces");
  }
}

TEST_F(PlatformRouteTest, GatewayAnswersMapToOutcomes) {
  json::Value image = FakeMCPGateway::ToolResult("executed", "shot");
  image["content"].push_back(json::Value{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}});
  image["content"].push_back(json::Value{{"type", "image"}, {"data", ""}, {"mimeType", "image/png"}});
  image["content"].push_back(json::Value{{"type", "text"}, {"text", "more"}});
  json::Value replayed = image;
  replayed["structuredContent"]["replayed"] = true;
  json::Value background = FakeMCPGateway::ToolResult("executed", "started");
  background["structuredContent"]["background"] = json::Value{{"pid", 42}, {"output_file", "/tmp/out"}};

  struct Case {
    std::string name;
    FakeMCPGateway::Handler answer;
    std::string outcome, code, text;
    bool isError;
    size_t images = 0;
  };
  std::vector<Case> cases = {
      {"404", FakeMCPGateway::Status(404), "not_forwarded", "tools_unavailable",
       "tools_unavailable: the tool gateway answered 404", true},
      {"rpc error", FakeMCPGateway::RPCError(-32000, "boom"), "not_forwarded", "tools_unavailable",
       "tools_unavailable: the tool gateway refused the request (-32000): boom", true},
      {"not JSON-RPC", FakeMCPGateway::Status(200, "<html>"), "unknown", "bad_gateway_reply",
       "bad_gateway_reply: the tool gateway's answer is not JSON-RPC", true},
      {"wrong shape", FakeMCPGateway::ResultJSON(json::Value{{"content", "text"}}), "unknown", "bad_gateway_reply",
       "bad_gateway_reply: the tool gateway's result has an unexpected shape", true},
      {"no outcome", FakeMCPGateway::ResultJSON(FakeMCPGateway::ToolResult("", "x")), "unknown", "bad_gateway_reply",
       "bad_gateway_reply: the tool gateway's answer carries no outcome", true},
      {"unknown outcome word", FakeMCPGateway::ResultJSON(FakeMCPGateway::ToolResult("maybe", "x")), "unknown",
       "bad_gateway_reply", "bad_gateway_reply: the tool gateway's answer carries no outcome", true},
      {"executed with an error code", FakeMCPGateway::ResultJSON(FakeMCPGateway::ToolResult("executed", "bad", "E1", true)),
       "executed", "E1", "E1: bad", true},
      {"text already carries its code",
       FakeMCPGateway::ResultJSON(FakeMCPGateway::ToolResult("executed", "E1: bad", "E1", false)), "executed", "E1",
       "E1: bad", false},
      {"not_forwarded is an error", FakeMCPGateway::ResultJSON(FakeMCPGateway::ToolResult("not_forwarded", "no", "denied")),
       "not_forwarded", "denied", "denied: no", true},
      {"images", FakeMCPGateway::ResultJSON(image), "executed", "", "shot\nmore", false, 1},
      {"replayed answers drop images", FakeMCPGateway::ResultJSON(replayed), "executed", "", "shot\nmore", false, 0},
  };
  auto r = route(opts());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw_->Script({c.answer});
    size_t before = gw_->ToolCalls().size();
    RouteResult got = call(*r, basic());
    EXPECT_EQ(got.Outcome, c.outcome);
    EXPECT_EQ(got.Code, c.code);
    EXPECT_EQ(got.Text, c.text);
    EXPECT_EQ(got.IsError, c.isError);
    EXPECT_EQ(got.Images.size(), c.images);
    EXPECT_EQ(gw_->ToolCalls().size(), before + 1);  // none of these is repeated
  }
  gw_->Script({FakeMCPGateway::ResultJSON(image)});
  RouteResult withImage = call(*r, basic());
  ASSERT_EQ(withImage.Images.size(), 1u);
  EXPECT_EQ(withImage.Images[0].Type, "image");
  EXPECT_EQ(withImage.Images[0].Data, "AAAA");
  EXPECT_EQ(withImage.Images[0].MimeType, "image/png");
  EXPECT_FALSE(withImage.Replayed);
  gw_->Script({FakeMCPGateway::ResultJSON(replayed)});
  EXPECT_TRUE(call(*r, basic()).Replayed);
  gw_->Script({FakeMCPGateway::ResultJSON(background)});
  RouteResult bg = call(*r, basic());
  ASSERT_TRUE(bg.Background);
  EXPECT_EQ(bg.Background->PID, 42);
  EXPECT_EQ(bg.Background->OutputFile, "/tmp/out");
}

TEST_F(PlatformRouteTest, OpenOutcomesAreRepeatedUnderOneKey) {
  auto r = route(opts());
  std::vector<base::TimePoint> seen;
  auto at = [&](FakeMCPGateway::Handler h) {
    return [&, h](const FakeMCPGateway::Message& m, base::httpserver::ResponseWriter& w) {
      seen.push_back(clock_.Now());
      h(m, w);
    };
  };
  gw_->Script({at(FakeMCPGateway::Status(503)), at(FakeMCPGateway::Status(503)), at(FakeMCPGateway::Status(503)),
               at(FakeMCPGateway::ResultJSON(FakeMCPGateway::ToolResult("executed", "done")))});
  RouteResult got = call(*r, basic());
  EXPECT_EQ(got.Outcome, "executed");
  EXPECT_EQ(got.Text, "done");
  auto calls = gw_->ToolCalls();
  ASSERT_EQ(calls.size(), 4u);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1] - seen[0], 1s);
  EXPECT_EQ(seen[2] - seen[1], 2s);
  EXPECT_EQ(seen[3] - seen[2], 4s);
  for (const auto& c : calls) EXPECT_EQ(meta(c, "ai.halvex.qev/idempotency_key"), meta(calls[0], "ai.halvex.qev/idempotency_key"));
  // Each repeat is a new JSON-RPC request.
  EXPECT_NE(calls[0].ID, calls[1].ID);

  // A dropped connection after the request was read is repeated as well.
  gw_->Script({FakeMCPGateway::Drop()});
  got = call(*r, basic("call-2"));
  EXPECT_EQ(got.Outcome, "executed");
  EXPECT_EQ(gw_->ToolCalls().size(), 6u);
}

TEST_F(PlatformRouteTest, AnOpenOutcomeUntilTheWindowEndsReturnsTheFirstAnswer) {
  auto r = route(opts());
  int n = 0;
  gw_->SetDefault([&](const FakeMCPGateway::Message& m, base::httpserver::ResponseWriter& w) {
    ++n;
    FakeMCPGateway::WriteJSON(w, m.ID, FakeMCPGateway::ToolResult("unknown", "attempt " + std::to_string(n), "in_progress"));
  });
  base::TimePoint start = clock_.Now();
  RouteResult got = call(*r, basic());
  EXPECT_EQ(got.Outcome, "unknown");
  EXPECT_EQ(got.Code, "in_progress");
  EXPECT_EQ(got.Text, "in_progress: attempt 1");
  EXPECT_TRUE(got.IsError);
  // 1+2+4+8 s, then 15 s pauses while the next one ends inside 10 minutes.
  EXPECT_EQ(clock_.Now() - start, 585s);
  EXPECT_EQ(n, 4 + 39);

  // A stream that never carries the reply is "unknown" / "transport_error".
  gw_->SetDefault(FakeMCPGateway::ResultStream(json::Value::object(), {.OmitReply = true}));
  got = call(*r, basic("call-2"));
  EXPECT_EQ(got.Outcome, "unknown");
  EXPECT_EQ(got.Code, "transport_error");
  EXPECT_EQ(got.Text,
            "transport_error: the connection to the tool gateway failed after the call was sent; it may have run");
}

TEST_F(PlatformRouteTest, AGatewayThatCannotBeReachedIsNotRepeated) {
  uint16_t port = 0;
  {
    auto s = testsupport::FakeServer::Start();
    ASSERT_TRUE(s);
    std::string u = (*s)->URL();
    port = static_cast<uint16_t>(std::stoi(u.substr(u.rfind(':') + 1)));
    (*s)->Close();
  }
  auto o = opts();
  o.Endpoint = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  auto r = route(o);
  base::TimePoint start = clock_.Now();
  RouteResult got = call(*r, basic());
  EXPECT_EQ(got.Outcome, "not_forwarded");
  EXPECT_EQ(got.Code, "tools_unavailable");
  EXPECT_EQ(got.Text, "tools_unavailable: the tool gateway cannot be reached");
  EXPECT_EQ(clock_.Now(), start);
}

// Fails the exchanges it is told to, as if the gateway could not be reached.
class FlakyTransport : public base::http::Transport {
 public:
  explicit FlakyTransport(std::shared_ptr<base::http::Transport> inner) : inner_(std::move(inner)) {}
  base::Result<base::http::Response> Do(const base::Context& ctx, base::http::Request req) override {
    if (unreachable.exchange(false)) return base::Mask(base::http::ErrNotSent, "http: connection refused");
    return inner_->Do(ctx, std::move(req));
  }
  std::atomic<bool> unreachable{false};

 private:
  std::shared_ptr<base::http::Transport> inner_;
};

TEST_F(PlatformRouteTest, AfterAnOpenAnswerAnUnreachableGatewayIsRepeated) {
  auto flaky = std::make_shared<FlakyTransport>(http_);
  auto o = opts();
  o.HTTPClient = flaky;
  auto r = route(o);
  ASSERT_EQ(call(*r, basic("warm-up")).Outcome, "executed");
  gw_->Script({[&](const FakeMCPGateway::Message& m, base::httpserver::ResponseWriter& w) {
    flaky->unreachable = true;  // the next attempt cannot connect
    FakeMCPGateway::Status(502)(m, w);
  }});
  RouteResult got = call(*r, basic());
  EXPECT_EQ(got.Outcome, "executed");
  EXPECT_EQ(gw_->ToolCalls().size(), 3u);
}

TEST_F(PlatformRouteTest, CredentialIsRenewedBeforeItExpires) {
  auto o = opts();
  o.ExpiresAt = clock_.Now() + 9min;
  int refreshes = 0;
  std::vector<ToolsTokenRefreshResult> answers;
  std::vector<base::Error> failures;
  o.Refresh = [&](const base::Context& ctx) -> base::Result<ToolsTokenRefreshResult> {
    EXPECT_TRUE(ctx.Deadline());
    ++refreshes;
    if (!failures.empty()) {
      base::Error e = failures.front();
      failures.erase(failures.begin());
      return e;
    }
    return answers.at(refreshes - 1 - 0);
  };
  auto gw2 = std::make_unique<FakeMCPGateway>(*server_, "/mcp2", "tok-2");
  const std::string expires = base::FormatRFC3339Nano(clock_.Now() + 60min);
  answers = {{"tok-2", gw2->URL(), expires}};
  auto r = route(o);
  RouteResult got = call(*r, basic());
  EXPECT_EQ(got.Outcome, "executed") << got.Text;
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(gw_->Messages().empty());
  // The new URL got its own handshake and the new token.
  auto msgs = gw2->Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].Method, "initialize");
  EXPECT_EQ(msgs[2].HTTP.Header.Get("Authorization"), "Bearer tok-2");
  ASSERT_FALSE(logs_.empty());
  EXPECT_EQ(logs_.back(), "info tools token refreshed (expires " + expires + ")");
  EXPECT_EQ(r->String(), "PlatformToolRoute{" + gw2->URL() + "}");
}

TEST_F(PlatformRouteTest, FailedRefreshesBackOffAndKeepTheOldToken) {
  auto o = opts();
  o.ExpiresAt = clock_.Now() + 9min;
  int refreshes = 0;
  o.Refresh = [&](const base::Context&) -> base::Result<ToolsTokenRefreshResult> {
    ++refreshes;
    if (refreshes == 1) return base::New("channel trouble");
    if (refreshes == 2) return ToolsTokenRefreshResult{"", "https://gw.example", "soon"};
    // A URL the token may not travel to in clear is unusable too.
    return ToolsTokenRefreshResult{"tok-x", "http://gw.example/mcp", base::FormatRFC3339Nano(clock_.Now() + 1h)};
  };
  auto r = route(o);
  // Each failure pauses automatic refreshes 5 s, 10 s, 20 s, 40 s, then 60 s.
  std::vector<base::Duration> pauses = {5s, 10s, 20s, 40s, 60s, 60s};
  for (size_t i = 0; i < pauses.size(); ++i) {
    SCOPED_TRACE(i);
    RouteResult got = r->Call(base::Context::Background(), basic("c" + std::to_string(i)));
    EXPECT_EQ(got.Outcome, "executed") << got.Text;
    EXPECT_EQ(refreshes, static_cast<int>(i) + 1);
    clock_.Advance(pauses[i] - 1s);
    ASSERT_EQ(r->Call(base::Context::Background(), basic("d" + std::to_string(i))).Outcome, "executed");
    EXPECT_EQ(refreshes, static_cast<int>(i) + 1);  // still pausing
    clock_.Advance(1s);
  }
  // Every call went out with the old token to the old gateway.
  for (const auto& m : gw_->Messages()) EXPECT_EQ(m.HTTP.Header.Get("Authorization"), "Bearer tok-1");
  ASSERT_EQ(logs_.size(), pauses.size());
  EXPECT_EQ(logs_[0], "error tools token refresh failed (attempt 1, token expires " +
                          base::FormatRFC3339Nano(o.ExpiresAt) + "); calling with the current token, next try after " +
                          base::FormatRFC3339Nano(o.ExpiresAt - 9min + 5s));
  for (const auto& l : logs_) EXPECT_EQ(l.find("tok-"), std::string::npos) << l;
}

TEST_F(PlatformRouteTest, RefusedCredentialIsRenewedOnce) {
  auto o = opts();
  o.Token = "tok-old";
  std::vector<std::string> tokens = {"tok-1", "tok-stale"};
  int refreshes = 0;
  o.Refresh = [&](const base::Context&) -> base::Result<ToolsTokenRefreshResult> {
    return ToolsTokenRefreshResult{tokens.at(refreshes++), gw_->URL(), base::FormatRFC3339Nano(clock_.Now() + 1h)};
  };
  auto r = route(o);
  // 401 on the handshake: renewal, a new handshake, and the call at once.
  RouteResult got = call(*r, basic());
  EXPECT_EQ(got.Outcome, "executed") << got.Text;
  EXPECT_EQ(refreshes, 1);
  // A second refusal after the renewal is the answer.
  gw_->SetToken("tok-newer");
  got = call(*r, basic("call-2"));
  EXPECT_EQ(got.Outcome, "not_forwarded");
  EXPECT_EQ(got.Code, "stale_turn");
  EXPECT_EQ(got.Text,
            "stale_turn: the platform refused this turn's tool credential (an older epoch or an expired token)");
  EXPECT_EQ(refreshes, 2);
}

TEST_F(PlatformRouteTest, RefusedCredentialWithoutRefreshOrChannel) {
  auto o = opts();
  o.Token = "tok-old";
  auto noRefresh = route(o);
  RouteResult got = call(*noRefresh, basic());
  EXPECT_EQ(got.Code, "stale_turn");

  int refreshes = 0;
  o.Refresh = [&](const base::Context&) -> base::Result<ToolsTokenRefreshResult> {
    ++refreshes;
    return base::Wrap(ErrNotConnected, "tools_token.refresh");
  };
  auto r = route(o);
  base::TimePoint start = clock_.Now();
  got = call(*r, basic());
  EXPECT_EQ(got.Code, "stale_turn");
  // 1+2+4+8 s, then 15 s pauses until the window closes.
  EXPECT_EQ(refreshes, 4 + 39);
  EXPECT_GE(clock_.Now() - start, 10min - 15s);
}

TEST_F(PlatformRouteTest, RefusedBeforeAnyRequest) {
  auto r = route(opts());
  struct Case {
    std::string name;
    RouteCall call;
    std::string text;
  };
  std::vector<Case> cases = {
      {"no id", {.Name = "x"}, "invalid_tool_input: a tool call needs an ID (its idempotency identity) and a Name"},
      {"no name", {.ID = "c"}, "invalid_tool_input: a tool call needs an ID (its idempotency identity) and a Name"},
      {"browser with a mode",
       {.ID = "c",
        .Name = "computer_action",
        .Input = {{"action", "browser"}, {"browser", json::Value{{"method", "navigate"}, {"mode", "existing_profile"}}}}},
       "browser_existing_profile_unavailable: Your signed-in Chrome is available only to an admitted agent on this "
       "computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteResult got = r->Call(base::Context::Background(), c.call);
    EXPECT_EQ(got.Outcome, "not_forwarded");
    EXPECT_EQ(got.Text, c.text);
    EXPECT_TRUE(got.IsError);
  }
  EXPECT_TRUE(gw_->Messages().empty());

  // A route built unchecked never sends its token in clear to another host.
  auto o = opts();
  o.Endpoint = "http://gw.example/mcp";
  auto unchecked = newPlatformToolRoute(o);
  RouteResult got = unchecked->Call(base::Context::Background(), basic());
  EXPECT_EQ(got.Outcome, "not_forwarded");
  EXPECT_EQ(got.Text, "tools_unavailable: the tool gateway URL is unusable");
}

TEST_F(PlatformRouteTest, ConcurrentCallsShareOneHandshakeAndOneRefresh) {
  auto o = opts();
  o.ExpiresAt = clock_.Now() + 1min;
  std::atomic<int> refreshes{0};
  o.Refresh = [&](const base::Context&) -> base::Result<ToolsTokenRefreshResult> {
    ++refreshes;
    std::this_thread::sleep_for(50ms);  // long enough for every caller to arrive
    return ToolsTokenRefreshResult{"tok-1", gw_->URL(), base::FormatRFC3339Nano(clock_.Now() + 1h)};
  };
  auto r = route(o);
  constexpr int N = 8;
  std::latch ready(N);
  std::vector<std::thread> threads;
  std::vector<RouteResult> results(N);
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      results[i] = r->Call(base::Context::Background(), basic("c" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& res : results) EXPECT_EQ(res.Outcome, "executed") << res.Text;
  EXPECT_EQ(refreshes.load(), 1);
  int inits = 0;
  for (const auto& m : gw_->Messages()) inits += m.Method == "initialize";
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(gw_->ToolCalls().size(), static_cast<size_t>(N));
}

TEST_F(PlatformRouteTest, AWaiterKeepsItsOwnContext) {
  // The handshake hangs; a second caller whose context ends stops waiting.
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  server_->Handle("POST", "/slow", [&](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
    entered.count_down();
    released.wait();
    (void)base::httpserver::Reply(w, 503, "");
  });
  auto o = opts();
  o.Endpoint = server_->URL() + "/slow";
  auto r = route(o);
  auto first = std::async(std::launch::async, [&] { return r->Call(base::Context::Background(), basic("a")); });
  entered.wait();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto second = std::async(std::launch::async, [&, ctx = ctx] { return r->Call(ctx, basic("b")); });
  std::this_thread::sleep_for(20ms);
  cancel();
  RouteResult b = second.get();
  EXPECT_EQ(b.Outcome, "not_forwarded");
  EXPECT_EQ(b.Code, "canceled");
  release.set_value();
  RouteResult a = first.get();
  EXPECT_EQ(a.Outcome, "not_forwarded");  // a failed handshake ran nothing
  EXPECT_EQ(a.Text, "tools_unavailable: the tool gateway answered 503; the call may have run");
}

TEST_F(PlatformRouteTest, CancelDuringAPauseAbandonsTheCall) {
  auto r = route(opts());
  gw_->SetDefault(FakeMCPGateway::Status(503));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto fut = std::async(std::launch::async, [&, ctx = ctx] { return r->Call(ctx, basic()); });
  ASSERT_TRUE(clock_.WaitTimer(platformRetryBase));  // the first pause
  cancel();
  RouteResult got = fut.get();
  EXPECT_EQ(got.Outcome, "unknown");
  EXPECT_EQ(got.Text, "canceled: the call was abandoned before the tool gateway answered; it may have run");
}

TEST_F(PlatformRouteTest, FormattingNeverShowsTheToken) {
  auto r = route(opts());
  EXPECT_EQ(fmt::format("{}", *r), "PlatformToolRoute{" + gw_->URL() + "}");
  std::ostringstream os;
  os << *r;
  EXPECT_EQ(os.str(), "PlatformToolRoute{" + gw_->URL() + "}");
  EXPECT_EQ(r->CredentialString(), "toolsCredential");
}

TEST(BrowserRouteInput, ReadsActionMethodAndMode) {
  using Input = std::map<std::string, json::Value>;
  struct Case {
    std::string name;
    Input input;
    std::string method, mode;
  };
  std::vector<Case> cases = {
      {"browser", {{"action", "browser"}, {"browser", json::Value{{"method", "navigate"}, {"mode", "existing_profile"}}}},
       "navigate", "existing_profile"},
      {"letter case of names", {{"Action", "browser"}, {"BROWSER", json::Value{{"Method", "click"}, {"MODE", "m"}}}},
       "click", "m"},
      {"method not a string", {{"action", "browser"}, {"browser", json::Value{{"method", 5}, {"mode", "m"}}}}, "", "m"},
      {"other action", {{"action", "click"}, {"browser", json::Value{{"method", "x"}, {"mode", "m"}}}}, "", ""},
      {"mode not a string", {{"action", "browser"}, {"browser", json::Value{{"mode", 1}}}}, "", ""},
      {"action not a string", {{"action", 1}}, "", ""},
      {"empty", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [method, mode] = BrowserRouteInput(c.input);
    EXPECT_EQ(method, c.method);
    EXPECT_EQ(mode, c.mode);
  }
}

}  // namespace
}  // namespace qevexecutor
