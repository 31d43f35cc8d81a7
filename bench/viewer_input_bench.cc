// The screen role's viewer-input round trip, in-process: a data message
// from the fake room becomes a screen_input line on the role's standard
// output, the bench answers it on standard input as the host would, and
// the acknowledgement reaches the viewer through the fake room. The
// reference is a raw pipe echo of one line out and one line back.
// Each iteration is one round trip; p50 and p99 are counters in microseconds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/task_group.h"
#include "bench/compare.h"
#include "native/computeruse/screen_testing.h"

namespace {

using Clock = std::chrono::steady_clock;

void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

constexpr std::string_view Token = "tok_abcdefghijklmnopqrstuvwxyz";

void systemRoundTrip(benchmark::State& state) {
  using namespace cuhelper;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return state.SkipWithError("pipe");
  auto world = std::make_shared<fakes::RoomWorld>();
  auto grants = std::make_shared<FakeProbe>();
  grants->Set(true, true);
  Env env;
  env.Stdin = in[0];
  env.Stdout = out[1];
  env.Stderr = err[1];
  env.Clock = &base::RealClock();
  env.P = Platform{.Probe = grants,
                   .Languages = [] { return std::vector<std::string>{"en"}; },
                   .Rooms = world->Factory(),
                   .Capture = std::make_shared<fakes::FakeCapture>(),
                   .Session = std::make_shared<fakes::FakeSession>(),
                   .Bar = std::make_shared<media::StatusBar>()};
  auto sink = std::make_unique<fakes::LineSink>(out[0]);
  auto errs = std::make_unique<fakes::LineSink>(err[0]);
  {
    base::TaskGroup role;
    if (role.Go([&env](const base::Context&) { (void)RunScreen(env); })) return state.SkipWithError("task");
    const int64_t now = WallMS(base::RealClock());
    WriteAll(in[1], "{\"type\":\"screen_viewer\",\"session_id\":\"s1\",\"generation\":1,\"identity\":\"viewer_a\"}\n");
    WriteAll(in[1],
             "{\"type\":\"screen_live_command\",\"id\":\"c1\",\"command\":{\"type\":\"screen_live_start\","
             "\"request_id\":\"r1\",\"session_id\":\"s1\",\"machine_id\":\"m1\",\"generation\":1,\"room\":\"room_1\","
             "\"url\":\"wss://media.test\",\"token\":\"" +
                 std::string(Token) + "\",\"publisher_identity\":\"mac_1\",\"expires_at_ms\":" +
                 std::to_string(now + 55000) + "}}\n");
    world->Join("viewer_a", "PA");
    if (sink->Wait({"\"id\":\"c1\"", "\"ok\":true"}) < 0) state.SkipWithError("start");
    world->Tracks()[0]->Frame(1920, 1080);
    std::vector<double> us;
    uint64_t n = 0;
    int from = 0;
    const std::string payload =
        R"({"id":"k","epoch":1,"lease_id":"l1","packet":{"input":{"type":"pointer","x":10,"y":20}}})";
    for (auto _ : state) {
      ++n;
      const auto t0 = Clock::now();
      world->Data("viewer_a", payload, "qev.input.v1");
      const std::string id = "i" + std::to_string(n);
      from = sink->Wait({"\"id\":\"" + id + "\","}, size_t(from));
      if (from < 0) return state.SkipWithError("no screen_input line");
      WriteAll(in[1], "{\"type\":\"screen_input_result\",\"id\":\"" + id + "\",\"ok\":true}\n");
      if (!world->WaitSent(n)) return state.SkipWithError("no acknowledgement");
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    percentiles(state, us);
    ::close(in[1]);
  }
  ::close(out[1]);
  ::close(err[1]);
  sink.reset();
  errs.reset();
  for (int fd : {in[0], out[0], err[0]}) ::close(fd);
}

void referenceRoundTrip(benchmark::State& state) {
  int there[2], back[2];
  if (::pipe2(there, O_CLOEXEC) || ::pipe2(back, O_CLOEXEC)) return state.SkipWithError("pipe");
  std::vector<double> us;
  {
    base::TaskGroup echo;
    // Echoes each line it reads.
    if (echo.Go([r = there[0], w = back[1]](const base::Context&) {
          char b[4096];
          for (;;) {
            ssize_t n = ::read(r, b, sizeof b);
            if (n <= 0) return;
            cuhelper::WriteAll(w, std::string_view(b, size_t(n)));
          }
        })) {
      return state.SkipWithError("task");
    }
    const std::string line =
        R"({"type":"screen_input","id":"i1","message":{"identity":"viewer_a","width":1920,"height":1080}})"
        "\n";
    std::string got;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      cuhelper::WriteAll(there[1], line);
      got.clear();
      char b[4096];
      while (got.find('\n') == std::string::npos) {
        ssize_t n = ::read(back[0], b, sizeof b);
        if (n <= 0) return state.SkipWithError("echo ended");
        got.append(b, size_t(n));
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(there[1]);
  }
  percentiles(state, us);
  for (int fd : {there[0], back[0], back[1]}) ::close(fd);
}

}  // namespace

BENCHMARK(systemRoundTrip)->Name("system/viewer_input_round_trip")->Iterations(3000)->UseRealTime();
BENCHMARK(referenceRoundTrip)->Name("reference/viewer_input_round_trip")->Iterations(3000)->UseRealTime();

int main(int c, char** v) { return bench::Main(c, v); }
