// Turn event throughput: 10,000 events emitted by one turn, and by 16 turns on
// 16 sessions (625 each), delivered in order with session.event and
// acknowledged by the loopback fake platform. The system is the SDK's agent
// runtime on a real client (the turn queues, each session's sender sends one
// event at a time and waits for its acknowledgement); the reference is a raw
// Beast WebSocket client sending the same session.event frames one at a time
// to the same fake and waiting for each answer. Same run, same fake.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "bench/compare.h"
#include "bench/raw_peers.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/messages.h"
#include "testsupport/fake_agent_platform.h"
#include "testsupport/fake_executor.h"

namespace {

using namespace std::chrono_literals;
namespace json = base::json;
namespace net = boost::asio;
namespace beast = boost::beast;

constexpr int Events = 10000;

json::Value messageEvent(int n) { return json::Value{{"type", "agent.message"}, {"n", n}}; }

// Each turn waits for the starting gun, then emits its share, waits until
// its outbox has drained (every event acknowledged) and counts itself done.
class BenchHandler : public qevexecutor::AgentHandler {
 public:
  int perTurn = Events;
  std::shared_future<void> go;
  std::shared_ptr<std::latch> finished;

  base::Error CloseSession(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<qevexecutor::TurnStartResult> OpenTurn(const base::Context&,
                                                      const qevexecutor::TurnStartParams&) override {
    return qevexecutor::TurnStartResult{.Accepted = true};
  }
  base::Error RunTurn(const base::Context& ctx, qevexecutor::AgentTurn& t) override {
    go.wait();
    for (int i = 0; i < perTurn; i++) {
      if (auto id = t.Emit(messageEvent(i)); !id) return id.error();
    }
    base::Error err = t.Flush(ctx);
    finished->count_down();
    return err;
  }
};

void systemEvents(benchmark::State& state, int turns) {
  auto fx = testsupport::FakeExecutor::Start({}).value();
  testsupport::FakeAgentPlatform platform(*fx);
  auto handler = std::make_shared<BenchHandler>();
  handler->perTurn = Events / turns;
  auto client = qevexecutor::NewClient({.EnvironmentKey = "env-key",
                                        .EnvironmentID = "env_1",
                                        .Executor = {.Name = "bench"},
                                        .BaseURL = fx->BaseURL(),
                                        .RequestTimeout = 60s,
                                        .LookupEnv = [](std::string_view) -> std::optional<std::string> {
                                          return std::nullopt;
                                        }})
                    .value();
  if (qevexecutor::ServeAgent(*client, handler, {.MaxSessions = turns}) ||
      !client->Start(base::Context::Background())) {
    state.SkipWithError("client did not start");
    return;
  }
  (void)fx->WaitChannel(5s);
  int round = 0;
  for (auto _ : state) {
    std::promise<void> gun;
    handler->go = gun.get_future().share();
    handler->finished = std::make_shared<std::latch>(turns);
    const size_t before = platform.Acked().size();
    bool started = true;
    for (int t = 0; t < turns; t++) {
      std::string sid = fmt::format("ses_{}_{}", round, t);
      json::Value p{{"session_id", sid},
                    {"turn_id", "turn_" + sid},
                    {"input_id", "in_" + sid},
                    {"input", json::Value::array({json::Value{{"type", "text"}, {"text", "go"}}})}};
      auto r = platform.Call("turn.start", p, 10s);
      started = started && r && !r->Error;
    }
    round++;
    if (!started) {
      gun.set_value();
      state.SkipWithError("turn.start failed");
      break;
    }
    auto start = std::chrono::steady_clock::now();
    gun.set_value();
    handler->finished->wait();
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Each turn's running event comes before its messages.
    if (platform.Acked().size() < before + static_cast<size_t>((handler->perTurn + 1) * turns)) {
      state.SkipWithError("events missing");
      break;
    }
    state.SetIterationTime(elapsed);
    std::printf("system, %d turn(s): %d events in %.1f ms, %.0f events/s\n", turns, Events, elapsed * 1e3,
                Events / elapsed);
  }
  (void)client->Stop(base::Context::Background(), "bench over");
}

// The same frames, one at a time, each waiting for its answer. With several
// turns the frames of the sessions alternate, as the system's do in the best case.
void referenceEvents(benchmark::State& state, int turns) {
  auto fx = testsupport::FakeExecutor::Start({}).value();
  testsupport::FakeAgentPlatform platform(*fx);
  net::io_context ioc;
  auto ws = bench::DialRawExecutor(ioc, *fx);
  const int perTurn = Events / turns;
  uint64_t nextID = 0;
  int round = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int wrong = 0;
    beast::flat_buffer buf;
    for (int i = 0; i < perTurn && !wrong; i++) {
      for (int t = 0; t < turns; t++) {
        std::string sid = fmt::format("ses_{}_{}", round, t);
        qevexecutor::SessionEventParams p{.SessionID = sid,
                                          .TurnID = "turn_" + sid,
                                          .EventID = fmt::format("evt_{}_{}", sid, i + 1),
                                          .Sequence = i + 1,
                                          .Event = json::RawValue::Of(messageEvent(i)).value()};
        std::string id = qevexecutor::RequestID(++nextID);
        auto frame = qevexecutor::EncodeRequest(id, "session.event", qevexecutor::ToJSON(p));
        ws->write(net::buffer(*frame));
        buf.clear();
        ws->read(buf);
        auto v = json::Parse(beast::buffers_to_string(buf.data()), 1 << 20);
        if (!v || v->value("id", "") != id || !v->contains("result")) wrong++;
      }
    }
    round++;
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (wrong) {
      state.SkipWithError("an answer did not match");
      break;
    }
    state.SetIterationTime(elapsed);
    std::printf("reference, %d session(s): %d events in %.1f ms, %.0f events/s\n", turns, Events, elapsed * 1e3,
                Events / elapsed);
  }
  beast::error_code ec;
  ws->close(beast::websocket::close_code::normal, ec);
}

BENCHMARK_CAPTURE(systemEvents, one_turn, 1)->Name("system/agent_events_10000_one_turn")->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(referenceEvents, one_turn, 1)
    ->Name("reference/agent_events_10000_one_turn")
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(systemEvents, sixteen_turns, 16)
    ->Name("system/agent_events_10000_16_turns")
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(referenceEvents, sixteen_turns, 16)
    ->Name("reference/agent_events_10000_16_turns")
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
