// Reconnect time after a drop on loopback: from the fake executor dropping
// the control connection (no close frame) to the client being registered
// again. The back-off base is 1 µs, so the figure is the machinery: the
// loss, the scheduling, dropping idle HTTP connections, the token POST, the
// WebSocket handshake and executor.register. The reference, in the same run
// against the same fake, is the raw sequence of one token POST on a fresh
// connection, one WebSocket handshake and one request with its answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/net/http.h"
#include "base/json.h"
#include "base/net/ws.h"
#include "qev-executor-sdk/channel/client.h"
#include "testsupport/fake_executor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int Rounds = 200;

struct Figures {
  double median = 0, p99 = 0;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

double sinceMS(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

bool systemRun(testsupport::FakeExecutor& fx, std::vector<double>& out) {
  auto client = qevexecutor::NewClient({.EnvironmentKey = "env-key",
                                        .EnvironmentID = "env_1",
                                        .Executor = {.Name = "bench", .OS = "linux"},
                                        .BaseURL = fx.BaseURL(),
                                        .RequestTimeout = 10s,
                                        .ReconnectBaseDelay = 1us,
                                        .ReconnectMaxDelay = 1us,
                                        .Random = [] { return 0.0; },
                                        .LookupEnv = [](std::string_view) -> std::optional<std::string> {
                                          return std::nullopt;
                                        }});
  if (!client) return false;
  auto c = *client;
  if (!c->Start(base::Context::Background())) return false;
  auto ch = fx.WaitChannel(10s);
  for (int i = 0; i < Rounds && ch; i++) {
    auto registered = c->RegisteredSignal();
    auto t0 = Clock::now();
    ch->Drop();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    base::Error err = registered->Wait(ctx);
    cancel();
    if (err) return false;
    out.push_back(sinceMS(t0));
    ch = fx.WaitChannel(10s);
  }
  (void)c->Stop(base::Context::Background(), "bench over");
  return out.size() == Rounds;
}

bool referenceRun(testsupport::FakeExecutor& fx, std::vector<double>& out) {
  auto transport = base::http::NewCurlTransport({});
  if (!transport) return false;
  const std::string body = R"({"environment_id":"env_1","executor":{"name":"bench","os":"linux","arch":"","version":""}})";
  const std::string reg =
      R"({"jsonrpc":"2.0","id":"req_1","method":"executor.register","params":{"protocol":"qev.executor.v1.1"}})";
  for (int i = 0; i < Rounds; i++) {
    auto t0 = Clock::now();
    (*transport)->CloseIdleConnections();
    base::http::Request req;
    req.Method = "POST";
    req.URL = fx.BaseURL() + "/v1/environments/env_1/token";
    req.Header.Set("Authorization", "Bearer env-key");
    req.Header.Set("Content-Type", "application/json");
    req.SetBody(body);
    auto resp = (*transport)->Do(base::Context::Background(), std::move(req));
    if (!resp || resp->Status != 200) return false;
    auto text = base::http::ReadAll(*resp->Body, 1 << 20);
    if (!text) return false;
    auto tok = base::json::Parse(*text, 1 << 20);
    if (!tok) return false;
    base::ws::DialOptions opts;
    opts.Header.Set("Authorization", "Bearer " + tok->value("token", ""));
    opts.Subprotocols = {"qev.executor.v1.1"};
    auto conn = base::ws::Conn::Dial(base::Context::Background(), tok->value("ws_url", "") + "?channel=control", opts);
    if (!conn) return false;
    if ((*conn)->WriteText(base::Context::Background(), reg)) return false;
    auto answer = (*conn)->Read(base::Context::Background());
    if (!answer) return false;
    out.push_back(sinceMS(t0));
    (void)(*conn)->Close(1000, "");
    (void)fx.WaitChannel(10s);
  }
  return true;
}

}  // namespace

int main() {
  auto fx = testsupport::FakeExecutor::Start({});
  if (!fx) {
    std::fprintf(stderr, "fake executor: %s\n", fx.error().message().c_str());
    return 1;
  }
  std::vector<double> sys, ref;
  if (!referenceRun(**fx, ref) || !systemRun(**fx, sys)) {
    std::fprintf(stderr, "a round failed\n");
    return 1;
  }
  Figures s = figures(sys), r = figures(ref);
  std::printf("%-40s %10s %10s\n", "reconnect after a drop (ms)", "median", "p99");
  std::printf("%-40s %10.3f %10.3f\n", "system (client reconnect)", s.median, s.p99);
  std::printf("%-40s %10.3f %10.3f\n", "reference (token + handshake + call)", r.median, r.p99);
  std::printf("%-40s %9.2fx %9.2fx\n", "ratio", s.median / r.median, s.p99 / r.p99);
  return 0;
}
