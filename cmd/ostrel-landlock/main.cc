// ostrel-landlock: runs one command confined by Landlock.
//
//   ostrel-landlock [--net] [--read PATH]... [--write PATH]... -- COMMAND [ARG]...
//
// The command runs in a child of its own, which starts a new session (so
// it has no terminal to push input into), joins a new empty session
// keyring, keeps no descriptor above standard error that was not its own,
// restricts itself to reading the --read paths and writing the --write
// paths, loads the system-call filter (new Unix sockets refused with the
// network on or off, Internet ones too unless --net), and then replaces
// itself with the command (looked up in PATH like a shell does). When any
// step fails the command does not run and the exit status is 126.
//
// The companion itself stays as the command's parent and the subreaper of
// everything it starts: it passes on the signals a caller sends to its
// process group, and when the command ends, or the caller (the service)
// dies, it kills every process left below it before it returns the
// command's status. Without a process namespace this is what keeps a
// background process from outliving the command.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/sandbox/bwrap/seccomp.h"
#include "internal/sandbox/landlock/isolate.h"
#include "internal/sandbox/landlock/landlock.h"

namespace {

namespace landlock = ostrel::sandbox::landlock;

int refuse(const base::Error& err) {
  std::fprintf(stderr, "ostrel-landlock: %s\n", err.message().c_str());
  return 126;
}

// The signals a caller sends to the group it started, passed on to the
// command's own session.
constexpr int kForwarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH, SIGCONT};

// In the child: confine and run the command. Returns only on failure.
int runCommand(landlock::Request& req, pid_t companion, const sigset_t& oldMask) {
  ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  if (::setsid() < 0) return refuse(base::Wrap(base::LastErrno(), "landlock: setsid"));
  // The command goes with its parent, whatever ends it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != companion) return 126;
  if (auto err = landlock::NewSessionKeyring()) return refuse(err);
  landlock::CloseInherited();
  if (auto err = landlock::Confine(req.R)) return refuse(err);
  if (auto err = ostrel::sandbox::bwrap::LoadFilter({.Net = req.R.Net, .Shared = true})) return refuse(err);
  std::vector<char*> cargv;
  for (auto& a : req.Command) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ::execvp(cargv[0], cargv.data());
  std::perror("ostrel-landlock: exec");
  return 127;
}

// This process's children, from /proc (their parent is this process, so
// none of them can be reaped, and its pid reused, by anyone else).
std::vector<pid_t> children(pid_t self) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Kills and reaps every process below this one. Killing a child hands its
// own children to this subreaper, so the sweep repeats until none is left.
void sweep() {
  const pid_t self = ::getpid();
  while (true) {
    auto kids = children(self);
    for (pid_t k : kids) ::kill(k, SIGKILL);
    int st = 0;
    pid_t w = ::waitpid(-1, &st, kids.empty() ? WNOHANG : 0);
    if (w < 0 && errno == ECHILD) return;
    if (w < 0 && errno != EINTR) return;
  }
}

// Ends this process the way the command ended.
int finish(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  int sig = WTERMSIG(status);
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  return 128 + sig;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto req = landlock::ParseArgs(args);
  if (!req) return refuse(req.error());

  const pid_t caller = ::getppid();
  const pid_t self = ::getpid();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return refuse(base::Wrap(base::LastErrno(), "landlock: subreaper"));
  sigset_t set, oldMask;
  sigemptyset(&set);
  for (int s : kForwarded) sigaddset(&set, s);
  sigaddset(&set, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &set, &oldMask);

  pid_t child = ::fork();
  if (child < 0) return refuse(base::Wrap(base::LastErrno(), "landlock: fork"));
  if (child == 0) ::_exit(runCommand(*req, self, oldMask));

  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  // The caller's end: a descriptor that turns readable when it exits.
  int callerFd = static_cast<int>(::syscall(SYS_pidfd_open, caller, 0));
  bool callerGone = ::getppid() != caller;
  int status = 0;
  bool done = false;
  while (!done) {
    if (callerGone) {
      ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
      if (callerFd >= 0) ::close(callerFd);
      callerFd = -1;
      callerGone = false;
    }
    pollfd fds[2] = {{sfd, POLLIN, 0}, {callerFd, POLLIN, 0}};
    int n = ::poll(fds, callerFd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) {
      // Cannot wait on both: wait for the command alone.
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (n <= 0) continue;
    if (callerFd >= 0 && (fds[1].revents & POLLIN) != 0) callerGone = true;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo si{};
    if (::read(sfd, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) continue;
    int sig = static_cast<int>(si.ssi_signo);
    if (sig != SIGCHLD) {
      if (::kill(-child, sig) != 0) ::kill(child, sig);
      continue;
    }
    int st = 0;
    pid_t w;
    while ((w = ::waitpid(-1, &st, WNOHANG)) > 0) {
      if (w == child) {
        status = st;
        done = true;
      }
    }
  }
  sweep();
  return finish(status);
}
