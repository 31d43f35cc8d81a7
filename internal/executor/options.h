// What the service hands the executor runner for one connection pass: the
// Options record (folders, endpoints, the state database, the secrets store
// and the hooks through which the runner asks the service to admit, prepare,
// read, write and stop), the interfaces the runner declares for its
// collaborators, the module's fixed errors and its named waits.
//
//   executor::Options o{.WorkRoot = cfg.WorkRoot, .RunDir = cfg.RunDir, .BaseURL = cfg.QEVBaseURL,
//                       .Version = std::string(version::Version), .Store = db, .Secrets = secrets,
//                       .Log = &log, .OnState = [&](std::string_view s) { state.Set(s); }};
//   auto runner = TRY(executor::Build(std::move(o)));
//
// Every hook may be absent: an absent hook switches its feature off and is
// never called. Hooks are called from many tasks at once, so each must be
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/net/http.h"
#include "internal/admission/admitter.h"
#include "internal/brain/brain.h"
#include "internal/devicemcp/registry.h"
#include "internal/files/workspace_read.h"
#include "internal/files/workspace_search.h"
#include "internal/obs/log.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/session_context.h"
#include "qev-executor-sdk/core/computer_use.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/launch.h"
#include "qev-executor-sdk/core/process_context.h"
#include "qev-executor-sdk/core/tools.h"
#include "qev-executor-sdk/process/file_transfer.h"

namespace qevexecutor {
class SessionFiles;
struct DesktopControlCommand;
}  // namespace qevexecutor

namespace ostrel::store {
class DB;
}  // namespace ostrel::store

namespace ostrel::executor {

// ---- Fixed errors (compared with base::Is) ----

// No machine credential, or a machine-scoped credential without a machine id.
inline const base::Error ErrNotPaired = base::New("executor: not paired");
// The secrets store refused the credential (a locked keychain).
inline const base::Error ErrCredentialLocked = base::New("executor: credential locked");
// The cloud refused the registration.
inline const base::Error ErrRegistrationRefused = base::New("executor: registration refused");
// The registration failed for a passing reason; the service tries again soon.
inline const base::Error ErrRegistrationUnavailable = base::New("executor: registration temporarily unavailable");
// The runner's pass is ending: nothing new starts.
inline const base::Error ErrShuttingDown = base::New("executor: shutting down");

namespace detail {
// The core advertised capabilities the runner did not configure.
inline const base::Error errCaps = base::New("executor: capabilities rejected");
// Writing a marker failed.
inline const base::Error errMarkerNotRecorded = base::New("executor: marker was not recorded");
// The drain's process sweep failed.
inline const base::Error errSweepFailed = base::New("executor: sweep failed");
}  // namespace detail

// ---- Named values ----

inline constexpr base::Duration registrationTimeout = std::chrono::seconds(30);
inline constexpr base::Duration connectionStatePoll = std::chrono::milliseconds(250);
inline constexpr base::Duration ShutdownGrace = std::chrono::seconds(30);
inline constexpr base::Duration stopTimeout = std::chrono::seconds(5);
// How often the drain counts the running processes.
inline constexpr base::Duration drainPoll = std::chrono::milliseconds(20);
inline constexpr int DefaultMaxTurns = 100;
inline constexpr base::Duration BashWriteApprovalTimeout = std::chrono::seconds(120);
inline constexpr base::Duration screenCommandTimeout = std::chrono::seconds(40);
inline constexpr int busyPendingMax = 64;
inline constexpr int maxPendingControl = 16;
inline constexpr base::Duration pendingControlTTL = std::chrono::seconds(30);
inline constexpr base::Duration sdkReasonTTL = std::chrono::seconds(5);
inline constexpr size_t maxReasonLen = 64;
// How long a revocation may take, and how often expired grants are looked for.
inline constexpr base::Duration revocationBudget = std::chrono::seconds(25);
inline constexpr base::Duration grantExpiryCheckEvery = std::chrono::seconds(1);

// The connection states OnState reports.
inline constexpr std::string_view StateConnecting = "connecting";
inline constexpr std::string_view StateRegistered = "registered";
inline constexpr std::string_view StateDisconnected = "disconnected";
inline constexpr std::string_view StateDraining = "draining";
inline constexpr std::string_view StateClosed = "closed";

// The admission kind of a cloud-requested command.
inline constexpr int AdmitCommand = 0;

// ---- Interfaces the runner declares ----

// The secrets store, as far as the runner reads it: the item
// "machine_token". An error that matches ErrNotPaired means no credential is
// stored; any other error that the store refused it.
class Secrets {
 public:
  virtual ~Secrets() = default;
  virtual base::Result<base::crypto::SecretBytes> Get(const base::Context& ctx, std::string_view item) = 0;
};

// What an admission hands back. The runner keeps it with the launch (the
// service's Prepare hook reads it again); a value that also derives from
// Unsandboxable may be granted mode "full".
class Admitted {
 public:
  virtual ~Admitted() = default;
};
class Unsandboxable {
 public:
  virtual ~Unsandboxable() = default;
  virtual bool Unsandboxed() const = 0;
};
using AdmittedPtr = std::shared_ptr<const Admitted>;

// Admission of cloud-requested commands; kind is the admission kind
// (AdmitCommand for a command).
class Admission {
 public:
  virtual ~Admission() = default;
  virtual base::Result<AdmittedPtr> Admit(const base::Context& ctx, int kind,
                                          const qevexecutor::ProcessContext& pc) = 0;
};

// Platform session contexts, looked up through the running executor client:
// the interface admission reads them through, so the runner's serves it.
using SessionContexts = admission::SessionContexts;

// The local model router in front of the model services.
class ModelRouter {
 public:
  virtual ~ModelRouter() = default;
  // Where the local agent's model requests go.
  virtual std::string URL() const = 0;
  // Sets the router's own credential on one outgoing request; ctx is the
  // agent request's.
  virtual void Header(const base::Context& ctx, base::http::Headers& h) const = 0;
};

// The runner's view of the executor client.
class CloudClient {
 public:
  virtual ~CloudClient() = default;
  virtual base::Result<qevexecutor::ExecutorRegisterResult> Start(const base::Context& ctx) = 0;
  virtual base::Error Stop(const base::Context& ctx, std::string_view reason) = 0;
  // Raised once the client has finished.
  virtual std::shared_ptr<qevexecutor::Signal> Done() const = 0;
  // Why it finished; none after Stop.
  virtual base::Error Err() const = 0;
};
// A client that can tell its connection state ("disconnected", "connecting",
// "ready", "draining" or "closed").
class ConnectionStateReader {
 public:
  virtual ~ConnectionStateReader() = default;
  virtual std::string State() const = 0;
};

// The PTY terminal host of one pass.
class TerminalHost {
 public:
  virtual ~TerminalHost() = default;
  virtual qevexecutor::Capability Capability() = 0;
  virtual std::optional<int> CloseTerminal(const std::string& id, const std::string& reason) = 0;
  virtual void Close() = 0;
};

// ---- Records ----

// What the service's prepare step makes of a command.
struct Prepared {
  std::string Dir;
  std::vector<std::string> Argv;
  std::vector<std::string> Env;
  std::string Mode;  // "ro", "rw" or "full"
};

// The results of the service's workspace file hooks.
struct WorkspaceRead {
  std::string Text;
  bool Approved = false;
};
struct WorkspaceMutation {
  int64_t Bytes = 0;
  bool Approved = false;
};

// The brain configuration a build applied, handed to OnApplied.
struct BrainApplied {
  std::string State;
  std::string BaseURL;
  std::string Model;
  std::vector<brain::ModelChoice> Models;
  int MaxTurns = 0;
  std::vector<std::string> Roots;
  bool Registered = false;
  bool ComputerUse = false;
  std::string Harness;
};

// The local brain's settings.
struct BrainOptions {
  bool Enabled = false;
  std::string RuntimeDir;  // the local agent program's folder
  brain::ModelSource Model;
  int MaxTurns = 0;  // 0 or less: DefaultMaxTurns
  std::vector<std::string> AllowedRoots;
  // None: no computer use for the local agent.
  std::shared_ptr<qevexecutor::ComputerUseBackend> ComputerUse;
  std::function<void(const brain::Status&)> OnStatus;
  std::function<void(const BrainApplied&)> OnApplied;
  std::function<void(bool started)> OnTurn;
  std::function<void()> OnStaleRoot;
  // None: the model settings' own address.
  std::shared_ptr<ModelRouter> Router;
};

// Whom a device MCP tool call acts for: the scope the registry is asked in,
// the employee it grants and the folder the servers run in.
struct MCPPrincipalInfo {
  devicemcp::Scope Scope;
  std::string Employee;
  std::string Dir;
};
// A device MCP server's program as the staging hook hands it back.
struct MCPProgramInfo {
  std::vector<std::string> Argv;
  std::function<void()> Cleanup;
};

// Defined by the turn registry and the screen-capture consent registry.
class Turns;
class ScreenCommands;
struct ControlOutcome;

// The whole contract between the service and one runner.
struct Options {
  // Screen live and screen control handlers of the executor client. With
  // ScreenControl the runner also watches the control commands.
  qevexecutor::RequestHandler ScreenLive;
  qevexecutor::RequestHandler ScreenControl;
  // Local preflight of each screen.control command: allowed, step. None:
  // every command passes.
  std::function<std::pair<bool, std::string>(const qevexecutor::DesktopControlCommand&)> ScreenControlAllow;
  // The outcome of every screen.control command the watch saw.
  std::function<void(const ControlOutcome&)> ScreenControlDone;

  std::string DataDir;           // empty: no skill installation
  std::string WorkRoot;          // the core's work root
  std::string SessionFilesRoot;  // not read: the root comes with Files
  std::string RunDir;            // holds pid.sock; empty: no command launches
  std::string BaseURL;           // the executor service
  std::string ExecutorWSURL;     // empty: the token answer's address
  std::string Version;           // MAJOR.MINOR.PATCH or "0.0.0-dev"

  std::shared_ptr<store::DB> Store;
  std::shared_ptr<executor::Secrets> Secrets;

  std::shared_ptr<Admission> Admit;
  std::function<base::Result<Prepared>(const base::Context&, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env)>
      Prepare;
  std::function<base::Result<AdmittedPtr>(const base::Context&, const qevexecutor::ProcessContext&,
                                          const std::string& dir)>
      AdmitTool;
  std::function<base::Error(const base::Context&, const qevexecutor::FileAccessRequest&)> AdmitFile;
  std::function<base::Result<WorkspaceRead>(const base::Context&, const std::string& sessionID,
                                            const qevexecutor::ReadInput&)>
      ReadWorkspaceFile;
  std::function<base::Result<WorkspaceMutation>(const base::Context&, const std::string& sessionID,
                                                const qevexecutor::WriteInput&, const files::AuthorizeCommit&)>
      WriteWorkspaceFile;
  std::function<base::Result<WorkspaceMutation>(const base::Context&, const std::string& sessionID,
                                                const qevexecutor::EditInput&, const files::AuthorizeCommit&)>
      EditWorkspaceFile;
  std::function<base::Result<std::string>(const base::Context&, const std::string& sessionID,
                                          const files::SearchInput&)>
      SearchWorkspaceFiles;
  bool WorkspaceReadRecovery = false;
  bool BashWriteApproval = false;
  std::function<base::Result<std::string>(const base::Context&, const std::string& sessionID)> AdmitTurn;

  std::shared_ptr<qevexecutor::SessionFiles> Files;
  std::shared_ptr<qevexecutor::SessionFileTransferer> Transfer;
  std::shared_ptr<executor::Turns> Turns;
  obs::Logger* Log = nullptr;  // nullptr: nothing is logged

  std::string MachineID;
  bool MachineScopedToken = false;
  bool NoCommands = false;

  std::function<void(std::string_view state)> OnState;
  std::function<void(const std::string& agentSessionID)> OnSessionIdle;
  std::function<base::Error(const base::Context&, const std::string& sessionID)> StopRevokedSession;
  // Wraps the executor client's HTTP transport; a null result keeps it.
  std::function<std::shared_ptr<base::http::Transport>(std::shared_ptr<base::http::Transport>)> WrapTransport;
  BrainOptions Brain;
  std::function<bool()> FullAccessAllowed;
  std::shared_ptr<executor::ScreenCommands> ScreenCommands;
  std::function<int64_t()> DesktopPrivacyOwner;
  std::function<bool()> DesktopTransition;
  std::function<base::Error(const base::Context&)> AdmitTerminal;
  // Device MCP: the registry and whom a call acts for (both set: the
  // local_mcp tools are served), and the staging of a server's program
  // (absent: the vector starts unchanged).
  std::shared_ptr<devicemcp::Registry> DeviceMCP;
  std::function<base::Result<MCPPrincipalInfo>(const base::Context&, const std::string& sessionID,
                                               const std::string& turnID, const std::string& runID)>
      MCPPrincipal;
  std::function<base::Result<MCPProgramInfo>(const base::Context&, const std::string& sessionID,
                                             const std::vector<std::string>& argv)>
      MCPProgram;

  // Time: the runner's waits and the executor client's timers run on it
  // (nullptr: the real clock). Each wait below is its named value when 0.
  base::Clock* Clock = nullptr;
  base::Duration RegistrationTimeout{0};  // registrationTimeout
  base::Duration StatePoll{0};            // connectionStatePoll
  base::Duration Grace{0};                // ShutdownGrace
  base::Duration StopTimeout{0};          // stopTimeout
  base::Duration DrainPoll{0};            // drainPoll
  base::Duration RevocationBudget{0};     // revocationBudget
  base::Duration GrantExpiryEvery{0};     // grantExpiryCheckEvery
};

// Whether a variable of this name is kept from tool commands: exactly
// "OSTREL_PID_SOCK", or an upper-case form containing TOKEN, SECRET,
// PASSWORD or KEY.
bool denySecretEnv(std::string_view name);

}  // namespace ostrel::executor
