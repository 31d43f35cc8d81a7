// The executor core's command paths, each against a reference in the same run:
//   - one bash tool call of `true` (environment, launch step, run in its own
//     group with capped output, result) against starting `bash -lc true` with
//     output pipes through the runtime kit directly (base::RunCapture);
//   - 10,000 small MCP messages through a stdio server's relay and back
//     (fake service -> mcp channel -> program -> mcp channel -> fake service)
//     against the same messages echoed over a raw WebSocket on loopback by the
//     same fake service.
// Prints per-call milliseconds, messages per second and both ratios.
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/process.h"
#include "bench/compare.h"
#include "bench/raw_peers.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/core/bash_tool.h"
#include "qev-executor-sdk/core/core.h"
#include "testsupport/fake_executor.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using qevexecutor::CoreOptions;

constexpr int kMessages = 10000;
constexpr int kWindow = 100;

std::vector<std::string> serviceEnv() {
  std::vector<std::string> env;
  for (const char* n : {"PATH", "HOME", "USER", "LANG", "TMPDIR"}) {
    if (const char* v = ::getenv(n)) env.push_back(std::string(n) + "=" + v);
  }
  return env;
}

void BashTool(benchmark::State& state) {
  testsupport::TempDir dir;
  auto core = qevexecutor::NewCore(CoreOptions{.WorkRoot = dir.Join("work")}).value();
  if (core->openLocal("acp", "bench", dir.path())) {
    state.SkipWithError("openLocal");
    return;
  }
  auto s = core->session("acp", "bench");
  qevexecutor::ToolCallParams call{.SessionID = "bench", .ToolCallID = "c1", .Tool = "bash"};
  qevexecutor::ToolInput input{.Command = "true"};
  for (auto _ : state) {
    auto out = qevexecutor::bash(*core, base::Context::Background(), *s, call, input);
    if (!out || out->Content.back().Text != "exit_code: 0") {
      state.SkipWithError("bash failed");
      break;
    }
  }
  state.counters["ms_per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 1000, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
  core->Close();
}
BENCHMARK(BashTool)->Name("system/bash_true")->Unit(benchmark::kMillisecond)->UseRealTime();

void SpawnBash(benchmark::State& state) {
  testsupport::TempDir dir;
  auto env = serviceEnv();
  for (auto _ : state) {
    base::SpawnOptions so{.Path = "bash", .Args = {"bash", "-lc", "true"}, .Env = env, .Dir = dir.path()};
    auto r = base::RunCapture(base::Context::Background(), std::move(so));
    if (!r || !r->Status.Success()) {
      state.SkipWithError("spawn failed");
      break;
    }
  }
  state.counters["ms_per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 1000, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}
BENCHMARK(SpawnBash)->Name("reference/bash_true")->Unit(benchmark::kMillisecond)->UseRealTime();

// Sends kMessages in windows of kWindow and reads each window back.
template <class Send, class Recv>
bool exchange(Send send, Recv recv) {
  for (int i = 0; i < kMessages; i += kWindow) {
    for (int j = i; j < i + kWindow; ++j) {
      if (!send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(j) + ",\"method\":\"ping\"}")) return false;
    }
    for (int j = i; j < i + kWindow; ++j) {
      if (!recv()) return false;
    }
  }
  return true;
}

void setRate(benchmark::State& state) {
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kMessages, benchmark::Counter::kIsRate);
}

void MCPRelay(benchmark::State& state) {
  testsupport::TempDir dir;
  auto fx = testsupport::FakeExecutor::Start({}).value();
  fx->Answer("session.ready", R"({"accepted":true})");
  fx->Answer("session.ended", R"({"accepted":true})");
  auto core = qevexecutor::NewCore(CoreOptions{.WorkRoot = dir.Join("work")}).value();
  auto client = qevexecutor::NewClient(qevexecutor::Options{
                                           .EnvironmentKey = "env-key",
                                           .Executor = {.Name = "bench", .OS = "linux"},
                                           .BaseURL = fx->BaseURL(),
                                           .RequestTimeout = 5s,
                                           .LookupEnv = [](std::string_view) -> std::optional<std::string> {
                                             return std::nullopt;
                                           }})
                    .value();
  if (core->Attach("cloud", client) || !client->Start(base::Context::Background())) {
    state.SkipWithError("client");
    return;
  }
  auto ctl = fx->WaitChannel(10s);
  json::Value assign = {
      {"jsonrpc", "2.0"},
      {"id", "a1"},
      {"method", "session.assign"},
      {"params",
       {{"session_id", "s1"},
        {"work_id", "w1"},
        {"lease", {{"token", "l1"}}},
        {"mcp_servers",
         {{{"server_key", "echo"},
           {"connection_origin", "environment"},
           {"transport", {{"type", "stdio"}, {"command", testsupport::FakeProgram("mcp_stdio")}}}}}}}}};
  (void)ctl->Send(json::Encode(assign).value());
  auto mc = fx->WaitChannel(10s);
  if (!mc) {
    state.SkipWithError("no mcp channel");
  } else {
    for (auto _ : state) {
      if (!exchange([&](const std::string& m) { return !mc->Send(m); }, [&] { return mc->Next(10s).has_value(); })) {
        state.SkipWithError("relay failed");
        break;
      }
    }
  }
  setRate(state);
  (void)client->Stop(base::Context::Background(), "bench over");
  core->Close();
}
BENCHMARK(MCPRelay)->Name("system/mcp_10k_messages")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void RawEcho(benchmark::State& state) {
  auto fx = testsupport::FakeExecutor::Start({}).value();
  boost::asio::io_context ioc;
  auto ws = bench::DialRawExecutor(ioc, *fx);
  auto ch = fx->WaitChannel(10s);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      if (auto m = ch->Next(50ms)) (void)ch->Send(*m);
    }
  });
  boost::beast::flat_buffer buf;
  for (auto _ : state) {
    bool ok = exchange(
        [&](const std::string& m) {
          boost::system::error_code ec;
          ws->write(boost::asio::buffer(m), ec);
          return !ec;
        },
        [&] {
          boost::system::error_code ec;
          buf.clear();
          ws->read(buf, ec);
          return !ec;
        });
    if (!ok) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  setRate(state);
  stop = true;
  echo.join();
  boost::system::error_code ec;
  ws->close(boost::beast::websocket::close_code::normal, ec);
}
BENCHMARK(RawEcho)->Name("reference/mcp_10k_messages")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
