// The service as a process against a raw Unix-socket line echo (testbin's
// line_echo), interleaved rounds, medians:
//   - idle resident memory of the registered service and of the unpaired
//     one after start, against the echo program's;
//   - spawn to the first answered rpc.hello, against spawn to the echo
//     program's first echo;
//   - SIGTERM to exit of the idle registered service, against the
//     proc_signals fake (which takes SIGTERM's default action).
// The services run the built `ostrel service run` with their home,
// temporary and data folders in a temporary folder, against the loopback
// executor service, local agent off.
//
// Then the method table under load: this program re-run in a service role
// (so the IPC client's same-program check passes), registered and idle; its
// resident memory after start, after 1,000 calls and after 1,000 more, each
// call a fresh connection with rpc.hello and service.status through
// ipc::Client, against the same two line exchanges on a fresh connection to
// the raw line echo.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/signals.h"
#include "base/net/unix_socket.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/client.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/daily.h"
#include "internal/service/service.h"
#include "testsupport/fake_executor.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view benchToken = "mt-0123456789abcdef";

fs::path buildDir() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

long rssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// One line exchange on the socket, retried until the socket answers.
bool exchange(const std::string& path, const std::string& line, Clock::time_point until) {
  while (Clock::now() < until) {
    auto c = base::unixsock::Conn::Dial(base::Context::Background(), path);
    if (!c) {
      std::this_thread::sleep_for(200us);
      continue;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    bool ok = !(*c)->Write(ctx, line) && (*c)->ReadLine(ctx, 1 << 20).has_value();
    cancel();
    return ok;
  }
  return false;
}

const std::string hello =
    R"({"jsonrpc":"2.0","id":1,"method":"rpc.hello","params":{"protocol":"ostrel.ipc.v1","client":"bench"}})"
    "\n";

struct World {
  testsupport::TempDir tmp;
  std::string ostrel = (buildDir() / "cmd/ostrel/ostrel").string();
  std::unique_ptr<testsupport::FakeExecutor> fx =
      testsupport::FakeExecutor::Start({.EnvironmentKey = std::string(benchToken)}).value();
  int n = 0;

  // A fresh data folder; paired with a credential or not.
  std::string Folder(bool paired) {
    std::string root = tmp.Join("w" + std::to_string(n++));
    for (const char* d : {"", "/home", "/tmp", "/data", "/run", "/logs"}) ::mkdir((root + d).c_str(), 0700);
    std::ofstream(root + "/data/config.json")
        << R"({"credential_store":"file","local_brain":false,"run_dir":")" << root + "/run" << R"(","log_dir":")"
        << root + "/logs" << R"("})";
    ::chmod((root + "/data/config.json").c_str(), 0600);
    if (paired) {
      (void)ostrel::identity::Local(root + "/data")
          .Write({.DeviceID = "dev_1", .MachineID = "mach_1", .OwnerUserID = "usr_1", .Server = "https://api.example"});
      auto keys = ostrel::keychain::Open(ostrel::keychain::ServiceName(), "file", root + "/data");
      (void)keys->Put(base::Context::Background(), "machine_token",
                      base::crypto::ByteView(reinterpret_cast<const uint8_t*>(benchToken.data()), benchToken.size()));
    }
    return root;
  }

  std::unique_ptr<base::Process> Service(const std::string& root) {
    auto p = base::Process::Spawn({.Path = ostrel,
                                   .Args = {ostrel, "service", "run"},
                                   .Env = {"PATH=/usr/bin:/bin", "HOME=" + root + "/home", "TMPDIR=" + root + "/tmp",
                                           "OSTREL_DATA_DIR=" + root + "/data", "OSTREL_QEV_BASE_URL=" + fx->BaseURL(),
                                           "OSTREL_API_URL=https://api.example", "OSTREL_SUPERVISOR=launchd"}});
    if (!p) {
      std::fprintf(stderr, "spawn ostrel: %s\n", p.error().message().c_str());
      std::exit(1);
    }
    return std::move(*p);
  }
  std::unique_ptr<base::Process> Program(const std::string& name, std::vector<std::string> args) {
    std::string path = (buildDir() / "testbin" / name).string();
    args.insert(args.begin(), path);
    auto p = base::Process::Spawn({.Path = path, .Args = args});
    if (!p) {
      std::fprintf(stderr, "spawn %s: %s\n", name.c_str(), p.error().message().c_str());
      std::exit(1);
    }
    return std::move(*p);
  }
};

void end(base::Process& p) {
  (void)p.Signal(SIGKILL);
  (void)p.Wait(base::Context::Background(), 10s);
}

constexpr const char* serviceRole = "--service-role";

// This program as the service of the folder root.
int runService(const std::string& root, const std::string& baseURL) {
  if (base::InitSignals()) return 1;
  auto daily = ostrel::obs::OpenDaily(root + "/logs");
  if (!daily) return 1;
  ostrel::obs::Logger log = ostrel::obs::New(*daily, ostrel::obs::Level::Info);
  ostrel::service::Options o{.DataDir = root + "/data",
                             .WorkRoot = root + "/work",
                             .SessionFilesRoot = root + "/sessions",
                             .RunDir = root + "/run",
                             .LogDir = root + "/logs",
                             .SocketPath = root + "/run/service.sock",
                             .ProductAPI = "https://api.example/",
                             .BaseURL = baseURL,
                             .Version = "1.2.3",
                             .Home = root + "/home",
                             .Secrets = ostrel::keychain::Open(ostrel::keychain::ServiceName(), "file", root + "/data"),
                             .Log = &log};
  return ostrel::service::Run(base::Context::Background(), o).Status;
}

// One call: a fresh connection, hello and service.status.
bool serviceCall(const std::string& sock) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto c = ostrel::ipc::Client::Dial(ctx, sock, "bench");
  bool ok = c && (*c)->Call(ctx, "service.status").has_value();
  if (c) (void)(*c)->Close();
  cancel();
  return ok;
}

// A fresh connection with rpc.hello only: the part of a call the status
// itself does not cost.
bool helloOnly(const std::string& sock) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto c = ostrel::ipc::Client::Dial(ctx, sock, "bench");
  if (c) (void)(*c)->Close();
  cancel();
  return c.has_value();
}

const std::string statusLine = R"({"jsonrpc":"2.0","id":2,"method":"service.status"})"
                               "\n";

// The reference: the same two line exchanges on a fresh connection.
bool echoCall(const std::string& sock) {
  auto c = base::unixsock::Conn::Dial(base::Context::Background(), sock);
  if (!c) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  bool ok = !(*c)->Write(ctx, hello) && (*c)->ReadLine(ctx, 1 << 20).has_value() && !(*c)->Write(ctx, statusLine) &&
            (*c)->ReadLine(ctx, 1 << 20).has_value();
  cancel();
  return ok;
}

// Resident memory of the idle method table over 2,000 calls, and the cost
// of a call against the echo.
int methodTable(World& w) {
  std::string root = w.Folder(true);
  for (const char* d : {"/work", "/sessions"}) ::mkdir((root + d).c_str(), 0700);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const size_t channels = w.fx->Channels();
  auto spawned = base::Process::Spawn({.Path = self,
                                       .Args = {self, serviceRole, root, w.fx->BaseURL()},
                                       .Env = {"PATH=/usr/bin:/bin", "HOME=" + root + "/home", "TMPDIR=" + root + "/tmp"}});
  if (!spawned) {
    std::fprintf(stderr, "spawn service role: %s\n", spawned.error().message().c_str());
    return 1;
  }
  auto svc = std::move(*spawned);
  const std::string sock = root + "/run/service.sock";
  if (!exchange(sock, hello, Clock::now() + 30s)) {
    std::fprintf(stderr, "service role did not answer\n");
    return 1;
  }
  while (w.fx->Channels() <= channels) w.fx->WaitChannel(1s);
  std::this_thread::sleep_for(1s);  // idle after registration
  const long rss0 = rssKB(svc->Pid());
  constexpr int batch = 1000;
  auto batchOf = [&](auto call, const std::string& path) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; i++) {
      if (!call(path)) {
        std::fprintf(stderr, "call %d failed\n", i);
        std::exit(1);
      }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / batch;
  };
  const double us1 = batchOf(serviceCall, sock);
  std::this_thread::sleep_for(1s);
  const long rss1 = rssKB(svc->Pid());
  const double us2 = batchOf(serviceCall, sock);
  std::this_thread::sleep_for(1s);
  const long rss2 = rssKB(svc->Pid());
  const double helloUS = batchOf(helloOnly, sock);
  end(*svc);

  std::string echoSock = root + "/echo.sock";
  auto echo = w.Program("line_echo", {echoSock});
  if (!exchange(echoSock, hello, Clock::now() + 30s)) {
    std::fprintf(stderr, "echo did not answer\n");
    return 1;
  }
  const double echoUS = batchOf(echoCall, echoSock);
  end(*echo);

  std::printf("method table, idle RSS (MB): after start %.1f, after %d calls %.1f, after %d calls %.1f (growth %+.1f)\n",
              rss0 / 1024.0, batch, rss1 / 1024.0, 2 * batch, rss2 / 1024.0, (rss2 - rss1) / 1024.0);
  std::printf("per call, fresh connection + rpc.hello + service.status (us): %.0f then %.0f; line echo %.0f; ratio %.1fx\n",
              us1, us2, echoUS, (us1 + us2) / 2 / echoUS);
  std::printf("  of which fresh connection + rpc.hello alone (us): %.0f\n", helloUS);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == serviceRole) return runService(argv[2], argv[3]);
  World w;
  if (argc == 2 && std::string(argv[1]) == "--method-table") return methodTable(w);
  if (!fs::exists(w.ostrel)) {
    std::fprintf(stderr, "no ostrel program at %s\n", w.ostrel.c_str());
    return 1;
  }
  constexpr int rounds = 7;
  std::vector<double> helloMS, echoMS, termMS, refTermMS, rssReg, rssUnpaired, rssEcho;
  for (int r = 0; r < rounds; r++) {
    // Spawn to the first answered hello; then registered, idle, measured.
    std::string root = w.Folder(true);
    const size_t channels = w.fx->Channels();
    auto t0 = Clock::now();
    auto svc = w.Service(root);
    if (!exchange(root + "/run/service.sock", hello, t0 + 30s)) {
      std::fprintf(stderr, "service did not answer\n");
      return 1;
    }
    helloMS.push_back(ms(Clock::now() - t0));
    while (w.fx->Channels() <= channels) w.fx->WaitChannel(1s);
    std::this_thread::sleep_for(1s);  // idle after registration
    rssReg.push_back(static_cast<double>(rssKB(svc->Pid())));
    auto k0 = Clock::now();
    (void)svc->Signal(SIGTERM);
    auto st = svc->Wait(base::Context::Background(), 60s);
    termMS.push_back(ms(Clock::now() - k0));
    if (!st || !st->Success()) std::fprintf(stderr, "service exit: %s\n", st ? st->String().c_str() : "?");

    // The unpaired service, idle.
    std::string bare = w.Folder(false);
    auto unpaired = w.Service(bare);
    (void)exchange(bare + "/run/service.sock", hello, Clock::now() + 30s);
    std::this_thread::sleep_for(1s);
    rssUnpaired.push_back(static_cast<double>(rssKB(unpaired->Pid())));
    end(*unpaired);

    // The echo program: spawn to the first echo, then idle.
    std::string sock = root + "/echo.sock";
    auto e0 = Clock::now();
    auto echo = w.Program("line_echo", {sock});
    if (!exchange(sock, hello, e0 + 30s)) {
      std::fprintf(stderr, "echo did not answer\n");
      return 1;
    }
    echoMS.push_back(ms(Clock::now() - e0));
    std::this_thread::sleep_for(1s);
    rssEcho.push_back(static_cast<double>(rssKB(echo->Pid())));
    end(*echo);

    // The signal reference.
    auto sig = w.Program("proc_signals", {});
    std::this_thread::sleep_for(200ms);
    auto s0 = Clock::now();
    (void)sig->Signal(SIGTERM);
    (void)sig->Wait(base::Context::Background(), 10s);
    refTermMS.push_back(ms(Clock::now() - s0));
  }
  const double reg = median(rssReg) / 1024, unp = median(rssUnpaired) / 1024, echo = median(rssEcho) / 1024;
  std::printf("idle RSS (MB), median of %d: registered service %.1f, unpaired service %.1f, line echo %.1f\n", rounds,
              reg, unp, echo);
  std::printf("  ratios: registered/echo %.1fx, unpaired/echo %.1fx (target: registered <= 15 MB: %s)\n", reg / echo,
              unp / echo, reg <= 15 ? "met" : "not met");
  std::printf("spawn to first answer (ms): rpc.hello %.2f, echo %.2f, ratio %.1fx\n", median(helloMS), median(echoMS),
              median(helloMS) / median(echoMS));
  std::printf("SIGTERM to exit (ms): idle service %.2f, proc_signals %.2f, ratio %.1fx\n", median(termMS),
              median(refTermMS), median(termMS) / median(refTermMS));
  return methodTable(w);
}
