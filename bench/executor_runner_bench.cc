// The executor runner's two costs on the way of every pass and every frame.
//
// 1. The process watch on the control channel: watchFrame over one million
//    frames of the channel's usual shapes (heartbeats, tool results, session
//    events, process reads; one in a thousand a "process.status" of a
//    process the runner does not know), against a bare memmem for the same
//    marker over the same frames, in the same run: ns per frame and the ratio.
// 2. A pass up to "registered": Build plus Run until the state report,
//    against NewClient plus Start with the same client options, both against
//    the same loopback executor service: milliseconds and the ratio.
// 3. The status connection: one million frames of the same shapes, none with
//    a marker, each written and read back through the status connection
//    (process watch, busy watch, control sides) around a connection over a
//    Unix socket pair, against that raw connection: ns per frame and the
//    ratio. Beside it the watches' own cost over a connection that does
//    nothing.
//
// Prints the machine's load average beside the figures.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/executor_secrets.h"
#include "internal/executor/runner.h"
#include "internal/executor/watch.h"
#include "qev-executor-sdk/channel/client.h"
#include "testsupport/fake_executor.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t Frames = 1'000'000;
constexpr size_t PoolSize = 1000;
constexpr int FrameRounds = 7;
constexpr int PassRounds = 40;
constexpr int StatusRounds = 5;
using benchsupport::FixedSecrets;
using benchsupport::Token;

std::string filler(size_t n, char seed) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>('a' + (seed + i * 7) % 26));
  return s;
}

// The control channel's frames as the executor writes them; the last of
// every thousand names a process nobody knows.
std::vector<std::string> framePool() {
  std::vector<std::string> out;
  for (size_t i = 0; i < PoolSize; i++) {
    std::string id = "req_" + std::to_string(1000 + i);
    switch (i % 4) {
      case 0:
        out.push_back(R"({"jsonrpc":"2.0","id":")" + id +
                      R"(","method":"executor.heartbeat","params":{"connection_id":"conn_4f2a","active_sessions":["s1","s2","s3"],"sent_at_ms":1765960000123}})");
        break;
      case 1:
        out.push_back(R"({"jsonrpc":"2.0","id":")" + id +
                      R"(","method":"tool.result","params":{"session_id":"s1","tool_call_id":"call_)" +
                      std::to_string(i) + R"(","outcome":"succeeded","content":[{"type":"text","text":")" +
                      filler(1500, static_cast<char>(i)) + R"("}],"duration_ms":42}})");
        break;
      case 2:
        out.push_back(R"({"jsonrpc":"2.0","id":")" + id +
                      R"(","method":"session.event","params":{"session_id":"s2","seq":)" + std::to_string(i) +
                      R"(,"event":{"type":"message_delta","text":")" + filler(300, static_cast<char>(i)) + R"("}}})");
        break;
      default:
        out.push_back(R"({"jsonrpc":"2.0","id":"cloud_)" + std::to_string(i) +
                      R"(","result":{"stdout":")" + filler(4000, static_cast<char>(i)) +
                      R"(","stdout_cursor":4096,"state":"running"}})");
    }
  }
  out.back() = R"({"jsonrpc":"2.0","method":"process.status","params":{"session_id":"s1","process_id":"p-gone",)"
               R"("state":"exited","exit_code":0,"ended_at":"2026-12-17T09:00:00Z","observed_at":"2026-12-17T09:00:00Z"}})";
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

double sinceMS(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

ostrel::executor::Options runnerOptions(const testsupport::TempDir& dir, const testsupport::FakeExecutor& fx) {
  return ostrel::executor::Options{.WorkRoot = dir.Join("work"),
                                   .RunDir = dir.Join("run"),
                                   .BaseURL = fx.BaseURL(),
                                   .Version = "1.2.3",
                                   .Secrets = std::make_shared<FixedSecrets>()};
}

// A runner that runs no commands, for the frame benchmarks.
std::unique_ptr<ostrel::executor::Runner> frameRunner(const testsupport::TempDir& dir,
                                                      const testsupport::FakeExecutor& fx) {
  auto o = runnerOptions(dir, fx);
  o.NoCommands = true;
  auto r = ostrel::executor::Build(std::move(o));
  if (!r) {
    std::fprintf(stderr, "build: %s\n", r.error().message().c_str());
    return nullptr;
  }
  return std::move(*r);
}

bool frameFigures() {
  testsupport::TempDir dir;
  auto fx = testsupport::FakeExecutor::Start({.EnvironmentKey = std::string(Token)});
  if (!fx) return false;
  auto r = frameRunner(dir, **fx);
  if (!r) return false;
  auto pool = framePool();
  constexpr std::string_view marker = "\"process.status\"";
  size_t hits = 0;
  std::vector<double> sys, ref;
  for (int round = 0; round < FrameRounds; round++) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < Frames; i++) {
      ostrel::executor::detail::RunnerTestAccess::WatchFrame(*r, pool[i % PoolSize]);
    }
    sys.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / Frames);
    t0 = Clock::now();
    for (size_t i = 0; i < Frames; i++) {
      const std::string& f = pool[i % PoolSize];
      hits += memmem(f.data(), f.size(), marker.data(), marker.size()) != nullptr;
    }
    ref.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / Frames);
  }
  size_t bytes = 0;
  for (const auto& f : pool) bytes += f.size();
  std::printf("watchFrame over %zu frames (%zu bytes on average, %zu with the marker)\n", Frames, bytes / PoolSize,
              hits / FrameRounds);
  std::printf("  %-34s %10.1f ns/frame\n", "system (watchFrame)", median(sys));
  std::printf("  %-34s %10.1f ns/frame\n", "reference (memmem)", median(ref));
  std::printf("  %-34s %9.2fx\n", "ratio", median(sys) / median(ref));
  return true;
}

// A message connection over a Unix socket pair: what is written comes back
// on Read.
class pairConn final : public qevexecutor::Conn {
 public:
  pairConn() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
    int size = 1 << 20;
    (void)::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    (void)::setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~pairConn() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  base::Error Close(int, std::string_view) override { return {}; }
  std::string Subprotocol() const override { return ""; }
  base::Result<std::string> Read(const base::Context&) override {
    std::string out(64 << 10, '\0');
    ssize_t n = ::recv(fds_[1], out.data(), out.size(), 0);
    if (n < 0) return base::New("recv failed");
    out.resize(static_cast<size_t>(n));
    return out;
  }
  base::Error Write(const base::Context&, std::string_view data) override {
    if (::send(fds_[0], data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
      return base::New("send failed");
    return {};
  }

 private:
  int fds_[2] = {-1, -1};
};

// A connection that does nothing: Read gives the frame it was told to.
class nullConn final : public qevexecutor::Conn {
 public:
  const std::string* next = nullptr;
  base::Error Close(int, std::string_view) override { return {}; }
  std::string Subprotocol() const override { return ""; }
  base::Result<std::string> Read(const base::Context&) override { return *next; }
  base::Error Write(const base::Context&, std::string_view) override { return {}; }
};

// ns per frame of one Write and one Read of every frame through conn.
double roundTrips(qevexecutor::Conn& conn, const std::vector<std::string>& pool, nullConn* feed) {
  auto ctx = base::Context::Background();
  size_t bytes = 0;
  auto t0 = Clock::now();
  for (size_t i = 0; i < Frames; i++) {
    const std::string& f = pool[i % PoolSize];
    if (feed) feed->next = &f;
    if (conn.Write(ctx, f)) std::abort();
    auto back = conn.Read(ctx);
    if (!back) std::abort();
    bytes += back->size();
  }
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / Frames;
  if (bytes == 0) std::abort();
  return ns;
}

bool statusFigures() {
  testsupport::TempDir dir;
  auto fx = testsupport::FakeExecutor::Start({.EnvironmentKey = std::string(Token)});
  if (!fx) return false;
  auto r = frameRunner(dir, **fx);
  if (!r) return false;
  auto pool = framePool();
  pool.back() = pool.front();  // no frame with a marker
  auto* runner = r.get();
  auto processWatch = [runner](std::string_view f) {
    ostrel::executor::detail::RunnerTestAccess::WatchFrame(*runner, f);
  };
  // The busy watch a runner with a local brain has.
  auto busy = std::make_shared<ostrel::executor::BusyWatch>();
  busy->max = 100;
  std::vector<double> sys, ref, sysNull, refNull;
  for (int round = 0; round < StatusRounds; round++) {
    auto raw = std::make_unique<pairConn>();
    ref.push_back(roundTrips(*raw, pool, nullptr));
    auto status = ostrel::executor::newStatusConn(std::make_unique<pairConn>(), processWatch, busy, nullptr);
    sys.push_back(roundTrips(*status, pool, nullptr));
    auto bare = std::make_unique<nullConn>();
    refNull.push_back(roundTrips(*bare, pool, bare.get()));
    auto feed = std::make_unique<nullConn>();
    auto* feedPtr = feed.get();
    auto wrapped = ostrel::executor::newStatusConn(std::move(feed), processWatch, busy, nullptr);
    sysNull.push_back(roundTrips(*wrapped, pool, feedPtr));
  }
  std::printf("status connection, %zu frames without markers written and read back (ns/frame)\n", Frames);
  std::printf("  %-44s %10.1f\n", "system (status connection, socket pair)", median(sys));
  std::printf("  %-44s %10.1f\n", "reference (raw socket pair connection)", median(ref));
  std::printf("  %-44s %9.2fx\n", "ratio", median(sys) / median(ref));
  std::printf("  %-44s %10.1f\n", "watches alone (status over a null connection)", median(sysNull) - median(refNull));
  return true;
}

bool passFigures() {
  testsupport::TempDir dir;
  auto fx = testsupport::FakeExecutor::Start({.EnvironmentKey = std::string(Token)});
  if (!fx) return false;
  std::vector<double> sys, ref;
  for (int round = 0; round < PassRounds; round++) {
    {
      auto registered = std::make_shared<std::promise<void>>();
      auto once = std::make_shared<std::once_flag>();
      auto o = runnerOptions(dir, **fx);
      o.OnState = [registered, once](std::string_view s) {
        if (s == "registered") std::call_once(*once, [&] { registered->set_value(); });
      };
      auto t0 = Clock::now();
      auto r = ostrel::executor::Build(std::move(o));
      if (!r) return false;
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      auto run = std::async(std::launch::async, [&r, ctx = ctx] { return (*r)->Run(ctx); });
      if (registered->get_future().wait_for(10s) != std::future_status::ready) return false;
      sys.push_back(sinceMS(t0));
      cancel();
      if (run.get()) return false;
      (void)(*fx)->WaitChannel(10s);
    }
    {
      // The very client options the runner gives its client (the runner that
      // made them stays built, unrun, so its hooks stay valid).
      auto shape = ostrel::executor::Build(runnerOptions(dir, **fx));
      if (!shape) return false;
      qevexecutor::Options co = ostrel::executor::detail::RunnerTestAccess::Client(**shape).options();
      auto t0 = Clock::now();
      auto c = qevexecutor::NewClient(std::move(co));
      if (!c) return false;
      if (!(*c)->Start(base::Context::Background())) return false;
      ref.push_back(sinceMS(t0));
      (void)(*c)->Stop(base::Context::Background(), "bench");
      (void)(*fx)->WaitChannel(10s);
    }
  }
  std::printf("a pass to \"registered\" (%d rounds, ms)    %10s %10s\n", PassRounds, "median", "p95");
  std::printf("  %-36s %10.2f %10.2f\n", "system (Build + Run)", median(sys), p95(sys));
  std::printf("  %-36s %10.2f %10.2f\n", "reference (NewClient + Start)", median(ref), p95(ref));
  std::printf("  %-36s %9.2fx %9.2fx\n", "ratio", median(sys) / median(ref), p95(sys) / p95(ref));
  return true;
}

}  // namespace

int main() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  if (!frameFigures() || !statusFigures() || !passFigures()) {
    std::fprintf(stderr, "a round failed\n");
    return 1;
  }
  return 0;
}
