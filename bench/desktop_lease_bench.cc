// The desktop execution lease:
//   - allowed() asked from 8 threads while another thread renews the lease
//     with heartbeats, against a bare mutex-guarded time compare renewed
//     the same way;
//   - a heartbeat round trip over the service socket (the IPC server with
//     the lease's methods, a raw Unix-socket client that said rpc.hello
//     once), against a line round trip to testbin's raw Unix-socket line
//     echo.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/process.h"
#include "bench/compare.h"
#include "internal/ipc/server.h"
#include "internal/service/desktop/desktop_lease.h"
#include "internal/store/db.h"
#include "internal/store/desktop_lifecycle.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace json = base::json;

const ostrel::ipc::Peer kDesk{.PID = 4242, .Class = ostrel::ipc::Class::Desktop, .StartTime = 777};
const std::string kProfile(64, 'a');

// A lease on a machine database of its own, generation 1 active.
struct LeaseWorld {
  LeaseWorld() {
    db = std::shared_ptr<ostrel::store::DB>(
        ostrel::store::DB::Open(base::Context::Background(), {.DataDir = dir.Join("machine")}).value());
    auto st = ostrel::store::ActivateDesktop(*db, base::Context::Background(), kProfile, "op-1", 0).value();
    lease = ostrel::service::newDesktopControl(db, kDesk.PID, kDesk.StartTime, [] {}, st);
  }
  ~LeaseWorld() { (void)db->Close(); }
  testsupport::TempDir dir;
  std::shared_ptr<ostrel::store::DB> db;
  std::shared_ptr<ostrel::service::DesktopLease> lease;
};

// The reference: the expiry alone under a mutex.
struct BareLease {
  std::mutex mu;
  base::TimePoint until;
  bool allowed() {
    std::lock_guard lk(mu);
    return base::RealClock().Now() < until;
  }
  void renew() {
    std::lock_guard lk(mu);
    until = base::RealClock().Now() + 15s;
  }
};

// Renews every millisecond in the background while the threads ask (both
// sides at the same pace, so neither lock sees more renewals).
class Renewer {
 public:
  template <class F>
  explicit Renewer(F renew) : t_([this, renew] {
      while (!quit_.load(std::memory_order_relaxed)) {
        renew();
        std::this_thread::sleep_for(1ms);
      }
    }) {}
  ~Renewer() {
    quit_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> quit_{false};
  std::thread t_;
};

LeaseWorld* world;
std::unique_ptr<Renewer> renewer;
BareLease bare;
constexpr int Asks = 10000;

void systemAllowed(benchmark::State& state) {
  if (state.thread_index() == 0) {
    world = new LeaseWorld();
    const auto params = json::RawValue::Of(json::Value{{"generation", 1}}).value();
    renewer = std::make_unique<Renewer>(
        [l = world->lease, params] { (void)l->heartbeat(base::Context::Background(), kDesk, params); });
  }
  int no = 0;
  for (auto _ : state) {
    for (int i = 0; i < Asks; i++) no += !world->lease->allowed();
  }
  if (no) state.SkipWithError("the lease ran out");
  state.SetItemsProcessed(state.iterations() * Asks);
  if (state.thread_index() == 0) {
    renewer.reset();
    delete world;
  }
}

void referenceAllowed(benchmark::State& state) {
  if (state.thread_index() == 0) {
    bare.renew();
    renewer = std::make_unique<Renewer>([] { bare.renew(); });
  }
  int no = 0;
  for (auto _ : state) {
    for (int i = 0; i < Asks; i++) no += !bare.allowed();
  }
  if (no) state.SkipWithError("the lease ran out");
  state.SetItemsProcessed(state.iterations() * Asks);
  if (state.thread_index() == 0) renewer.reset();
}

int dial(const std::string& path) {
  for (int tries = 0; tries < 2000; tries++) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    ::close(s);
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// One line out, one line back.
bool roundTrip(int s, const std::string& line, std::string& buf) {
  if (::write(s, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      buf.erase(0, nl + 1);
      return true;
    }
    char chunk[4096];
    ssize_t n = ::read(s, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

constexpr int Beats = 2000;
const std::string HeartbeatLine =
    R"({"jsonrpc":"2.0","id":2,"method":"service.desktop.heartbeat","params":{"generation":1}})"
    "\n";

void systemHeartbeat(benchmark::State& state) {
  LeaseWorld w;
  const std::string path = w.dir.Join("service.sock");
  auto srv = ostrel::ipc::Server::New({.SocketPath = path,
                                       .Identify = [](base::unixsock::Conn&) -> base::Result<ostrel::ipc::Peer> {
                                         return kDesk;  // the desktop app, as the peer check would class it
                                       },
                                       .Version = "bench"});
  if (!srv) return state.SkipWithError("no server");
  w.lease->registerMethods(srv->get());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread serving([s = srv->get(), ctx] { (void)s->Serve(ctx); });
  int s = dial(path);
  std::string buf;
  bool ok = s >= 0 &&
            roundTrip(s, R"({"jsonrpc":"2.0","id":1,"method":"rpc.hello","params":{"protocol":"ostrel.ipc.v1"}})" "\n",
                      buf);
  for (auto _ : state) {
    for (int i = 0; ok && i < Beats; i++) ok = roundTrip(s, HeartbeatLine, buf);
  }
  if (!ok) state.SkipWithError("the server hung up");
  state.SetItemsProcessed(state.iterations() * Beats);
  if (s >= 0) ::close(s);
  cancel();
  (*srv)->Close();
  serving.join();
}

void referenceEcho(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("echo.sock");
  const std::string exe = testsupport::FakeProgram("line_echo");
  auto p = base::Process::Spawn({.Path = exe, .Args = {exe, path}});
  if (!p) return state.SkipWithError("line_echo did not start");
  int s = dial(path);
  std::string buf;
  bool ok = s >= 0;
  for (auto _ : state) {
    for (int i = 0; ok && i < Beats; i++) ok = roundTrip(s, HeartbeatLine, buf);
  }
  if (!ok) state.SkipWithError("the echo hung up");
  state.SetItemsProcessed(state.iterations() * Beats);
  if (s >= 0) ::close(s);
  (void)(*p)->Stop(base::Context::Background(), {.Grace = 1s});
}

}  // namespace

BENCHMARK(systemAllowed)->Name("system/allowed_8_threads_x10000")->Threads(8)->Repetitions(3)->UseRealTime();
BENCHMARK(referenceAllowed)->Name("reference/allowed_8_threads_x10000")->Threads(8)->Repetitions(3)->UseRealTime();
BENCHMARK(systemHeartbeat)->Name("system/heartbeat_round_trips_x2000")->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(referenceEcho)->Name("reference/heartbeat_round_trips_x2000")->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return bench::Main(argc, argv);
}
