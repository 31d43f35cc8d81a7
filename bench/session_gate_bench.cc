// The session-call gate under load: beginSessionCall plus its release from
// 64 tasks at once on a real state database file (a thousand revoked
// sessions in it), against a raw SQLite point query of revoked_sessions on
// the same file from 64 tasks, each with its own connection and prepared
// statement, in the same run: p50 and p99 microseconds per call and the
// ratios.
//
// Prints the machine's load average beside the figures.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/executor_secrets.h"
#include "internal/executor/runner.h"
#include "internal/store/db.h"
#include "internal/store/grants.h"
#include "testsupport/fake_executor.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Tasks = 64;
constexpr int CallsPerTask = 2000;
constexpr int Revoked = 1000;
constexpr int Rounds = 3;
using benchsupport::FixedSecrets;
using benchsupport::Token;

double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

// Runs call(task, i) CallsPerTask times on each of Tasks threads started
// together; every call's time in microseconds.
std::vector<double> loaded(const std::function<void(int, int)>& call) {
  std::vector<std::vector<double>> per(Tasks);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < Tasks; t++) {
    threads.emplace_back([&, t] {
      per[t].reserve(CallsPerTask);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < CallsPerTask; i++) {
        auto t0 = Clock::now();
        call(t, i);
        per[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  while (ready.load() < Tasks) std::this_thread::yield();
  go = true;
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

}  // namespace

int main() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  testsupport::TempDir dir;
  auto bg = base::Context::Background();
  auto opened = ostrel::store::DB::Open(bg, {.DataDir = dir.Join("data")});
  if (!opened) return 1;
  std::shared_ptr<ostrel::store::DB> db = std::move(*opened);
  for (int i = 0; i < Revoked; i++) {
    if (ostrel::store::RevokeSession(*db, bg, "gone-" + std::to_string(i))) return 1;
  }
  auto fx = testsupport::FakeExecutor::Start({.EnvironmentKey = std::string(Token)});
  if (!fx) return 1;
  auto r = ostrel::executor::Build(ostrel::executor::Options{
      .WorkRoot = dir.Join("work"),
      .RunDir = dir.Join("run"),
      .BaseURL = (*fx)->BaseURL(),
      .Version = "1.2.3",
      .Store = db,
      .Secrets = std::make_shared<FixedSecrets>(),
      .NoCommands = true,
      .StopRevokedSession = [](const base::Context&, const std::string&) { return base::Error(); }});
  if (!r) {
    std::fprintf(stderr, "build: %s\n", r.error().message().c_str());
    return 1;
  }
  auto& runner = **r;

  // The reference: one connection and one prepared statement per task.
  std::string file = dir.Join("data") + "/" + std::string(ostrel::store::DBFileName);
  std::vector<sqlite3*> conns(Tasks);
  std::vector<sqlite3_stmt*> stmts(Tasks);
  for (int t = 0; t < Tasks; t++) {
    if (sqlite3_open_v2(file.c_str(), &conns[t], SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
    sqlite3_busy_timeout(conns[t], 5000);
    if (sqlite3_prepare_v2(conns[t], "SELECT EXISTS (SELECT 1 FROM revoked_sessions WHERE session_id = ?)", -1,
                           &stmts[t], nullptr) != SQLITE_OK)
      return 1;
  }
  std::vector<std::string> ids;
  for (int t = 0; t < Tasks; t++) ids.push_back("live-" + std::to_string(t));

  std::atomic<int> failed{0};
  std::vector<double> sys50, sys99, ref50, ref99;
  for (int round = 0; round < Rounds; round++) {
    auto sys = loaded([&](int t, int) {
      auto call = ostrel::executor::detail::RunnerTestAccess::BeginSessionCall(runner, bg, ids[t]);
      if (!call) {
        ++failed;
        return;
      }
      call->Release();
    });
    auto ref = loaded([&](int t, int) {
      sqlite3_stmt* st = stmts[t];
      sqlite3_bind_text(st, 1, ids[t].data(), static_cast<int>(ids[t].size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int(st, 0) != 0) ++failed;
      sqlite3_reset(st);
    });
    sys50.push_back(percentile(sys, 0.50));
    sys99.push_back(percentile(sys, 0.99));
    ref50.push_back(percentile(ref, 0.50));
    ref99.push_back(percentile(ref, 0.99));
  }
  for (int t = 0; t < Tasks; t++) {
    sqlite3_finalize(stmts[t]);
    sqlite3_close(conns[t]);
  }
  if (failed) {
    std::fprintf(stderr, "%d calls failed\n", failed.load());
    return 1;
  }
  auto med = [](std::vector<double> v) { return percentile(v, 0.5); };
  std::printf("%d tasks x %d calls, %d revoked sessions in the file (us, median of %d rounds)\n", Tasks,
              CallsPerTask, Revoked, Rounds);
  std::printf("  %-44s %10s %10s\n", "", "p50", "p99");
  std::printf("  %-44s %10.1f %10.1f\n", "system (beginSessionCall + release)", med(sys50), med(sys99));
  std::printf("  %-44s %10.1f %10.1f\n", "reference (raw SQLite point query)", med(ref50), med(ref99));
  std::printf("  %-44s %9.2fx %9.2fx\n", "ratio", med(sys50) / med(ref50), med(sys99) / med(ref99));
  return 0;
}
