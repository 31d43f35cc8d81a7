// A command's start, from process.start to its first output, through the
// whole launch path: a registered runner pass, the real admitter (its grant
// cached after the first admission), the real sandbox driver (bubblewrap,
// "rw"), the task launcher (the built `ostrel`) and the pid socket, and the
// process capability's read of the output. Against, in the same run and
// interleaved:
//   - reference: the same wrapped vector (`ostrel --internal-spawn --mode rw
//     -- <bwrap vector>`) started directly with a bare pid-socket answer;
//   - bare: the bubblewrap vector itself started directly (the launcher's own
//     start is most of the difference).
// Prints medians, p95, the ratio and the excess in ms (target: at most 1.2
// times the reference plus 5 ms), the ratio to bare bubblewrap, the
// admission cache's hit rate (admissions against the session-context
// lookups the fake daemon served) and the machine's load average.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/process.h"
#include "bench/executor_secrets.h"
#include "internal/admission/admitter.h"
#include "internal/admission/grant.h"
#include "internal/executor/launch.h"
#include "internal/executor/runner.h"
#include "internal/identity/grant_keys.h"
#include "internal/identity/pairing.h"
#include "internal/sandbox/bwrap/seccomp.h"
#include "internal/sandbox/driver.h"
#include "internal/spawn/launch.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "testsupport/fake_daemon.h"
#include "testsupport/fake_executor.h"
#include "testsupport/grant_minter.h"
#include "testsupport/jwks_server.h"
#include "testsupport/pid_server.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = base::json;
namespace executor = ostrel::executor;
using benchsupport::FixedSecrets;
using benchsupport::Token;

constexpr int Rounds = 40;
const std::vector<std::string> command = {"/bin/sh", "-c", "echo hi"};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}
double sinceMS(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The program beside the benchmarks' build folder.
std::string ostrelBin() {
  auto self = std::filesystem::canonical("/proc/self/exe");
  return (self.parent_path().parent_path() / "cmd" / "ostrel" / "ostrel").string();
}

struct AdmittedSession final : executor::Admitted, executor::Unsandboxable {
  ostrel::admission::Session s;
  explicit AdmittedSession(ostrel::admission::Session session) : s(std::move(session)) {}
  bool Unsandboxed() const override { return s.FullAccess; }
};

struct Shared {
  std::unique_ptr<ostrel::admission::Admitter> admitter;
  std::atomic<int> admissions{0};
  base::Mutex mu;
  executor::Prepared last GUARDED_BY(mu);  // the latest preparation
};

struct AdmitterAdmission final : executor::Admission {
  std::shared_ptr<Shared> w;
  explicit AdmitterAdmission(std::shared_ptr<Shared> s) : w(std::move(s)) {}
  base::Result<executor::AdmittedPtr> Admit(const base::Context& ctx, int kind,
                                            const qevexecutor::ProcessContext& pc) override {
    ++w->admissions;
    auto s = TRY(w->admitter->Admit(ctx, static_cast<ostrel::admission::Kind>(kind),
                                    {.SessionID = pc.SessionID, .ProcessID = pc.ProcessID,
                                     .AgentSessionID = pc.AgentSessionID}));
    return executor::AdmittedPtr(std::make_shared<AdmittedSession>(std::move(s)));
  }
};

// Starts argv with env, returns the ms to its first byte on standard output
// (negative on failure) and waits for its end.
double firstOutput(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto t0 = Clock::now();
  auto p = base::Process::Spawn({.Path = argv[0], .Args = argv, .Env = env, .Stdout = base::Stdio::Pipe(),
                                  .Stderr = base::Stdio::Inherit()});
  if (!p) {
    std::fprintf(stderr, "start %s: %s\n", argv[0].c_str(), p.error().message().c_str());
    return -1;
  }
  char c = 0;
  double ms = ::read((*p)->Stdout().fd(), &c, 1) == 1 ? sinceMS(t0) : -1;
  auto st = (*p)->Wait(base::Context::Background(), 30s);
  if (!st || st->Code != 0) {
    std::fprintf(stderr, "%s ended with status %d\n", argv[0].c_str(), st ? st->Code : -1);
    return -1;
  }
  return ms;
}

// The same with posix_spawn, which keeps the descriptors bubblewrap reads
// its filter from.
double firstOutputInheriting(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& x : argv) a.push_back(const_cast<char*>(x.c_str()));
  a.push_back(nullptr);
  for (const auto& x : env) e.push_back(const_cast<char*>(x.c_str()));
  e.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  auto t0 = Clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  double ms = -1;
  char c = 0;
  if (rc == 0 && ::read(fds[0], &c, 1) == 1) ms = sinceMS(t0);
  ::close(fds[0]);
  int st = 0;
  if (rc != 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return ms;
}

// The executor channel from the fake's side: requests out, answers by id.
struct Channel {
  std::shared_ptr<testsupport::FakeChannel> ch;
  int serial = 0;
  std::optional<json::Value> call(const std::string& method, json::Value params) {
    std::string id = "b" + std::to_string(++serial);
    json::Value req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    if (ch->Send(req.dump())) return std::nullopt;
    auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
      auto f = ch->Next(1s);
      if (!f) continue;
      auto v = json::Parse(*f, 1 << 24);
      if (v && !v->contains("method") && v->value("id", "") == id) return *v;
    }
    return std::nullopt;
  }
};

bool fail(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  return false;
}

bool run() {
  testsupport::TempDir tmp;
  const std::string base = tmp.Join("sb");
  const std::string home = base + "/home", root = base + "/home/proj";
  for (const char* d : {"/home", "/home/proj", "/files", "/files/s1", "/files/s1/out", "/state", "/run", "/tmp",
                        "/tmp/ostrel-sessions"})
    std::filesystem::create_directories(base + d);
  ::chmod((base + "/tmp/ostrel-sessions").c_str(), 0700);
  ostrel::sandbox::Session layout;
  layout.ID = "sess1";
  layout.Home = home;
  layout.Root = root;
  layout.SessionFiles = base + "/files/s1";
  layout.Outputs = base + "/files/s1/out";
  layout.Temp = base + "/tmp/ostrel-sessions/sess1";
  layout.Mode = "rw";
  layout.StateDir = base + "/state";
  layout.IPCDir = base + "/run";
  layout.ReadOutside = true;

  auto fx = testsupport::FakeExecutor::Start({.EnvironmentKey = std::string(Token)});
  if (!fx) return fail("fake executor");
  testsupport::FakeDaemon daemon((*fx)->Server(), std::string(Token));
  auto db = ostrel::store::DB::Open(base::Context::Background(), {.DataDir = tmp.Join("data")});
  if (!db) return fail("state database");
  std::shared_ptr<ostrel::store::DB> store = std::move(*db);
  ostrel::identity::Local local(tmp.Join("data"));
  if (local.Write({.DeviceID = "dev_1", .MachineID = "mch_1", .OwnerUserID = "usr_1",
                   .Server = "https://api.example", .PairedAt = base::RealClock().Now()}))
    return fail("pairing");
  ostrel::admission::LocalIdentity paired(&local);
  auto key = testsupport::SigningKey::Generate("k1");
  auto jwks = testsupport::FakeJWKS::Start();
  if (!jwks) return fail("key server");
  (*jwks)->SetBody(testsupport::JWKSDocument({&key}));
  auto keys = ostrel::identity::GrantKeys::New({.URL = (*jwks)->URL()});
  if (!keys) return fail("grant keys");
  ostrel::admission::GrantKeysResolver resolver(*keys);
  ostrel::admission::DBStore admissionStore(store.get());
  const std::string folderRef = "lfd_" + std::string(26, 'a');
  if (ostrel::store::PutFolder(*store, base::Context::Background(),
                               {.IdemKey = "idem-a", .Ref = folderRef, .ProjectID = "prj_1", .Name = "f", .Path = root,
                                .Scope = "project", .Mode = "rw", .Trust = "trusted", .State = "active",
                                .OwnerUserID = "usr_1"}))
    return fail("folder");
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(base::RealClock().Now().time_since_epoch()).count();
  std::string grant = testsupport::MintES256(
      key, testsupport::GrantHeader(key),
      json::Value{{"iss", "ov-auth"}, {"aud", "ov-local"}, {"sub", "usr_1"}, {"mch", "mch_1"}, {"ref", folderRef},
                  {"md", "rw"}, {"jti", "JtiJtiJtiJti0001"}, {"nbf", now - 10}, {"exp", now + 3600}});
  daemon.PutSession(
      json::Value{{"id", "sess1"}, {"environment_id", "mch_1"}, {"metadata", {{"ostrel_grant", grant}}}}.dump());

  auto driver = std::make_shared<ostrel::sandbox::Seatbelt>(ostrel::sandbox::Options{.Goos = "linux"});
  auto shared = std::make_shared<Shared>();
  auto registered = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  executor::Options o{.WorkRoot = tmp.Join("work"),
                      .RunDir = tmp.Join("run"),
                      .BaseURL = (*fx)->BaseURL(),
                      .Version = "1.2.3",
                      .Store = store,
                      .Secrets = std::make_shared<FixedSecrets>()};
  o.MachineScopedToken = true;
  o.MachineID = "mch_1";
  o.Admit = std::make_shared<AdmitterAdmission>(shared);
  o.Prepare = [driver, layout, shared](const base::Context& ctx, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env) -> base::Result<executor::Prepared> {
    auto info = executor::LaunchFrom(ctx);
    const auto* a = info ? dynamic_cast<const AdmittedSession*>(info->Admitted.get()) : nullptr;
    if (!a) return base::New("bench: not an admitted command");
    ostrel::sandbox::Session s = layout;
    s.ID = a->s.AgentSessionID;
    s.Root = a->s.Folder.Root;
    auto p = TRY(driver->Prepare(ctx, s, argv, env));
    std::vector<std::string> e = p.Env;
    e.push_back("OSTREL_SESSION=" + s.ID);
    executor::Prepared out{.Dir = p.Dir, .Argv = p.Argv, .Env = std::move(e), .Mode = p.Mode};
    std::lock_guard lk(shared->mu);
    shared->last = out;
    return out;
  };
  o.OnState = [registered, once](std::string_view s) {
    if (s == "registered") std::call_once(*once, [&] { registered->set_value(); });
  };
  auto r = executor::Build(std::move(o));
  if (!r) {
    std::fprintf(stderr, "build: %s\n", r.error().message().c_str());
    return false;
  }
  auto contexts = (*r)->SessionContexts();
  auto adm = ostrel::admission::Admitter::New({.Contexts = contexts.get(),
                                               .Keys = &resolver,
                                               .Local = &paired,
                                               .Store = &admissionStore,
                                               .Private = {.Data = tmp.Join("data"), .Home = home},
                                               .Platform = "linux"});
  if (!adm) {
    std::fprintf(stderr, "admitter: %s\n", adm.error().message().c_str());
    return false;
  }
  shared->admitter = std::move(*adm);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto pass = std::async(std::launch::async, [&r, ctx = ctx] { return (*r)->Run(ctx); });
  // Every way out ends the pass first.
  struct EndPass {
    base::CancelFunc cancel;
    ~EndPass() { cancel(); }
  } endPass{cancel};
  if (registered->get_future().wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "the pass did not register\n");
    return false;
  }
  Channel ch{(*fx)->WaitChannel(10s)};
  if (!ch.ch) {
    std::fprintf(stderr, "no executor channel\n");
    return false;
  }
  auto assigned = ch.call("session.assign", {{"session_id", "s-sess1"}, {"work_id", "w"}, {"lease", {{"token", "l"}}}});
  if (!assigned || (*assigned)["result"]["accepted"] != true) {
    std::fprintf(stderr, "session.assign: %s\n", assigned ? assigned->dump().c_str() : "no answer");
    return false;
  }

  // One process.start to its first output; the id is fresh each time.
  int started = 0;
  std::vector<double> answered;  // process.start's own answer
  auto system = [&]() -> double {
    std::string id = "p" + std::to_string(++started);
    daemon.PutProcess(id, "sess1");
    auto t0 = Clock::now();
    auto res = ch.call("process.start", {{"session_id", "s-sess1"},
                                         {"process_id", id},
                                         {"argv", command},
                                         {"metadata", {{"agent_session_id", "sess1"}}}});
    answered.push_back(sinceMS(t0));
    if (!res || !res->contains("result")) {
      std::fprintf(stderr, "process.start: %s\n", res ? res->dump().c_str() : "no answer");
      return -1;
    }
    // A read answers once output is there (or the stream ended).
    for (int tries = 0; tries < 5; ++tries) {
      auto read = ch.call("process.read", {{"session_id", "s-sess1"}, {"process_id", id}, {"stream", "stdout"},
                                           {"cursor", 0}, {"wait_ms", 10000}});
      if (!read || !read->contains("result")) {
        std::fprintf(stderr, "process.read: %s\n", read ? read->dump().c_str() : "no answer");
        return -1;
      }
      auto data = base::Base64Decode((*read)["result"].value("data", ""));
      if (data && !data->empty()) return sinceMS(t0);
      if ((*read)["result"].value("eof", false)) return -2;  // ended without output
    }
    std::fprintf(stderr, "process.read: no output from %s\n", id.c_str());
    return -1;
  };

  // Warm up (the first admission verifies and binds the grant) and take the
  // vector the runner prepared.
  if (system() < 0) {
    std::fprintf(stderr, "the first process.start failed\n");
    return false;
  }
  executor::Prepared prepared;
  {
    std::lock_guard lk(shared->mu);
    prepared = shared->last;
  }
  auto wrapped = ostrel::spawn::Wrap(prepared.Mode, prepared.Argv);
  if (!wrapped) {
    std::fprintf(stderr, "wrap: %s\n", wrapped.error().message().c_str());
    return false;
  }
  const std::string sock = tmp.Join("bare/pid.sock");
  std::filesystem::create_directories(tmp.Join("bare"));
  testsupport::PidServer pids(sock, R"({"mode":"rw"})");
  std::vector<std::string> env = executor::withProcessEnv(prepared.Env, "p-ref", sock);
  auto reference = [&] { return firstOutput(*wrapped, env); };
  auto bare = [&]() -> double {
    std::vector<std::string> argv = prepared.Argv;
    if (ostrel::sandbox::bwrap::ResolveFilters(argv)) return -1;
    double ms = firstOutputInheriting(argv, prepared.Env);
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--seccomp") ::close(std::atoi(argv[i + 1].c_str()));
    return ms;
  };
  if (reference() < 0 || bare() < 0) {
    std::fprintf(stderr, "the reference or bare bubblewrap failed\n");
    return false;
  }

  answered.clear();
  const int lookupsBefore = daemon.TotalHits();
  const int admissionsBefore = shared->admissions.load();
  std::vector<double> sys, ref, raw;
  int noOutput = 0;
  for (int i = 0; i < Rounds; ++i) {
    double a = system(), b = reference(), c = bare();
    if (a == -2) {
      // The launcher gave up on its report (it allows 200 ms for the
      // exchange) and ended without running the command.
      ++noOutput;
      --i;
      if (noOutput > Rounds) return fail("most starts");
      continue;
    }
    if (a < 0 || b < 0 || c < 0) {
      std::fprintf(stderr, "round %d failed (%.1f %.1f %.1f)\n", i, a, b, c);
      return false;
    }
    sys.push_back(a);
    ref.push_back(b);
    raw.push_back(c);
  }
  const int lookups = daemon.TotalHits() - lookupsBefore;
  const int admissions = shared->admissions.load() - admissionsBefore;
  cancel();
  (void)pass.get();

  std::printf("process.start to first output (%d rounds, ms)  %10s %10s\n", Rounds, "median", "p95");
  std::printf("  %-44s %10.2f %10.2f\n", "system (runner, admission, sandbox, launcher)", median(sys), p95(sys));
  std::printf("  %-44s %10.2f %10.2f\n", "  of which process.start's answer", median(answered), p95(answered));
  std::printf("  %-44s %10.2f %10.2f\n", "reference (wrapped vector, bare pid answer)", median(ref), p95(ref));
  std::printf("  %-44s %10.2f %10.2f\n", "bare bubblewrap vector", median(raw), p95(raw));
  std::printf("  %-44s %9.2fx %9.2fx\n", "ratio to reference", median(sys) / median(ref), p95(sys) / p95(ref));
  std::printf("  %-44s %10.2f %10.2f\n", "excess over reference", median(sys) - median(ref), p95(sys) - p95(ref));
  std::printf("  %-44s %9.2fx %9.2fx\n", "ratio to bare bubblewrap", median(sys) / median(raw), p95(sys) / p95(raw));
  std::printf("  target (median at most 1.2 x reference + 5 ms): %s (%.2f <= %.2f)\n",
              median(sys) <= 1.2 * median(ref) + 5 ? "met" : "missed", median(sys), 1.2 * median(ref) + 5);
  std::printf("starts that ended without output (launcher's report timed out): %d\n", noOutput);
  std::printf("admission: %d admissions, %d session-context lookups served, cache hit rate %.1f%%\n", admissions,
              lookups, admissions > 0 ? 100.0 * (admissions - std::min(lookups, admissions)) / admissions : 0.0);
  return true;
}

}  // namespace

int main(int, char** argv) {
  (void)argv;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ostrel::spawn::RecordStartPath(ostrelBin());
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  if (!run()) {
    std::fprintf(stderr, "a round failed\n");
    return 1;
  }
  if (getloadavg(load, 3) == 3) std::printf("load average after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
