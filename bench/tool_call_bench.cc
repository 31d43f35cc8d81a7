// One tool.call round trip at a time: the loopback fake executor sends
// tool.call, takes the acknowledgement and the tool.result, and answers the
// result. The system is the SDK client (a registered control channel; a
// request task decodes the call, acknowledges it, runs a trivial handler and
// reports the result through the retrying call, waiting for its answer). The
// reference is a raw Beast WebSocket client that answers each tool.call with
// the same two prebuilt frames (acknowledgement and result) and reads the
// result's answer. Both talk to the same fake in the same run.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>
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
#include "qev-executor-sdk/channel/client.h"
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

// One side under test: its fake service channel and what ends it.
struct Side {
  std::unique_ptr<testsupport::FakeExecutor> fx;
  std::shared_ptr<testsupport::FakeChannel> ch;
  std::function<void()> stop;
};

Side systemSide() {
  Side s;
  s.fx = testsupport::FakeExecutor::Start({}).value();
  std::shared_ptr<qevexecutor::Client> client = qevexecutor::NewClient({.EnvironmentKey = "env-key",
                                                                        .Executor = {.Name = "bench"},
                                                                        .BaseURL = s.fx->BaseURL(),
                                                                        .RequestTimeout = 10s})
                                                    .value();
  client->Tools.Read.Set([](const base::Context&, const qevexecutor::ToolCallParams&,
                            const qevexecutor::ProgressFunc&) -> base::Result<qevexecutor::ToolResultParams> {
    return qevexecutor::ToolResultParams{
        .Outcome = "succeeded", .Content = {qevexecutor::ContentBlock{.Type = "text", .Text = "hello"}}};
  });
  if (auto reg = client->Start(base::Context::Background()); !reg) {
    std::fprintf(stderr, "start: %s\n", reg.error().message().c_str());
    std::exit(1);
  }
  s.ch = s.fx->WaitChannel(5s);
  s.stop = [client] { (void)client->Stop(base::Context::Background(), "bench over"); };
  return s;
}

Side referenceSide() {
  Side s;
  s.fx = testsupport::FakeExecutor::Start({}).value();
  std::string token = s.fx->IssueToken();
  std::string url = s.fx->ChannelURL();  // ws://127.0.0.1:<port>/v1/executor/ws
  std::string hostPort = url.substr(5, url.find('/', 5) - 5);
  std::string port = hostPort.substr(hostPort.find(':') + 1);
  auto ioc = std::make_shared<net::io_context>();
  auto ws = std::make_shared<websocket::stream<tcp::socket>>(*ioc);
  tcp::resolver resolver(*ioc);
  net::connect(ws->next_layer(), resolver.resolve("127.0.0.1", port));
  ws->next_layer().set_option(tcp::no_delay(true));  // as the client's own transport
  ws->set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + token);
    req.set(beast::http::field::sec_websocket_protocol, "qev.executor.v1.1");
  }));
  ws->handshake(hostPort, "/v1/executor/ws");
  ws->text(true);
  ws->read_message_max(8 << 20);
  s.ch = s.fx->WaitChannel(5s);
  auto peer = std::make_shared<std::thread>([ioc, ws] {
    const std::string ack = R"({"jsonrpc":"2.0","id":"t1","result":{"accepted":true}})";
    const std::string result =
        R"({"jsonrpc":"2.0","id":"req_1","method":"tool.result","params":{"session_id":"ses_1","tool_call_id":"c1",)"
        R"("outcome":"succeeded","is_error":false,"content":[{"type":"text","text":"hello"}]}})";
    beast::flat_buffer buf;
    beast::error_code ec;
    for (;;) {
      buf.clear();
      ws->read(buf, ec);  // a tool.call
      if (ec) return;
      ws->write(net::buffer(ack), ec);
      if (ec) return;
      ws->write(net::buffer(result), ec);
      if (ec) return;
      buf.clear();
      ws->read(buf, ec);  // the result's answer
      if (ec) return;
    }
  });
  auto ch = s.ch;
  s.stop = [ch, peer] {
    ch->Close(1000, "bench over");
    peer->join();
  };
  return s;
}

// The machine this runs on is shared, so the two sides take turns in small
// batches and each batch of the system is compared with the reference batch
// next to it; the median of those ratios is the figure.
void toolCallRoundTrip(benchmark::State& state) {
  constexpr int Batch = 100;
  Side sys = systemSide();
  Side ref = referenceSide();
  int nSys = 0, nRef = 0;
  for (int i = 0; i < 50; i++) {  // warm-up: threads, connections, caches
    (void)roundTrip(*sys.ch, ++nSys);
    (void)roundTrip(*ref.ch, ++nRef);
  }
  auto batch = [&](Side& side, int& n) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < Batch; i++) {
      if (!roundTrip(*side.ch, ++n)) return -1.0;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios;
  double sysTotal = 0, refTotal = 0;
  for (auto _ : state) {
    double total = 0;
    for (int b = 0; b < Calls / Batch; b++) {
      double s = batch(sys, nSys);
      double r = batch(ref, nRef);
      if (s < 0 || r < 0) {
        state.SkipWithError("a frame went missing");
        break;
      }
      ratios.push_back(s / r);
      sysTotal += s;
      refTotal += r;
      total += s;
    }
    state.SetIterationTime(total);
  }
  sys.stop();
  ref.stop();
  std::sort(ratios.begin(), ratios.end());
  double perCall = 1e6 / (static_cast<double>(Calls) * state.iterations());
  std::printf("system: %.2f us per call, reference: %.2f us per call\n", sysTotal * perCall, refTotal * perCall);
  if (!ratios.empty())
    std::printf("tool_call_round_trip ratio (median of %zu paired batches): %.2fx (total time %.2fx)\n", ratios.size(),
                ratios[ratios.size() / 2], sysTotal / refTotal);
}

BENCHMARK(toolCallRoundTrip)->Name("system/tool_call_round_trip")->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
