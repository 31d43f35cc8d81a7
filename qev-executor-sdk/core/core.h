// The executor core: the agent sessions that run on this computer, per
// brain (the executor channel's client attaches as "cloud", local agents
// live under "acp"), within their limits, with their workspaces, run-as
// accounts and per-session values; the capabilities that extend it and the
// requests and tool calls it serves on an attached client.
//
//   auto core = TRY(qevexecutor::NewCore({.WorkRoot = dir}));
//   TRY(core->Register({.Methods = {{"process.start", start}}, .SessionScoped = true}));
//   caps = core->Capabilities();                 // into the client's registration
//   TRY(core->Attach("cloud", client));
//   ...
//   core->Close();
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/confined_dir.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/records.h"
#include "qev-executor-sdk/channel/tool_route.h"
#include "qev-executor-sdk/core/background.h"
#include "qev-executor-sdk/core/computer_use.h"
#include "qev-executor-sdk/core/mounts.h"
#include "qev-executor-sdk/core/run_as.h"
#include "qev-executor-sdk/core/tools.h"
#include "qev-executor-sdk/core/turn_ledger.h"

namespace qevexecutor {

class Core;
class CoreSession;

// Records of the launch and file-access hooks, defined with the bash and
// file tools.
struct LaunchRequest;
struct LaunchSpec;
struct FileAccessRequest;
using LaunchFunc = std::function<base::Result<LaunchSpec>(const base::Context&, const LaunchRequest&)>;
using FileAccessFunc = std::function<base::Error(const base::Context&, const FileAccessRequest&)>;
// Wraps every file write: runs commit once and returns its result (maybe
// inside a lock of the agent session), or refuses without running it.
using FileCommitHook = std::function<base::Error(const base::Context&, const std::string& agentSessionID,
                                                 const std::function<base::Error()>& commit)>;

// What the core asks of the service's session files manager, which the
// process capability hands it (setSessionFiles).
class SessionFilesView {
 public:
  virtual ~SessionFilesView() = default;
  // Whether the manager mirrors memory stores for this agent session.
  virtual bool mirrorsMemory(std::string_view sessionID) = 0;
  // <root>/<session id>/memory
  virtual std::string MemoryDir(std::string_view sessionID) = 0;
};

// What the tool dispatch hands a tool run: the call, its decoded input and
// the session it runs in.
using CoreToolFunc = std::function<base::Result<ToolOutput>(const base::Context&, CoreSession&,
                                                           const ToolCallParams&, const ToolInput&)>;
// One stdio MCP server's supervision: called between enter and leave of the
// session, it must call firstStarted once and return when the session's
// context ends.
using McpSupervisorFunc = std::function<void(const base::Context&, const std::shared_ptr<CoreSession>&,
                                             const MCPServerConfig&, const std::function<void()>& firstStarted)>;

struct CoreOptions {
  std::string WorkRoot;                      // required; made absolute and created 0700
  std::vector<std::string> WorkRootAliases;  // each absolute
  // Replaces the workspace path rule.
  std::function<std::string(std::string_view brain, std::string_view sessionID)> Workspace;
  int MaxSessions = 0;              // 16 when 0 or less
  int MaxSessionsPerBrain = 0;      // MaxSessions when 0 or less, or above it
  int MaxMCPServersPerSession = 0;  // 4 when 0 or less
  base::Duration BashTimeout{0};    // 10 min when 0 or less
  int64_t MaxOutputBytes = 0;       // 1 MiB when 0 or less
  int64_t InlineResultBytes = 0;    // 48 KiB when 0 or less
  std::shared_ptr<ComputerUseBackend> ComputerUse;
  bool AdvertiseBrowserUse = false;
  std::function<base::Result<ComputerVisionAnswer>(const base::Context&, const ComputerVisionQuery&)> ComputerVision;
  std::map<std::string, std::string> Env;  // no name DenyEnv refuses
  std::function<bool(std::string_view name)> DenyEnv;
  std::optional<qevexecutor::RunAs> RunAs;  // when SessionRunAs is not set
  std::function<base::Result<std::optional<qevexecutor::RunAs>>(std::string_view brain, const SessionAssignParams&)>
      SessionRunAs;
  LaunchFunc Launch;
  FileAccessFunc FileAccess;
  bool OutsideFiles = false;  // needs FileAccess
  std::string ToolOutputDir;  // made absolute when set; not created
  std::function<bool(const SessionAssignParams&)> EndAfterToolCall;
  std::function<base::Error(CoreSession&, const SessionAssignParams&)> OnAssign;
  std::function<void(const LogEvent&)> OnLog;
  base::Clock* Clock = nullptr;  // MCP restart delays, tool call durations; the real clock when none

  // Plug-ins. The bash tool, the file-tool dispatcher (read, write, edit,
  // glob, grep) and the stdio MCP supervision replace the built-in ones when
  // set (NewCore fills in the built-in ones); the computer tools have none.
  CoreToolFunc BashTool;
  CoreToolFunc FileTool;
  CoreToolFunc ComputerTool;
  McpSupervisorFunc SuperviseMCP;
  // The computer tools' preparation and preflight of a local agent's call:
  // none when it passes, else the refusal. Unset: every call passes.
  std::function<std::optional<RouteResult>(const base::Context&, const std::string& brain, const std::string& sessionID,
                                           const std::string& tool, const std::map<std::string, base::json::Value>&)>
      ComputerCheck;
  // Whether a computer tool call needs the person's approval. Unset: it
  // does (no approver).
  std::function<bool(const base::Context&, const std::string& sessionID, const std::string& tool,
                     const std::map<std::string, base::json::Value>&)>
      ComputerNeedsApproval;
};

// One incoming request for a registered capability method.
struct Request {
  std::string Brain;
  std::string Method;
  std::string ID;  // the JSON-RPC id, empty when the channel gives none
  base::json::RawValue Params;
  std::shared_ptr<CoreSession> Session;  // session-scoped methods only
  qevexecutor::Client* Client = nullptr;
};

// A result (any JSON value) or an error; an RPCError is answered unchanged,
// any other error as -32603 with its text.
using Handler = std::function<base::Result<base::json::Value>(const base::Context&, const Request&)>;

// A plug-in of the core. Every field may be left empty.
struct Capability {
  std::function<void(Capabilities&)> Advertise;  // runs under the core lock: must not call the core
  std::map<std::string, Handler> Methods;        // session-scoped when SessionScoped
  bool SessionScoped = false;
  std::map<std::string, Handler> UnscopedMethods;
  std::function<void(CoreSession&)> OnSessionEnd;  // once per session that stops
  std::function<bool(CoreSession&)> Busy;          // true: not evicted
};

struct CoreKey {
  std::string brain;
  std::string session;
  friend auto operator<=>(const CoreKey&, const CoreKey&) = default;
};

class CoreSession {
 public:
  const std::string& ID() const { return key_.session; }
  const std::string& Brain() const { return key_.brain; }
  // A copy of the stored session.assign parameters.
  SessionAssignParams Assignment() const EXCLUDES(mu_);
  // The value stored under key; when none, create() runs (under the
  // session's lock) and its result is stored and returned.
  template <class T>
  std::shared_ptr<T> Value(const std::string& key, const std::function<std::shared_ptr<T>()>& create)
      EXCLUDES(mu_) {
    std::lock_guard lk(mu_);
    auto& slot = values_[key];
    if (!slot) slot = create();
    return std::static_pointer_cast<T>(slot);
  }
  // A working directory kept inside the workspace after following links;
  // the work root (or an alias) means the workspace.
  base::Result<std::string> ResolveCwd(std::string_view cwd) const;

  // ---- Within the SDK ----
  std::string workspace() const EXCLUDES(mu_);
  // Records the device and inode of folder, the workspace as prepared.
  void pinWorkspace(const std::string& folder) EXCLUDES(mu_);
  // Fails when the handle opened for the workspace is not the folder
  // pinned when the session was prepared (a link swapped in above it).
  base::Error checkWorkspace(const base::fs::ConfinedDir& root) const EXCLUDES(mu_);
  const std::vector<std::string>& workRoots() const { return workRoots_; }
  const std::optional<RunAs>& runAs() const { return runAs_; }
  Client* client() const { return client_.get(); }
  const base::Context& ctx() const { return ctx_; }
  bool outside() const { return outside_; }
  // A path kept inside the workspace without following links.
  base::Result<std::string> resolve(std::string_view path) const;
  bool isWorkRoot(const std::string& path) const;
  // Operation accounting: enter fails once the session is stopped.
  bool enter() EXCLUDES(mu_);
  void leave() EXCLUDES(mu_);
  void touch() EXCLUDES(mu_);
  bool stopped() const EXCLUDES(mu_);
  int active() const EXCLUDES(mu_);
  // When the session was last used, as a count of uses: the larger, the later.
  uint64_t lastUse() const EXCLUDES(mu_);
  // The session's mounts, read and replaced whole under the session's lock.
  std::vector<LocalSessionMount> sessionMounts() const EXCLUDES(mu_);
  void setMounts(std::vector<LocalSessionMount> mounts) EXCLUDES(mu_);
  // The session's client, shared (none for local agent sessions).
  std::shared_ptr<Client> sharedClient() const { return client_; }

 private:
  friend class Core;
  CoreKey key_;
  std::vector<std::string> workRoots_;
  std::optional<RunAs> runAs_;
  std::shared_ptr<Client> client_;  // none for local agent sessions
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool outside_ = false;

  mutable base::Mutex mu_;
  base::CondVar idle_;  // the running operations have left
  std::string workspace_ GUARDED_BY(mu_);
  std::optional<std::pair<dev_t, ino_t>> workspaceID_ GUARDED_BY(mu_);
  SessionAssignParams params_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  int active_ GUARDED_BY(mu_) = 0;
  uint64_t lastUse_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<void>> values_ GUARDED_BY(mu_);
  std::vector<LocalSessionMount> mounts_ GUARDED_BY(mu_);
};

class Core {
 public:
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const CoreOptions& options() const { return opts_; }

  // Before any Attach.
  base::Error Register(Capability cap);
  // The record the client advertises.
  qevexecutor::Capabilities Capabilities();
  // Wires the core into one client under a brain name.
  base::Error Attach(const std::string& brain, std::shared_ptr<Client> client);
  // Stops every session (no session.ended) and ends the local agents'
  // background commands; afterwards no session is made.
  void Close();
  // Installs or replaces the hook around every file write; each commit reads
  // the current one.
  void SetFileCommitHook(FileCommitHook hook);
  // Marks the session used now, for eviction (an accept hook that replaces
  // the core's own keeps this mark); false when the core holds no such
  // session.
  bool Touch(std::string_view brain, std::string_view id);

  // ---- Within the SDK ----

  std::shared_ptr<CoreSession> session(std::string_view brain, std::string_view id);
  base::Result<SessionAssignResult> assign(const std::string& brain, Client* client, const SessionAssignParams& params);
  base::Error makeRoom(const std::string& brain, bool perBrain);
  bool stop(const std::string& brain, const std::string& id);
  bool end(const std::string& brain, const std::string& id, const std::string& reason);
  std::string workspace(std::string_view brain, std::string_view id) const;
  base::Result<std::optional<RunAs>> sessionRunAs(const CoreKey& key, std::string_view brain,
                                                  const SessionAssignParams& params);
  base::Error createWorkspace(const std::string& folder, const std::optional<RunAs>& runAs) const;

  // The lease-loss rule: the client gave these sessions up.
  void sessionsLost(const std::vector<std::string>& ids, const std::string& brain);

  // tool.call acceptance and one built-in or computer tool call.
  base::Error acceptToolCall(const std::string& brain, const ToolCallParams& call);
  ToolResultParams toolCall(const base::Context& ctx, const std::string& brain, const ToolCallParams& call);

  // Local agent sessions (brain "acp").
  base::Error openLocal(const std::string& brain, const std::string& id, const std::string& workspace);
  void closeLocalSession(const std::string& id);
  void suspendLocalSession(const std::string& id);
  std::string bashOutputDir(std::string_view id) const;
  AcpBackground& background() { return background_; }
  // The cache of the local sessions' turn ledgers.
  LocalState& ledgers() { return ledgers_; }
  // Sets the mounts of the open local agent session id (an empty root clears
  // them); "the session is not open" when there is none.
  base::Error setLocalMounts(const std::string& sessionID, const std::string& root,
                             const std::optional<std::vector<std::string>>& names);
  FileCommitHook fileCommitHook();

  // The session files manager, replaced atomically; none until set.
  void setSessionFiles(std::shared_ptr<SessionFilesView> files) { files_.store(std::move(files)); }
  std::shared_ptr<SessionFilesView> sessionFiles() const { return files_.load(); }
  void log(std::string_view level, std::string message, base::Error err = {}) const;
  // The client attached under a brain name, or none.
  std::shared_ptr<Client> attachedClient(std::string_view brain);

 private:
  friend base::Result<std::shared_ptr<Core>> NewCore(CoreOptions opts);
  struct RegisteredMethod {
    Handler handler;
    bool sessionScoped = false;
  };
  explicit Core(CoreOptions opts);

  base::Error checkMCPEnv(const MCPServerConfig& server) const;
  bool envAllowed(std::string_view name) const;
  std::shared_ptr<CoreSession> newSession(const CoreKey& key, std::string workspace, std::optional<RunAs> runAs,
                                          std::shared_ptr<Client> client, const SessionAssignParams& params,
                                          bool local) REQUIRES(mu_);
  std::vector<Capability> capabilitiesCopy();
  base::Error fullVerdict(const std::string& brain, bool perBrain, bool* full, std::vector<std::shared_ptr<CoreSession>>* candidates);
  bool release(const std::shared_ptr<CoreSession>& s);
  void teardown(const std::shared_ptr<CoreSession>& s, const std::vector<Capability>& caps);
  void prepare(std::shared_ptr<CoreSession> s);
  base::Result<base::json::Value> serve(const std::string& brain, Client* client, const std::string& method,
                                        const RegisteredMethod& reg, const base::Context& ctx,
                                        const base::json::RawValue& params);
  void afterToolResult(const std::string& brain, const ToolCallParams& call);
  size_t brainCount(const std::string& brain) const REQUIRES(mu_);

  CoreOptions opts_;
  std::vector<std::string> workRoots_;
  base::Context rootCtx_;
  base::CancelFunc cancelRoot_;

  base::Mutex mu_ ACQUIRED_BEFORE(CoreSession::mu_);
  std::map<std::string, std::shared_ptr<Client>> brains_ GUARDED_BY(mu_);
  std::map<CoreKey, std::shared_ptr<CoreSession>> sessions_ GUARDED_BY(mu_);
  std::vector<Capability> capabilities_ GUARDED_BY(mu_);
  std::map<std::string, RegisteredMethod> methods_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  FileCommitHook fileCommitHook_ GUARDED_BY(mu_);

  AcpBackground background_;
  LocalState ledgers_;
  std::atomic<std::shared_ptr<SessionFilesView>> files_;
  base::TaskGroup tasks_;  // preparation and end tasks; declared last: joined first
};

// Checks and completes the options; the core starts empty.
base::Result<std::shared_ptr<Core>> NewCore(CoreOptions opts);

// Whether the name's upper-case form is a denied variable name (the table
// the SDK's start-up run fills).
bool deniedEnvName(std::string_view name);

}  // namespace qevexecutor
