// The workspace tools against raw references, warm cache, in the same run.
//
// grep: a generated 200 MB tree of text files in four subfolders of 50 MB
// (500 files of 100 KB each, inside one search's 64 MiB and 10000-entry
// bounds), searched with one call per subfolder, against ripgrep with one
// thread and no filtering (`rg -j1 -uuu`) over the same four subfolders.
// Two patterns found nowhere, so every byte is searched: a literal, and an
// expression with a character class.
//
// read: the last 100 lines of a 60 MB file, against a raw read that counts
// line feeds with memchr to the same lines.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "bench/grep_reference.h"
#include "internal/files/workspace_read.h"
#include "internal/files/workspace_search.h"

namespace {

constexpr int Subfolders = 4, FilesPer = 500, FileBytes = 100 * 1000;
constexpr int64_t TreeBytes = int64_t{Subfolders} * FilesPer * FileBytes;
constexpr int64_t ReadFileBytes = 60 * 1000 * 1000;
constexpr int64_t TailLines = 100;
const char* const Literal = "zebra-quokka-marmot";
const char* const ClassExpr = "[0-9]{4}-[0-9]{2}-[0-9]{2}T";

// "d0" .. "d3".
std::string subfolder(int d) {
  std::string s = "d";
  s += std::to_string(d);
  return s;
}

struct fixture {
  bench::TempTree dir{"ostrel-ws-bench"};
  std::string root;
  std::string rg;
  int64_t readLines = 0;  // line count of the read file
};

fixture* theFixture() {
  static std::unique_ptr<fixture> owned = [] {
    auto f = std::make_unique<fixture>();
    f->root = f->dir.path + "/ws";
    const std::string body = bench::WordText(FileBytes, 7);
    for (int d = 0; d < Subfolders; ++d) {
      std::string sub = f->root + "/" + subfolder(d);
      std::filesystem::create_directories(sub);
      for (int i = 0; i < FilesPer; ++i) std::ofstream(sub + "/f" + std::to_string(i) + ".txt") << body;
    }
    const std::string big = bench::WordText(ReadFileBytes, 11);
    std::ofstream(f->root + "/big.txt") << big;
    f->readLines = std::count(big.begin(), big.end(), '\n');
    f->rg = bench::Ripgrep();
    return f;
  }();
  return owned.get();
}

void systemGrep(benchmark::State& state, const char* pattern) {
  fixture* f = theFixture();
  for (auto _ : state) {
    for (int d = 0; d < Subfolders; ++d) {
      const std::string sub = subfolder(d);
      auto out = ostrel::files::WorkspaceSearch(base::Context::Background(), f->root, sub,
                                                {.Tool = "grep", .Path = sub, .Pattern = pattern});
      if (!out || !out->empty()) return state.SkipWithError("search failed, found something or hit a bound");
    }
  }
  state.SetBytesProcessed(state.iterations() * TreeBytes);
}

void referenceGrep(benchmark::State& state, const char* pattern) {
  fixture* f = theFixture();
  if (f->rg.empty()) return state.SkipWithError("rg is not installed (scripts/setup installs ripgrep)");
  std::vector<std::string> argv = {f->rg, "-j1", "-uuu", "--", pattern};
  for (int d = 0; d < Subfolders; ++d) argv.push_back(f->root + "/" + subfolder(d));
  for (auto _ : state) {
    if (!bench::RunFindingNothing(argv)) return state.SkipWithError("rg failed");
  }
  state.SetBytesProcessed(state.iterations() * TreeBytes);
}

void systemRead(benchmark::State& state) {
  fixture* f = theFixture();
  for (auto _ : state) {
    auto out = ostrel::files::WorkspaceRead(base::Context::Background(), f->root, "big.txt",
                                            f->readLines - TailLines + 1, TailLines);
    if (!out || std::count(out->begin(), out->end(), '\n') != TailLines) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * ReadFileBytes);
}

// The same lines by a plain read(2) loop that counts line feeds with memchr.
void referenceRead(benchmark::State& state) {
  fixture* f = theFixture();
  const int64_t first = f->readLines - TailLines + 1;
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    int fd = ::open((f->root + "/big.txt").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return state.SkipWithError("open failed");
    std::string out;
    int64_t line = 1;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      const char* p = buf.data();
      const char* e = p + n;
      while (p < e) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', e - p));
        const char* stop = nl ? nl + 1 : e;
        if (line >= first && out.size() < 8192) out.append(p, std::min<size_t>(stop - p, 8192 - out.size()));
        if (nl) ++line;
        p = stop;
      }
    }
    ::close(fd);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * ReadFileBytes);
}

// Warm the cache once before any timing.
void warm(benchmark::State& state) {
  fixture* f = theFixture();
  for (auto _ : state) {
    if (!f->rg.empty()) {
      std::vector<std::string> argv = {f->rg, "-j1", "-uuu", "--", Literal, f->root};
      (void)bench::RunFindingNothing(argv);
    }
    for (int d = 0; d < Subfolders; ++d) {
      const std::string sub = subfolder(d);
      (void)ostrel::files::WorkspaceSearch(base::Context::Background(), f->root, sub,
                                           {.Tool = "grep", .Path = sub, .Pattern = Literal});
    }
  }
}

}  // namespace

BENCHMARK(warm)->Name("warm-cache")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(systemGrep, literal, Literal)->Name("system/grep-literal")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(referenceGrep, literal, Literal)->Name("reference/grep-literal")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(systemGrep, class, ClassExpr)->Name("system/grep-class")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(referenceGrep, class, ClassExpr)->Name("reference/grep-class")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(systemRead)->Name("system/read-tail")->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(referenceRead)->Name("reference/read-tail")->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
