#include "qev-executor-sdk/brain/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/text.h"
#include "qev-executor-sdk/core/unix_process.h"

namespace qevexecutor {

namespace {

constexpr size_t agentReadBuffer = size_t{1} << 20;
// How much a reader still takes from a pipe once the program is reaped (a
// grandchild may keep writing to it).
constexpr size_t agentDrainMax = size_t{16} << 20;

void raiseEventFd(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits until fd is ready for events or wake is readable; true for fd.
bool pollPair(int fd, short events, int wake) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The wake first: a pipe that never runs dry (a grandchild that keeps
    // writing) must not hide the end.
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

// An eventfd shared with a context's callback, which may run after the
// registration is stopped: the descriptor lives as long as either holds it.
struct AgentWake {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~AgentWake() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ---- Small helpers ----

size_t TailBuffer::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (data.size() >= max_) {
    buf_.assign(data.substr(data.size() - max_));
  } else {
    buf_.append(data);
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  }
  return data.size();
}

std::string TailBuffer::String() {
  std::lock_guard lk(mu_);
  return buf_;
}

std::string lastLine(std::string_view text) {
  text = base::TrimSpaceASCII(text);
  size_t nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

void putEnvEntry(std::vector<std::string>& env, std::string entry) {
  std::string_view name = std::string_view(entry).substr(0, entry.find('='));
  std::erase_if(env, [&](const std::string& e) { return std::string_view(e).substr(0, e.find('=')) == name; });
  env.push_back(std::move(entry));
}

std::vector<std::string> baseAgentEnv(const std::optional<RunAs>& runAs) {
  std::vector<std::string> env;
  for (std::string name : {"PATH", "HOME", "USER", "LANG", "TMPDIR"}) {
    if (runAs && (name == "HOME" || name == "USER")) {
      const std::string& v = name == "HOME" ? runAs->Home : runAs->User;
      if (!v.empty()) env.push_back(name + "=" + v);
      continue;
    }
    if (const char* v = std::getenv(name.c_str())) env.push_back(name + "=" + v);
  }
  return env;
}

// ---- The process ----

AgentProcess::AgentProcess(AgentProcessOptions opts) : opts_(std::move(opts)), stderr_(opts_.stderrMax) {}

void AgentProcess::log(std::string_view level, const std::string& message, const base::Error& err) const {
  if (opts_.log) opts_.log(level, message, err);
}

base::Error AgentProcess::start(AgentProcessOptions opts, std::unique_ptr<AgentProcess>& slot) {
  slot.reset();
  std::unique_ptr<AgentProcess> p(new AgentProcess(std::move(opts)));
  std::tie(p->procCtx_, p->procCancel_) = base::WithCancel(base::Context::Background());
  for (int* fd : {&p->reapedFd_, &p->stoppingFd_}) {
    *fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (*fd < 0) return base::SyscallError("eventfd", base::LastErrno());
  }
  const AgentProcessOptions& o = p->opts_;
  base::SpawnOptions so{
      .Path = o.path,
      .Args = o.args,
      .Env = o.env,
      .Dir = o.dir,
      .Stdin = base::Stdio::Pipe(),
      .Stdout = base::Stdio::Pipe(),
      .Stderr = base::Stdio::Pipe(),
      .ExecFd = o.execFd,
  };
  if (o.runAs) so.Cred = base::Credential{.UID = o.runAs->UID, .GID = o.runAs->GID, .Groups = o.runAs->Groups};
  auto child = base::Process::Spawn(std::move(so));
  if (!child) return child.error();
  p->child_ = std::move(*child);
  p->pid_ = p->child_->Pid();
  p->stdinFd_ = p->child_->Stdin().fd();
  p->stdoutFd_ = p->child_->Stdout().fd();
  p->stderrFd_ = p->child_->Stderr().fd();
  for (int fd : {p->stdinFd_, p->stdoutFd_, p->stderrFd_}) setNonBlocking(fd);

  AgentProcess* raw = p.get();
  slot = std::move(p);
  bool waiting = false;
  for (auto fn : {&AgentProcess::stderrLoop, &AgentProcess::waitLoop, &AgentProcess::readLoop}) {
    if (base::Error err = raw->tasks_.Go([raw, fn](const base::Context&) { (raw->*fn)(); })) {
      (void)signalGroup(raw->child_.get(), SIGKILL);
      if (waiting) {
        (void)raw->done_.Recv(base::Context::Background());
      } else {
        // No waiter: the Process reaps the child when dropped, and the
        // readers already started learn the end here.
        raiseEventFd(raw->reapedFd_);
        raiseEventFd(raw->stoppingFd_);
        raw->child_.reset();
      }
      slot.reset();
      return err;
    }
    waiting = waiting || fn == &AgentProcess::waitLoop;
  }
  return {};
}

base::Error AgentProcess::writeLine(std::string line) { return writeAll(std::move(line), nullptr, -1); }

base::Error AgentProcess::writeLine(std::string line, const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  auto wake = std::make_shared<AgentWake>();
  if (wake->fd < 0) return base::Errno(errno);
  base::Registration reg = ctx.OnDone([wake] { raiseEventFd(wake->fd); });
  return writeAll(std::move(line), &ctx, wake->fd);
}

base::Error AgentProcess::writeAll(std::string line, const base::Context* ctx, int wakeFd) {
  line.push_back('\n');
  // Another writer may be stuck on a full pipe of an agent that reads
  // nothing: the wait for its turn ends with the caller's context or the
  // process, never later.
  if (base::Error err = writeTurn_.Acquire(ctx ? *ctx : procCtx_)) {
    if (ctx && ctx->Err()) return ctx->Err();
    return base::Errno(EPIPE);
  }
  base::Cleanup release([this] { writeTurn_.Release(); });
  std::lock_guard lk(wmu_);
  if (stdinClosed_) return base::Errno(EPIPE);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(stdinFd_, line.data() + off, line.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A full pipe: wait for room, unless the program is being stopped or
      // the caller gives up (poll skips a wakeFd of -1).
      pollfd p[3] = {{stdinFd_, POLLOUT, 0}, {stoppingFd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int r = ::poll(p, 3, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Errno(errno);
      if (p[0].revents != 0) continue;
      if (p[1].revents != 0) return ErrAgentStopping;
      if (off > 0) {
        (void)child_->Stdin().Close();
        stdinClosed_ = true;
      }
      return ctx && ctx->Err() ? ctx->Err() : base::Errno(ECANCELED);
    }
    return base::Errno(n < 0 ? errno : EIO);
  }
  return {};
}

void AgentProcess::closeInput() {
  // A writer holding the turn is woken by a stop (beginStop) or the end.
  bool held = !writeTurn_.Acquire(procCtx_);
  base::Cleanup release([this, held] {
    if (held) writeTurn_.Release();
  });
  std::lock_guard lk(wmu_);
  if (!stdinClosed_) {
    (void)child_->Stdin().Close();
    stdinClosed_ = true;
  }
}

void AgentProcess::beginStop() {
  raiseEventFd(stoppingFd_);
  closeInput();
}

bool AgentProcess::waitDone(base::Duration grace) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), grace);
  auto r = done_.Recv(ctx);
  cancel();
  return r || base::Is(r.error(), base::ErrClosed);
}

void AgentProcess::signalThenKill(base::Duration grace) {
  base::SignalThenKill([this](int sig) { return signalGroup(child_.get(), sig); },
                       [this](const base::Context& ctx) {
                         auto r = done_.Recv(ctx);
                         return r.has_value() || base::Is(r.error(), base::ErrClosed);
                       },
                       {.First = SIGTERM, .Grace = grace});
}

void AgentProcess::kill(base::Duration grace) {
  if (!child_) return;
  if (ended()) {
    // The leader is gone, perhaps leaving a child it forked: the group
    // still goes.
    (void)signalGroup(child_.get(), SIGKILL);
    return;
  }
  beginStop();
  signalThenKill(grace);
  // The leader may have gone within the grace while others of its group
  // (which ignore SIGTERM) stay: a stopped agent leaves nothing running.
  (void)signalGroup(child_.get(), SIGKILL);
}

void AgentProcess::stop(base::Duration grace) {
  if (!child_) return;
  if (ended()) {
    (void)signalGroup(child_.get(), SIGKILL);
    return;
  }
  beginStop();
  if (!waitDone(grace)) signalThenKill(grace);
  (void)signalGroup(child_.get(), SIGKILL);
}

bool AgentProcess::ended() {
  std::lock_guard lk(mu_);
  return ended_;
}

std::string AgentProcess::exitStatus() {
  std::lock_guard lk(mu_);
  return exitStatus_;
}

base::Error AgentProcess::runRequest(std::function<void()> job) {
  // Requests read while the output drains after the end have nobody to
  // answer: none is started then.
  if (procCtx_.Done()) return ErrAgentStopping;
  if (requests_.load() >= std::min<size_t>(opts_.maxRequests, 64)) return ErrTooManyRequests;
  ++requests_;
  std::function<void()> counted = [this, job = std::move(job)] {
    job();
    --requests_;
  };
  bool spawn = false;
  {
    std::lock_guard lk(workersMu_);
    if (idle_ > 0) {
      --idle_;
    } else {
      spawn = true;
    }
  }
  // Room is certain: at most maxRequests jobs exist, and no more than 64.
  if (base::Error err = jobs_.TrySend(std::move(counted))) {
    --requests_;
    return err;
  }
  if (spawn) {
    // Without a new worker the job waits for one that is busy now.
    if (base::Error err = tasks_.Go([this](const base::Context&) { requestWorker(); })) {
      log(LogWarn, "agent request: no task could be started", err);
    }
  }
  return {};
}

void AgentProcess::requestWorker() {
  // Workers stay until the program is reaped; there are never more than the
  // requests that once ran at the same time.
  for (;;) {
    auto job = jobs_.Recv(procCtx_);
    if (!job) break;
    (*job)();
    std::lock_guard lk(workersMu_);
    ++idle_;
  }
  // The program is gone: run what is queued (its contexts are cancelled).
  while (auto job = jobs_.TryRecv()) (*job)();
}

void AgentProcess::readLoop() {
  std::vector<char> buf(agentReadBuffer);
  std::string pending;
  bool reaped = false;
  size_t drained = 0;
  for (;;) {
    if (!reaped && !pollPair(stdoutFd_, POLLIN, reapedFd_)) {
      reaped = true;  // drain what is there, then stop
    }
    ssize_t n = ::read(stdoutFd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (reaped) break;
      continue;
    }
    if (n <= 0) break;
    if (reaped) {
      drained += static_cast<size_t>(n);
      if (drained > agentDrainMax) break;
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (pending.size() + piece.size() > opts_.maxLine) {
        if (opts_.onLongLine) opts_.onLongLine(opts_.maxLine);
        return;
      }
      if (nl == std::string_view::npos) {
        pending.append(piece);
        break;
      }
      if (pending.empty()) {
        opts_.onLine(piece);
      } else {
        pending.append(piece);
        opts_.onLine(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) opts_.onLine(pending);
}

void AgentProcess::stderrLoop() {
  std::vector<char> buf(64 << 10);
  bool reaped = false;
  size_t drained = 0;
  for (;;) {
    if (!reaped && !pollPair(stderrFd_, POLLIN, reapedFd_)) reaped = true;
    ssize_t n = ::read(stderrFd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (reaped) break;
      continue;
    }
    if (n <= 0) break;
    stderr_.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (reaped) {
      drained += static_cast<size_t>(n);
      if (drained > agentDrainMax) break;
    }
  }
  stderrDrained_.Signal();
}

void AgentProcess::waitLoop() {
  auto st = child_->Wait(base::Context::Background());
  // Nothing of the agent's group outlives its leader.
  (void)signalGroup(child_.get(), SIGKILL);
  raiseEventFd(reapedFd_);
  raiseEventFd(stoppingFd_);
  (void)stderrDrained_.Wait(base::Context::Background());
  {
    std::lock_guard lk(mu_);
    exitStatus_ = st ? st->String() : st.error().message();
    ended_ = true;
  }
  if (opts_.onExit) opts_.onExit();
  done_.Close();
  procCancel_();
}

void AgentProcess::close() {
  if (child_) kill(opts_.dropGrace > base::Duration::zero() ? opts_.dropGrace : std::chrono::seconds(3));
  // The reader may still drain output and hand requests to new workers;
  // Wait also joins those.
  tasks_.Wait();
}

AgentProcess::~AgentProcess() {
  close();
  for (int fd : {reapedFd_, stoppingFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace qevexecutor
