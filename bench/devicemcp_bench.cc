// Device MCP against the bare work underneath it, in one run:
// - one Call to the scripted stdio server (its own process group, the
//   handshake, the tool list, the call, the stop) against starting the same
//   program directly and exchanging the same four messages over pipes;
// - StageNodeEntry of a package of 8,000 files against `cp -r` of the tree.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "bench/compare.h"
#include "internal/devicemcp/connection.h"
#include "internal/devicemcp/staging.h"
#include "testsupport/temp_dir.h"

namespace {

namespace dm = ostrel::devicemcp;

const bool benchSigpipe = (::signal(SIGPIPE, SIG_IGN), true);

dm::Config serverConfig() {
  return {.Transport = "stdio", .Command = testsupport::FakeProgram("mcp_server"), .Args = std::vector<std::string>{"{}"}};
}

void SystemCall(benchmark::State& state) {
  const dm::Config cfg = serverConfig();
  dm::LaunchFunc launch = [](const base::Context& ctx, std::vector<std::string> argv, std::vector<std::string> env) {
    return base::Result<dm::Launched>(dm::Command(ctx, std::move(argv), std::move(env), ""));
  };
  for (auto _ : state) {
    auto r = dm::Call(cfg, base::Context::Background(), launch, "echo", R"({"q":1})", nullptr);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}

// The same program started directly, the same messages over bare pipes.
void ReferenceCall(benchmark::State& state) {
  const std::string program = testsupport::FakeProgram("mcp_server");
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"x","version":"1"}}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"q":1}}})"};
  for (auto _ : state) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setpgid(0, 0);
      ::execl(program.c_str(), program.c_str(), "{}", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    FILE* reader = ::fdopen(out[0], "r");
    char* buf = nullptr;
    size_t cap = 0;
    for (const auto& l : lines) {
      std::string msg = l + "\n";
      (void)!::write(in[1], msg.data(), msg.size());
      if (l.find("\"id\"") != std::string::npos && ::getline(&buf, &cap, reader) < 0) state.SkipWithError("read");
    }
    ::free(buf);
    ::close(in[1]);
    ::fclose(reader);
    ::kill(-pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
}

// A package of 8,000 files in 80 folders: JavaScript, so all are copied.
struct Package {
  testsupport::TempDir dir;
  std::string root;
  Package() {
    root = dir.Join("home/pkg");
    std::filesystem::create_directories(root);
    std::ofstream(root + "/package.json") << R"({"name":"bench","main":"index.js"})";
    std::ofstream(root + "/index.js") << "x";
    for (int d = 0; d < 80; ++d) {
      const std::string sub = root + "/lib" + std::to_string(d);
      std::filesystem::create_directory(sub);
      for (int f = 0; f < 100; ++f)
        std::ofstream(sub + "/m" + std::to_string(f) + ".js") << "module.exports = " << f << ";\n";
    }
  }
};

Package& package() {
  static Package p;
  return p;
}

void SystemStage(benchmark::State& state) {
  Package& p = package();
  ::setenv("HOME", p.dir.Join("home").c_str(), 1);
  for (auto _ : state) {
    auto r = dm::StageNodeEntry(base::Context::Background(), {"/usr/bin/node", p.root + "/index.js"},
                                p.dir.Join("staging"), {});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    state.PauseTiming();
    r->Cleanup();
    state.ResumeTiming();
  }
}

void ReferenceStage(benchmark::State& state) {
  Package& p = package();
  const std::string dest = p.dir.Join("cp-copy");
  for (auto _ : state) {
    auto r = base::RunCapture(base::Context::Background(),
                              {.Path = "/bin/cp", .Args = {"cp", "-r", p.root, dest}});
    if (!r || !r->Status.Success()) state.SkipWithError("cp");
    state.PauseTiming();
    std::filesystem::remove_all(dest);
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(SystemCall)->Name("system/local_mcp_call")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(ReferenceCall)->Name("reference/local_mcp_call")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(SystemStage)->Name("system/stage_8000_files")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(ReferenceStage)->Name("reference/stage_8000_files")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

int main(int c, char** v) { return bench::Main(c, v); }
