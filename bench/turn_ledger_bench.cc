// Recording tool calls in the turn ledger: per call a start, then an end with
// 2 KiB of result text, each rewriting the session's file whole (a fresh
// temporary file synced, renamed over it, the folder synced). The reference
// appends the same two records of each call to one file with an fsync after
// each. Turns of 20, 200 and 1,000 calls; the counter us_per_call is the
// time of one call in microseconds.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "bench/compare.h"
#include "qev-executor-sdk/core/turn_ledger.h"
#include "testsupport/temp_dir.h"

namespace {

namespace json = base::json;
using qevexecutor::AcpCallState;

const std::string resultText(2048, 'r');

qevexecutor::RouteCall callOf(int i) {
  return qevexecutor::RouteCall{.ID = "call_" + std::to_string(i),
                                .Name = "bash",
                                .Input = {{"command", json::Value("echo " + std::to_string(i))}}};
}

using steady = std::chrono::steady_clock;

// Microseconds per call, from the measured time of the calls alone.
void perCall(benchmark::State& state, int64_t calls, steady::duration spent) {
  double us = std::chrono::duration<double, std::micro>(spent).count();
  state.counters["us_per_call"] = us / (static_cast<double>(calls) * static_cast<double>(state.iterations()));
}

void System(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  steady::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir dir;
    qevexecutor::LocalState cache;
    auto l = cache.ledger(qevexecutor::ledgerPath(dir.path(), "ses_bench"), "ses_bench").value();
    if (!l->begin("turn_1", false)) state.SkipWithError("begin failed");
    state.ResumeTiming();
    auto t0 = steady::now();
    for (int i = 0; i < n; i++) {
      auto c = callOf(i);
      auto s = l->startCall("turn_1", c, false);
      if (s.result || s.err) state.SkipWithError("start failed");
      auto err = l->update("turn_1", c.ID, [](AcpCallState& r) {
        r.phase = "done";
        r.text = resultText;
        r.outcome = "executed";
        r.running = false;
      });
      if (err) state.SkipWithError("end failed");
    }
    spent += steady::now() - t0;
  }
  perCall(state, n, spent);
}

void Reference(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  steady::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir dir;
    int fd = ::open((dir.path() + "/log.jsonl").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    state.ResumeTiming();
    auto t0 = steady::now();
    for (int i = 0; i < n; i++) {
      auto c = callOf(i);
      json::Value start{{"call", c.ID}, {"tool_name", c.Name}, {"input_hash", qevexecutor::acpInputHash(c.Input)},
                        {"phase", "started"}};
      json::Value end{{"call", c.ID}, {"phase", "done"}, {"text", resultText}, {"outcome", "executed"}};
      for (const auto& rec : {start, end}) {
        std::string line = json::Encode(rec).value() + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0)
          state.SkipWithError("append failed");
      }
    }
    spent += steady::now() - t0;
    state.PauseTiming();
    ::close(fd);
    state.ResumeTiming();
  }
  perCall(state, n, spent);
}

void registerAll() {
  for (int64_t n : {20, 200, 1000}) {
    int64_t iters = n == 20 ? 20 : (n == 200 ? 3 : 1);
    auto name = "/calls:" + std::to_string(n);
    benchmark::RegisterBenchmark(("system" + name).c_str(), System)
        ->Arg(n)->Iterations(iters)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("reference" + name).c_str(), Reference)
        ->Arg(n)->Iterations(iters)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  return bench::Main(argc, argv);
}
