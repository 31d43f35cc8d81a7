// A process's output pumped into its 1 MiB ring: `head -c 1G /dev/zero`
// alone, and with one in-process reader doing 32 KiB cursor reads that wait
// for output, against a raw drain of the same command's pipe with 32 KiB
// read calls. Reports GB/s, the bytes received and those lost to gaps.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/process.h"
#include "base/sync.h"
#include "bench/compare.h"
#include "qev-executor-sdk/process/process_table.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> command = {"head", "-c", "1G", "/dev/zero"};

void report(benchmark::State& state, int64_t received, int64_t lost) {
  const double bytes = static_cast<double>(received) * static_cast<double>(state.iterations());
  state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
  state.counters["received"] = static_cast<double>(received);
  state.counters["lost_to_gaps"] = static_cast<double>(lost);
}

void rawDrain(benchmark::State& state) {
  int64_t received = 0;
  std::array<char, 32768> buf;
  for (auto _ : state) {
    auto p = base::Process::Spawn({.Path = command[0], .Args = command, .Stdout = base::Stdio::Pipe()}).value();
    received = 0;
    for (;;) {
      ssize_t n = ::read(p->Stdout().fd(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received += n;
    }
    (void)p->Wait(base::Context::Background());
  }
  report(state, received, 0);
}

std::shared_ptr<qevexecutor::Process> spawn() {
  qevexecutor::ProcessStart start;
  start.Stdin = "closed";
  qevexecutor::StartPlan plan;
  plan.argv = command;
  return qevexecutor::spawnCommand(start, plan, base::RealClock()).value();
}

void pumpAlone(benchmark::State& state) {
  int64_t received = 0;
  for (auto _ : state) {
    auto p = spawn();
    // Waits for the end of the stream as a reader would, without reading.
    for (;;) {
      std::shared_ptr<qevexecutor::Signal> changed;
      {
        std::lock_guard lk(p->mu);
        if (p->out.eof) {
          received = p->out.ring.end();
          break;
        }
        changed = p->changedLocked();
      }
      (void)changed->Wait(base::Context::Background());
    }
    (void)p->cmd->Process()->Wait(base::Context::Background());
  }
  report(state, received, 0);
}

void pumpWithReader(benchmark::State& state) {
  int64_t received = 0, lost = 0;
  for (auto _ : state) {
    auto p = spawn();
    received = lost = 0;
    int64_t cursor = 0;
    for (;;) {
      auto r = qevexecutor::readStream(base::Context::Background(), *p, false, cursor, qevexecutor::ProcessChunkBytes,
                                       1s, base::RealClock())
                   .value();
      if (r.gap) lost += r.next - cursor;
      received += static_cast<int64_t>(r.data.size());
      cursor = r.next;
      if (r.eof) break;
    }
    (void)p->cmd->Process()->Wait(base::Context::Background());
  }
  report(state, received, lost);
}

BENCHMARK(rawDrain)->Name("reference/head_1G")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(pumpAlone)->Name("system/head_1G")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(rawDrain)->Name("reference/head_1G_reader")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(pumpWithReader)->Name("system/head_1G_reader")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
