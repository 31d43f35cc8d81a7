// One tool.call round trip at a time: the loopback fake executor sends
// tool.call, takes the acknowledgement and the tool.result, and answers the
// result. The system is the SDK client (a registered control channel; a
// request task decodes the call, acknowledges it, runs a trivial handler and
// reports the result through the retrying call, waiting for its answer). The
// reference is a raw Beast WebSocket client that answers each tool.call with
// the same two prebuilt frames (acknowledgement and result) and reads the
// result's answer. Both talk to the same fake in the same run.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.h"
#include "bench/compare.h"
#include "qev-executor-sdk/client.h"
#include "testsupport/fake_executor.h"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr int Calls = 2000;

// The service's side of one round trip; false when a frame is missing.
bool roundTrip(testsupport::FakeChannel& ch, int n) {
  std::string id = "c" + std::to_string(n);
  if (ch.Send(R"({"jsonrpc":"2.0","id":"t)" + std::to_string(n) +
              R"(","method":"tool.call","params":{"session_id":"ses_1","tool_call_id":")" + id +
              R"(","tool":"read","input":{"path":"a.txt"}}})"))
    return false;
  auto ack = ch.Next(10s);
  auto result = ch.Next(10s);
  if (!ack || !result) return false;
  auto v = base::json::Parse(*result, 1 << 20);
  if (!v || v->value("method", "") != "tool.result") return false;
  return !ch.Send(R"({"jsonrpc":"2.0","id":")" + v->value("id", "") + R"(","result":{"accepted":true}})");
}

// The timed loop, run by the service's side.
void drive(benchmark::State& state, testsupport::FakeChannel& ch, const char* who) {
  int n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < Calls; i++) {
      if (!roundTrip(ch, ++n)) {
        state.SkipWithError("a frame went missing");
        return;
      }
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    std::printf("%s: %d tool calls in %.1f ms, %.2f us per call\n", who, Calls, elapsed * 1e3, elapsed * 1e6 / Calls);
  }
}

void systemToolCall(benchmark::State& state) {
  auto fx = testsupport::FakeExecutor::Start({}).value();
  auto client = qevexecutor::NewClient({.EnvironmentKey = "env-key",
                                        .Executor = {.Name = "bench"},
                                        .BaseURL = fx->BaseURL(),
                                        .RequestTimeout = 10s})
                    .value();
  client->Tools.Read.Set([](const base::Context&, const qevexecutor::ToolCallParams&,
                            const qevexecutor::ProgressFunc&) -> base::Result<qevexecutor::ToolResultParams> {
    return qevexecutor::ToolResultParams{
        .Outcome = "succeeded", .Content = {qevexecutor::ContentBlock{.Type = "text", .Text = "hello"}}};
  });
  if (auto reg = client->Start(base::Context::Background()); !reg) {
    state.SkipWithError(reg.error().message().c_str());
    return;
  }
  auto ch = fx->WaitChannel(5s);
  drive(state, *ch, "system");
  (void)client->Stop(base::Context::Background(), "bench over");
}

void referenceToolCall(benchmark::State& state) {
  auto fx = testsupport::FakeExecutor::Start({}).value();
  std::string token = fx->IssueToken();
  std::string url = fx->ChannelURL();  // ws://127.0.0.1:<port>/v1/executor/ws
  std::string hostPort = url.substr(5, url.find('/', 5) - 5);
  std::string port = hostPort.substr(hostPort.find(':') + 1);
  net::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  tcp::resolver resolver(ioc);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + token);
    req.set(beast::http::field::sec_websocket_protocol, "qev.executor.v1.1");
  }));
  ws.handshake(hostPort, "/v1/executor/ws");
  ws.text(true);
  ws.read_message_max(8 << 20);
  auto ch = fx->WaitChannel(5s);
  const std::string ack = R"({"jsonrpc":"2.0","id":"t1","result":{"accepted":true}})";
  const std::string result =
      R"({"jsonrpc":"2.0","id":"req_1","method":"tool.result","params":{"session_id":"ses_1","tool_call_id":"c1",)"
      R"("outcome":"succeeded","is_error":false,"content":[{"type":"text","text":"hello"}]}})";
  std::thread peer([&] {
    beast::flat_buffer buf;
    beast::error_code ec;
    for (;;) {
      buf.clear();
      ws.read(buf, ec);  // a tool.call
      if (ec) return;
      ws.write(net::buffer(ack), ec);
      if (ec) return;
      ws.write(net::buffer(result), ec);
      if (ec) return;
      buf.clear();
      ws.read(buf, ec);  // the result's answer
      if (ec) return;
    }
  });
  drive(state, *ch, "reference");
  ch->Close(1000, "bench over");
  peer.join();
}

BENCHMARK(systemToolCall)->Name("system/tool_call_round_trip")->UseManualTime()->Iterations(5);
BENCHMARK(referenceToolCall)->Name("reference/tool_call_round_trip")->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
