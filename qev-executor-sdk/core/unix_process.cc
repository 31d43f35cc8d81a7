#include "qev-executor-sdk/core/unix_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/mutex.h"
#include "base/pty.h"
#include "base/task_group.h"

namespace qevexecutor {

namespace {

bool onPath(std::string_view name) {
  const char* env = ::getenv("PATH");
  if (!env) return false;
  std::string_view path = env;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(start, end - start));
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Copies the command's output pipes into their writers, one task per pipe.
// A stop signal (an eventfd) ends the copying when the wait delay runs out.
struct Command::Copier {
  base::fs::File stop;
  base::Mutex mu;
  base::CondVar idle;
  int running GUARDED_BY(mu) = 0;       // copying tasks not yet ended
  base::Error writeErr GUARDED_BY(mu);  // the first failed write
  base::TaskGroup tasks;  // last: joined first

  Copier() : stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd") {}

  void copy(base::fs::File in, const std::shared_ptr<OutputWriter>& out) EXCLUDES(mu) {
    copyUntilEnd(in, out);
    out->Ended();
    std::lock_guard lk(mu);
    if (--running == 0) idle.Broadcast();
  }

  // Waits until every copying task has ended, or until `until` when given;
  // false when the time ran out first.
  bool waitIdle(std::optional<std::chrono::steady_clock::time_point> until) EXCLUDES(mu) {
    std::lock_guard lk(mu);
    while (running != 0) {
      if (!until) {
        idle.Wait(mu);
      } else if (!idle.WaitUntil(mu, *until)) {
        return running == 0;
      }
    }
    return true;
  }

  void copyUntilEnd(base::fs::File& in, const std::shared_ptr<OutputWriter>& out) EXCLUDES(mu) {
    std::array<char, 32 << 10> buf;
    bool failed = false;
    for (;;) {
      std::array<pollfd, 2> fds{{{in.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}}};
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) return;  // cut: the wait delay ran out
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(in.fd(), buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return;  // end of file (or a broken pipe: the same for us)
      if (failed) continue;  // keep draining so the child never blocks
      if (auto err = out->Write(std::string_view(buf.data(), static_cast<size_t>(got)))) {
        failed = true;
        std::lock_guard lk(mu);
        if (!writeErr) writeErr = err;
      }
    }
  }

  void cut() {
    uint64_t one = 1;
    (void)!::write(stop.fd(), &one, sizeof one);
  }
};

Command::~Command() {
  if (copier_) {
    copier_->cut();
    copier_->waitIdle(std::nullopt);
  }
  // A started child that nobody waited for is killed with its group by
  // ~Process.
}

base::Error Command::Start(const base::Context& ctx) {
  if (proc_) return base::New("qevexecutor: command already started");
  if (Argv.empty()) return base::New("qevexecutor: command has no program");
  ctx_ = ctx;
  if (ctx.Done()) return ctx.Err();
  base::SpawnOptions so{.Path = Argv[0], .Args = Argv, .Env = Env, .Dir = Dir, .Stdin = Stdin};
  if (!terminal_.empty()) {
    so.NewSession = true;
    so.Terminal = terminal_;
  }
  if (Credential) so.Cred = base::Credential{.UID = Credential->UID, .GID = Credential->GID, .Groups = Credential->Groups};
  const bool merged = Stdout && Stdout == Stderr;
  if (Stdout) so.Stdout = base::Stdio::Pipe();
  if (Stderr && !merged) so.Stderr = base::Stdio::Pipe();
  // One pipe for both streams: the child's stderr is the stdout pipe.
  base::fs::File mergedWrite;
  if (merged) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return base::SyscallError("pipe2", base::LastErrno());
    so.Stdout = base::Stdio::FromFd(p[1]);
    so.Stderr = base::Stdio::FromFd(p[1]);
    mergedWrite = base::fs::File(p[1], "output pipe");
    auto proc = base::Process::Spawn(std::move(so));
    (void)mergedWrite.Close();
    if (!proc) {
      ::close(p[0]);
      return proc.error();
    }
    proc_ = std::move(*proc);
    proc_->Stdout() = base::fs::File(p[0], "output pipe");
  } else {
    proc_ = TRY(base::Process::Spawn(std::move(so)));
  }
  copier_ = std::make_shared<Copier>();
  if (!copier_->stop.valid()) return base::SyscallError("eventfd", base::LastErrno());
  auto start = [this](base::fs::File& f, std::shared_ptr<OutputWriter> w) -> base::Error {
    if (!f.valid() || !w) return {};
    {
      std::lock_guard lk(copier_->mu);
      ++copier_->running;
    }
    auto err = copier_->tasks.Go([c = copier_, in = std::make_shared<base::fs::File>(std::move(f)),
                                  w](const base::Context&) { c->copy(std::move(*in), w); });
    if (err) {
      std::lock_guard lk(copier_->mu);
      --copier_->running;
    }
    return err;
  };
  TRY(start(proc_->Stdout(), Stdout));
  TRY(start(proc_->Stderr(), merged ? nullptr : Stderr));
  return {};
}

CommandResult Command::Wait() {
  CommandResult res;
  if (!proc_) {
    res.Err = ErrProcessNotStarted;
    return res;
  }
  if (waited_) {
    res.Err = base::New("qevexecutor: command already waited for");
    return res;
  }
  waited_ = true;
  auto st = proc_->Wait(ctx_);
  // Steady time: the deadline goes to the condition variable's timed wait
  // in waitIdle, after the same delay the process wait used.
  std::optional<std::chrono::steady_clock::time_point> until;
  if (!st && ctx_.Done()) {
    if (Cancel) (void)Cancel(*this);
    if (WaitDelay > base::Duration::zero()) {
      until = std::chrono::steady_clock::now() + WaitDelay;
      st = proc_->Wait(base::Context(), WaitDelay);
      if (!st && base::Is(st.error(), base::ErrWaitTimeout)) {
        (void)proc_->Signal(SIGKILL);
        st = proc_->Wait(base::Context());
      }
    } else {
      st = proc_->Wait(base::Context());
    }
  } else if (WaitDelay > base::Duration::zero()) {
    until = std::chrono::steady_clock::now() + WaitDelay;
  }
  if (st) res.State = *st;
  else res.Err = st.error();

  bool cut = false;
  if (!copier_->waitIdle(until)) {
    cut = true;
    copier_->cut();
    copier_->waitIdle(std::nullopt);
  }
  if (!res.Err) {
    std::lock_guard lk(copier_->mu);
    if (copier_->writeErr) res.Err = copier_->writeErr;
  }
  if (!res.Err && cut) res.Err = ErrWaitDelay;
  return res;
}

std::vector<std::string> shellArgv(std::string_view line) {
  std::string shell = onPath("bash") ? "bash" : "sh";
  return {shell, "-lc", std::string(line)};
}

void setProcessGroup(Command& cmd) {
  // base::Process starts every non-PTY child as the leader of its own group.
  cmd.Cancel = [](Command& c) { return signalGroup(c, SIGKILL); };
  cmd.WaitDelay = ProcessWaitDelay;
}

base::Error signalGroup(const base::Process* p, int sig) {
  if (!p || p->Pid() <= 0) return ErrProcessNotStarted;
  return base::SignalGroup(p->Pid(), sig);
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGKILL: return "SIGKILL";
    case SIGPIPE: return "SIGPIPE";
    case SIGTERM: return "SIGTERM";
    default: return "SIG" + std::to_string(sig);
  }
}

std::pair<int, std::string> exitStatus(const std::optional<base::ExitStatus>& state) {
  if (!state) return {-1, ""};
  if (state->Signal == 0) return {state->Code, ""};
  return {-1, signalName(state->Signal)};
}

std::pair<int, std::string> exitStatusFromWait(std::optional<int> ws) {
  if (!ws) return {-1, ""};
  if (WIFEXITED(*ws)) return {WEXITSTATUS(*ws), ""};
  if (WIFSIGNALED(*ws)) return {-1, signalName(WTERMSIG(*ws))};
  return {-1, ""};
}

base::Result<base::fs::File> startPTY(Command& cmd, const std::optional<RunAs>& runAs, base::WindowSize window) {
  // Fresh attributes: the new session provides the group, so no cancel
  // action aimed at a group set up elsewhere is kept.
  if (runAs) cmd.Credential = runAs;
  auto pty = TRY(base::OpenPty(window));
  cmd.terminal_ = pty.TerminalPath;
  if (auto err = cmd.Start(base::Context::Background())) {
    cmd.terminal_.clear();
    return err;  // the controller side closes with pty
  }
  // The terminal side was only ever opened in the child.
  return std::move(pty.Master);
}

}  // namespace qevexecutor
