// One "tools/call" through an established platform tool route against a raw
// base::http POST of the same bytes to the same fake gateway (JSON and event
// stream answers), and one daemon API JSON read against a raw GET plus parse
// of the same answer, in the same run. The loopback timings are noisy on a
// busy machine; compare medians of interleaved repetitions:
//   platform_route_bench --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
#include <memory>
#include <string>

#include "base/net/http.h"
#include "base/json.h"
#include "bench/compare.h"
#include "qev-executor-sdk/channel/daemon.h"
#include "qev-executor-sdk/channel/platform_route.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/fake_mcp.h"

namespace {

using testsupport::FakeMCPGateway;

struct Gateway {
  std::unique_ptr<testsupport::FakeServer> server;
  std::unique_ptr<FakeMCPGateway> gw;
  std::shared_ptr<base::http::Transport> http;
  std::shared_ptr<qevexecutor::PlatformToolRoute> route;
  qevexecutor::RouteCall call{.ID = "call-1", .Name = "web_search", .Input = {{"q", "weather in Oslo"}}};
  base::http::Request raw;  // the route's own request headers, replayed as is

  explicit Gateway(bool eventStream) {
    server = std::move(*testsupport::FakeServer::Start());
    gw = std::make_unique<FakeMCPGateway>(*server, "/mcp", "tok");
    gw->SetEventStream(eventStream);
    http = *base::http::NewCurlTransport();
    route = *qevexecutor::NewPlatformToolRoute(
        {.Endpoint = gw->URL(), .Token = "tok", .TurnID = "t", .SessionID = "s", .HTTPClient = http});
    auto first = route->Call(base::Context::Background(), call);  // handshake, then one call
    if (first.Outcome != "executed") std::abort();
    const auto calls = gw->ToolCalls();
    const auto& m = calls.back();
    raw.Method = "POST";
    raw.URL = gw->URL();
    for (const char* h : {"Content-Type", "Accept", "Authorization", "MCP-Protocol-Version", "Mcp-Session-Id"}) {
      raw.Header.Set(h, m.HTTP.Header.Get(h));
    }
    rawBody = m.HTTP.Body;
  }
  void rawPost() {
    base::http::Request req;
    req.Method = raw.Method;
    req.URL = raw.URL;
    req.Header = raw.Header;
    req.SetBody(rawBody);
    auto resp = http->Do(base::Context::Background(), std::move(req));
    if (!resp || resp->Status != 200) std::abort();
    auto all = base::http::ReadAll(*resp->Body);
    benchmark::DoNotOptimize(all);
  }
  std::string rawBody;
};

void runRoute(benchmark::State& state, bool eventStream) {
  Gateway g(eventStream);
  for (auto _ : state) {
    auto r = g.route->Call(base::Context::Background(), g.call);
    benchmark::DoNotOptimize(r);
  }
}

void runRaw(benchmark::State& state, bool eventStream) {
  Gateway g(eventStream);
  for (auto _ : state) g.rawPost();
}

void BM_RouteJSON(benchmark::State& s) { runRoute(s, false); }
void BM_RawJSON(benchmark::State& s) { runRaw(s, false); }
void BM_RouteStream(benchmark::State& s) { runRoute(s, true); }
void BM_RawStream(benchmark::State& s) { runRaw(s, true); }
BENCHMARK(BM_RouteJSON)->Name("system/tools_call_json")->UseRealTime();
BENCHMARK(BM_RawJSON)->Name("reference/tools_call_json")->UseRealTime();
BENCHMARK(BM_RouteStream)->Name("system/tools_call_event_stream")->UseRealTime();
BENCHMARK(BM_RawStream)->Name("reference/tools_call_event_stream")->UseRealTime();

const std::string sessionBody =
    R"({"id":"sess-1","environment_id":"env","metadata":{"grant_token":"g","space":"x","task":"t"},)"
    R"("created_at":"2026-01-02T03:04:05Z"})";

struct Daemon {
  std::unique_ptr<testsupport::FakeServer> server;
  std::unique_ptr<testsupport::FakeDaemon> daemon;
  std::shared_ptr<base::http::Transport> http;
  Daemon() {
    server = std::move(*testsupport::FakeServer::Start());
    daemon = std::make_unique<testsupport::FakeDaemon>(*server, "machine");
    daemon->PutSession(sessionBody);
    http = *base::http::NewCurlTransport();
  }
};

void BM_DaemonJSON(benchmark::State& state) {
  Daemon d;
  qevexecutor::DaemonAPI api({.BaseURL = d.server->URL(), .EnvironmentKey = "machine", .HTTPClient = d.http});
  for (auto _ : state) {
    base::json::Value sc;
    if (api.JSON(base::Context::Background(), "/sessions/sess-1", 65536, sc)) std::abort();
    benchmark::DoNotOptimize(sc);
  }
}

void BM_RawGet(benchmark::State& state) {
  Daemon d;
  const std::string url = d.server->URL() + "/api/v1/daemon/sessions/sess-1";
  for (auto _ : state) {
    base::http::Request req;
    req.URL = url;
    req.Header.Set("Authorization", "Bearer machine");
    req.Header.Set("Accept", "application/json");
    auto resp = d.http->Do(base::Context::Background(), std::move(req));
    if (!resp || resp->Status != 200) std::abort();
    auto body = base::http::ReadAll(*resp->Body, 65536);
    auto v = base::json::Parse(*body, 65536);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DaemonJSON)->Name("system/daemon_json_read")->UseRealTime();
BENCHMARK(BM_RawGet)->Name("reference/daemon_json_read")->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
