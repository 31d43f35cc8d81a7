// Local agent turns per second, end to end: a one-line prompt answered with
// one message and no tool. The system is the whole path (turn.start from the
// loopback fake platform, the agent runtime, the brain host with the default
// adapter and the fake agent program, the turn ledger, session.event
// delivery until the idle event is acknowledged). The reference is the raw
// parts of the same turn in the same run: the same prompt written to the
// fake agent over bare pipes until its answer, plus the same three
// session.event frames on a bare loopback WebSocket, each waiting for its
// answer. Prints milliseconds per turn and the ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/process.h"
#include "base/signals.h"
#include "bench/compare.h"
#include "bench/raw_peers.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/codingagents/profiles.h"
#include "qev-executor-sdk/core/core.h"
#include "testsupport/fake_agent_platform.h"
#include "testsupport/fake_executor.h"
#include "testsupport/fake_upstream.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace json = base::json;
namespace net = boost::asio;
namespace beast = boost::beast;

constexpr int Turns = 100;  // per iteration
const std::string Prompt = "say hello";
const std::string Answer = "hello there";

const bool sigpipeIgnored = (base::IgnoreSigpipe(), true);

// The fake agent answers every prompt with one whole message.
std::string writeScript(testsupport::TempDir& dir) {
  json::Value steps = json::Value::array({json::Value{{"message", {{"kind", "message"}, {"text", Answer}}}}});
  std::string path = dir.Join("script.json");
  std::ofstream(path) << json::Value{{"prompts", {{"*", steps}}}}.dump();
  return path;
}

// Milliseconds per turn over every iteration.
void perTurn(benchmark::State& state, double seconds) {
  state.counters["ms_per_turn"] = seconds * 1e3 / (static_cast<double>(state.iterations()) * Turns);
}

void systemTurns(benchmark::State& state) {
  testsupport::TempDir dir;
  auto fx = testsupport::FakeExecutor::Start({}).value();
  testsupport::FakeAgentPlatform platform(*fx);
  // The platform keeps no history of the session.
  platform.SetRequestScript([](const testsupport::FakeAgentPlatform::RecordedRequest& r, int) {
    testsupport::FakeAgentPlatform::RequestAnswer a;
    if (r.Method != "session.history") return a;
    a.Kind = testsupport::FakeAgentPlatform::RequestAnswer::Reply;
    a.Value = json::Value{{"events", json::Value::array()}, {"has_more", false}};
    return a;
  });
  auto upstream = testsupport::FakeUpstream::Start().value();
  auto core = qevexecutor::NewCore({.WorkRoot = dir.Join("work"), .MaxSessions = 8}).value();
  qevexecutor::ACPAgentOptions o;
  o.Command = {testsupport::FakeProgram("acp_agent")};
  o.Env = {"ACP_AGENT_SCRIPT=" + writeScript(dir)};
  o.StateDir = dir.Join("state");
  o.Core = core;
  o.Upstream.BaseURL = upstream->URL();
  auto host = qevexecutor::NewACPAgent(base::Context::Background(), std::move(o));
  if (!host) return state.SkipWithError(host.error().message().c_str());
  auto client = qevexecutor::NewClient({.EnvironmentKey = "env-key",
                                        .EnvironmentID = "env_1",
                                        .Executor = {.Name = "bench"},
                                        .BaseURL = fx->BaseURL(),
                                        .RequestTimeout = 60s,
                                        .LookupEnv = [](std::string_view) -> std::optional<std::string> {
                                          return std::nullopt;
                                        }})
                    .value();
  if (qevexecutor::ServeAgent(*client, *host, (*host)->Capability()) ||
      !client->Start(base::Context::Background()) || !fx->WaitChannel(10s)) {
    return state.SkipWithError("client did not start");
  }
  int n = 0;
  auto turn = [&]() -> bool {
    ++n;
    json::Value p{{"session_id", "ses_bench"},
                  {"turn_id", fmt::format("turn_{}", n)},
                  {"input_id", fmt::format("in_{}", n)},
                  {"input", json::Value::array({json::Value{{"type", "text"}, {"text", Prompt}}})}};
    auto r = platform.Call("turn.start", p, 30s);
    if (!r || !r->Result) return false;
    return platform.WaitAcked(
        [&](const std::vector<testsupport::RecordedEvent>& evs) {
          int idle = 0;
          for (const auto& e : evs) idle += e.Type == "session.status_idle";
          return idle >= n;
        },
        30s);
  };
  if (!turn()) return state.SkipWithError("the first turn did not end");  // opens the conversation
  double total = 0;
  for (auto _ : state) {
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < Turns; i++) {
      if (!turn()) return state.SkipWithError("a turn did not end");
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetIterationTime(s);
    total += s;
  }
  perTurn(state, total);
  // Every turn's running, message and idle events reached the platform.
  int messages = 0;
  for (const auto& e : platform.Acked()) messages += e.Type == "agent.message";
  if (messages != n) state.SkipWithError("a message is missing");
  (void)client->Stop(base::Context::Background(), "bench over");
  (void)(*host)->Close();
  core->Close();
}

// The fake agent over bare pipes.
class rawAgent {
 public:
  bool start(const std::string& script, const std::string& home) {
    auto p = base::Process::Spawn({.Path = testsupport::FakeProgram("acp_agent"),
                                   .Env = {"ACP_AGENT_SCRIPT=" + script, "QEV_KORVI_ACP_HOME=" + home},
                                   .Stdin = base::Stdio::Pipe(),
                                   .Stdout = base::Stdio::Pipe()});
    if (!p) return false;
    proc_ = std::move(*p);
    if (!call("initialize", json::Value{{"protocolVersion", 1}})) return false;
    auto opened = call("session/new", json::Value{{"cwd", home}, {"mcpServers", json::Value::array()}});
    if (!opened) return false;
    sessionID_ = (*opened)["result"].value("sessionId", "");
    return !sessionID_.empty();
  }
  // One prompt, read until its answer; false when the message is missing.
  bool prompt(int n) {
    json::Value params{{"sessionId", sessionID_},
                       {"prompt", json::Value::array({json::Value{{"type", "text"}, {"text", Prompt}}})},
                       {"_meta", {{"qev", {{"inputId", fmt::format("in_{}", n)}}}}}};
    bool said = false;
    auto answer = call("session/prompt", params, [&](const json::Value& note) {
      said = said || note["params"].value("text", "") == Answer;
    });
    return answer && said;
  }
  ~rawAgent() {
    if (proc_) {
      (void)proc_->Stdin().Close();
      (void)proc_->Wait(base::Context::Background());
    }
  }

 private:
  std::optional<json::Value> call(const std::string& method, const json::Value& params,
                                  const std::function<void(const json::Value&)>& onNote = nullptr) {
    int64_t id = ++nextID_;
    std::string line =
        json::Encode(json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).value() +
        "\n";
    for (size_t off = 0; off < line.size();) {
      ssize_t w = ::write(proc_->Stdin().fd(), line.data() + off, line.size() - off);
      if (w <= 0) return std::nullopt;
      off += static_cast<size_t>(w);
    }
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        auto v = json::Parse(std::string_view(buf_).substr(0, nl), 1 << 20);
        buf_.erase(0, nl + 1);
        if (!v || !v->is_object()) continue;
        if (v->contains("id") && !v->contains("method") && (*v)["id"] == id) return *v;
        if (onNote && v->contains("method")) onNote(*v);
      }
      char chunk[16384];
      ssize_t r = ::read(proc_->Stdout().fd(), chunk, sizeof chunk);
      if (r <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(r));
    }
  }

  std::unique_ptr<base::Process> proc_;
  std::string buf_;
  std::string sessionID_;
  int64_t nextID_ = 0;
};

void referenceTurns(benchmark::State& state) {
  testsupport::TempDir dir;
  auto fx = testsupport::FakeExecutor::Start({}).value();
  testsupport::FakeAgentPlatform platform(*fx);
  rawAgent agent;
  if (!agent.start(writeScript(dir), dir.path())) return state.SkipWithError("agent did not start");
  net::io_context ioc;
  auto ws = bench::DialRawExecutor(ioc, *fx);
  uint64_t nextID = 0;
  int64_t seq = 0;
  int n = 0;
  beast::flat_buffer buf;
  // One session.event frame, waiting for its answer.
  auto event = [&](const std::string& turn, const json::Value& ev) -> bool {
    ++seq;
    qevexecutor::SessionEventParams p{.SessionID = "ses_bench",
                                      .TurnID = turn,
                                      .EventID = fmt::format("evt_ses_bench_{}", seq),
                                      .Sequence = seq,
                                      .Event = json::RawValue::Of(ev).value()};
    std::string id = qevexecutor::RequestID(++nextID);
    auto frame = qevexecutor::EncodeRequest(id, "session.event", qevexecutor::ToJSON(p));
    ws->write(net::buffer(*frame));
    buf.clear();
    ws->read(buf);
    auto v = json::Parse(beast::buffers_to_string(buf.data()), 1 << 20);
    return v && v->value("id", "") == id && v->contains("result");
  };
  const json::Value message{{"type", "agent.message"},
                            {"content", json::Value::array({json::Value{{"type", "text"}, {"text", Answer}}})}};
  double total = 0;
  for (auto _ : state) {
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < Turns; i++) {
      std::string turn = fmt::format("turn_{}", ++n);
      bool ok = event(turn, qevexecutor::SessionStatusRunningEvent()) && agent.prompt(n) && event(turn, message) &&
                event(turn, qevexecutor::SessionStatusIdleEvent("end_turn", "completed"));
      if (!ok) return state.SkipWithError("a raw turn failed");
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetIterationTime(s);
    total += s;
  }
  perTurn(state, total);
  beast::error_code ec;
  ws->close(beast::websocket::close_code::normal, ec);
}

BENCHMARK(systemTurns)->Name("system/brain_turn_100")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(referenceTurns)
    ->Name("reference/brain_turn_100")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
