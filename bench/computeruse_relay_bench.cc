// The helper's browser relay lane against raw copies, in one run:
//   relay_8mib    8 MiB answers through BrowserDriverRelay (filter, line
//                 reader, answer check) from the fake driver's socket to a
//                 pipe, against the same answers copied raw from the same
//                 driver's socket to a pipe;
//   round_trips   10,000 small requests through the lane to the fake
//                 driver, against 10,000 lines through testbin's line_echo.
// Prints MB/s and microseconds per request; the ratios follow.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "bench/compare.h"
#include "native/computeruse/ComputerUseCore/browser_relay.h"
#include "native/computeruse/relay.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t AnswerBytes = (8 << 20) - 64;  // under the limit with the driver's own members
constexpr int BigPerIteration = 8;
constexpr int SmallRequests = 10000;
const std::string Request = R"({"method":"ostrel_task_tab","name":"observe","args":{"tab_id":"tab-1"}})";

// Waits (up to 30 s) for a connection to the socket at path to succeed.
int connectWhenReady(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

struct Driver {
  testsupport::TempDir Dir;
  std::unique_ptr<base::Process> Proc;
  std::string Socket = Dir.Join("s.sock");
  explicit Driver(size_t answerBytes) {
    std::string script = "{\"answer_bytes\":" + std::to_string(answerBytes) + "}";
    (void)base::fs::WriteFileAtomic(Dir.Join("script.json"), script, {.Mode = 0600, .Sync = false});
    const std::string exe = testsupport::FakeProgram("cua_driver");
    auto p = base::Process::Spawn({.Path = exe,
                                   .Args = {exe, "serve", "--socket", Socket},
                                   .Env = {"CUA_DRIVER_SCRIPT=" + Dir.Join("script.json")},
                                   .Stdout = base::Stdio::Null()});
    if (p) Proc = std::move(*p);
    // Probe until it listens; the probe connection is closed at once.
    int probe = connectWhenReady(Socket);
    if (probe >= 0) ::close(probe);
  }
  ~Driver() {
    if (Proc) (void)Proc->Stop(base::Context::Background(), {.Grace = 2s});
  }
};

// The lane on pipes: requests in, answers out, the relay loop on a thread.
struct Lane {
  int In[2], Out[2];
  std::shared_ptr<cuhelper::BrowserDriverRelay> Relay;
  std::thread Loop;
  explicit Lane(Driver& d) {
    (void)::pipe2(In, O_CLOEXEC);
    (void)::pipe2(Out, O_CLOEXEC);
    Relay = cuhelper::BrowserDriverRelay::New(
        {.DriverPidfd = -1, .DriverPID = d.Proc->Pid(), .SocketPath = d.Socket, .In = In[0], .Out = Out[1]});
    Loop = std::thread([r = Relay] { r->Run(true); });
  }
  ~Lane() {
    ::close(In[1]);
    Loop.join();
    for (int fd : {In[0], Out[0], Out[1]}) ::close(fd);
  }
};

// Reads one line from fd into buf (kept between calls); its size, or 0 at the end.
size_t readLine(int fd, std::string& buf) {
  char chunk[65536];
  for (;;) {
    if (size_t nl = buf.find('\n'); nl != std::string::npos) {
      buf.erase(0, nl + 1);
      return nl + 1;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buf.append(chunk, size_t(n));
  }
}

// Copies one line from the socket to the pipe as it arrives (the raw relay),
// handing the bytes on without looking for anything but the line feed.
size_t copyLine(int from, int to) {
  static std::vector<char> chunk(65536);
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(from, chunk.data(), chunk.size());
    if (n <= 0) return total;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, chunk.data() + off, size_t(n - off));
      if (w <= 0) return total;
      off += w;
    }
    total += size_t(n);
    if (chunk[size_t(n) - 1] == '\n') return total;
  }
}

void setRate(benchmark::State& state, size_t bytes, std::chrono::steady_clock::time_point start) {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["MB_per_s"] = double(bytes) / secs / 1e6;
}

void relayBig(benchmark::State& state) {
  Driver d(AnswerBytes);
  Lane lane(d);
  std::string buf;
  size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < BigPerIteration; ++i) {
      if (!cuhelper::WriteLine(Request, lane.In[1])) return state.SkipWithError("lane closed");
      // The reader of the lane drains it as the service would.
      size_t n = readLine(lane.Out[0], buf);
      if (n == 0) return state.SkipWithError("no answer");
      bytes += n;
    }
  }
  setRate(state, bytes, start);
}

void rawBig(benchmark::State& state) {
  Driver d(AnswerBytes);
  int sock = connectWhenReady(d.Socket);
  int out[2];
  (void)::pipe2(out, O_CLOEXEC);
  std::thread drain([fd = out[0]] {
    char b[65536];
    while (::read(fd, b, sizeof b) > 0) {
    }
  });
  size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < BigPerIteration; ++i) {
      if (!cuhelper::WriteLine(Request, sock)) return state.SkipWithError("socket closed");
      bytes += copyLine(sock, out[1]);
    }
  }
  setRate(state, bytes, start);
  ::close(out[1]);
  drain.join();
  ::close(out[0]);
  ::close(sock);
}

void setPerRequest(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  state.counters["us_per_request"] = us / double(SmallRequests * state.iterations());
}

void relaySmall(benchmark::State& state) {
  Driver d(0);
  Lane lane(d);
  std::string buf;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < SmallRequests; ++i) {
      if (!cuhelper::WriteLine(Request, lane.In[1]) || readLine(lane.Out[0], buf) == 0)
        return state.SkipWithError("lane closed");
    }
  }
  setPerRequest(state, start);
}

void rawEcho(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("echo.sock");
  const std::string exe = testsupport::FakeProgram("line_echo");
  auto p = base::Process::Spawn({.Path = exe, .Args = {exe, path}});
  if (!p) return state.SkipWithError("line_echo did not start");
  int sock = connectWhenReady(path);
  std::string buf;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < SmallRequests; ++i) {
      if (!cuhelper::WriteLine(Request, sock) || readLine(sock, buf) == 0) return state.SkipWithError("echo closed");
    }
  }
  setPerRequest(state, start);
  ::close(sock);
  (void)(*p)->Stop(base::Context::Background(), {.Grace = 1s});
}

}  // namespace

BENCHMARK(relayBig)->Name("system/relay_8mib_x8")->Iterations(2)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(rawBig)->Name("reference/relay_8mib_x8")->Iterations(2)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(relaySmall)->Name("system/round_trips_x10000")->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(rawEcho)->Name("reference/round_trips_x10000")->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return bench::Main(argc, argv);
}
