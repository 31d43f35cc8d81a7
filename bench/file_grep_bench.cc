// The core's grep tool over a generated 200 MB tree of text files (40
// folders of 50 files of 100 KB), warm cache, against ripgrep run with one
// thread and no filtering (`rg -j1 -uuu`) on the same tree with the same
// pattern in the same run. Two patterns, both found nowhere so that every
// byte is searched: a literal, and an expression with a character class.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "bench/grep_reference.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/file_tools.h"

namespace {

constexpr int Dirs = 40, FilesPerDir = 50, FileBytes = 100 * 1000;
constexpr int64_t TreeBytes = int64_t{Dirs} * FilesPerDir * FileBytes;
const char* const Literal = "zebra-quokka-marmot";
const char* const ClassExpr = "[0-9]{4}-[0-9]{2}-[0-9]{2}T";

struct tree {
  bench::TempTree dir{"ostrel-grep-bench"};
  std::shared_ptr<qevexecutor::Core> core;
  std::shared_ptr<qevexecutor::CoreSession> session;
  std::string root;
  std::string rg;
};

tree* theTree() {
  static std::unique_ptr<tree> owned = [] {
    auto t = std::make_unique<tree>();
    t->root = t->dir.Join("ws");
    const std::string body = bench::WordText(FileBytes, 7);
    for (int d = 0; d < Dirs; ++d) {
      std::string sub = t->root + "/d" + std::to_string(d);
      std::filesystem::create_directories(sub);
      for (int f = 0; f < FilesPerDir; ++f) std::ofstream(sub + "/f" + std::to_string(f) + ".txt") << body;
    }
    t->core = qevexecutor::NewCore({.WorkRoot = t->dir.Join("work")}).value();
    if (t->core->openLocal("acp", "bench", t->root)) std::abort();
    t->session = t->core->session("acp", "bench");
    t->rg = bench::Ripgrep();
    return t;
  }();
  return owned.get();
}

void systemGrep(benchmark::State& state, const char* pattern) {
  tree* t = theTree();
  for (auto _ : state) {
    auto out = qevexecutor::grepFiles(base::Context::Background(), *t->session, {.Pattern = pattern});
    if (!out || !out->Content[0].Text.empty()) return state.SkipWithError("grep failed or found something");
  }
  state.SetBytesProcessed(state.iterations() * TreeBytes);
}

void referenceGrep(benchmark::State& state, const char* pattern) {
  tree* t = theTree();
  if (t->rg.empty()) return state.SkipWithError("rg is not installed (scripts/setup installs ripgrep)");
  for (auto _ : state) {
    if (!bench::RunFindingNothing({t->rg, "-j1", "-uuu", "--", pattern, t->root})) return state.SkipWithError("rg failed");
  }
  state.SetBytesProcessed(state.iterations() * TreeBytes);
}

// Warm the cache once before any timing.
void warm(benchmark::State& state) {
  tree* t = theTree();
  for (auto _ : state) {
    if (!t->rg.empty()) (void)bench::RunFindingNothing({t->rg, "-j1", "-uuu", "--", Literal, t->root});
    (void)qevexecutor::grepFiles(base::Context::Background(), *t->session, {.Pattern = Literal});
  }
}

}  // namespace

BENCHMARK(warm)->Name("warm-cache")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(systemGrep, literal, Literal)->Name("system/literal")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(referenceGrep, literal, Literal)->Name("reference/literal")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(systemGrep, class, ClassExpr)->Name("system/class")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(referenceGrep, class, ClassExpr)->Name("reference/class")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
