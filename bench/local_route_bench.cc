// The local tool route's bash path: 1 GiB of output through a bash call into
// its output file against `bash -c 'head -c 1G /dev/zero | cat > file'` in
// the same folder, and a `true` call through the whole route (ledger records
// included) against `bash -lc true` started through the kit. Prints MB/s,
// milliseconds per call and the ratios.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/compare.h"
#include "qev-executor-sdk/brain/local_route.h"
#include "qev-executor-sdk/core/launch.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace qevexecutor;

constexpr int64_t GiB = int64_t{1} << 30;

struct fixture {
  testsupport::TempDir dir;
  std::shared_ptr<Core> core;
  std::shared_ptr<AcpLedger> ledger;
  std::shared_ptr<LocalToolRoute> route;
  int next = 0;

  fixture() {
    std::filesystem::create_directories(dir.Join("ws"));
    std::filesystem::create_directories(dir.Join("home"));
    CoreOptions o{.WorkRoot = dir.Join("work")};
    o.ToolOutputDir = dir.Join("out");
    o.Env = {{"HOME", dir.Join("home")}};
    core = NewCore(std::move(o)).value();
    (void)core->openLocal("acp", "s1", dir.Join("ws"));
    ledger = core->ledgers().ledger(ledgerPath(dir.Join("state"), "s1"), "s1").value();
    (void)ledger->begin("t1", false);
    route = std::make_shared<LocalToolRoute>();
    route->core = core;
    route->sessionID = "s1";
    route->turnID = "t1";
    route->ledger = ledger;
    route->policy = {{"bash", "allow"}};
  }
  ~fixture() { core->Close(); }

  RouteResult bash(const std::string& command) {
    return route->Call(base::Context::Background(),
                       {.ID = "c" + std::to_string(next++), .Name = "bash", .Input = {{"command", command}}});
  }
};

fixture& shared() {
  static fixture f;
  return f;
}

void systemOutput(benchmark::State& state) {
  auto& f = shared();
  for (auto _ : state) {
    auto r = f.bash("head -c 1G /dev/zero");
    if (r.IsError || r.Text.find("exit_code: 0") == std::string::npos) state.SkipWithError(r.Text.c_str());
  }
  state.SetBytesProcessed(state.iterations() * GiB);
}

void referenceOutput(benchmark::State& state) {
  auto& f = shared();
  const std::string file = f.core->bashOutputDir("s1") + "/reference.out";
  std::filesystem::create_directories(f.core->bashOutputDir("s1"));
  for (auto _ : state) {
    auto cmd = toolCommand({"bash", "-c", "head -c 1G /dev/zero | cat > " + file});
    cmd->Env = {"PATH=/usr/bin:/bin", "HOME=" + f.dir.Join("home")};
    auto res = runCommand(base::Context::Background(), *cmd);
    if (!res.State || res.State->Code != 0) state.SkipWithError("reference failed");
    std::filesystem::remove(file);
  }
  state.SetBytesProcessed(state.iterations() * GiB);
}

void systemTrue(benchmark::State& state) {
  auto& f = shared();
  // A fresh turn: the ledger rewrites its whole file per record, and the
  // 1 MiB answers of the output case would otherwise dominate.
  (void)f.ledger->begin("t2", false);
  f.route->turnID = "t2";
  for (auto _ : state) {
    auto r = f.bash("true");
    if (r.Text != "exit_code: 0") state.SkipWithError(r.Text.c_str());
  }
}

// The same call without the route's checks and ledger records, to show
// where the time goes.
void bashOnlyTrue(benchmark::State& state) {
  auto& f = shared();
  for (auto _ : state) {
    std::string id = "d" + std::to_string(f.next++);
    auto p = f.route->prepareBash(base::Context::Background(), id, {{"command", "true"}});
    auto a = f.route->runBash(base::Context::Background(), id, {{"command", "true"}}, p.plan);
    if (a.text != "exit_code: 0") state.SkipWithError(a.text.c_str());
  }
}

void referenceTrue(benchmark::State& state) {
  auto& f = shared();
  for (auto _ : state) {
    auto cmd = toolCommand({"bash", "-lc", "true"});
    cmd->Env = {"PATH=/usr/bin:/bin", "HOME=" + f.dir.Join("home")};
    cmd->Dir = f.dir.Join("ws");
    auto res = runCommand(base::Context::Background(), *cmd);
    if (!res.State || res.State->Code != 0) state.SkipWithError("reference failed");
  }
}

BENCHMARK(systemOutput)->Name("system/bash_1GiB_output")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(referenceOutput)
    ->Name("reference/bash_1GiB_output")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(systemTrue)->Name("system/true_call")->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bashOnlyTrue)->Name("breakdown/true_without_ledger")->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(referenceTrue)->Name("reference/true_call")->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
