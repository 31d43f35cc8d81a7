// Device MCP against the bare work underneath it, in one run:
// - one Call to the scripted stdio server (its own process group, the
//   handshake, the tool list, the call, the stop) against starting the same
//   program directly and exchanging the same four messages over pipes;
// - one local_mcp_call through the executor's launch path (a runner pass on
//   the fake executor service, the sandbox driver's Prepare in "rw", the
//   built `ostrel` as task launcher, the pid socket) against the same bare
//   pipes; skipped where bubblewrap cannot run;
// - StageNodeEntry of a package of 8,000 files against `cp -r` of the tree.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "bench/compare.h"
#include "bench/executor_secrets.h"
#include "internal/devicemcp/connection.h"
#include "internal/devicemcp/registry.h"
#include "internal/devicemcp/staging.h"
#include "internal/executor/launch.h"
#include "internal/executor/runner.h"
#include "internal/executor/turns.h"
#include "internal/sandbox/driver.h"
#include "internal/sandbox/sandbox_testing.h"
#include "internal/spawn/launch.h"
#include "internal/store/db.h"
#include "testsupport/fake_executor.h"
#include "testsupport/temp_dir.h"

namespace {

namespace dm = ostrel::devicemcp;
namespace executor = ostrel::executor;
namespace json = base::json;
using namespace std::chrono_literals;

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

// An admission that may not run unsandboxed: the server goes through the
// sandbox driver.
struct Confined final : executor::Admitted {};

// The program beside the benchmarks' build folder: the task launcher.
std::string ostrelBin() {
  auto self = std::filesystem::canonical("/proc/self/exe");
  return (self.parent_path().parent_path() / "cmd" / "ostrel" / "ostrel").string();
}

// A runner pass on the fake executor service with one stdio server granted
// and a turn open, set up once for every repetition. Skip says why it
// cannot run here.
struct Sandboxed {
  std::string Skip;
  testsupport::TempDir tmp;
  std::unique_ptr<testsupport::FakeExecutor> fx;
  std::shared_ptr<executor::Turns> turns = executor::NewTurns();
  std::unique_ptr<executor::Runner> runner;
  base::CancelFunc cancel;
  std::future<base::Error> pass;
  std::shared_ptr<testsupport::FakeChannel> ch;
  std::optional<executor::TurnBegun> turn;
  std::string server;
  int serial = 0;

  Sandboxed() {
    if (ostrel::sandbox::LinuxBackend(base::Context::Background()) != ostrel::sandbox::BackendBwrap) {
      Skip = "skipped: bubblewrap cannot start commands in new namespaces here";
      return;
    }
    if (!std::filesystem::exists(ostrelBin())) {
      Skip = "skipped: no built ostrel at " + ostrelBin();
      return;
    }
    ostrel::spawn::RecordStartPath(ostrelBin());
    const std::string base = tmp.Join("sb");
    std::filesystem::create_directories(base);
    const ostrel::sandbox::Session layout = ostrel::sandbox::testing::LayOut(base, "s-1");
    auto started = testsupport::FakeExecutor::Start({.EnvironmentKey = std::string(benchsupport::Token)});
    if (!started) {
      Skip = "fake executor: " + started.error().message();
      return;
    }
    fx = std::move(*started);
    // tool.result is answered by Call, which waits for it on the channel.
    fx->Answer("session.ready", R"({"accepted":true})");
    auto db = ostrel::store::DB::Open(base::Context::Background(), {.DataDir = tmp.Join("data")});
    if (!db) {
      Skip = "state database: " + db.error().message();
      return;
    }
    auto registry = dm::New();
    const dm::Key key{.Scope = {.User = "user-1", .Device = "dev-1", .Space = "space-1"}, .Service = "svc-a"};
    if (!registry->Change(key, "rev-1", "emp-1", serverConfig())) {
      Skip = "registry refused the server";
      return;
    }
    server = dm::ServerName(key, "rev-1");

    auto registered = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    executor::Options o{.WorkRoot = tmp.Join("work"),
                        .RunDir = tmp.Join("run"),
                        .BaseURL = fx->BaseURL(),
                        .Version = "1.2.3",
                        .Store = std::move(*db),
                        .Secrets = std::make_shared<benchsupport::FixedSecrets>()};
    o.Turns = turns;
    o.DeviceMCP = registry;
    o.FullAccessAllowed = [] { return true; };
    o.StopRevokedSession = [](const base::Context&, const std::string&) { return base::Error(); };
    o.MCPPrincipal = [scope = key.Scope, dir = layout.Root](const base::Context&, const std::string&,
                                                            const std::string&,
                                                            const std::string&) -> base::Result<executor::MCPPrincipalInfo> {
      return executor::MCPPrincipalInfo{.Scope = scope, .Employee = "emp-1", .Dir = dir};
    };
    o.AdmitTool = [](const base::Context&, const qevexecutor::ProcessContext&,
                     const std::string&) -> base::Result<executor::AdmittedPtr> {
      return executor::AdmittedPtr(std::make_shared<Confined>());
    };
    auto driver = std::make_shared<ostrel::sandbox::Seatbelt>(ostrel::sandbox::Options{.Goos = "linux"});
    o.Prepare = [driver, layout](const base::Context& ctx, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env) -> base::Result<executor::Prepared> {
      auto info = executor::LaunchFrom(ctx);
      if (!info || info->Tool != "local_mcp" || !dynamic_cast<const Confined*>(info->Admitted.get()))
        return base::New("bench: not a confined device MCP launch");
      ostrel::sandbox::Session s = layout;
      s.Root = info->Cwd;
      s.Mode = "rw";
      auto p = TRY(driver->Prepare(ctx, s, argv, env));
      std::vector<std::string> e = p.Env;
      e.push_back("OSTREL_SESSION=s-1");
      return executor::Prepared{.Dir = p.Dir, .Argv = p.Argv, .Env = std::move(e), .Mode = p.Mode};
    };
    o.OnState = [registered, once](std::string_view st) {
      if (st == "registered") std::call_once(*once, [&] { registered->set_value(); });
    };
    auto built = executor::Build(std::move(o));
    if (!built) {
      Skip = "build: " + built.error().message();
      return;
    }
    runner = std::move(*built);
    auto [ctx, stop] = base::WithCancel(base::Context::Background());
    cancel = stop;
    pass = std::async(std::launch::async, [r = runner.get(), ctx = ctx] { return r->Run(ctx); });
    if (registered->get_future().wait_for(20s) != std::future_status::ready) {
      Skip = "the pass did not register";
      return;
    }
    ch = fx->WaitChannel(10s);
    if (!ch) {
      Skip = "no executor channel";
      return;
    }
    auto assigned = Request("session.assign", {{"session_id", "s-1"}, {"work_id", "w"}, {"lease", {{"token", "l"}}}});
    if (!assigned || (*assigned)["result"]["accepted"] != true) {
      Skip = "session.assign refused";
      return;
    }
    auto begun = executor::Begin(turns.get(), base::Context::Background(), "s-1", "t-1");
    if (!begun) {
      Skip = "turn: " + begun.error().message();
      return;
    }
    turn = std::move(*begun);
  }
  ~Sandboxed() {
    if (turn) turn->End();
    if (cancel) cancel();
    if (pass.valid()) (void)pass.get();
  }

  // Sends a request on the channel; its answer by id.
  std::optional<json::Value> Request(const std::string& method, json::Value params) {
    const std::string id = "b" + std::to_string(++serial);
    json::Value req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    if (ch->Send(req.dump())) return std::nullopt;
    return Await([&](const json::Value& v) { return !v.contains("method") && v.value("id", "") == id; });
  }
  template <typename Match>
  std::optional<json::Value> Await(Match match) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      auto f = ch->Next(1s);
      if (!f) continue;
      auto v = json::Parse(*f, 1 << 24);
      if (v && match(*v)) return *v;
    }
    return std::nullopt;
  }
  // One local_mcp_call to its tool.result; an empty string when it succeeded.
  std::string Call() {
    const std::string callID = "c" + std::to_string(++serial);
    auto ack = Request("tool.call", {{"session_id", "s-1"},
                                     {"tool_call_id", callID},
                                     {"tool", "local_mcp_call"},
                                     {"input", {{"turn_id", "t-1"},
                                                {"server", server},
                                                {"tool", "echo"},
                                                {"arguments", {{"q", 1}}},
                                                {"run_id", "run-1"}}}});
    if (!ack || ack->contains("error")) return "tool.call: " + (ack ? ack->dump() : std::string("no answer"));
    auto res = Await([&](const json::Value& v) {
      return v.value("method", "") == "tool.result" && v.contains("params") &&
             v["params"].value("tool_call_id", "") == callID;
    });
    if (!res) return "no tool.result";
    json::Value accepted = {{"jsonrpc", "2.0"}, {"id", (*res)["id"]}, {"result", {{"accepted", true}}}};
    if (ch->Send(accepted.dump())) return "answering tool.result";
    if ((*res)["params"].value("is_error", true)) return "tool.result: " + (*res)["params"].dump();
    return "";
  }
};

void SystemSandboxedCall(benchmark::State& state) {
  static Sandboxed world;
  if (!world.Skip.empty()) {
    std::printf("system/local_mcp_call_sandboxed %s\n", world.Skip.c_str());
    state.SkipWithError(world.Skip.c_str());
    return;
  }
  for (auto _ : state) {
    if (auto err = world.Call(); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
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
BENCHMARK(SystemSandboxedCall)->Name("system/local_mcp_call_sandboxed")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(ReferenceCall)->Name("reference/local_mcp_call_sandboxed")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(SystemStage)->Name("system/stage_8000_files")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(ReferenceStage)->Name("reference/stage_8000_files")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

int main(int c, char** v) { return bench::Main(c, v); }
