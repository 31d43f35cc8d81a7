#include "testsupport/ostrel_world.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/pty.h"
#include "base/net/unix_socket.h"

namespace testsupport {

using namespace std::chrono_literals;

OstrelWorld::OstrelWorld(OstrelWorldOptions opts) : opts_(std::move(opts)) {
  for (const auto& d : {Home(), DataDir(), RunDir(), LogDir(), tmp_.Join("tmp")}) ::mkdir(d.c_str(), 0700);
  if (opts_.WriteConfig) {
    std::string cfg = DataDir() + "/config.json";
    std::ofstream(cfg) << R"({"credential_store":"file","local_brain":false,"run_dir":")" << RunDir()
                       << R"(","log_dir":")" << LogDir() << R"("})";
    ::chmod(cfg.c_str(), 0600);
  }
}

std::vector<std::string> OstrelWorld::Env(const std::vector<std::string>& extra) const {
  std::vector<std::string> env{"PATH=/usr/bin:/bin",
                               "HOME=" + Home(),
                               "TMPDIR=" + tmp_.Join("tmp"),
                               "OSTREL_DATA_DIR=" + DataDir(),
                               "OSTREL_API_URL=" + opts_.ProductAPI,
                               "OSTREL_QEV_BASE_URL=" + opts_.BaseURL};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

CommandResult OstrelWorld::Run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                               base::Duration timeout) const {
  std::vector<std::string> argv{opts_.Program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto r = base::RunCapture(ctx, {.Path = opts_.Program, .Args = argv, .Env = Env(extraEnv)});
  cancel();
  CommandResult out;
  if (!r) {
    out.Err = "harness: " + r.error().message();
    return out;
  }
  out.Status = r->Status.Exited() ? r->Status.Code : -1;
  out.Signal = r->Status.Signal;
  out.Out = r->Stdout.Data;
  out.Err = r->Stderr.Data;
  return out;
}

// ---- The service ----

namespace {

bool answersHello(const std::string& path) {
  auto c = base::unixsock::Conn::Dial(base::Context::Background(), path);
  if (!c) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  static const std::string hello =
      R"({"jsonrpc":"2.0","id":1,"method":"rpc.hello","params":{"protocol":"ostrel.ipc.v1","client":"harness"}})"
      "\n";
  bool ok = !(*c)->Write(ctx, hello) && (*c)->ReadLine(ctx, 1 << 20).has_value();
  cancel();
  return ok;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

base::Result<std::unique_ptr<OstrelService>> OstrelService::Spawn(const OstrelWorld& w,
                                                                  const std::vector<std::string>& extraArgs,
                                                                  const std::vector<std::string>& extraEnv) {
  auto s = std::unique_ptr<OstrelService>(new OstrelService());
  static int n = 0;
  s->errPath_ = w.Root() + "/service-stderr-" + std::to_string(n++);
  auto errFile = TRY(base::fs::Open(s->errPath_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::vector<std::string> argv{w.Program(), "service", "run"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  s->proc_ = TRY(base::Process::Spawn({.Path = w.Program(),
                                       .Args = argv,
                                       .Env = w.Env(extraEnv),
                                       .Stdout = base::Stdio::FromFd(errFile.fd()),
                                       .Stderr = base::Stdio::FromFd(errFile.fd())}));
  return s;
}

base::Result<std::unique_ptr<OstrelService>> OstrelService::Start(const OstrelWorld& w,
                                                                  const std::vector<std::string>& extraArgs,
                                                                  const std::vector<std::string>& extraEnv,
                                                                  base::Duration timeout) {
  auto s = TRY(Spawn(w, extraArgs, extraEnv));
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!answersHello(w.Socket())) {
    if (auto st = s->proc_->TryWait(); st && *st)
      return std::unexpected(base::New("service ended before its socket answered: " + (*st)->String() + ": " +
                                       s->Stderr()));
    if (std::chrono::steady_clock::now() > until) return std::unexpected(base::New("service socket never answered"));
    std::this_thread::sleep_for(5ms);
  }
  return s;
}

base::Result<int> OstrelService::Wait(base::Duration timeout) {
  auto st = TRY(proc_->Wait(base::Context::Background(), timeout));
  return st.Exited() ? st.Code : -st.Signal;
}

base::Result<int> OstrelService::Stop(base::Duration timeout) {
  if (auto err = proc_->Signal(SIGTERM)) return std::unexpected(err);
  return Wait(timeout);
}

std::string OstrelService::Stderr() const { return readFile(errPath_); }

bool OstrelService::WaitStderr(std::string_view text, base::Duration timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Stderr().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// ---- Commands on a terminal ----

base::Result<std::unique_ptr<PtyCommand>> PtyCommand::StartProgram(const std::string& path,
                                                                   const std::vector<std::string>& args,
                                                                   const std::vector<std::string>& env) {
  auto c = std::unique_ptr<PtyCommand>(new PtyCommand());
  auto pty = TRY(base::OpenPty({.Rows = 24, .Cols = 80}));
  c->master_ = std::move(pty.Master);
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  c->proc_ = TRY(base::Process::Spawn(
      {.Path = path, .Args = argv, .Env = env, .NewSession = true, .Terminal = pty.TerminalPath}));
  return c;
}

base::Result<std::unique_ptr<PtyCommand>> PtyCommand::Start(const OstrelWorld& w, const std::vector<std::string>& args,
                                                            const std::vector<std::string>& extraEnv) {
  return StartProgram(w.Program(), args, w.Env(extraEnv));
}

base::Error PtyCommand::Write(std::string_view bytes) { return master_.WriteAll(bytes); }

void PtyCommand::drain(int waitMs) {
  pollfd p{.fd = master_.fd(), .events = POLLIN};
  if (::poll(&p, 1, waitMs) <= 0) return;
  char buf[4096];
  ssize_t n = ::read(master_.fd(), buf, sizeof buf);
  if (n > 0) out_.append(buf, static_cast<size_t>(n));
}

bool PtyCommand::WaitOutput(std::string_view text, base::Duration timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    drain(20);
  }
  return true;
}

base::Result<base::ExitStatus> PtyCommand::Wait(base::Duration timeout) {
  auto st = proc_->Wait(base::Context::Background(), timeout);
  // What it wrote last.
  for (int i = 0; i < 50; i++) {
    size_t before = out_.size();
    drain(0);
    if (out_.size() == before) break;
  }
  return st;
}

}  // namespace testsupport
