// The Codex adapter's two paths, each against a reference in the same run:
// 10,000 JSON-RPC call round trips to the fake codex app-server (id,
// mailbox, line written, answer read and matched) against a raw line echo
// over pipes with a child; and the rollout of a 5,000-item history (items
// built, encoded, folders made without following links, file written)
// against writing the same bytes to a file directly. Prints both ratios.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace

BENCHMARK(systemCalls)->Name("system/calls_10k")->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(referenceCalls)->Name("reference/calls_10k")->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(systemRollout)->Name("system/rollout_5k_items")->Iterations(5)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(referenceRollout)->Name("reference/rollout_5k_items")->Iterations(5)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
