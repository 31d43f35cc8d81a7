// The core's grep tool over a generated 200 MB tree of text files (40
// folders of 50 files of 100 KB), warm cache, against ripgrep run with one
// thread and no filtering (`rg -j1 -uuu`) on the same tree with the same
// pattern in the same run. Two patterns, both found nowhere so that every
// byte is searched: a literal, and an expression with a character class.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "qev-executor-sdk/core.h"
#include "qev-executor-sdk/file_tools.h"

namespace {

constexpr int Dirs = 40, FilesPerDir = 50, FileBytes = 100 * 1000;
constexpr int64_t TreeBytes = int64_t{Dirs} * FilesPerDir * FileBytes;
const char* const Literal = "zebra-quokka-marmot";
const char* const ClassExpr = "[0-9]{4}-[0-9]{2}-[0-9]{2}T";

// A private temporary folder, removed at exit.
struct tempDir {
  tempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-grep-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string Join(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

struct tree {
  tempDir dir;
  std::shared_ptr<qevexecutor::Core> core;
  std::shared_ptr<qevexecutor::CoreSession> session;
  std::string root;
  std::string rg;
};

tree* theTree() {
  static std::unique_ptr<tree> owned = [] {
    auto t = std::make_unique<tree>();
    t->root = t->dir.Join("ws");
    // Lines of lower-case words: no digit, so the class expression never matches.
    static const char* words[] = {"alpha", "river", "stone", "cloud", "maple", "ember", "quiet", "north",
                                  "lumen", "cedar", "orbit", "pixel", "tundra", "violet", "harbor", "meadow"};
    std::mt19937 rng(7);
    std::string body;
    while (body.size() < static_cast<size_t>(FileBytes)) {
      std::string line;
      while (line.size() < 70) line += std::string(words[rng() % 16]) + " ";
      body += line + "\n";
    }
    body.resize(FileBytes - 1);
    body += "\n";
    for (int d = 0; d < Dirs; ++d) {
      std::string sub = t->root + "/d" + std::to_string(d);
      std::filesystem::create_directories(sub);
      for (int f = 0; f < FilesPerDir; ++f) std::ofstream(sub + "/f" + std::to_string(f) + ".txt") << body;
    }
    t->core = qevexecutor::NewCore({.WorkRoot = t->dir.Join("work")}).value();
    if (t->core->openLocal("acp", "bench", t->root)) std::abort();
    t->session = t->core->session("acp", "bench");
    for (const char* p : {"/usr/bin/rg", "/usr/local/bin/rg"})
      if (::access(p, X_OK) == 0) t->rg = p;
    return t;
  }();
  return owned.get();
}

bool runQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  char* env[] = {nullptr};
  int rc = ::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 1;  // 1: nothing found
}

void systemGrep(benchmark::State& state, const char* pattern) {
  tree* t = theTree();
  for (auto _ : state) {
    auto out = qevexecutor::grepFiles(*t->session, {.Pattern = pattern});
    if (!out || !out->Content[0].Text.empty()) return state.SkipWithError("grep failed or found something");
  }
  state.SetBytesProcessed(state.iterations() * TreeBytes);
}

void referenceGrep(benchmark::State& state, const char* pattern) {
  tree* t = theTree();
  if (t->rg.empty()) return state.SkipWithError("rg is not installed (scripts/setup installs ripgrep)");
  for (auto _ : state) {
    if (!runQuiet({t->rg, "-j1", "-uuu", "--", pattern, t->root})) return state.SkipWithError("rg failed");
  }
  state.SetBytesProcessed(state.iterations() * TreeBytes);
}

// Warm the cache once before any timing.
void warm(benchmark::State& state) {
  tree* t = theTree();
  for (auto _ : state) {
    if (!t->rg.empty()) (void)runQuiet({t->rg, "-j1", "-uuu", "--", Literal, t->root});
    (void)qevexecutor::grepFiles(*t->session, {.Pattern = Literal});
  }
}

}  // namespace

BENCHMARK(warm)->Name("warm-cache")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(systemGrep, literal, Literal)->Name("system/literal")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(referenceGrep, literal, Literal)->Name("reference/literal")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(systemGrep, class, ClassExpr)->Name("system/class")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(referenceGrep, class, ClassExpr)->Name("reference/class")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
