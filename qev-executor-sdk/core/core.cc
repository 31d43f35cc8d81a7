#include "qev-executor-sdk/core/core.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/cleanup.h"
#include "base/confined_dir.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/rpc_codes.h"
#include "base/sync.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/tables.h"
#include "qev-executor-sdk/core/bash_tool.h"
#include "qev-executor-sdk/core/file_tools.h"
#include "qev-executor-sdk/core/mcp_supervisor.h"
#include "qev-executor-sdk/core/tool_slot.h"
#include "qev-executor-sdk/core/workspace.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

// Uses are counted, not timed: the least recently used session is the one
// with the smallest count, whatever any clock says.
uint64_t nextUse() {
  static std::atomic<uint64_t> uses{0};
  return ++uses;
}

// The five methods the core or the channel itself serves.
const std::set<std::string, std::less<>>& coreMethods() {
  static const std::set<std::string, std::less<>> m = {"session.assign", "session.stop", "tool.call", "tool.cancel",
                                                       "executor.drain"};
  return m;
}

base::Error coreInvalidParams(std::string message) { return NewRPCError(base::rpc::InvalidParams, std::move(message)); }

std::string absPath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return base::fs::CleanPath(p);
  char buf[4096];
  std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "/";
  return base::fs::CleanPath(cwd + "/" + p);
}

}  // namespace

namespace detail {

void fillDeniedEnv(Tables& t) {
  t.DeniedEnv = {"LD_PRELOAD",          "LD_LIBRARY_PATH", "LD_AUDIT",      "DYLD_INSERT_LIBRARIES",
                 "DYLD_LIBRARY_PATH",   "DYLD_FRAMEWORK_PATH", "NODE_OPTIONS", "PYTHONSTARTUP",
                 "BASH_ENV",            "ENV",             "PERL5OPT",      "RUBYOPT"};
}

}  // namespace detail

bool deniedEnvName(std::string_view name) { return StartupTables().DeniedEnv.contains(base::ToUpperASCII(name)); }

// ---- CoreSession ----

SessionAssignParams CoreSession::Assignment() const {
  std::lock_guard lk(mu_);
  return params_;
}

std::string CoreSession::workspace() const {
  std::lock_guard lk(mu_);
  return workspace_;
}

void CoreSession::pinWorkspace(const std::string& folder) {
  struct stat st{};
  const bool known = ::stat(folder.c_str(), &st) == 0;
  std::lock_guard lk(mu_);
  if (workspace_ != folder) return;  // replaced meanwhile; that one pins itself
  if (known) workspaceID_ = std::pair{st.st_dev, st.st_ino};
  else workspaceID_.reset();
}

base::Error CoreSession::checkWorkspace(const base::fs::ConfinedDir& root) const {
  std::optional<std::pair<dev_t, ino_t>> want;
  {
    std::lock_guard lk(mu_);
    want = workspaceID_;
  }
  if (!want) return {};
  struct stat st{};
  if (::fstat(root.fd(), &st) != 0) return base::PathError("stat", root.path(), base::LastErrno());
  if (st.st_dev != want->first || st.st_ino != want->second)
    return base::Errorf("session workspace {} is no longer the folder it was prepared as", base::Quote(root.path()));
  return {};
}

base::Result<std::string> CoreSession::ResolveCwd(std::string_view cwd) const {
  return resolveCwd(workspace(), workRoots_, cwd);
}

base::Result<std::string> CoreSession::resolve(std::string_view path) const {
  return resolveInWorkspace(workspace(), path);
}

bool CoreSession::isWorkRoot(const std::string& path) const { return qevexecutor::isWorkRoot(workRoots_, path); }

bool CoreSession::enter() {
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  ++active_;
  lastUse_ = nextUse();
  return true;
}

void CoreSession::leave() {
  std::lock_guard lk(mu_);
  --active_;
  lastUse_ = nextUse();
  if (active_ == 0) idle_.Broadcast();
}

void CoreSession::touch() {
  std::lock_guard lk(mu_);
  lastUse_ = nextUse();
}

bool CoreSession::stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

int CoreSession::active() const {
  std::lock_guard lk(mu_);
  return active_;
}

uint64_t CoreSession::lastUse() const {
  std::lock_guard lk(mu_);
  return lastUse_;
}

// ---- NewCore ----

Core::Core(CoreOptions opts) : opts_(std::move(opts)) {
  std::tie(rootCtx_, cancelRoot_) = base::WithCancel(base::Context::Background());
  ledgers_.setLog([this](std::string_view level, const std::string& message, const base::Error& err) {
    log(level, message, err);
  });
}

Core::~Core() {
  cancelRoot_();
  tasks_.Cancel();
  tasks_.Wait();
}

std::vector<LocalSessionMount> CoreSession::sessionMounts() const {
  std::lock_guard lk(mu_);
  return mounts_;
}

void CoreSession::setMounts(std::vector<LocalSessionMount> mounts) {
  std::lock_guard lk(mu_);
  mounts_ = std::move(mounts);
}

base::Result<std::shared_ptr<Core>> NewCore(CoreOptions opts) {
  if (opts.WorkRoot.empty()) return base::New("qevexecutor: CoreOptions.WorkRoot is required");
  opts.WorkRoot = absPath(opts.WorkRoot);
  TRY(base::fs::MkdirAll(opts.WorkRoot, 0700));
  if (opts.OutsideFiles && !opts.FileAccess)
    return base::New("qevexecutor: CoreOptions.OutsideFiles requires FileAccess");
  if (!opts.ToolOutputDir.empty()) opts.ToolOutputDir = absPath(opts.ToolOutputDir);
  if (opts.MaxSessions <= 0) opts.MaxSessions = 16;
  if (opts.MaxSessionsPerBrain <= 0 || opts.MaxSessionsPerBrain > opts.MaxSessions)
    opts.MaxSessionsPerBrain = opts.MaxSessions;
  if (opts.MaxMCPServersPerSession <= 0) opts.MaxMCPServersPerSession = 4;
  if (opts.BashTimeout <= base::Duration::zero()) opts.BashTimeout = std::chrono::minutes(10);
  if (opts.MaxOutputBytes <= 0) opts.MaxOutputBytes = 1048576;
  if (opts.InlineResultBytes <= 0) opts.InlineResultBytes = 49152;
  if (!opts.DenyEnv) opts.DenyEnv = [](std::string_view) { return false; };
  for (const auto& alias : opts.WorkRootAliases) {
    if (alias.empty() || alias.front() != '/')
      return base::Errorf("qevexecutor: CoreOptions.WorkRootAliases {} is not absolute", base::Quote(alias));
  }
  for (const auto& [name, _] : opts.Env) {
    if (opts.DenyEnv(name)) return base::Errorf("qevexecutor: CoreOptions.Env {} is denied by DenyEnv", name);
  }
  std::shared_ptr<Core> core(new Core(std::move(opts)));
  core->workRoots_.push_back(core->opts_.WorkRoot);
  for (const auto& a : core->opts_.WorkRootAliases) core->workRoots_.push_back(a);
  // The built-in plug-ins, where the options bring none. They hold the core
  // that keeps them.
  CoreOptions& o = core->opts_;
  if (!o.BashTool) o.BashTool = bashTool(*core);
  if (!o.SuperviseMCP) o.SuperviseMCP = mcpSupervisor(*core);
  if (!o.FileTool) {
    o.FileTool = [c = core.get()](const base::Context& ctx, CoreSession& s, const ToolCallParams& call,
                                  const ToolInput& in) { return serveFileTool(*c, ctx, s, call, in); };
  }
  return core;
}

void Core::log(std::string_view level, std::string message, base::Error err) const {
  if (opts_.OnLog) opts_.OnLog(LogEvent{.Level = std::string(level), .Message = std::move(message), .Err = err});
}

std::shared_ptr<Client> Core::attachedClient(std::string_view brain) {
  std::lock_guard lk(mu_);
  auto it = brains_.find(std::string(brain));
  return it == brains_.end() ? nullptr : it->second;
}

// ---- Workspaces and accounts ----

std::string Core::workspace(std::string_view brain, std::string_view id) const {
  if (opts_.Workspace) return opts_.Workspace(brain, id);
  return workspaceFolder(opts_.WorkRoot, brain, id);
}

base::Result<std::optional<RunAs>> Core::sessionRunAs(const CoreKey& key, std::string_view brain,
                                                      const SessionAssignParams& params) {
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second->runAs_;
  }
  if (opts_.SessionRunAs) {
    auto r = opts_.SessionRunAs(brain, params);
    if (!r) return base::Wrap(r.error(), "session identity");
    return *r;
  }
  return opts_.RunAs;
}

base::Error Core::createWorkspace(const std::string& folder, const std::optional<RunAs>& runAs) const {
  return qevexecutor::createWorkspace(folder, runAs, static_cast<bool>(opts_.SessionRunAs));
}

// ---- Sessions ----

std::shared_ptr<CoreSession> Core::session(std::string_view brain, std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(CoreKey{std::string(brain), std::string(id)});
  return it == sessions_.end() ? nullptr : it->second;
}

bool Core::Touch(std::string_view brain, std::string_view id) {
  auto s = session(brain, id);
  if (!s) return false;
  s->touch();
  return true;
}

size_t Core::brainCount(const std::string& brain) const {
  size_t n = 0;
  for (const auto& [k, _] : sessions_) {
    if (k.brain == brain) ++n;
  }
  return n;
}

std::shared_ptr<CoreSession> Core::newSession(const CoreKey& key, std::string workspace, std::optional<RunAs> runAs,
                                              std::shared_ptr<Client> client, const SessionAssignParams& params,
                                              bool local) {
  auto s = std::make_shared<CoreSession>();
  std::lock_guard slk(s->mu_);  // not shared yet: taken for the analysis
  s->key_ = key;
  std::tie(s->ctx_, s->cancel_) = base::WithCancel(rootCtx_);
  s->workspace_ = std::move(workspace);
  if (!local) s->workRoots_ = workRoots_;
  s->client_ = std::move(client);
  s->params_ = params;
  s->outside_ = opts_.OutsideFiles;
  s->runAs_ = std::move(runAs);
  s->lastUse_ = nextUse();
  sessions_[key] = s;
  return s;
}

bool Core::envAllowed(std::string_view name) const { return !deniedEnvName(name) && !opts_.DenyEnv(name); }

base::Error Core::checkMCPEnv(const MCPServerConfig& server) const {
  const auto key = base::Quote(server.ServerKey);
  const auto& t = server.Transport;
  // A name holding '=' or NUL would smuggle a denied variable past the check below.
  auto badName = [](const std::string& name) {
    return name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos;
  };
  for (const auto& [name, value] : t.Env) {
    if (badName(name)) return base::Errorf("mcp server {}: env has an invalid name", key);
    if (value.starts_with("secret:"))
      return base::Errorf("mcp server {}: env {} is a secret: reference, which this executor cannot resolve", key,
                          name);
    if (!envAllowed(name)) return base::Errorf("mcp server {}: env {} is not allowed", key, name);
  }
  if (!t.SecretEnv.empty() && t.Type != "stdio")
    return base::Errorf("mcp server {}: secret_env is only supported for stdio servers", key);
  for (const auto& [name, _] : t.SecretEnv) {
    if (t.Env.contains(name)) return base::Errorf("mcp server {}: secret_env {} is also set in env", key, name);
    if (badName(name)) return base::Errorf("mcp server {}: secret_env has an invalid name", key);
    if (!envAllowed(name)) return base::Errorf("mcp server {}: secret_env {} is not allowed", key, name);
  }
  return {};
}

base::Result<SessionAssignResult> Core::assign(const std::string& brain, Client* client,
                                               const SessionAssignParams& params) {
  if (params.SessionID.empty() || params.Lease.Token.empty())
    return coreInvalidParams("session_id and lease.token are required");
  if (params.MCPServers.size() > static_cast<size_t>(opts_.MaxMCPServersPerSession))
    return coreInvalidParams("too many mcp_servers");
  for (const auto& server : params.MCPServers) {
    if (server.ConnectionOrigin != "environment") continue;
    if (auto err = checkMCPEnv(server)) return coreInvalidParams(err.message());
  }
  const CoreKey key{brain, params.SessionID};
  auto runAs = TRY(sessionRunAs(key, brain, params));
  const SessionAssignResult accepted{.Accepted = true, .SessionID = params.SessionID};
  std::shared_ptr<CoreSession> s;
  for (;;) {
    enum { closed, live, full, made } what;
    std::shared_ptr<CoreSession> found;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        what = closed;
      } else if (auto it = sessions_.find(key); it != sessions_.end()) {
        found = it->second;
        what = live;
      } else if (sessions_.size() >= static_cast<size_t>(opts_.MaxSessions) ||
                 brainCount(brain) >= static_cast<size_t>(opts_.MaxSessionsPerBrain)) {
        what = full;
      } else {
        auto bc = brains_.find(brain);
        std::shared_ptr<Client> owner = bc != brains_.end() && bc->second.get() == client ? bc->second : nullptr;
        s = newSession(key, workspace(brain, params.SessionID), runAs, owner, params, false);
        what = made;
      }
    }
    if (what == closed) return SessionAssignResult{.Accepted = false, .SessionID = params.SessionID};
    if (what == live) {
      if (opts_.OnAssign) {
        if (auto err = opts_.OnAssign(*found, params)) return coreInvalidParams(err.message());
      }
      std::lock_guard slk(found->mu_);
      found->params_.Metadata = params.Metadata;
      found->lastUse_ = nextUse();
      return accepted;
    }
    if (what == full) {
      TRY(makeRoom(brain, true));
      continue;
    }
    break;
  }
  if (opts_.OnAssign) {
    if (auto err = opts_.OnAssign(*s, params)) {
      stop(brain, params.SessionID);
      return coreInvalidParams(err.message());
    }
  }
  if (auto err = createWorkspace(s->workspace(), runAs)) {
    stop(brain, params.SessionID);
    return base::Wrap(err, "create workspace");
  }
  s->pinWorkspace(s->workspace());
  if (auto err = tasks_.Go([this, s](const base::Context&) { prepare(s); })) {
    stop(brain, params.SessionID);
    return err;
  }
  return accepted;
}

std::vector<Capability> Core::capabilitiesCopy() {
  std::lock_guard lk(mu_);
  return capabilities_;
}

base::Error Core::makeRoom(const std::string& brain, bool perBrain) {
  for (;;) {
    std::vector<std::shared_ptr<CoreSession>> candidates;
    base::Error verdict;
    {
      std::lock_guard lk(mu_);
      const bool totalFull = sessions_.size() >= static_cast<size_t>(opts_.MaxSessions);
      const bool brainFull = perBrain && brainCount(brain) >= static_cast<size_t>(opts_.MaxSessionsPerBrain);
      if (!totalFull && !brainFull) return {};
      verdict = NewRPCError(base::rpc::executor::Busy,
                            totalFull ? "executor is at its session capacity"
                                      : "this harness is at its session capacity on the executor",
                            JSONRPCErrorData{.Retryable = true});
      for (const auto& [k, s] : sessions_) {
        if (totalFull || k.brain == brain) candidates.push_back(s);
      }
    }
    std::vector<std::pair<uint64_t, std::shared_ptr<CoreSession>>> order;
    for (auto& c : candidates) order.emplace_back(c->lastUse(), c);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bool released = false;
    for (auto& [_, c] : order) {
      if (release(c)) {
        released = true;
        break;
      }
    }
    if (!released) return verdict;
  }
}

bool Core::release(const std::shared_ptr<CoreSession>& s) {
  if (!s->client_) return false;
  auto caps = capabilitiesCopy();
  for (const auto& cap : caps) {
    if (cap.Busy && cap.Busy(*s)) return false;
  }
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(s->key_);
    if (it == sessions_.end() || it->second != s) return false;
    std::lock_guard slk(s->mu_);
    if (s->stopped_ || s->active_ > 0) return false;
    sessions_.erase(it);
    s->stopped_ = true;
  }
  teardown(s, caps);
  log(LogInfo, "session " + s->ID() + " released: idle while the executor was full; its next session.assign opens it again");
  return true;
}

void Core::teardown(const std::shared_ptr<CoreSession>& s, const std::vector<Capability>& caps) {
  // The computer frames of the session are forgotten by the computer tools'
  // own OnSessionEnd once they land.
  s->cancel_();
  for (const auto& cap : caps) {
    if (cap.OnSessionEnd) cap.OnSessionEnd(*s);
  }
  std::lock_guard lk(s->mu_);
  while (s->active_ != 0) s->idle_.Wait(s->mu_);
}

bool Core::stop(const std::string& brain, const std::string& id) {
  std::shared_ptr<CoreSession> s;
  std::vector<Capability> caps;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(CoreKey{brain, id});
    if (it == sessions_.end()) return false;
    s = it->second;
    sessions_.erase(it);
    caps = capabilities_;
  }
  {
    std::lock_guard slk(s->mu_);
    s->stopped_ = true;
  }
  teardown(s, caps);
  return true;
}

bool Core::end(const std::string& brain, const std::string& id, const std::string& reason) {
  auto s = session(brain, id);
  if (!s) return false;
  auto err = tasks_.Go([this, brain, id, reason, client = s->client_](const base::Context&) {
    if (!stop(brain, id) || !client) return;
    auto r = client->SessionEnded(base::Context::Background(), SessionEndedParams{.SessionID = id, .Reason = reason});
    if (!r) log(LogWarn, "session.ended for " + id + " was not accepted", r.error());
  });
  if (err) {
    // The core is being destroyed: stop here, silently.
    stop(brain, id);
  }
  return true;
}

void Core::prepare(std::shared_ptr<CoreSession> s) {
  const auto params = s->Assignment();
  struct firstStarts {
    base::Mutex mu;
    int remaining GUARDED_BY(mu) = 0;
    base::Notify all;
  };
  auto starts = std::make_shared<firstStarts>();
  for (const auto& server : params.MCPServers) {
    if (server.ConnectionOrigin != "environment") continue;
    const auto& t = server.Transport;
    if (t.Type == "stdio" && !t.Command.empty()) {
      if (!s->enter()) return;
      {
        std::lock_guard lk(starts->mu);
        ++starts->remaining;
      }
      auto once = std::make_shared<std::once_flag>();
      auto firstStarted = [starts, once] {
        std::call_once(*once, [&] {
          std::lock_guard lk(starts->mu);
          if (--starts->remaining == 0) starts->all.Signal();
        });
      };
      auto err = tasks_.Go([this, s, server, firstStarted](const base::Context&) {
        if (opts_.SuperviseMCP) {
          opts_.SuperviseMCP(s->ctx_, s, server, firstStarted);
        }
        firstStarted();
        s->leave();
      });
      if (err) {
        firstStarted();
        s->leave();
      }
      continue;
    }
    if (s->client_) {
      json::Value status = {{"session_id", s->ID()},
                            {"status", "error"},
                            {"detail", "mcp_unavailable: " + server.ServerKey + ": only stdio is supported"}};
      (void)s->client_->Notify(s->ctx_, "session.status", status);
    }
  }
  bool waiting;
  {
    std::lock_guard lk(starts->mu);
    waiting = starts->remaining > 0;
  }
  if (waiting) (void)base::WaitAny(s->ctx_, {starts->all});
  if (s->ctx_.Done() || !s->client_) return;
  json::Value ready = {{"session_id", s->ID()}, {"work_id", params.WorkID}, {"lease_token", params.Lease.Token}};
  Ack ack;
  if (auto err = s->client_->CallRetrying(s->ctx_, "session.ready", ready, &ack))
    log(LogWarn, "session.ready for " + s->ID() + " was not accepted", err);
}

void Core::Close() {
  std::vector<CoreKey> keys;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (const auto& [k, _] : sessions_) keys.push_back(k);
  }
  base::TaskGroup stops;
  for (const auto& k : keys) {
    if (stops.Go([this, k](const base::Context&) { stop(k.brain, k.session); })) stop(k.brain, k.session);
  }
  stops.Wait();
  background_.killAll();
}

// ---- Registry ----

base::Error Core::Register(Capability cap) {
  std::lock_guard lk(mu_);
  if (!brains_.empty()) return base::New("qevexecutor: register capabilities before Attach");
  std::map<std::string, RegisteredMethod> collected;
  for (const auto& [name, h] : cap.Methods) collected[name] = RegisteredMethod{h, cap.SessionScoped};
  for (const auto& [name, h] : cap.UnscopedMethods) {
    if (collected.contains(name)) return base::Errorf("qevexecutor: method {} is registered twice", name);
    collected[name] = RegisteredMethod{h, false};
  }
  for (const auto& [name, _] : collected) {
    if (methods_.contains(name)) return base::Errorf("qevexecutor: method {} is already registered", name);
    if (coreMethods().contains(name)) return base::Errorf("qevexecutor: method {} is served by the core", name);
  }
  for (auto& [name, reg] : collected) methods_[name] = std::move(reg);
  capabilities_.push_back(std::move(cap));
  return {};
}

qevexecutor::Capabilities Core::Capabilities() {
  qevexecutor::Capabilities c;
  c.Shell = ShellCapability{.Enabled = true};
  c.Files = FilesCapability{.Enabled = true, .ReadRoots = {opts_.WorkRoot}, .WriteRoots = {opts_.WorkRoot}};
  c.MCP = json::Value{{"stdio", true}, {"secret_env", true}, {"max_servers", opts_.MaxMCPServersPerSession}};
  ComputerUseBackend* backend = opts_.ComputerUse.get();
  c.ComputerUse = backend != nullptr;
  c.BrowserUse = opts_.AdvertiseBrowserUse && browserAvailable(backend);
  c.ComputerWindows = computerWindowsAvailable(backend);
  std::lock_guard lk(mu_);
  for (const auto& cap : capabilities_) {
    if (cap.Advertise) cap.Advertise(c);
  }
  return c;
}

base::Error Core::Attach(const std::string& brain, std::shared_ptr<Client> client) {
  if (!validSessionID(brain)) return base::Errorf("qevexecutor: invalid brain name {}", base::Quote(brain));
  if (!client) return base::New("qevexecutor: Attach needs a client");
  std::map<std::string, RegisteredMethod> methods;
  {
    std::lock_guard lk(mu_);
    if (brains_.contains(brain)) return base::Errorf("qevexecutor: brain {} is already attached", base::Quote(brain));
    brains_[brain] = client;
    methods = methods_;
  }
  Client* c = client.get();
  c->OnSessionAssign([this, brain, c](const base::Context&, const SessionAssignParams& p) { return assign(brain, c, p); });
  c->OnSessionStop([this, brain](const base::Context&, const SessionStopParams& p) -> base::Result<SessionStopResult> {
    if (!end(brain, p.SessionID, "stopped"))
      return NewRPCError(base::rpc::executor::SessionNotActive, "session is not active");
    return SessionStopResult{.Stopped = true};
  });
  c->OnToolCallAccept([this, brain](const ToolCallParams& call) { return acceptToolCall(brain, call); });
  auto run = [this, brain](const base::Context& ctx, const ToolContext& tc) -> base::Result<ToolOutput> {
    auto res = toolCall(ctx, brain, tc.Call);
    ToolOutput out{.Content = std::move(res.Content), .IsError = res.IsError, .Artifacts = std::move(res.Artifacts)};
    if (res.Outcome != "succeeded") out.Outcome = res.Outcome;
    return out;
  };
  Handle<BashInput>(c->Tools.Bash, [run](const base::Context& ctx, const BashInput&, const ToolContext& tc) { return run(ctx, tc); });
  Handle<ReadInput>(c->Tools.Read, [run](const base::Context& ctx, const ReadInput&, const ToolContext& tc) { return run(ctx, tc); });
  Handle<WriteInput>(c->Tools.Write, [run](const base::Context& ctx, const WriteInput&, const ToolContext& tc) { return run(ctx, tc); });
  Handle<EditInput>(c->Tools.Edit, [run](const base::Context& ctx, const EditInput&, const ToolContext& tc) { return run(ctx, tc); });
  Handle<GlobInput>(c->Tools.Glob, [run](const base::Context& ctx, const GlobInput&, const ToolContext& tc) { return run(ctx, tc); });
  Handle<GrepInput>(c->Tools.Grep, [run](const base::Context& ctx, const GrepInput&, const ToolContext& tc) { return run(ctx, tc); });
  if (opts_.ComputerUse) {
    auto computer = [this, brain](const base::Context& ctx, const ToolCallParams& call,
                                  const ProgressFunc&) -> base::Result<ToolResultParams> {
      return toolCall(ctx, brain, call);
    };
    c->SetToolHandler("computer_observe", computer);
    c->SetToolHandler("computer_action", computer);
  }
  c->AfterToolResult([this, brain](const ToolCallParams& call) { afterToolResult(brain, call); });
  c->OnSessionsLost([this, brain](const std::vector<std::string>& ids) { sessionsLost(ids, brain); });
  for (const auto& [method, reg] : methods) {
    c->OnRequest(method, [this, brain, c, method, reg](const base::Context& ctx, const json::RawValue& params) {
      return serve(brain, c, method, reg, ctx, params);
    });
  }
  return {};
}

void Core::afterToolResult(const std::string& brain, const ToolCallParams& call) {
  if (!opts_.EndAfterToolCall) return;
  auto s = session(brain, call.SessionID);
  if (!s) return;
  if (opts_.EndAfterToolCall(s->Assignment())) end(brain, call.SessionID, "completed");
}

void Core::sessionsLost(const std::vector<std::string>& ids, const std::string& brain) {
  for (const auto& id : ids) {
    if (stop(brain, id)) log(LogInfo, "session " + id + " stopped: executor lease expired");
  }
}

// ---- Serving ----

base::Result<json::Value> Core::serve(const std::string& brain, Client* client, const std::string& method,
                                      const RegisteredMethod& reg, const base::Context& ctx,
                                      const json::RawValue& params) {
  Request req{.Brain = brain, .Method = method, .ID = RequestIDFrom(ctx), .Params = params, .Client = client};
  if (!reg.sessionScoped) return reg.handler(ctx, req);
  const base::Error invalid = NewRPCError(base::rpc::InvalidParams, "invalid params");
  if (params.empty()) return invalid;
  auto members = json::SplitObject(params.bytes());
  if (!members) return invalid;
  std::string id;
  if (const json::RawValue* sid = json::FindMember(*members, "session_id"); sid && !sid->IsNull()) {
    auto v = sid->Parse();
    if (!v || !v->is_string()) return invalid;
    id = v->get<std::string>();
  }
  auto s = id.empty() ? nullptr : session(brain, id);
  if (!s || !s->enter()) return NewRPCError(base::rpc::executor::SessionNotActive, "session is not active");
  req.Session = s;
  auto [hctx, cancel] = base::WithCancel(ctx);
  // A handler that throws still leaves the session, or its stop would wait
  // for it forever.
  base::Cleanup leave([&s = *s, &cancel = cancel] {
    cancel();
    s.leave();
  });
  auto reg2 = s->ctx_.OnDone([cancel] { cancel(); });
  auto res = reg.handler(hctx, req);
  reg2.Stop();
  return res;
}

base::Error Core::acceptToolCall(const std::string& brain, const ToolCallParams& call) {
  auto s = session(brain, call.SessionID);
  if (!s) return NewRPCError(base::rpc::executor::SessionNotActive, "session is not active");
  s->touch();
  const bool core = std::ranges::find(coreTools(), call.Tool) != coreTools().end();
  const bool computer = opts_.ComputerUse && (call.Tool == "computer_observe" || call.Tool == "computer_action");
  if (!core && !computer)
    return NewRPCError(base::rpc::executor::CapabilityUnavailable, "capability_unavailable",
                       JSONRPCErrorData{.Capability = "tool:" + call.Tool});
  return {};
}

ToolResultParams Core::toolCall(const base::Context& ctx, const std::string& brain, const ToolCallParams& call) {
  auto s = session(brain, call.SessionID);
  if (!s) return FailedToolResult(call, "session_not_active: the session is not assigned to this harness");
  if (!s->enter()) return FailedToolResult(call, "session_not_active: the session is stopping");
  auto [cctx, cancel] = base::WithCancel(ctx);
  auto watch = s->ctx_.OnDone([cancel] { cancel(); });
  ToolResultParams res;
  ToolInput input;
  if (auto err = decodeToolInput("tool", call.Input, input); err) {
    res = FailedToolResult(call, err.message());  // "invalid tool input: ..."
  } else {
    base::Clock& clock = opts_.Clock ? *opts_.Clock : base::RealClock();
    const base::TimePoint start = clock.Now();
    base::Result<ToolOutput> out = base::New("");
    const bool computer = call.Tool == "computer_observe" || call.Tool == "computer_action";
    if (call.Tool == "bash" && opts_.BashTool) {
      out = opts_.BashTool(cctx, *s, call, input);
    } else if (call.Tool != "bash" && std::ranges::find(coreTools(), call.Tool) != coreTools().end() &&
               opts_.FileTool) {
      out = opts_.FileTool(cctx, *s, call, input);
    } else if (computer && opts_.ComputerUse && opts_.ComputerTool) {
      out = opts_.ComputerTool(cctx, *s, call, input);
    } else {
      out = base::Errorf("capability_unavailable: tool {} is not supported", base::Quote(call.Tool));
    }
    if (!out) {
      res = FailedToolResult(call, out.error().message());
    } else {
      res.SessionID = call.SessionID;
      res.ToolCallID = call.ToolCallID;
      res.Outcome = out->Outcome.empty() ? "succeeded" : out->Outcome;
      res.IsError = out->IsError;
      res.Content = std::move(out->Content);
      res.Artifacts = std::move(out->Artifacts);
    }
    // Never below zero, whatever the wall clock did meanwhile.
    res.DurationMS = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count());
  }
  watch.Stop();
  cancel();
  s->leave();
  return res;
}

// ---- Local agent sessions ----

base::Error Core::openLocal(const std::string& brain, const std::string& id, const std::string& folder) {
  const CoreKey key{brain, id};
  SessionAssignParams only{.SessionID = id};
  auto runAs = TRY(sessionRunAs(key, brain, only));
  std::shared_ptr<CoreSession> opened;
  for (;;) {
    bool full = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return NewRPCError(base::rpc::executor::Unavailable, "executor is shutting down");
      if (auto it = sessions_.find(key); it != sessions_.end()) {
        std::lock_guard slk(it->second->mu_);
        it->second->workspace_ = folder;
        it->second->lastUse_ = nextUse();
        opened = it->second;
      }
      full = !opened && sessions_.size() >= static_cast<size_t>(opts_.MaxSessions);
      if (!opened && !full) opened = newSession(key, folder, runAs, nullptr, only, true);
      if (opened) break;
    }
    TRY(makeRoom(brain, false));
  }
  opened->pinWorkspace(folder);
  return {};
}

std::string Core::bashOutputDir(std::string_view id) const {
  if (opts_.ToolOutputDir.empty()) return "";
  auto d = base::crypto::Sha256(id);
  std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
  return opts_.ToolOutputDir + "/" + hex;
}

void Core::closeLocalSession(const std::string& id) {
  background_.killSession(id);
  if (auto dir = bashOutputDir(id); !dir.empty()) {
    // The session's commands may own the folder and change it meanwhile: it
    // is removed by descriptor, never following a link.
    auto [parent, name] = base::fs::SplitPath(dir);
    base::Error err;
    if (auto root = base::fs::ConfinedDir::Open(parent)) {
      err = root->RemoveAll(name);
    } else if (!base::Is(root.error(), base::Errno(ENOENT))) {
      err = root.error();
    }
    if (err) log(LogWarn, "the output folder of session " + id + " could not be removed", err);
  }
  stop("acp", id);
  ledgers_.dropLedgers(id);
}

void Core::suspendLocalSession(const std::string& id) {
  stop("acp", id);
  ledgers_.forgetLedgers(id);
}

// ---- File tools: commit hook and session mounts ----

void Core::SetFileCommitHook(FileCommitHook hook) {
  std::lock_guard lk(mu_);
  fileCommitHook_ = std::move(hook);
}

FileCommitHook Core::fileCommitHook() {
  std::lock_guard lk(mu_);
  return fileCommitHook_;
}

base::Error Core::setLocalMounts(const std::string& sessionID, const std::string& root,
                                 const std::optional<std::vector<std::string>>& names) {
  auto s = session("acp", sessionID);
  if (!s) return base::New("the session is not open");
  std::vector<LocalSessionMount> mounts;
  if (!root.empty()) mounts = TRY(sessionMountsFor(root, sessionID, names));
  s->setMounts(std::move(mounts));
  return {};
}

}  // namespace qevexecutor
