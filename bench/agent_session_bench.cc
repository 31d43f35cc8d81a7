// Agent sessions against the loopback fake executor service, each case
// beside a raw loop of the same requests and answers:
// - history: 100,000 events in 200 pages of 500 read through
//   ReadSessionHistory, against a bare WebSocket that asks for the same pages
//   and decodes each answer into the same records;
// - interaction: one question and its answer (the fake answers at once and
//   sends interaction.response right after) through RequestInteraction of a
//   running turn, against the same three frames on a bare WebSocket with the
//   same decoding.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "bench/compare.h"
#include "bench/raw_peers.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/channel/client.h"
#include "testsupport/fake_agent_platform.h"
#include "testsupport/fake_executor.h"

namespace {

using namespace std::chrono_literals;
namespace json = base::json;
namespace net = boost::asio;
namespace beast = boost::beast;
using Answer = testsupport::FakeAgentPlatform::RequestAnswer;
using Req = testsupport::FakeAgentPlatform::RecordedRequest;

constexpr int64_t Pages = 200;
constexpr int64_t PageSize = 500;

// The history pages, built once.
const std::vector<json::Value>& pages() {
  static const std::vector<json::Value> all = [] {
    std::vector<json::Value> out;
    for (int64_t p = 0; p < Pages; p++) {
      json::Value evs = json::Value::array();
      for (int64_t i = 0; i < PageSize; i++) {
        int64_t seq = p * PageSize + i + 1;
        evs.push_back(json::Value{{"qev_sequence", seq},
                                  {"id", fmt::format("evt_ses_b_{}", seq)},
                                  {"type", "agent.message"},
                                  {"payload", {{"content", json::Value::array({{{"type", "text"}, {"text", "hello"}}})}}}});
      }
      out.push_back(json::Value{{"events", std::move(evs)}, {"has_more", p + 1 < Pages}});
    }
    return out;
  }();
  return all;
}

// The platform: pages by `after`, questions answered at once and followed by
// their response.
Answer platformAnswer(const Req& r, int) {
  if (r.Method == "session.history") {
    int64_t after = r.Params.value("after", int64_t{0});
    return Answer{.Kind = Answer::Reply, .Value = pages()[static_cast<size_t>(after / PageSize)]};
  }
  if (r.Method == "interaction.request") {
    Answer a{.Kind = Answer::Reply, .Value = json::Value{{"accepted", true}}};
    a.Then.emplace_back("interaction.response",
                        json::Value{{"session_id", r.Params["session_id"]},
                                    {"interaction_id", r.Params["interaction_id"]},
                                    {"outcome", "allow"}});
    return a;
  }
  return Answer{};
}

// A handler whose one turn stays open while the benchmark uses it.
class HoldingHandler : public qevexecutor::AgentHandler {
 public:
  std::promise<qevexecutor::AgentTurn*> running;
  std::promise<void> release;
  base::Error CloseSession(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Result<qevexecutor::TurnStartResult> OpenTurn(const base::Context&,
                                                      const qevexecutor::TurnStartParams&) override {
    return qevexecutor::TurnStartResult{.Accepted = true};
  }
  base::Error RunTurn(const base::Context&, qevexecutor::AgentTurn& t) override {
    running.set_value(&t);
    release.get_future().wait();
    return {};
  }
};

struct SystemSetup {
  std::unique_ptr<testsupport::FakeExecutor> fx = testsupport::FakeExecutor::Start({}).value();
  std::unique_ptr<testsupport::FakeAgentPlatform> platform = std::make_unique<testsupport::FakeAgentPlatform>(*fx);
  std::shared_ptr<HoldingHandler> handler = std::make_shared<HoldingHandler>();
  std::shared_ptr<qevexecutor::Client> client;

  bool start() {
    platform->SetRequestScript(platformAnswer);
    client = qevexecutor::NewClient({.EnvironmentKey = "env-key",
                                     .Executor = {.Name = "bench"},
                                     .BaseURL = fx->BaseURL(),
                                     .RequestTimeout = 60s})
                 .value();
    if (qevexecutor::ServeAgent(*client, handler, {})) return false;
    if (!client->Start(base::Context::Background())) return false;
    return fx->WaitChannel(10s) != nullptr;
  }
  ~SystemSetup() {
    if (client) (void)client->Stop(base::Context::Background(), "bench over");
  }
};

void systemHistory(benchmark::State& state) {
  SystemSetup s;
  if (!s.start()) return state.SkipWithError("client did not start");
  base::Context ctx = base::WithValue(base::Context::Background(), qevexecutor::AgentClientKey{s.client.get()});
  for (auto _ : state) {
    auto h = qevexecutor::ReadSessionHistory(ctx, "ses_b", "turn_b");
    if (!h || h->size() != static_cast<size_t>(Pages * PageSize)) return state.SkipWithError("history read failed");
    benchmark::DoNotOptimize(h->back().QevSequence);
  }
}

void systemInteraction(benchmark::State& state) {
  SystemSetup s;
  if (!s.start()) return state.SkipWithError("client did not start");
  auto turnF = s.handler->running.get_future();
  auto started = s.platform->Call(
      "turn.start",
      json::Value{{"session_id", "ses_i"},
                  {"turn_id", "turn_i"},
                  {"input_id", "in_1"},
                  {"input", json::Value::array({json::Value{{"type", "text"}, {"text", "hi"}}})}},
      10s);
  if (!started || !started->Result || turnF.wait_for(10s) != std::future_status::ready)
    return state.SkipWithError("turn did not start");
  qevexecutor::AgentTurn* turn = turnF.get();
  // The turn's own running event goes out before the first question.
  for (auto _ : state) {
    auto r = turn->RequestInteraction(base::Context::Background(), {.Kind = "permission", .ToolName = "bash"});
    if (!r || r->Outcome != "allow") {
      s.handler->release.set_value();
      return state.SkipWithError("interaction failed");
    }
  }
  s.handler->release.set_value();
}

// ---- The raw loops ----

struct RawSetup {
  std::unique_ptr<testsupport::FakeExecutor> fx = testsupport::FakeExecutor::Start({}).value();
  std::unique_ptr<testsupport::FakeAgentPlatform> platform = std::make_unique<testsupport::FakeAgentPlatform>(*fx);
  net::io_context ioc;
  std::unique_ptr<bench::RawSocket> ws;
  uint64_t next = 0;

  RawSetup() {
    platform->SetRequestScript(platformAnswer);
    ws = bench::DialRawExecutor(ioc, *fx);
    ws->next_layer().set_option(net::ip::tcp::no_delay(true));  // as the client's own transport
  }
  void send(const std::string& method, const json::Value& params) {
    json::Value frame{{"jsonrpc", "2.0"}, {"id", fmt::format("raw_{}", ++next)}, {"method", method}, {"params", params}};
    ws->write(net::buffer(json::Encode(frame).value()));
  }
  json::Value read() {
    beast::flat_buffer buf;
    ws->read(buf);
    return json::Parse(beast::buffers_to_string(buf.data()), 64 << 20).value();
  }
};

void referenceHistory(benchmark::State& state) {
  RawSetup r;
  for (auto _ : state) {
    std::vector<qevexecutor::SessionHistoryEvent> events;
    int64_t after = 0;
    for (;;) {
      qevexecutor::SessionHistoryParams p{.SessionID = "ses_b", .TurnID = "turn_b", .After = after, .Limit = PageSize};
      r.send("session.history", qevexecutor::ToJSON(p));
      json::Value answer = r.read();
      qevexecutor::SessionHistoryResult page;
      if (base::json::Decode(answer["result"], page)) return state.SkipWithError("bad page");
      bool more = page.HasMore && !page.Events.empty();
      if (!page.Events.empty()) after = page.Events.back().QevSequence;
      for (auto& e : page.Events) events.push_back(std::move(e));
      if (!more) break;
    }
    if (events.size() != static_cast<size_t>(Pages * PageSize)) return state.SkipWithError("short history");
    benchmark::DoNotOptimize(events.back().QevSequence);
  }
}

void referenceInteraction(benchmark::State& state) {
  RawSetup r;
  uint64_t n = 0;
  for (auto _ : state) {
    qevexecutor::InteractionRequestParams q{.SessionID = "ses_i",
                                            .TurnID = "turn_i",
                                            .InteractionID = fmt::format("int_ses_i_{}", ++n),
                                            .Kind = "permission",
                                            .ToolName = "bash"};
    r.send("interaction.request", qevexecutor::ToJSON(q));
    qevexecutor::InteractionRequestResult accepted;
    if (base::json::Decode(r.read()["result"], accepted) || !accepted.Accepted)
      return state.SkipWithError("not accepted");
    json::Value req = r.read();
    qevexecutor::InteractionResponseParams answer;
    if (base::json::Decode(req["params"], answer) || answer.Outcome != "allow")
      return state.SkipWithError("no response");
    json::Value reply{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", {{"accepted", true}}}};
    r.ws->write(net::buffer(json::Encode(reply).value()));
  }
}

BENCHMARK(systemHistory)->Name("system/history_100k_events")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(referenceHistory)->Name("reference/history_100k_events")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(systemInteraction)->Name("system/interaction_round_trip")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(referenceInteraction)->Name("reference/interaction_round_trip")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
