// The local agent's bash calls: prepared through the core's launch path,
// run with their output going to a file, answered within the foreground
// window or left running in the background under supervision.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "qev-executor-sdk/brain/local_route.h"
#include "qev-executor-sdk/core/file_tools.h"
#include "qev-executor-sdk/core/launch.h"

namespace qevexecutor {

namespace {

// The tasks of started commands: their waiters and supervisors outlive the
// call and the route, and end only with their command; never destroyed.
base::TaskGroup& commandTasks() {
  static auto* g = new base::TaskGroup();
  return *g;
}

struct fdHolder {
  int fd = -1;
  explicit fdHolder(int f) : fd(f) {}
  ~fdHolder() {
    if (fd >= 0) ::close(fd);
  }
  fdHolder(const fdHolder&) = delete;
  fdHolder& operator=(const fdHolder&) = delete;
};

base::Error bashSysErr(const std::string& op, const std::string& path) {
  return base::PathError(op, path, base::Errno(errno));
}

int retryEINTR(const std::function<int()>& fn) {
  int r;
  do r = fn();
  while (r < 0 && errno == EINTR);
  return r;
}

// The open output folder of a call and the file's name in it; every later
// step works relative to the folder's descriptor.
struct OutputFile {
  std::shared_ptr<fdHolder> dir;
  std::string dirPath;
  std::string name;
  std::string path() const { return dirPath + "/" + name; }
  void remove() const { (void)::unlinkat(dir->fd, name.c_str(), 0); }
};

// Opens (making it first) the output folder without following a link, and
// accepts it only when it belongs to the service's user or the workload user.
base::Result<std::shared_ptr<fdHolder>> openOutputDir(const std::string& dir, const std::optional<RunAs>& runAs) {
  TRY(base::fs::MkdirAll(dir, 0700));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return bashSysErr("open", dir);
  auto holder = std::make_shared<fdHolder>(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return bashSysErr("stat", dir);
  const bool own = st.st_uid == ::geteuid() || (runAs && st.st_uid == runAs->UID);
  if (!own) return base::PathError("open", dir, base::New("folder belongs to another user"));
  if (runAs) {
    if (retryEINTR([&] { return ::fchown(fd, runAs->UID, runAs->GID); }) != 0)
      return base::Errorf("chown {}: {}", dir, base::Errno(errno).message());
  }
  return holder;
}

// The writer both of a command's streams go to through one pipe. A failed
// write of the file is remembered and the pipe keeps draining, so the
// command never blocks on a full pipe.
class outputSink final : public OutputWriter {
 public:
  explicit outputSink(int fd) : fd_(fd) {}
  ~outputSink() override { close(); }
  base::Error Write(std::string_view data) override {
    while (!data.empty() && !failed_.load()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        break;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  void close() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  bool failed() const { return failed_.load(); }

 private:
  std::atomic<int> fd_;
  std::atomic<bool> failed_{false};
};

// One started command.
struct startedCommand {
  std::shared_ptr<Command> cmd;
  std::shared_ptr<outputSink> sink;
  std::shared_ptr<AcpBackgroundProc> proc;
  std::shared_ptr<CommandResult> result = std::make_shared<CommandResult>();
};

// A call's output file and the writer of both of its command's streams.
struct BashOutput {
  OutputFile file;
  std::shared_ptr<outputSink> sink;
};

// Whatever holds the name goes; the file is made afresh in the folder (opened
// without following a link), never through a link, and given to the
// workload user.
base::Result<BashOutput> createBashOutput(const std::string& dirPath, const std::string& name,
                                          const std::optional<RunAs>& runAs) {
  auto dir = openOutputDir(dirPath, runAs);
  if (!dir) return dir.error();
  OutputFile out{.dir = *dir, .dirPath = dirPath, .name = name};
  (void)::unlinkat(out.dir->fd, out.name.c_str(), 0);
  int fd = ::openat(out.dir->fd, out.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return bashSysErr("open", out.path());
  auto sink = std::make_shared<outputSink>(fd);
  if (runAs) {
    if (retryEINTR([&] { return ::fchown(fd, runAs->UID, runAs->GID); }) != 0) {
      auto err = base::Errorf("chown {}: {}", out.path(), base::Errno(errno).message());
      sink->close();
      out.remove();
      return err;
    }
  }
  return BashOutput{.file = std::move(out), .sink = std::move(sink)};
}

// The command's own end decides, never the call's context: a task waits for
// it (or, when no task can be had, it is killed and waited for here).
base::Result<startedCommand> startBashCommand(const BashPlan& plan, const BashOutput& out) {
  startedCommand s{.cmd = toolCommand(plan.launch.argv), .sink = out.sink};
  s.cmd->Dir = plan.launch.dir;
  s.cmd->Env = plan.launch.env;
  s.cmd->Credential = plan.launch.runAs;
  s.cmd->Stdout = s.sink;
  s.cmd->Stderr = s.sink;
  if (auto err = s.cmd->Start(base::Context::Background())) {
    s.sink->close();
    out.file.remove();
    return err;
  }
  s.proc = std::make_shared<AcpBackgroundProc>(s.cmd, out.file.path());
  auto waiter = [cmd = s.cmd, sink = s.sink, proc = s.proc, result = s.result](const base::Context&) {
    *result = cmd->Wait();
    sink->close();
    proc->finish();
  };
  if (auto err = commandTasks().Go(waiter)) {
    (void)signalGroup(*s.cmd, SIGKILL);
    *s.result = s.cmd->Wait();
    s.sink->close();
    s.proc->finish();
  }
  return s;
}

std::string bashFinished(const OutputFile& out, const CommandResult& res, bool incomplete, size_t maxBytes) {
  const int code = res.State ? exitStatus(res.State).first : -1;
  std::string output;
  int fd = ::openat(out.dir->fd, out.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    fdHolder h(fd);
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      // At most one byte beyond the cap: enough to know it was cut.
      output.resize(maxBytes + 1);
      size_t got = 0;
      while (got < output.size()) {
        ssize_t n = ::read(fd, output.data() + got, output.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      output.resize(got);
    }
  }
  out.remove();
  if (output.size() > maxBytes) {
    output.resize(maxBytes);
    output += TruncatedMarker;
  }
  std::string text = output;
  if (incomplete) {
    if (!text.empty()) text += "\n";
    text += "output incomplete: not all of the command's output could be written to its output file";
  }
  if (!text.empty()) text += "\n";
  return text + fmt::format("exit_code: {}", code);
}

}  // namespace

std::string bashOutputName(std::string_view sessionID, std::string_view callID) {
  std::string material(sessionID);
  material.push_back('\0');
  material.append(callID);
  auto d = base::crypto::Sha256(material);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 8)) + ".out";
}

int64_t bashTimeoutMS(const std::map<std::string, base::json::Value>& input) {
  auto it = input.find("timeout");
  if (it == input.end()) return bashDefaultTimeoutMS;
  auto whole = jsonWhole(it->second);
  if (!whole || *whole <= 0) {
    // A fraction below one still asks for a limit above 0.
    if (it->second.is_number_float() && it->second.get<double>() > 0) return 0;
    return bashDefaultTimeoutMS;
  }
  return std::min(*whole, bashMaxTimeoutMS);
}

LocalToolRoute::Prepared LocalToolRoute::prepareBash(const base::Context& c, const std::string& callID,
                                                     const std::map<std::string, base::json::Value>& input) {
  Prepared p;
  auto text = [&](const char* key) -> std::string {
    auto it = input.find(key);
    return it != input.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
  };
  const std::string command = text("command");
  if (command.empty()) {
    p.plan.failure = "bash requires command";
    return p;
  }
  auto s = core ? core->session("acp", sessionID) : nullptr;
  if (!s) {
    p.plan.failure = "session_not_active: the session is not open";
    return p;
  }
  ProcessContext pc{.SessionID = sessionID, .AgentSessionID = sessionID};
  auto launch = launchTool(*core, c, *s, pc, callID, command, "", text("write_path"), {});
  if (!launch) {
    if (auto r = launchRefusal(launch.error())) {
      p.refusal = acpRefusal(r->Code, r->Detail);
      return p;
    }
    p.plan.failure = launch.error().message();
    return p;
  }
  auto ws = s->ResolveCwd("");
  if (!ws) {
    p.plan.failure = ws.error().message();
    return p;
  }
  p.plan.launch = std::move(*launch);
  p.plan.workspace = std::move(*ws);
  return p;
}

LocalToolRoute::ToolAnswer LocalToolRoute::runBash(const base::Context& c, const std::string& callID,
                                                   const std::map<std::string, base::json::Value>& input,
                                                   const BashPlan& plan) {
  if (!plan.failure.empty()) return {.text = plan.failure, .isError = true};
  const int64_t limitMS = bashTimeoutMS(input);
  bool killAtEnd = false;
  if (auto it = input.find("on_timeout"); it != input.end() && it->second.is_string())
    killAtEnd = it->second.get<std::string>() == "kill";
  auto spawnFailed = [](const base::Error& err) {
    return ToolAnswer{.text = "spawn bash: " + err.message(), .isError = true};
  };

  // The output file: in the session's output folder, or beside the work.
  std::string dirPath = core->bashOutputDir(sessionID);
  if (dirPath.empty()) dirPath = plan.workspace + "/.qev-bash";
  auto out = createBashOutput(dirPath, bashOutputName(sessionID, callID), plan.launch.runAs);
  if (!out) return spawnFailed(out.error());
  auto started = startBashCommand(plan, *out);
  if (!started) return spawnFailed(started.error());
  const auto& proc = started->proc;

  const auto window =
      std::min<base::Duration>(std::chrono::milliseconds(limitMS), bashForegroundWindow);
  base::Timer timer(window, clock());
  std::optional<int> ignored;
  auto which = base::WaitAny(c, {proc->done().RecvInto(ignored), timer});
  timer.Stop();
  const size_t maxBytes = static_cast<size_t>(core->options().MaxOutputBytes);
  if (which && *which == 0) return {.text = bashFinished(out->file, *started->result, out->sink->failed(), maxBytes)};
  if (!which || killAtEnd) {
    proc->kill();
    proc->waitDone();
    out->file.remove();
    if (!which) return {.text = "tool was canceled", .isError = true};
    return {.text = "tool timed out", .isError = true};
  }
  core->background().add(sessionID, proc);
  superviseBackground(proc);
  const int pid = proc->pid();
  const std::string path = out->file.path();
  return {.text = fmt::format("running in the background (pid {}), output in {}", pid, path),
          .background = RouteBackground{.PID = pid, .OutputFile = path}};
}

void LocalToolRoute::superviseBackground(const std::shared_ptr<AcpBackgroundProc>& proc) {
  // A route not made with make_shared has no owner to keep: its command is
  // then supervised as if its turn were cancelled when the turn ends.
  auto self = weak_from_this().lock();
  auto supervise = [self, proc, turnCtx = ctx, clk = &clock(), core = core](const base::Context&) {
    base::Timer life(bashBackgroundLifetime, *clk);
    base::Notify turnOver;
    auto reg = turnCtx.OnDone([&turnOver] { turnOver.Signal(); });
    std::optional<int> none;
    auto r = base::WaitAny(base::Context::Background(), {proc->done().RecvInto(none), life, turnOver});
    if (r && *r == 2) {
      if (self && self->completed.load()) {
        r = base::WaitAny(base::Context::Background(), {proc->done().RecvInto(none), life});
        if (r && *r == 1) proc->kill();
      } else {
        proc->kill();
      }
    } else if (r && *r == 1) {
      proc->kill();
    }
    reg.Stop();
    life.Stop();
  };
  if (commandTasks().Go(supervise)) proc->kill();
}

std::pair<std::string, bool> LocalToolRoute::ownOutputFile(const std::string& path) const {
  if (!core || core->options().ToolOutputDir.empty() || path.empty() || path[0] != '/') return {"", false};
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  auto slash = cleaned.rfind('/');
  std::string parent = slash == 0 ? "/" : cleaned.substr(0, slash);
  return {cleaned, parent == core->bashOutputDir(sessionID)};
}

LocalToolRoute::ToolAnswer LocalToolRoute::readOutputFile(const std::string& path, const ToolInput& in) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {.text = bashSysErr("lstat", path).message(), .isError = true};
  if (!S_ISREG(st.st_mode)) return {.text = path + " is not a regular file", .isError = true};
  auto s = core->session("acp", sessionID);
  if (!s) return {.text = "session_not_active: the session is not open", .isError = true};
  if (s->runAs()) return {.text = "a separate workload user is supported on linux only", .isError = true};
  // readPath opens without following a link and takes only a regular file,
  // so a swap after the look above is refused too.
  auto r = readPath(*s, path, in);
  if (!r) return {.text = r.error().message(), .isError = true};
  std::string text;
  for (const auto& b : r->Content) text += b.Text;
  return {.text = std::move(text)};
}

}  // namespace qevexecutor
