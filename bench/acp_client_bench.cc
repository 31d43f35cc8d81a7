// The ACP stdio client against the fake agent program: 10,000 call round
// trips (a trivial method) and 10,000 _qev/tools/call requests from the
// agent answered by a trivial handler, each against a raw line echo over
// pipes with a child (cat) in the same run. Prints microseconds per call and
// the ratios.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "base/process.h"
#include "base/signals.h"
#include "bench/compare.h"
#include "qev-executor-sdk/brain/acp_client.h"
#include "testsupport/temp_dir.h"

namespace {

namespace json = base::json;
using namespace qevexecutor;

constexpr int Calls = 10000;

class benchHandler : public AcpHandler {
 public:
  void onNotification(AcpProcess&, const std::string& method, const json::RawValue& params) override {
    if (method == "session/update") last = params.bytes();
  }
  base::Result<json::Value> onRequest(const base::Context&, AcpProcess&, const std::string&,
                                      const json::RawValue&) override {
    return json::Value{{"text", "ok"}, {"isError", false}, {"outcome", "executed"}};
  }
  std::string last;
};

struct agent {
  testsupport::TempDir dir;
  std::shared_ptr<benchHandler> handler = std::make_shared<benchHandler>();
  std::shared_ptr<AcpProcess> proc;

  explicit agent(const json::Value& script) {
    std::string path = dir.Join("script.json");
    FILE* f = std::fopen(path.c_str(), "w");
    std::string text = script.dump();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    AcpLaunch l;
    l.env.Command = {testsupport::FakeProgram("acp_agent")};
    l.env.Env = {"ACP_AGENT_SCRIPT=" + path};
    l.env.StateDir = dir.path();
    l.env.KillGrace = std::chrono::seconds(2);
    auto p = startACPProcess(base::Context::Background(), handler, l);
    if (p) proc = *p;
  }
};

void perCall(benchmark::State& state, std::chrono::steady_clock::duration total, int64_t calls) {
  state.counters["us_per_call"] =
      std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(calls);
}

void systemCall(benchmark::State& state) {
  agent a(json::Value::object());
  if (!a.proc) return state.SkipWithError("agent did not start");
  json::Value params = {{"sessionId", "s"}, {"n", 1}};
  auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (a.proc->call(base::Context::Background(), "_fake/echo", params)) state.SkipWithError("call");
  }
  perCall(state, std::chrono::steady_clock::now() - began, static_cast<int64_t>(state.iterations()));
}

void systemToolsCall(benchmark::State& state) {
  json::Value steps = json::Value::array();
  steps.push_back({{"toolsCallLoop", Calls}});
  agent a(json::Value{{"prompts", {{"*", steps}}}});
  if (!a.proc) return state.SkipWithError("agent did not start");
  json::Value params = {{"sessionId", "s"}, {"prompt", {{{"type", "text"}, {"text", "go"}}}}};
  auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    base::Error err = promptACP(base::Context::Background(), *a.proc, params, std::chrono::seconds(10),
                                std::chrono::seconds(2));
    if (err) state.SkipWithError(err.message().c_str());
  }
  perCall(state, std::chrono::steady_clock::now() - began, static_cast<int64_t>(state.iterations()) * Calls);
  if (a.handler->last.find("calls failed: 0") == std::string::npos) state.SkipWithError("tool calls failed");
}

// A raw line echo: one write of a line to cat, one read of it back.
struct echo {
  std::unique_ptr<base::Process> cat;
  explicit echo() {
    auto p = base::Process::Spawn({.Path = "/bin/cat",
                                   .Stdin = base::Stdio::Pipe(),
                                   .Stdout = base::Stdio::Pipe()});
    if (p) cat = std::move(*p);
  }
  bool roundTrip(const std::string& line, std::string& buf) {
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(cat->Stdin().fd(), data, left);
      if (n <= 0) return false;
      data += n;
      left -= static_cast<size_t>(n);
    }
    buf.clear();
    char chunk[4096];
    while (buf.empty() || buf.back() != '\n') {
      ssize_t n = ::read(cat->Stdout().fd(), chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
};

const std::string echoLine = R"({"jsonrpc":"2.0","id":1,"method":"_fake/echo","params":{"sessionId":"s","n":1}})" "\n";

void referenceCall(benchmark::State& state) {
  echo e;
  if (!e.cat) return state.SkipWithError("cat did not start");
  std::string buf;
  auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!e.roundTrip(echoLine, buf)) state.SkipWithError("echo");
  }
  perCall(state, std::chrono::steady_clock::now() - began, static_cast<int64_t>(state.iterations()));
}

void referenceToolsCall(benchmark::State& state) {
  echo e;
  if (!e.cat) return state.SkipWithError("cat did not start");
  std::string buf;
  auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < Calls; ++i) {
      if (!e.roundTrip(echoLine, buf)) state.SkipWithError("echo");
    }
  }
  perCall(state, std::chrono::steady_clock::now() - began, static_cast<int64_t>(state.iterations()) * Calls);
}

const bool sigpipeIgnored = (base::IgnoreSigpipe(), true);

BENCHMARK(systemCall)->Name("system/call")->Iterations(Calls)->UseRealTime();
BENCHMARK(referenceCall)->Name("reference/call")->Iterations(Calls)->UseRealTime();
BENCHMARK(systemToolsCall)->Name("system/tools_call")->Iterations(1)->UseRealTime();
BENCHMARK(referenceToolsCall)->Name("reference/tools_call")->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
