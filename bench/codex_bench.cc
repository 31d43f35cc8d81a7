// The Codex adapter's two paths, each against a reference in the same run:
// 10,000 JSON-RPC call round trips to the fake codex app-server (id,
// mailbox, line written, answer read and matched) against a raw line echo
// over pipes with a child; and the rollout of a 5,000-item history (items
// built, encoded, folders made without following links, file written)
// against writing the same bytes to a file directly; 100,000 message-delta
// notifications through the turn handlers to a counting sink against a raw
// parse of the same lines; and 10,000 dynamic tool calls (request read,
// permission, call, answer written) with a trivial sink against a raw line
// echo. Prints every ratio.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/signals.h"
#include "bench/compare.h"
#include "qev-executor-sdk/codingagents/codex_app.h"
#include "testsupport/temp_dir.h"

namespace {

namespace json = base::json;
using namespace qevexecutor;

constexpr int Calls = 10000;
constexpr size_t HistoryItems = 5000;

const bool sigpipeIgnored = (base::IgnoreSigpipe(), true);

void systemCalls(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string program = testsupport::FakeProgram("codex");
  auto proc = CodexProc::start({.path = program, .args = {program, "app-server"}, .env = {"CODEX_HOME=" + dir.path()},
                                .dir = dir.path()});
  if (!proc) return state.SkipWithError(proc.error().message().c_str());
  const json::Value params = {{"clientInfo", {{"name", "bench"}, {"version", "1"}}}};
  for (auto _ : state) {
    for (int i = 0; i < Calls; ++i) {
      if (!(*proc)->call(base::Context::Background(), "initialize", params)) return state.SkipWithError("call");
    }
  }
  (*proc)->stop(std::chrono::seconds(2));
}

// A raw line echo: one write of a line to cat, one read of it back.
void referenceCalls(benchmark::State& state) {
  auto cat = base::Process::Spawn({.Path = "/bin/cat", .Stdin = base::Stdio::Pipe(), .Stdout = base::Stdio::Pipe()});
  if (!cat) return state.SkipWithError("cat did not start");
  const std::string line =
      R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"bench","version":"1"}}})" "\n";
  std::string buf;
  char chunk[4096];
  for (auto _ : state) {
    for (int i = 0; i < Calls; ++i) {
      if (::write((*cat)->Stdin().fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return state.SkipWithError("write");
      }
      buf.clear();
      while (buf.empty() || buf.back() != '\n') {
        ssize_t n = ::read((*cat)->Stdout().fd(), chunk, sizeof chunk);
        if (n <= 0) return state.SkipWithError("read");
        buf.append(chunk, static_cast<size_t>(n));
      }
    }
  }
}

std::vector<SessionHistoryEvent> history() {
  std::vector<SessionHistoryEvent> h;
  for (int i = 0; h.size() < HistoryItems; ++i) {
    const std::string id = "call_" + std::to_string(i);
    h.push_back({.Type = "user.message", .Payload = {{"content", "please look at file " + std::to_string(i)}}});
    h.push_back({.ID = id, .Type = "agent.tool_use",
                 .Payload = {{"name", "read"}, {"input", {{"path", "src/file" + std::to_string(i) + ".cc"}}}}});
    h.push_back({.Type = "agent.tool_result",
                 .Payload = {{"tool_use_id", id}, {"content", std::string(200, 'r')}, {"is_error", false}}});
    h.push_back({.Type = "agent.message", .Payload = {{"content", "the file holds " + std::string(100, 'a')}}});
  }
  return h;
}

std::string lastRollout;  // the bytes the system case wrote, for the reference

void systemRollout(benchmark::State& state) {
  testsupport::TempDir dir;
  const auto events = history();
  int n = 0;
  for (auto _ : state) {
    CodexRollout r{.home = dir.Join("home" + std::to_string(n++)), .version = "0.168.0", .provider = "openai",
                   .cwd = "/work", .system = "be brief", .items = codexHistory(events)};
    ::mkdir(r.home.c_str(), 0700);
    auto id = writeCodexRollout(r);
    if (!id) return state.SkipWithError(id.error().message().c_str());
  }
  // Keep the bytes of one rollout for the reference.
  std::string find = "find " + dir.path() + " -name 'rollout-*' | head -1";
  FILE* p = ::popen(find.c_str(), "r");
  char path[4096] = {0};
  if (p && std::fgets(path, sizeof path, p)) {
    std::string s(path);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    std::ifstream in(s);
    std::stringstream ss;
    ss << in.rdbuf();
    lastRollout = ss.str();
  }
  if (p) ::pclose(p);
}

void referenceRollout(benchmark::State& state) {
  if (lastRollout.empty()) return state.SkipWithError("no rollout to copy");
  testsupport::TempDir dir;
  int n = 0;
  for (auto _ : state) {
    const std::string path = dir.Join("rollout-" + std::to_string(n++) + ".jsonl");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return state.SkipWithError("open");
    if (::write(fd, lastRollout.data(), lastRollout.size()) != static_cast<ssize_t>(lastRollout.size())) {
      state.SkipWithError("write");
    }
    ::close(fd);
  }
}

constexpr int Deltas = 100000;
constexpr int ToolCalls = 10000;

class CountingSink final : public BrainSink {
 public:
  RouteResult Call(const base::Context&, const BrainCall&) override { return {.Outcome = "executed", .Text = "ok"}; }
  void Delta(const std::string&, const std::string&, const std::string&) override { ++deltas; }
  void Message(const std::string&, const std::string&, const std::string&) override {}
  BrainDecision Permission(const base::Context&, const BrainCall&) override { return {.Outcome = "allow"}; }
  void ToolResult(const std::string&, const std::vector<ContentBlock>&, bool) override { ++results; }
  void ToolUse(const BrainCall&, const std::string&) override {}
  std::atomic<int64_t> deltas{0}, results{0};
};

// An idle app-server whose notifications and requests go to prompt.
struct TurnRig {
  testsupport::TempDir dir;
  std::shared_ptr<CodexProc> proc;
  std::shared_ptr<CodexPrompt> prompt;
  CountingSink sink;
  bool start() {
    const std::string program = testsupport::FakeProgram("codex");
    auto p = CodexProc::start({.path = program, .args = {program, "app-server"}, .env = {"CODEX_HOME=" + dir.path()},
                               .dir = dir.path(), .turns = true});
    if (!p) return false;
    proc = *p;
    prompt = std::make_shared<CodexPrompt>(base::Context::Background(), sink, std::set<std::string>{"bash"}, proc,
                                           std::chrono::seconds(10), nullptr);
    proc->setPrompt(prompt);
    return true;
  }
  ~TurnRig() {
    if (!proc) return;
    proc->clearPrompt(prompt.get());
    prompt->close();
    proc->stop(std::chrono::seconds(2));
  }
};

std::vector<std::string> deltaLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < Deltas; ++i) {
    lines.push_back(R"({"method":"item/agentMessage/delta","params":{"threadId":"th","turnId":"t1","itemId":"m1","delta":"word )" +
                    std::to_string(i) + R"( of the reply "}})");
  }
  return lines;
}

void systemDeltas(benchmark::State& state) {
  TurnRig rig;
  if (!rig.start()) return state.SkipWithError("codex did not start");
  const auto lines = deltaLines();
  for (auto _ : state) {
    for (const auto& l : lines) rig.proc->dispatch(l);
  }
  if (rig.sink.deltas != static_cast<int64_t>(state.iterations()) * Deltas) state.SkipWithError("deltas were lost");
}

void referenceDeltas(benchmark::State& state) {
  const auto lines = deltaLines();
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto v = json::Parse(l, size_t{1} << 20);
      benchmark::DoNotOptimize(v);
    }
  }
}

void systemToolCalls(benchmark::State& state) {
  TurnRig rig;
  if (!rig.start()) return state.SkipWithError("codex did not start");
  std::vector<std::string> lines;
  for (int i = 0; i < ToolCalls; ++i) {
    lines.push_back(R"({"id":)" + std::to_string(i + 1000) +
                    R"(,"method":"item/tool/call","params":{"turnId":"t1","callId":"c)" + std::to_string(i) +
                    R"(","tool":"bash","arguments":{"command":"true"}}})");
  }
  for (auto _ : state) {
    // Up to 32 in flight, as the app-server's calls may overlap.
    for (const auto& l : lines) {
      while (rig.proc->requestsInFlight() >= 32) std::this_thread::yield();
      rig.proc->dispatch(l);
    }
    while (rig.proc->requestsInFlight() > 0) std::this_thread::yield();
  }
  if (rig.sink.results != static_cast<int64_t>(state.iterations()) * ToolCalls) state.SkipWithError("calls were lost");
}

void referenceToolCalls(benchmark::State& state) {
  auto cat = base::Process::Spawn({.Path = "/bin/cat", .Stdin = base::Stdio::Pipe(), .Stdout = base::Stdio::Pipe()});
  if (!cat) return state.SkipWithError("cat did not start");
  const std::string line =
      R"({"id":1000,"method":"item/tool/call","params":{"turnId":"t1","callId":"c1","tool":"bash","arguments":{"command":"true"}}})" "\n";
  std::string buf;
  char chunk[4096];
  for (auto _ : state) {
    for (int i = 0; i < ToolCalls; ++i) {
      if (::write((*cat)->Stdin().fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return state.SkipWithError("write");
      }
      buf.clear();
      while (buf.empty() || buf.back() != '\n') {
        ssize_t n = ::read((*cat)->Stdout().fd(), chunk, sizeof chunk);
        if (n <= 0) return state.SkipWithError("read");
        buf.append(chunk, static_cast<size_t>(n));
      }
    }
  }
}

}  // namespace

BENCHMARK(systemDeltas)->Name("system/deltas_100k")->Iterations(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(referenceDeltas)->Name("reference/deltas_100k")->Iterations(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(systemToolCalls)->Name("system/tool_calls_10k")->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(referenceToolCalls)->Name("reference/tool_calls_10k")->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(systemCalls)->Name("system/calls_10k")->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(referenceCalls)->Name("reference/calls_10k")->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(systemRollout)->Name("system/rollout_5k_items")->Iterations(5)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(referenceRollout)->Name("reference/rollout_5k_items")->Iterations(5)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
