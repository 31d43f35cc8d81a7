// The local brain's two per-build and per-turn costs, each against its bare
// work in the same run:
//  - brain::Runtime on a 256 MiB program (manifest read, the program opened
//    and checked, its SHA-256 streamed through a 64 KiB buffer) against a
//    raw read-and-hash of the same file through a buffer of the same size:
//    MB/s and the ratio (median of the rounds, the file in the page cache);
//  - OpenTurn through the turn agent (the turn registry, an admission hook,
//    the roots check and the session-call gate on a real state database
//    file) against the same host's OpenTurn called directly: microseconds
//    per call at p50 and p99, and what the agent adds.
//
// Prints the machine's load average beside the figures.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "bench/executor_secrets.h"
#include "internal/brain/brain.h"
#include "internal/executor/runner.h"
#include "internal/executor/turn_agent.h"
#include "internal/executor/turns.h"
#include "internal/store/db.h"
#include "testsupport/fake_executor.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t ProgramBytes = size_t{256} << 20;
constexpr size_t Buffer = 64 * 1024;
constexpr int HashRounds = 5;
constexpr int Turns = 20000;
constexpr int Sessions = 64;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

std::string hexOf(const base::crypto::Sha256Digest& d) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The reference: read(2) through a buffer of the same size into the hasher.
std::string rawDigest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::vector<uint8_t> buf(Buffer);
  base::crypto::Sha256Hasher h;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    h.Update(base::crypto::ByteView(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return hexOf(h.Final());
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A host that accepts every turn at once: only the agent's own work is timed.
class AcceptingHost final : public qevexecutor::AgentHandler {
 public:
  base::Result<qevexecutor::TurnStartResult> OpenTurn(const base::Context&,
                                                      const qevexecutor::TurnStartParams& p) override {
    return qevexecutor::TurnStartResult{.Accepted = true, .TurnID = p.TurnID};
  }
  base::Error RunTurn(const base::Context&, qevexecutor::AgentTurn&) override { return {}; }
  base::Error CloseSession(const base::Context&, const std::string&, const std::string&) override { return {}; }
};

}  // namespace

int main() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  testsupport::TempDir dir;

  // ---- Runtime ----
  std::string rt = dir.Join("runtime");
  std::filesystem::create_directories(rt);
  std::string program = rt + "/qev-korvi-acp";
  {
    std::ofstream out(program, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (size_t done = 0; done < ProgramBytes; done += chunk.size()) {
      chunk[0] = static_cast<char>(done >> 20);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::string digest = rawDigest(program);  // also warms the page cache
  std::ofstream(rt + "/manifest.json") << R"({"files":{"qev-korvi-acp":{"sha256":")" << digest << R"("}}})";
  std::vector<double> sysRate, refRate;
  const double mb = static_cast<double>(ProgramBytes) / 1e6;
  for (int i = 0; i < HashRounds; i++) {
    auto t0 = Clock::now();
    auto got = ostrel::brain::Runtime(rt);
    auto t1 = Clock::now();
    std::string ref = rawDigest(program);
    auto t2 = Clock::now();
    if (!got || ref != digest) {
      std::fprintf(stderr, "runtime: %s\n", got ? "digest changed" : got.error().message().c_str());
      return 1;
    }
    sysRate.push_back(mb / seconds(t1 - t0));
    refRate.push_back(mb / seconds(t2 - t1));
  }
  double sysMB = percentile(sysRate, 0.5), refMB = percentile(refRate, 0.5);
  std::printf("Runtime on a %zu MiB program, %zu KiB buffer (median of %d rounds)\n", ProgramBytes >> 20,
              Buffer >> 10, HashRounds);
  std::printf("  %-44s %10.0f MB/s\n", "system (brain::Runtime)", sysMB);
  std::printf("  %-44s %10.0f MB/s\n", "reference (read + SHA-256)", refMB);
  std::printf("  %-44s %9.2fx\n", "time ratio (system / reference)", refMB / sysMB);
  std::filesystem::remove(program);

  // ---- OpenTurn ----
  auto bg = base::Context::Background();
  auto opened = ostrel::store::DB::Open(bg, {.DataDir = dir.Join("data")});
  if (!opened) return 1;
  std::shared_ptr<ostrel::store::DB> db = std::move(*opened);
  auto fx = testsupport::FakeExecutor::Start({.EnvironmentKey = std::string(benchsupport::Token)});
  if (!fx) return 1;
  auto r = ostrel::executor::Build(ostrel::executor::Options{
      .WorkRoot = dir.Join("work"),
      .RunDir = dir.Join("run"),
      .BaseURL = (*fx)->BaseURL(),
      .Version = "1.2.3",
      .Store = db,
      .Secrets = std::make_shared<benchsupport::FixedSecrets>(),
      .NoCommands = true,
      .StopRevokedSession = [](const base::Context&, const std::string&) { return base::Error(); }});
  if (!r) {
    std::fprintf(stderr, "build: %s\n", r.error().message().c_str());
    return 1;
  }
  auto& runner = **r;
  std::string folder = dir.Join("work/proj");
  std::filesystem::create_directories(folder);
  auto host = std::make_shared<AcceptingHost>();
  auto agent = ostrel::executor::newTurnAgent(
      host, [folder](const base::Context&, const std::string&) -> base::Result<std::string> { return folder; },
      {dir.Join("work")}, ostrel::executor::NewTurns());
  agent->Begin = [&runner](const base::Context& ctx, const std::string& id) {
    return ostrel::executor::detail::RunnerTestAccess::BeginSessionCall(runner, ctx, id);
  };
  std::vector<std::string> sessions;
  for (int s = 0; s < Sessions; s++) sessions.push_back("s-" + std::to_string(s));
  std::vector<double> sys, ref;
  sys.reserve(Turns);
  ref.reserve(Turns);
  for (int i = 0; i < Turns; i++) {
    qevexecutor::TurnStartParams p{.SessionID = sessions[i % Sessions], .TurnID = "t-" + std::to_string(i)};
    auto t0 = Clock::now();
    auto a = agent->OpenTurn(bg, p);
    auto t1 = Clock::now();
    auto b = host->OpenTurn(bg, p);
    auto t2 = Clock::now();
    if (!a || !b) {
      std::fprintf(stderr, "open: %s\n", a ? "host" : a.error().message().c_str());
      return 1;
    }
    sys.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    ref.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  std::printf("OpenTurn, %d turns over %d sessions (us per call)\n", Turns, Sessions);
  std::printf("  %-44s %10s %10s\n", "", "p50", "p99");
  std::printf("  %-44s %10.2f %10.2f\n", "system (turn agent, registry, gate on SQLite)", percentile(sys, 0.5),
              percentile(sys, 0.99));
  std::printf("  %-44s %10.2f %10.2f\n", "reference (the host's OpenTurn)", percentile(ref, 0.5),
              percentile(ref, 0.99));
  std::printf("  %-44s %10.2f %10.2f\n", "added by the turn agent", percentile(sys, 0.5) - percentile(ref, 0.5),
              percentile(sys, 0.99) - percentile(ref, 0.99));
  return 0;
}
