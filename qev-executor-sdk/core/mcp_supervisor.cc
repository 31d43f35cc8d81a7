#include "qev-executor-sdk/core/mcp_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/mcp_channel.h"

namespace qevexecutor {

namespace {

// An executable file (not a folder) the service may run.
base::Error executableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, base::LastErrno());
  if (S_ISDIR(st.st_mode)) return base::PathError("exec", path, base::Errno(EISDIR));
  if (::access(path.c_str(), X_OK) != 0) return base::PathError("exec", path, base::LastErrno());
  return {};
}

// Secrets of the server never reach a log line, even when the program
// prints them.
std::string redact(std::string text, const std::map<std::string, std::string>& secrets) {
  for (const auto& [_, value] : secrets) {
    if (value.empty()) continue;
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + 10))
      text.replace(at, value.size(), "[redacted]");
  }
  return text;
}

// The program's output to the channel, one trimmed line per message. Lines
// that arrive before the channel is open wait for it.
class LineRelay final : public OutputWriter {
 public:
  LineRelay(base::Context ctx, base::Chan<base::Error>& errs) : ctx_(std::move(ctx)), errs_(errs) {}

  void open(Conn* conn) EXCLUDES(mu_) {
    std::lock_guard lk(mu_);
    conn_ = conn;
    cv_.Broadcast();
  }
  // Called when the attempt ends: no message is sent from now on.
  void shut() EXCLUDES(mu_) {
    std::lock_guard lk(mu_);
    shut_ = true;
    cv_.Broadcast();
  }

  base::Error Write(std::string_view data) override {
    if (done_) return base::New("relay ended");
    for (;;) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        line_.append(data);
        if (line_.size() > MCPMaxLine) return fail(base::New("mcp server exited: line too long"));
        return {};
      }
      line_.append(data.substr(0, nl));
      data.remove_prefix(nl + 1);
      if (line_.size() > MCPMaxLine) return fail(base::New("mcp server exited: line too long"));
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      auto msg = base::TrimSpaceASCII(line_);
      if (!msg.empty()) {
        Conn* conn = waitOpen();
        if (!conn) return fail(base::New("relay ended"), false);
        if (auto err = conn->Write(ctx_, msg)) return fail(base::Wrap(err, "mcp channel"));
      }
      line_.clear();
    }
  }

  void Ended() override {
    if (!done_) (void)fail(base::New("mcp server exited: <nil>"));
  }

 private:
  Conn* waitOpen() EXCLUDES(mu_) {
    std::lock_guard lk(mu_);
    while (!conn_ && !shut_) cv_.Wait(mu_);
    return shut_ ? nullptr : conn_;
  }
  base::Error fail(base::Error err, bool report = true) {
    done_ = true;
    line_.clear();
    line_.shrink_to_fit();
    if (report) (void)errs_.TrySend(err);
    return err;
  }

  base::Context ctx_;
  base::Chan<base::Error>& errs_;
  // Only the copying task touches these two.
  std::string line_;
  bool done_ = false;
  base::Mutex mu_;
  base::CondVar cv_;
  Conn* conn_ GUARDED_BY(mu_) = nullptr;
  bool shut_ GUARDED_BY(mu_) = false;
};

// Writes all of data to a non-blocking pipe, giving up when stop becomes
// readable (the attempt ended).
base::Error writeAll(int fd, int stop, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::SyscallError("write", base::LastErrno());
    std::array<pollfd, 2> fds{{{fd, POLLOUT, 0}, {stop, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return base::SyscallError("poll", base::LastErrno());
    if (fds[1].revents & POLLIN) return base::Canceled;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return base::SyscallError("write", base::Errno(EPIPE));
  }
  return {};
}

}  // namespace

base::BackoffOptions mcpRetryBackoff(std::function<int64_t(int64_t)> rand01, base::Clock* clock) {
  return {.Base = MCPRetryBase,
          .Max = MCPRetryMax,
          .Jitter = base::BackoffJitter::UpperHalfWhole,
          .RandomUpTo = std::move(rand01),
          .Clock = clock};
}

base::Duration mcpRetryDelay(int failures, const std::function<int64_t(int64_t)>& rand01) {
  return base::Backoff(mcpRetryBackoff(rand01)).WaitAfter(failures);
}

base::Result<std::string> resolveMCPCommand(std::string_view command, std::string_view searchPath) {
  std::string cmd(command);
  if (cmd.starts_with('/')) {
    TRY(executableFile(cmd));
    return cmd;
  }
  if (cmd.find('/') != std::string::npos || cmd.find('\\') != std::string::npos)
    return base::Errorf("mcp command {}: use an absolute path or a bare command name", base::Quote(cmd));
  if (!cmd.empty()) {
    for (size_t start = 0; start <= searchPath.size();) {
      size_t end = searchPath.find(':', start);
      if (end == std::string_view::npos) end = searchPath.size();
      std::string dir(searchPath.substr(start, end - start));
      start = end + 1;
      // Relative and empty entries would search the working folder.
      if (!dir.starts_with('/')) continue;
      std::string cand = dir + (dir.ends_with('/') ? "" : "/") + cmd;
      if (!executableFile(cand)) return cand;
    }
  }
  return base::Errorf("mcp command {} not found on the server PATH", base::Quote(cmd));
}

base::Error verifySHA256(const std::string& path, std::string_view want) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, base::LastErrno());
  base::fs::File f(fd, path);
  base::crypto::Sha256Hasher h;
  std::array<char, 64 << 10> buf;
  for (;;) {
    ssize_t n = ::read(f.fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", path, base::LastErrno());
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  auto digest = h.Final();
  std::string got = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (want.size() > 6 && want.starts_with("sha256:")) want.remove_prefix(7);
  // got is lower-case hex: folding any letter of want is the same as
  // folding only A-F.
  if (!base::EqualFoldASCII(want, got)) return base::Errorf("mcp command {} sha256 mismatch", path);
  return {};
}

std::map<std::string, std::string> mcpServerEnv(const CoreOptions& opts, const MCPTransport& t,
                                                const std::optional<RunAs>& runAs, const EnvLookup& lookup) {
  std::map<std::string, std::string> env;
  for (const char* name : {"LOGNAME", "PATH", "SHELL", "TERM", "USER"}) {
    if (opts.DenyEnv && opts.DenyEnv(name)) continue;
    auto v = lookup(name);
    if (!v || v->starts_with("()")) continue;
    env[name] = *v;
  }
  if (runAs) {
    for (const char* name : {"USER", "LOGNAME"}) {
      if (runAs->User.empty()) env.erase(name);
      else env[name] = runAs->User;
    }
  }
  for (const auto& [k, v] : t.Env) env[k] = v;
  for (const auto& [k, v] : t.SecretEnv) env[k] = v;
  return env;
}

base::Error runMCPOnce(const Core& core, CoreSession& s, const MCPServerConfig& server,
                       const std::function<void()>& opened) {
  const auto& t = server.Transport;
  auto envMap = mcpServerEnv(core.options(), t, s.runAs());
  std::string searchPath;
  if (auto it = envMap.find("PATH"); it != envMap.end()) searchPath = it->second;
  auto program = TRY(resolveMCPCommand(t.Command, searchPath));
  if (!t.CommandSHA256.empty()) TRY(verifySHA256(program, t.CommandSHA256));
  std::string dir;
  if (t.Cwd.starts_with('/')) dir = t.Cwd;
  else if (!t.Cwd.empty()) dir = TRY(s.resolve(t.Cwd));
  else dir = s.workspace();

  auto [actx, cancel] = base::WithCancel(s.ctx());
  base::Chan<base::Error> errs(2);
  // Declared before the command: the command's copying tasks, which may
  // still write through it, end before it goes.
  std::unique_ptr<MCPChannel> channel;
  auto relay = std::make_shared<LineRelay>(actx, errs);
  auto errOut = std::make_shared<CappedBuffer>(MCPStderrBytes);
  Command cmd;
  cmd.Argv.push_back(program);
  cmd.Argv.insert(cmd.Argv.end(), t.Args.begin(), t.Args.end());
  setProcessGroup(cmd);
  cmd.Dir = dir;
  cmd.Credential = s.runAs();
  for (const auto& [k, v] : envMap) cmd.Env.push_back(k + "=" + v);
  cmd.Stdin = base::Stdio::Pipe();
  cmd.Stdout = relay;
  cmd.Stderr = errOut;
  if (auto err = cmd.Start(actx)) {
    cancel();
    return err;
  }
  base::fs::File stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd");
  auto onEnd = actx.OnDone([fd = stop.fd()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  base::TaskGroup tasks;
  auto finish = [&](base::Error err) {
    relay->shut();
    if (channel) (void)channel->Close();
    cancel();
    // The program may have exited already while a child of its group still
    // runs; it is not reaped yet, so its group id is still its own.
    (void)signalGroup(cmd, SIGKILL);
    (void)cmd.Wait();
    tasks.Wait();
    onEnd.Stop();
    if (auto text = errOut->String(); !text.empty())
      core.log(LogDebug, "mcp server " + server.ServerKey + " stderr: " + redact(std::move(text), t.SecretEnv));
    return err;
  };
  if (!stop.valid()) return finish(base::SyscallError("eventfd", base::LastErrno()));
  Client* client = s.client();
  if (!client) return finish(base::New("qevexecutor: session has no channel client"));
  auto ch = client->OpenMCPChannel(actx, s.ID(), server.ServerKey);
  if (!ch) return finish(ch.error());
  channel = std::move(*ch);
  if (opened) opened();
  relay->open(&channel->conn());

  int stdinFd = cmd.Process()->Stdin().fd();
  (void)::fcntl(stdinFd, F_SETFL, ::fcntl(stdinFd, F_GETFL) | O_NONBLOCK);
  auto toProgram = [&, stopFd = stop.fd()](const base::Context&) {
    for (;;) {
      // Not bound to the attempt's context: cancelling a read would cut the
      // connection before the close below could be sent. Closing ends it.
      auto msg = channel->conn().Read(base::Context::Background());
      if (!msg) {
        (void)errs.TrySend(base::Wrap(msg.error(), "mcp channel"));
        return;
      }
      std::string_view m = *msg;
      while (!m.empty() && (m.back() == '\r' || m.back() == '\n')) m.remove_suffix(1);
      std::string line(m);
      line.push_back('\n');
      if (auto err = writeAll(stdinFd, stopFd, line)) {
        (void)errs.TrySend(base::Wrap(err, "mcp stdin"));
        return;
      }
    }
  };
  if (auto err = tasks.Go(toProgram)) return finish(err);
  auto first = errs.Recv(actx);
  return finish(first ? *first : first.error());
}

void superviseMCP(const Core& core, const std::shared_ptr<CoreSession>& s, const MCPServerConfig& server,
                  const std::function<void()>& firstDone) {
  base::Clock& clock = core.options().Clock ? *core.options().Clock : base::RealClock();
  const base::Context& ctx = s->ctx();
  std::once_flag once;
  auto fireFirst = [&] { std::call_once(once, [&] { firstDone(); }); };
  base::Backoff backoff(mcpRetryBackoff(nullptr, &clock));
  while (!ctx.Done()) {
    std::optional<base::TimePoint> opened;
    auto err = runMCPOnce(core, *s, server, [&] {
      opened = clock.Now();
      fireFirst();
    });
    fireFirst();
    if (ctx.Done()) break;
    if (opened && clock.Now() - *opened >= MCPStableAfter) backoff.Reset();
    const auto delay = backoff.Failed();
    const int n = backoff.Failures();
    // Set before the line goes out, so whoever reads the line finds the wait
    // already running on the clock.
    base::Timer wait(delay, clock);
    core.log(LogWarn,
             fmt::format("mcp server {} ended (failure {}, retrying in {})", server.ServerKey, n,
                         base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(delay))),
             err);
    if (n == MCPReportAfter && s->client()) {
      base::json::Value status = {{"session_id", s->ID()},
                                  {"status", "error"},
                                  {"detail", "mcp_unavailable: " + server.ServerKey}};
      (void)s->client()->Notify(ctx, "session.status", status);
    }
    if (!base::WaitAny(ctx, {wait})) break;
  }
  fireFirst();
}

McpSupervisorFunc mcpSupervisor(const Core& core) {
  return [&core](const base::Context&, const std::shared_ptr<CoreSession>& s, const MCPServerConfig& server,
                 const std::function<void()>& firstStarted) { superviseMCP(core, s, server, firstStarted); };
}

}  // namespace qevexecutor
