// The helper's input lane: 10,000 pointer lines through the scripted
// input role as a child process (posts recorded to /dev/null), one line
// and its answer at a time, against a raw line echo (cat) over the same
// kind of pipes; and the text runs of a 1,024-character text against a
// plain UTF-8 to UTF-16 conversion.
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/fs.h"
#include "base/process.h"
#include "bench/compare.h"
#include "native/computeruse/ComputerUseCore/input.h"

namespace {

constexpr int Lines = 10000;

// One line written, one line read back.
class Exchange {
 public:
  explicit Exchange(base::Process& p) : p_(p) {}
  bool Line(const std::string& line) {
    if (p_.Stdin().WriteAll(line)) return false;
    return Read();
  }
  bool Read() {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        buf_.erase(0, nl + 1);
        return true;
      }
      char b[4096];
      ssize_t n = ::read(p_.Stdout().fd(), b, sizeof b);
      if (n <= 0) return false;
      buf_.append(b, size_t(n));
    }
  }

 private:
  base::Process& p_;
  std::string buf_;
};

std::string pointerLine(int i) {
  return R"({"type":"pointer","x":)" + std::to_string(i % 1000) + R"(,"y":)" + std::to_string(i % 500) +
         R"(,"w":1000,"h":500,"buttons":)" + std::to_string(i % 2) + "}\n";
}

void usPerLine(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  state.counters["us_per_line"] =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
      (double(Lines) * double(state.iterations()));
}

void systemPointerLines(benchmark::State& state) {
  char dir[] = "/tmp/cu-input-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return state.SkipWithError("mkdtemp");
  std::string fixture = std::string(dir) + "/fixture.json";
  if (base::fs::WriteFileAtomic(fixture, R"({"accessibility": true, "posts_file": "/dev/null"})", {.Mode = 0600})) {
    return state.SkipWithError("fixture");
  }
  auto p = base::Process::Spawn({.Path = OSTREL_SCRIPTED_BIN,
                                 .Args = {OSTREL_SCRIPTED_BIN, "input"},
                                 .Env = {"OSTREL_CU_FIXTURE=" + fixture},
                                 .Stdin = base::Stdio::Pipe(),
                                 .Stdout = base::Stdio::Pipe()});
  if (!p) return state.SkipWithError("the input role did not start");
  Exchange ex(**p);
  if (!ex.Read()) return state.SkipWithError("no ready line");
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < Lines; ++i) {
      if (!ex.Line(pointerLine(i))) return state.SkipWithError("no answer");
    }
  }
  usPerLine(state, start);
  (void)(*p)->Stdin().Close();
  (void)(*p)->Wait(base::Context::Background());
  ::unlink(fixture.c_str());
  ::rmdir(dir);
}

void referencePointerLines(benchmark::State& state) {
  auto p = base::Process::Spawn(
      {.Path = "/bin/cat", .Args = {"cat"}, .Stdin = base::Stdio::Pipe(), .Stdout = base::Stdio::Pipe()});
  if (!p) return state.SkipWithError("cat did not start");
  Exchange ex(**p);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < Lines; ++i) {
      if (!ex.Line(pointerLine(i))) return state.SkipWithError("no echo");
    }
  }
  usPerLine(state, start);
}

// 1,024 characters: letters, Latin-1, CJK and emoji.
std::string text1024() {
  std::string t;
  const char* parts[] = {"a", "b", "é", "中", "🙂", " ", "z", "ß"};
  for (int i = 0; i < 1024; ++i) t += parts[i % 8];
  return t;
}

void systemTextRuns(benchmark::State& state) {
  const std::string t = text1024();
  for (auto _ : state) benchmark::DoNotOptimize(cucore::TextRuns(t));
}

// A plain UTF-8 to UTF-16 conversion of well-formed text.
std::u16string utf16(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    char32_t r;
    if (c < 0x80) {
      r = c;
      i += 1;
    } else if (c < 0xE0) {
      r = char32_t(c & 0x1F) << 6 | (s[i + 1] & 0x3F);
      i += 2;
    } else if (c < 0xF0) {
      r = char32_t(c & 0x0F) << 12 | char32_t(s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
      i += 3;
    } else {
      r = char32_t(c & 0x07) << 18 | char32_t(s[i + 1] & 0x3F) << 12 | char32_t(s[i + 2] & 0x3F) << 6 |
          (s[i + 3] & 0x3F);
      i += 4;
    }
    if (r > 0xFFFF) {
      out += char16_t(0xD800 + ((r - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((r - 0x10000) & 0x3FF));
    } else {
      out += char16_t(r);
    }
  }
  return out;
}

void referenceTextRuns(benchmark::State& state) {
  const std::string t = text1024();
  for (auto _ : state) benchmark::DoNotOptimize(utf16(t));
}

}  // namespace

BENCHMARK(systemPointerLines)->Name("system/pointer_lines_x10000")->Iterations(1)->Repetitions(5)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(referencePointerLines)->Name("reference/pointer_lines_x10000")->Iterations(1)->Repetitions(5)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(systemTextRuns)->Name("system/text_runs_1024")->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(referenceTextRuns)->Name("reference/text_runs_1024")->Repetitions(5)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return bench::Main(argc, argv); }
