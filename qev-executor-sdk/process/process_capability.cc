// The process capability: its record, the start of a process (checks,
// preparation, spawn), the watcher of each process and its end report.
#include "qev-executor-sdk/process/process_capability.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/cleanup.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/process.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/process/process_table.h"
#include "qev-executor-sdk/sessionfiles/session_files.h"

namespace qevexecutor {

namespace json = base::json;

// ---- Records ----

base::Error invalidParams(const base::Error& err) {
  return NewRPCError(base::rpc::InvalidParams, "invalid params: " + err.message());
}

base::Error processNotFound() { return NewRPCError(base::rpc::executor::NotFound, "process not found"); }

std::string wireTime(base::TimePoint t) { return base::FormatRFC3339Nano(t); }

namespace {

base::Error invalid(std::string message) { return NewRPCError(base::rpc::InvalidParams, std::move(message)); }

base::Error unsupported(std::string message, std::string capability) {
  return NewRPCError(base::rpc::executor::CapabilityUnavailable, std::move(message),
                     JSONRPCErrorData{.Capability = std::move(capability)});
}

base::Error spawnFailed(std::string message) {
  return NewRPCError(base::rpc::InternalError, std::move(message), JSONRPCErrorData{.Reason = "spawn_failed"});
}

base::Error specMismatch() {
  return NewRPCError(base::rpc::executor::Conflict, "conflict", JSONRPCErrorData{.Reason = "process_id_spec_mismatch"});
}

base::Error limitReached() {
  return NewRPCError(base::rpc::executor::Busy, "process limit reached", JSONRPCErrorData{.Retryable = true});
}

bool above(int64_t value, int64_t limit) { return static_cast<uint64_t>(value) > static_cast<uint64_t>(limit); }

// A member under exactly this key (the case-blind record lookup aside).
bool hasKey(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return false;
  for (const auto& [k, _] : v.items()) {
    if (k == key) return true;
  }
  return false;
}

// Reads an optional object member; anything but an object or null fails.
base::Error getObject(json::Fields& f, std::string_view key, json::Value& out) {
  f.Get(key, out);
  if (f.Err()) return f.Err();
  if (!out.is_null() && !out.is_object())
    return json::detail::prefixField(json::detail::wrongType("object", out), key);
  return {};
}

// The service's own environment, as a list.
std::vector<std::string> serviceEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

bool plainPackageName(std::string_view name) {
  if (name.empty() || name.size() > 128 || !base::IsAlnumASCII(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return base::IsAlnumASCII(c) || c == '.' || c == '+' || c == '-'; });
}

}  // namespace

base::Result<ProcessStart> decodeStart(const json::Value& v) {
  ProcessStart p;
  json::Fields f(v);
  f.Get("session_id", p.SessionID)
      .Get("process_id", p.ProcessID)
      .Get("argv", p.Argv)
      .Get("cwd", p.Cwd)
      .Get("env", p.Env)
      .Get("stdin", p.Stdin)
      .Get("stderr", p.Stderr)
      .Get("wait_ms", p.WaitMS)
      .Get("timeout_ms", p.TimeoutMS)
      .Get("metadata", p.Metadata)
      .Get("io_mode", p.IOMode)
      .Get("git_credentials", p.GitCredentials);
  if (f.Err()) return f.Err();
  TRY(getObject(f, "file_transfer", p.FileTransfer));
  TRY(getObject(f, "package_install", p.PackageInstall));
  TRY(getObject(f, "write_approval", p.WriteApproval));
  // The members the checks read must have their types.
  if (p.FileTransfer.is_object()) {
    std::string direction, localPath;
    json::Fields ft(p.FileTransfer);
    ft.Get("direction", direction).Get("local_path", localPath);
    if (ft.Err()) return json::detail::prefixField(ft.Err(), "file_transfer");
  }
  if (p.PackageInstall.is_object()) {
    ProcessPackageInstall pi;
    json::Fields pf(p.PackageInstall);
    pf.Get("manager", pi.Manager).Get("packages", pi.Packages);
    if (pf.Err()) return json::detail::prefixField(pf.Err(), "package_install");
  }
  if (p.WriteApproval.is_object()) {
    BashWriteApproval wa;
    json::Fields wf(p.WriteApproval);
    wf.Get("scope", wa.Scope).Get("path", wa.Path).Get("reason", wa.Reason);
    if (wf.Err()) return json::detail::prefixField(wf.Err(), "write_approval");
    p.Approval = std::move(wa);
  }
  return p;
}

base::Error validateStart(const ProcessStart& p) {
  if (p.ProcessID.empty() || p.ProcessID.size() > MaxProcessIDBytes) return invalid("process_id is required");
  if (!p.IOMode.empty() && p.IOMode != "pty") return invalid("io_mode must be empty or pty");
  if (p.PackageInstall.is_object()) {
    if (!p.Argv.empty() || !p.IOMode.empty() || p.GitCredentials || p.FileTransfer.is_object())
      return invalid("package_install excludes argv, io_mode, file_transfer and git_credentials");
    ProcessPackageInstall pi;
    json::Fields pf(p.PackageInstall);
    pf.Get("manager", pi.Manager).Get("packages", pi.Packages);
    if (pi.Manager != "apt" && pi.Manager != "pip" && pi.Manager != "npm")
      return invalid("package_install.manager must be apt, pip or npm");
    if (pi.Packages.empty() || pi.Packages.size() > 32)
      return invalid(fmt::format("package_install.packages must have 1-{} entries", 32));
    for (const auto& name : pi.Packages) {
      if (!plainPackageName(name))
        return invalid(fmt::format("package_install.packages: {} is not a plain package name", base::Quote(name)));
    }
  } else if (p.FileTransfer.is_object()) {
    if (!p.Argv.empty() || !p.IOMode.empty() || p.GitCredentials)
      return invalid("file_transfer excludes argv, io_mode and git_credentials");
    std::string direction, localPath;
    json::Fields ft(p.FileTransfer);
    ft.Get("direction", direction).Get("local_path", localPath);
    if (direction != "upload" && direction != "download")
      return invalid("file_transfer.direction must be upload or download");
    if (localPath.empty() || localPath.find('\0') != std::string::npos || localPath.size() > 4096)
      return invalid("file_transfer.local_path is invalid");
  } else {
    if (p.Argv.empty() || p.Argv.size() > MaxArgvEntries)
      return invalid(fmt::format("argv must have 1-{} entries", MaxArgvEntries));
    size_t total = 0;
    for (const auto& a : p.Argv) {
      if (a.size() > MaxArgvEntryBytes) return invalid(fmt::format("argv entry exceeds {} bytes", MaxArgvEntryBytes));
      total += a.size();
    }
    if (total > MaxArgvBytes) return invalid(fmt::format("argv exceeds {} bytes", MaxArgvBytes));
  }
  if (!p.Stderr.empty() && p.Stderr != "merge") return invalid("stderr must be empty or merge");
  if (!p.Stdin.empty() && p.Stdin != "open" && p.Stdin != "closed") return invalid("stdin must be open or closed");
  if (above(p.WaitMS, MaxProcessWaitMS)) return invalid(fmt::format("wait_ms must be 0-{}", MaxProcessWaitMS));
  if (above(p.TimeoutMS, MaxProcessTimeoutMS))
    return invalid(fmt::format("timeout_ms must be 0-{}", MaxProcessTimeoutMS));
  return {};
}

namespace {

// U+0000-U+001F, U+007F and U+0080-U+009F (C2 80 to C2 9F in UTF-8).
bool hasControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string metadataValue(const ProcessStart& p, const std::string& key) {
  auto it = p.Metadata.find(key);
  return it == p.Metadata.end() ? std::string() : it->second;
}

}  // namespace

base::Error validateWriteStart(const json::Value& raw, const ProcessStart& p) {
  if (raw.is_null()) return invalid("write_approval must be an object");
  for (const auto& [k, _] : raw.items()) {
    if (k != "scope" && k != "path" && k != "reason") return invalid("unexpected write_approval field");
  }
  const bool agentCommand = !p.FileTransfer.is_object() && !p.PackageInstall.is_object() && p.IOMode.empty() &&
                            !p.GitCredentials && p.Stdin != "open" && !p.SessionID.empty() &&
                            metadataValue(p, "agent_session_id") == p.SessionID &&
                            !metadataValue(p, "tool_call_id").empty() && metadataValue(p, "initiator").empty();
  if (!agentCommand) return invalid("write_approval requires an agent command with closed stdin");
  const BashWriteApproval wa = p.Approval.value_or(BashWriteApproval{});
  if (base::TrimSpaceASCII(wa.Reason).empty() || wa.Reason.size() > MaxWriteReasonBytes || hasControl(wa.Reason))
    return invalid("write_approval.reason must be a short explanation");
  if (wa.Scope == "file") {
    if (wa.Path.empty() || wa.Path.front() != '/' || wa.Path.size() > MaxWritePathBytes || hasControl(wa.Path))
      return invalid("write_approval.path must be an absolute file path");
    return {};
  }
  if (wa.Scope == "workspace") {
    if (hasKey(raw, "path")) return invalid("write_approval.path is only for file scope");
    return {};
  }
  return invalid("write_approval.scope must be file or workspace");
}

std::string startSpecHash(const ProcessStart& p) {
  // Env is a sorted map, so the same variables in another order hash alike.
  json::Value spec = json::Value::object();
  spec["argv"] = p.Argv;
  spec["cwd"] = p.Cwd;
  json::Value env = json::Value::object();
  for (const auto& [k, v] : p.Env) env[k] = v;
  spec["env"] = std::move(env);
  spec["stdin"] = p.Stdin;
  spec["stderr"] = p.Stderr;
  spec["timeout_ms"] = p.TimeoutMS;
  spec["io_mode"] = p.IOMode;
  spec["file_transfer"] = p.FileTransfer;
  spec["package_install"] = p.PackageInstall;
  spec["git_credentials"] = p.GitCredentials;
  if (!p.WriteApproval.is_null()) {
    spec["write_approval"] = p.WriteApproval;
    if (auto it = p.Metadata.find("tool_call_id"); it != p.Metadata.end() && !it->second.empty())
      spec["approval_tool_call"] = it->second;
  }
  auto text = json::Encode(spec).value_or("");
  auto digest = base::crypto::Sha256(text);
  return base::HexEncode(base::ByteSpan(digest.data(), digest.size()));
}

// ---- The capability ----

namespace {

// Copies a pipe of the child into one of the process's streams.
class streamWriter final : public OutputWriter {
 public:
  streamWriter(Process* p, bool errStream) : p_(p), err_(errStream) {}
  base::Error Write(std::string_view data) override {
    p_->append(err_, data);
    return {};
  }
  void Ended() override { p_->endStream(err_); }

 private:
  Process* p_;  // owns the command that calls this
  bool err_;
};

}  // namespace

Processes::Processes(Core& core, ProcessOptions opts) : core_(core), opts_(std::move(opts)) {}

bool Processes::writeApprovalSupported() const { return opts_.BashWriteApproval && static_cast<bool>(opts_.Launch); }

void Processes::advertise(Capabilities& c) const {
  json::Value p = {{"enabled", true},
                   {"max_processes", MaxRunningProcesses},
                   {"buffer_bytes", ProcessStreamBytes},
                   {"pty", true}};
  if (opts_.FileTransfer) p["file_transfer"] = true;
  if (opts_.GitCredentials) p["git_credentials"] = true;
  if (opts_.PackageInstaller) p["package_install"] = true;
  if (writeApprovalSupported()) p["write_approval"] = true;
  if (auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.ConsentWait).count(); ms > 0)
    p["consent_wait_ms"] = ms;
  c.Process = std::move(p);
  if (opts_.SessionFiles) {
    c.SessionFiles = {
        {"root", opts_.SessionFiles->Root()},
        {"memory", true},
        {"mount", opts_.SessionFiles->Mounts()},
        {"memory_writeback", true}};
  }
}

std::shared_ptr<ProcessTable> Processes::table(CoreSession& s) {
  return s.Value<ProcessTable>(std::string(processTableKey), [&s] {
    auto t = std::make_shared<ProcessTable>();
    t->sessionID = s.ID();
    t->client = s.sharedClient();
    return t;
  });
}

bool Processes::busy(CoreSession& s) { return table(s)->running() > 0; }

void Processes::sessionEnded(CoreSession& s) { terminateAll(*table(s), EndGrace); }

base::json::Value Processes::waitState(const std::shared_ptr<Process>& p, int64_t waitMS) {
  if (waitMS > 0) {
    std::optional<std::monostate> got;
    (void)base::WaitAny(base::Context::Background(), std::chrono::milliseconds(waitMS), {p->exited->Case(got)},
                        clock());
  }
  return snapshot(*p, true);
}

base::Result<base::json::Value> Processes::start(const base::Context& ctx, const Request& req) {
  json::Value v = nullptr;
  if (!req.Params.empty()) {
    auto parsed = req.Params.Parse();
    if (!parsed) return invalidParams(parsed.error());
    v = std::move(*parsed);
  }
  auto decoded = decodeStart(v);
  if (!decoded) return invalidParams(decoded.error());
  const ProcessStart& p = *decoded;
  if (hasKey(v, "pty")) return invalid("pty is not part of process.start; use io_mode pty or terminal.open");
  TRY(validateStart(p));
  if (hasKey(v, "write_approval")) {
    TRY(validateWriteStart(v["write_approval"], p));
    if (!writeApprovalSupported())
      return unsupported("write approval is not supported by this executor", "process.write_approval");
  }
  if (p.FileTransfer.is_object() && !opts_.FileTransfer)
    return unsupported("file transfers are not supported by this executor", "process.file_transfer");
  if (p.PackageInstall.is_object() && !opts_.PackageInstaller)
    return unsupported("package installs are not supported by this executor", "process.package_install");
  if (p.GitCredentials && !opts_.GitCredentials)
    return unsupported("Git credentials are not supported by this executor", "process.git_credentials");

  auto t = table(*req.Session);
  const std::string hash = startSpecHash(p);
  auto begun = TRY(t->beginStart(ctx, hash, p));
  if (begun.existing) return waitState(begun.existing, p.WaitMS);
  if (!begun.ws) return startOwned(ctx, req, p, hash, t, nullptr);
  if (!begun.owner) {
    // The same start again while the first waits: its outcome is ours.
    TRY(t->awaitWriteStart(ctx, *begun.ws));
    auto proc = TRY(t->get(p.ProcessID));
    return waitState(proc, p.WaitMS);
  }
  // Every way out of the owner's start reports its outcome, also an
  // exception thrown below (answered as an internal error).
  base::Error outcome = NewRPCError(base::rpc::InternalError, "internal error");
  base::Cleanup finish([&tbl = *t, &p, &begun, &outcome] { tbl.finishWriteStart(p.ProcessID, begun.ws, outcome); });
  auto res = startOwned(begun.ws->ctx, req, p, hash, t, begun.ws);
  outcome = res ? base::Error() : res.error();
  return res;
}

base::Result<base::json::Value> Processes::startOwned(const base::Context& ctx, const Request& req,
                                                      const ProcessStart& p, const std::string& hash,
                                                      const std::shared_ptr<ProcessTable>& t,
                                                      const std::shared_ptr<WriteStart>& ws) {
  auto plan = prepare(ctx, *req.Session, p, req.Client);
  // A cancelled write start answers so whatever the launch made of it.
  if (ws && ws->ctx.Done()) return writeStartCancelled();
  if (!plan) return plan.error();

  std::shared_ptr<Process> proc, existing;
  {
    std::lock_guard lk(t->mu);
    // Another request's write start holds the id (also one registered while
    // this start prepared): the approved command keeps it.
    if (auto it = t->writeStarts.find(p.ProcessID); it != t->writeStarts.end() ? it->second != ws : ws != nullptr)
      return specMismatch();
    if (ws && ws->ctx.Done()) return writeStartCancelled();
    // A session that ended during the preparation has terminated its
    // processes already: nothing may start behind that.
    if (req.Session->stopped()) return NewRPCError(base::rpc::executor::SessionNotActive, "session is not active");
    if (auto it = t->procs.find(p.ProcessID); it != t->procs.end()) {
      // A concurrent identical start won.
      if (it->second->specHash != hash) return specMismatch();
      existing = it->second;
    } else if (t->runningLocked() >= MaxRunningProcesses) {
      return limitReached();
    } else {
      proc = TRY(create(p, *plan));
      proc->specHash = hash;
      proc->filesSession = plan->filesSession;
      t->procs[p.ProcessID] = proc;
    }
  }
  if (existing) return waitState(existing, p.WaitMS);
  if (!proc->filesSession.empty()) opts_.SessionFiles->ProcessStarted(proc->filesSession);
  const int64_t timeoutMS = p.TimeoutMS;
  auto self = shared_from_this();
  if (tasks_.Go([self, t, proc, timeoutMS](const base::Context&) { self->watch(t, proc, timeoutMS); })) {
    // No task for the watcher: stop the process and report its end here.
    (void)proc->signal(SIGKILL);
    watch(t, proc, 0);
  }
  return waitState(proc, p.WaitMS);
}

base::Result<StartPlan> Processes::prepare(const base::Context& ctx, CoreSession& s, const ProcessStart& p,
                                           Client* client) {
  StartPlan plan;
  plan.pc.SessionID = s.ID();
  plan.pc.ProcessID = p.ProcessID;
  if (auto it = p.Metadata.find("agent_session_id"); it != p.Metadata.end()) plan.pc.AgentSessionID = it->second;
  if (!p.Metadata.empty()) plan.pc.Metadata = p.Metadata;
  plan.pc.Client = client;
  plan.runAs = s.runAs();
  const std::string& agent = plan.pc.AgentSessionID;

  if (p.FileTransfer.is_object()) {
    // A transfer runs inside the service: no launch, environment or folder.
    // A download shows the agent session's files first.
    std::string direction;
    json::Fields(p.FileTransfer).Get("direction", direction);
    if (direction == "download" && opts_.SessionFiles && !agent.empty()) {
      if (auto err = opts_.SessionFiles->Prepare(ctx, s.sharedClient(), agent, p.ProcessID))
        core_.log(LogWarn, "session files not shown before a download", err);
      plan.filesSession = agent;
    }
    return plan;
  }
  if (p.PackageInstall.is_object()) {
    TRY(prepareInstall(ctx, s, p, plan));
    return plan;
  }

  auto env = toolEnv(core_.options(), p.Env, plan.runAs);
  if (!env) return invalid(env.error().message());
  plan.env = withEnv(std::move(*env), opts_.Env);
  plan.argv = p.Argv;
  if (!opts_.Launch) {
    auto dir = s.ResolveCwd(p.Cwd);
    if (!dir) return invalid(dir.error().message());
    plan.dir = std::move(*dir);
  }
  if (opts_.SessionFiles && !agent.empty()) {
    if (auto err = opts_.SessionFiles->Prepare(ctx, s.sharedClient(), agent, p.ProcessID))
      return spawnFailed("session files: " + err.message());
    plan.filesSession = agent;
    if (auto view = core_.sessionFiles(); view && view->mirrorsMemory(agent))
      plan.env = withEnv(std::move(plan.env), {{"QEV_MEMORY_DIR", view->MemoryDir(agent)}});
  }
  if (!opts_.Launch) return plan;

  auto defaultCwd = s.ResolveCwd("");
  if (!defaultCwd) return spawnFailed(defaultCwd.error().message());
  LaunchRequest req;
  static_cast<ProcessContext&>(req) = plan.pc;
  req.Argv = plan.argv;
  req.Cwd = p.Cwd;
  req.DefaultCwd = std::move(*defaultCwd);
  req.Env = plan.env;
  req.WriteApproval = p.Approval;
  auto spec = TRY(runLaunch(ctx, opts_.Launch, std::move(req)));
  if (!spec.Argv.empty()) plan.argv = std::move(spec.Argv);
  if (spec.Env) plan.env = std::move(*spec.Env);
  if (!spec.Dir.empty()) {
    if (spec.Dir.front() != '/') return spawnFailed(fmt::format("launch: dir {} is not absolute", base::Quote(spec.Dir)));
    plan.dir = std::move(spec.Dir);
  } else {
    auto dir = s.ResolveCwd(p.Cwd);
    if (!dir) return invalid(dir.error().message());
    plan.dir = std::move(*dir);
  }
  return plan;
}

base::Error Processes::prepareInstall(const base::Context& ctx, CoreSession& s, const ProcessStart& p,
                                      StartPlan& plan) {
  ProcessPackageInstall install;
  json::Fields(p.PackageInstall).Get("manager", install.Manager).Get("packages", install.Packages);
  auto cmd = opts_.PackageInstaller->PackageInstallCommand(p.ProcessID, install);
  if (!cmd) return invalid(cmd.error().message());
  if (cmd->Argv.empty()) return spawnFailed("package installer returned no command");
  if (opts_.Launch) {
    auto defaultCwd = s.ResolveCwd("");
    if (!defaultCwd) return spawnFailed(defaultCwd.error().message());
    LaunchRequest req;
    static_cast<ProcessContext&>(req) = plan.pc;
    req.PackageInstall = install;
    req.Argv = cmd->Argv;
    if (cmd->Env) req.Env = *cmd->Env;
    req.Cwd = cmd->Dir;
    req.DefaultCwd = std::move(*defaultCwd);
    auto spec = runLaunch(ctx, opts_.Launch, std::move(req));
    if (!spec) return spec.error();
    if (!spec->Argv.empty()) cmd->Argv = std::move(spec->Argv);
    if (spec->Env) cmd->Env = std::move(spec->Env);
    if (!spec->Dir.empty()) {
      if (spec->Dir.front() != '/')
        return spawnFailed(fmt::format("launch: dir {} is not absolute", base::Quote(spec->Dir)));
      cmd->Dir = std::move(spec->Dir);
    }
  }
  plan.install = std::move(*cmd);
  return {};
}

base::Result<std::shared_ptr<Process>> Processes::create(const ProcessStart& p, StartPlan& plan) {
  if (p.FileTransfer.is_object()) return startTransfer(p, plan);
  if (p.PackageInstall.is_object()) return startPackageInstall(p, plan);
  std::function<void()> release;
  if (p.GitCredentials) {
    auto grant = opts_.GitCredentials->Grant(p.ProcessID, plan.env);
    if (!grant) return spawnFailed(grant.error().message());
    plan.env = std::move(grant->Env);
    release = std::move(grant->Release);
  }
  auto proc = p.IOMode == "pty" ? spawnPTY(p, plan) : spawnCommand(p, plan, clock());
  if (!proc) {
    if (release) release();
    return spawnFailed(proc.error().message());
  }
  (*proc)->onEnd = std::move(release);
  return proc;
}

base::Result<std::shared_ptr<Process>> Processes::startPackageInstall(const ProcessStart& p, StartPlan& plan) {
  PackageInstallCommand& cmd = *plan.install;
  std::optional<std::vector<std::string>> env = cmd.Env;
  std::optional<RunAs> runAs;
  if (!cmd.Privileged && plan.runAs) {
    runAs = plan.runAs;
    std::map<std::string, std::string> vars;
    if (!runAs->Home.empty()) vars["HOME"] = runAs->Home;
    if (!runAs->User.empty()) vars["USER"] = runAs->User;
    if (!vars.empty()) env = withEnv(env.value_or(std::vector<std::string>{}), vars);
  }
  // The kit's spawn inherits nothing: with no environment from anyone the
  // service's own is handed over explicitly.
  if (!env) env = serviceEnviron();
  StartPlan run{.pc = plan.pc, .dir = cmd.Dir, .argv = cmd.Argv, .env = std::move(*env), .runAs = std::move(runAs)};
  ProcessStart closed = p;
  closed.Stdin = "closed";  // an install never reads input
  auto proc = spawnCommand(closed, run, clock());
  if (!proc) return spawnFailed(proc.error().message());
  return proc;
}

std::shared_ptr<Process> Processes::startTransfer(const ProcessStart& p, const StartPlan& plan) {
  // The transfer outlives the start's answer: its context derives from the
  // capability's, not the request's.
  auto [tctx, cancel] = base::WithCancel(tasks_.Ctx());
  auto proc = std::make_shared<Process>();
  proc->id = p.ProcessID;
  proc->startedAt = clock().Now();
  proc->stderrMode = p.Stderr;
  proc->endStream(true);
  proc->transferDone = std::make_shared<Signal>();
  std::weak_ptr<Process> weak = proc;
  proc->stop = [weak, cancel](const std::string& name) {
    if (auto pr = weak.lock()) {
      std::lock_guard lk(pr->mu);
      // Once the outcome is published the transfer has finished: a late
      // stop must not turn it into a kill.
      if (!pr->transferPublished && pr->stopName.empty()) pr->stopName = name;
    }
    cancel();
  };
  ProcessFileTransfer ft;
  json::Fields(p.FileTransfer).Get("direction", ft.Direction).Get("local_path", ft.LocalPath);
  auto hook = opts_.FileTransfer;
  auto worker = [proc, hook, ft, pc = plan.pc, tctx, cancel](const base::Context&) {
    FileTransferOutcome outcome;
    if (auto* session = dynamic_cast<SessionFileTransferer*>(hook.get()))
      outcome = session->TransferSessionFile(tctx, pc, ft);
    else
      outcome = hook->TransferFile(tctx, pc.ProcessID, ft);
    auto& [result, err] = outcome;
    {
      std::lock_guard lk(proc->mu);
      if (err) proc->out.ring.append(err.message() + "\n");
      proc->out.eof = true;
      // A failure counts as one whatever the result holds.
      proc->transferFailed = static_cast<bool>(err) || result.Err.has_value();
      if (proc->stopName.empty()) proc->fileTransfer = std::move(result);
      proc->transferPublished = true;
      proc->fireChangedLocked();
    }
    cancel();
    proc->transferDone->Raise();
  };
  if (tasks_.Go(worker)) {
    // The capability is closing: the transfer ends as stopped.
    std::lock_guard lk(proc->mu);
    proc->stopName = "SIGKILL";
    proc->out.eof = true;
    proc->transferPublished = true;
    cancel();
    proc->transferDone->Raise();
  }
  return proc;
}

base::Result<std::shared_ptr<Process>> spawnCommand(const ProcessStart& p, const StartPlan& plan, base::Clock& clock) {
  auto proc = std::make_shared<Process>();
  proc->id = p.ProcessID;
  auto cmd = std::make_unique<Command>();
  cmd->Argv = plan.argv;
  cmd->Dir = plan.dir;
  cmd->Env = plan.env;
  cmd->Credential = plan.runAs;
  const bool merged = p.Stderr == "merge";
  auto out = std::make_shared<streamWriter>(proc.get(), false);
  cmd->Stdout = out;
  cmd->Stderr = merged ? std::shared_ptr<OutputWriter>(out) : std::make_shared<streamWriter>(proc.get(), true);
  cmd->Stdin = p.Stdin == "closed" ? base::Stdio::Null() : base::Stdio::Pipe();
  if (auto err = cmd->Start(base::Context::Background()))
    return base::Errorf("spawn {}: {}", plan.argv.front(), err.message());
  proc->pid = cmd->Pid();
  proc->startedAt = clock.Now();
  if (merged) {
    proc->stderrMode = "merge";
    proc->endStream(true);
  }
  if (p.Stdin != "closed")
    proc->input = std::make_shared<ProcessInput>(std::make_shared<base::fs::File>(std::move(cmd->Process()->Stdin())));
  proc->cmd = std::move(cmd);
  return proc;
}

base::Result<std::shared_ptr<Process>> Processes::spawnPTY(const ProcessStart& p, const StartPlan& plan) {
  auto proc = std::make_shared<Process>();
  proc->id = p.ProcessID;
  proc->cmd = std::make_unique<Command>();
  proc->cmd->Argv = plan.argv;
  proc->cmd->Dir = plan.dir;
  proc->cmd->Env = plan.env;
  // Made before the child starts, so that its failure leaves nothing running.
  auto reader = base::PtyReader::New();
  if (!reader) return base::Errorf("spawn {} on a pty: {}", plan.argv.front(), reader.error().message());
  proc->reader = std::move(*reader);
  auto controller = startPTY(*proc->cmd, plan.runAs);
  if (!controller) return base::Errorf("spawn {} on a pty: {}", plan.argv.front(), controller.error().message());
  proc->pid = proc->cmd->Pid();
  proc->startedAt = clock().Now();
  proc->pty = true;
  proc->stderrMode = "merge";
  proc->endStream(true);  // standard error arrives on the terminal
  auto side = std::make_shared<base::fs::File>(std::move(*controller));
  // The input and the pump share the controller side; each lets go of it
  // on its own, and the pump is stopped through its own wake-up.
  proc->input = std::make_shared<ProcessInput>(side);
  auto err = tasks_.Go([proc, side](const base::Context&) {
    proc->reader->Run(
        side->fd(), ProcessChunkBytes, [&proc](std::string_view data) { proc->append(false, data); },
        [&proc] { proc->endStream(false); });
  });
  if (err) {
    (void)proc->signal(SIGKILL);
    return base::Errorf("spawn {} on a pty: {}", plan.argv.front(), err.message());
  }
  return proc;
}

std::pair<int, std::string> Processes::waitForEnd(const std::shared_ptr<Process>& p, const base::Context& waitCtx) {
  std::pair<int, std::string> status = exitStatus(std::nullopt);
  if (base::Process* child = p->cmd ? p->cmd->Process() : nullptr) {
    auto st = child->Wait(waitCtx);
    if (!st && waitCtx.Done() && !tasks_.Ctx().Done()) {
      // The limit passed: SIGTERM, 2 s, then SIGKILL.
      {
        std::lock_guard lk(p->mu);
        if (p->stopReason.empty()) p->stopReason = "timeout";
      }
      base::SignalThenKill([&p](int sig) { return p->signal(sig); },
                           [&st, child](const base::Context& ctx) {
                             st = child->Wait(ctx);
                             return st.has_value();
                           },
                           {.Grace = EndGrace, .Clock = &clock()});
    }
    // Without a status the capability is going away: killed and reaped.
    status = st ? exitStatus(*st) : p->wait(tasks_.Ctx());
  } else if (p->transferDone) {
    std::optional<std::monostate> got;
    bool done = static_cast<bool>(base::WaitAny(waitCtx, {p->transferDone->Case(got)}));
    if (!done && !tasks_.Ctx().Done()) {
      // The limit passed: the transfer is stopped like a command.
      {
        std::lock_guard lk(p->mu);
        if (p->stopReason.empty()) p->stopReason = "timeout";
      }
      // The wait after SIGKILL is the one below.
      base::SignalThenKill([&p](int sig) { return p->signal(sig); },
                           [&p](const base::Context& ctx) { return !p->transferDone->Wait(ctx); },
                           {.Grace = EndGrace, .Final = tasks_.Ctx(), .Clock = &clock()});
    }
    status = p->wait(tasks_.Ctx());
  }
  return status;
}

void Processes::watch(const std::shared_ptr<ProcessTable>& t, const std::shared_ptr<Process>& p, int64_t timeoutMS) {
  // The run-time limit counts from here, after preparation and approval.
  auto [waitCtx, cancelWait] = base::WithCancel(tasks_.Ctx());
  std::optional<base::Timer> limit;
  if (timeoutMS > 0) limit.emplace(std::chrono::milliseconds(timeoutMS), [cancelWait] { cancelWait(); }, clock());
  std::pair<int, std::string> status = waitForEnd(p, waitCtx);
  if (limit) limit->Stop();

  if (!p->filesSession.empty() && opts_.SessionFiles) opts_.SessionFiles->ProcessEnded(p->filesSession);
  if (p->onEnd) p->onEnd();
  // The input closes at once; a PTY's output is still drained below.
  if (p->input) p->input->close();
  const auto& [code, sig] = status;
  json::Value report = json::Value::object();
  {
    std::lock_guard lk(p->mu);
    p->state = p->stopReason == "timeout" ? "failed" : !sig.empty() ? "killed" : "exited";
    if (!sig.empty()) p->exitSignal = sig;
    else p->exitCode = code;
    p->endedAt = clock().Now();
    p->exited->Raise();
    p->fireChangedLocked();
    report["session_id"] = t->sessionID;
    report["process_id"] = p->id;
    report["state"] = p->state;
    if (p->exitCode) report["exit_code"] = *p->exitCode;
    if (p->exitSignal) report["exit_signal"] = *p->exitSignal;
    report["ended_at"] = wireTime(p->endedAt);
    if (p->state == "failed") report["reason"] = p->stopReason;
    report["observed_at"] = wireTime(clock().Now());
  }
  std::vector<std::shared_ptr<Process>> forgotten;
  {
    std::lock_guard lk(t->mu);
    forgotten = t->retainEndedLocked();
  }
  forgotten.clear();
  if (t->client) (void)t->client->Notify(base::Context::Background(), "process.status", report);
  if (p->reader) p->reader->Drain(tasks_.Ctx(), PTYDrainDelay, clock());
}

Capability NewProcessCapability(Core& core, ProcessOptions opts) {
  auto st = std::make_shared<Processes>(core, std::move(opts));
  const bool files = st->hasSessionFiles();
  if (files) core.setSessionFiles(MemoryViewOf(st->sessionFilesManager()));
  Capability cap;
  cap.Advertise = [st](Capabilities& c) { st->advertise(c); };
  cap.SessionScoped = true;
  cap.Methods["process.start"] = [st](const base::Context& ctx, const Request& r) { return st->start(ctx, r); };
  cap.Methods["process.read"] = [st](const base::Context& ctx, const Request& r) { return st->read(ctx, r); };
  cap.Methods["process.write"] = [st](const base::Context& ctx, const Request& r) { return st->write(ctx, r); };
  cap.Methods["process.interrupt"] = [st](const base::Context& ctx, const Request& r) {
    return st->signal(ctx, r, false);
  };
  cap.Methods["process.terminate"] = [st](const base::Context& ctx, const Request& r) {
    return st->signal(ctx, r, true);
  };
  cap.Methods["process.list"] = [st](const base::Context& ctx, const Request& r) { return st->list(ctx, r); };
  if (files) {
    cap.UnscopedMethods["session_files.sync"] = [st](const base::Context& ctx, const Request& r) {
      return st->syncSessionFiles(ctx, r);
    };
  }
  cap.OnSessionEnd = [st](CoreSession& s) { st->sessionEnded(s); };
  cap.Busy = [st](CoreSession& s) { return st->busy(s); };
  return cap;
}

}  // namespace qevexecutor
