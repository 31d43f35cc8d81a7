// The executor runner: one connection pass of the executor inside the
// service. Build turns the service's Options into a runner that is ready to
// connect (executor core, capabilities, local brain, executor client); Run
// registers with the cloud, reports the connection state until the pass
// ends, records the markers that must outlive it, drains running processes
// on a shutdown and releases everything the runner owns.
//
//   auto runner = TRY(executor::Build(opts));
//   holder.Set(runner->SessionContexts());        // admission reads contexts through it
//   base::Error err = runner->Run(passCtx);       // cancel passCtx to end the pass
//   if (base::Is(err, executor::ErrRegistrationRefused)) ...
//
// A runner runs once; the next pass builds a new one from fresh options.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "base/net/unix_socket.h"
#include "base/thread_annotations.h"
#include "internal/devicemcp/connection.h"
#include "internal/executor/launch.h"
#include "internal/executor/log_records.h"
#include "internal/executor/options.h"
#include "internal/executor/platform_files.h"
#include "internal/executor/session_calls.h"
#include "internal/executor/watch.h"
#include "internal/store/processes.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/transport.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/launch.h"
#include "qev-executor-sdk/core/tool_slot.h"
#include "qev-executor-sdk/process/terminals.h"

namespace ostrel::executor {

class Runner;
class SkillInstaller;
namespace detail {
struct RunnerTestAccess;
}  // namespace detail

// Builds one runner from the service's options; nothing is sent to the
// cloud yet. Fails with ErrNotPaired or ErrCredentialLocked when the machine
// credential cannot be read, and with a plain "executor: ..." error when a
// part cannot be made (what was made is released first).
base::Result<std::unique_ptr<Runner>> Build(Options o);

// Parts of other steps of the pass, declared here so every step keeps its
// place; each is defined with the step that fills it.
struct ControlWatch;

// A launched child that has not reported on the pid socket yet.
struct PendingProc {
  std::string session;  // agent session id, or "terminal-" + terminal id
  std::string mode;     // "ro", "rw" or "full"
  int64_t desktopPID = 0;
  std::string privacyTurn;
};

// What the screen-capture gate granted a launch: the desktop app that owns
// the capture's privacy and the consent token (none without a capture).
struct CaptureGrant {
  bool capture = false;
  int64_t desktopPID = 0;
  std::string token;
};

// A reported child, kept for its start and end records.
struct LiveProc {
  std::string session;
  std::string mode;
  pid_t pgid = 0;
  base::TimePoint started;
};

class Runner {
 public:
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // One connection pass; called once. Ends when ctx ends (a drain of the
  // running processes, then none or "executor: sweep failed: <kind>"), when
  // the client finishes, or when the registration fails
  // (ErrRegistrationRefused, ErrRegistrationUnavailable, another error).
  // OnState sees "connecting", then the client's states, and "closed" last.
  base::Error Run(const base::Context& ctx);

  // The executor client as a session-context lookup (none without a client).
  std::shared_ptr<executor::SessionContexts> SessionContexts() const;

 private:
  friend base::Result<std::unique_ptr<Runner>> Build(Options o);
  friend struct detail::RunnerTestAccess;
  Runner(Options o, obs::Logger log);

  // ---- Build (build.cc) ----
  base::Error build(std::shared_ptr<qevexecutor::SessionFileTransferer> transfer, const std::string& token);
  // The steps of build, in order.
  base::Error makeCore();
  base::Error registerCapabilities(const std::shared_ptr<qevexecutor::FileTransferer>& transfer);
  base::Result<qevexecutor::Capabilities> advertisedCapabilities();
  BrainApplied startLocalBrain(const qevexecutor::Capabilities& caps);
  base::Error makeClient(const std::string& token, const qevexecutor::Capabilities& caps,
                         const BrainApplied& applied);
  // The executor client's log hook: the library's events, shown to the
  // desktop-control watch first when there is one.
  std::function<void(const qevexecutor::LogEvent&)> clientLog();
  std::shared_ptr<TerminalHost> newTerminals();
  // Releases, once, what the build made: the terminal host, the brain host,
  // then the core (the client is stopped apart).
  void releaseBuilt();

  // ---- Run, ending and drain (run.cc) ----
  base::Error finishStart(const base::Context& pass, const base::Error& err);
  base::Error finishClient(const base::Error& err);
  base::Error refused(const base::Error& err);
  base::Error mark(std::string_view kind, std::string_view reason);
  base::Error shutdown();
  base::Error drain(base::Duration grace, base::Duration opTimeout);
  void stopClient(std::string_view reason);
  void reportState(std::string_view state);

  // ---- Log records (log_records.cc) ----
  void logRefused(const base::Error& err);
  void procStarted(const std::string& id, const PendingProc& pending, pid_t pgid);
  void procEnded(const std::string& id, int64_t exitCode);
  void watchFrame(std::string_view frame);

  // ---- Steps other parts of the runner fill (steps.cc until filled; the
  // transfer gate and the commit hook in revocation.cc, the dial watch and
  // the busy watch in watch.cc, the grant-expiry watch in revocation.cc) ----
  // Every command, and the local agent's bash, passes here.
  base::Result<qevexecutor::LaunchSpec> launch(const base::Context& ctx, const qevexecutor::LaunchRequest& req);
  // The bash path of launch: one "brain_command" record per refusal.
  base::Result<qevexecutor::LaunchSpec> launchTool(const base::Context& ctx, const qevexecutor::LaunchRequest& req);
  base::Result<qevexecutor::LaunchSpec> toolSpec(const base::Context& ctx, const qevexecutor::LaunchRequest& req);
  // The shared start step: record, prepare, wrap, track. No hook, database
  // call or wait runs under pendingMu_.
  base::Result<qevexecutor::LaunchSpec> start(const base::Context& ctx, const std::string& id,
                                              const std::string& session, LaunchInfo info,
                                              const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env, bool mayFull);
  base::Result<CaptureGrant> captureGate(const base::Context& ctx, const LaunchInfo& info, const std::string& session,
                                         const std::vector<std::string>& argv);
  void track(const std::string& id, PendingProc p) EXCLUDES(pendingMu_);
  std::optional<PendingProc> pendingProc(const std::string& id) EXCLUDES(pendingMu_);
  void untrack(const std::string& id) EXCLUDES(pendingMu_);
  // Deletes the "starting" row of a process that will not run (own 5 s).
  void dropStarting(const std::string& id);
  // The core's file tools ask here before touching a file.
  base::Error fileAccess(const base::Context& ctx, const qevexecutor::FileAccessRequest& req);
  // A terminal's shell passes here.
  base::Result<qevexecutor::LaunchSpec> launchTerminal(const base::Context& ctx,
                                                       const qevexecutor::TerminalLaunchRequest& req);
  // The transfer hook as the process capability sees it: a stopped
  // session's transfers refused, each session transfer a session call.
  std::shared_ptr<qevexecutor::SessionFileTransferer> transferGate(
      std::shared_ptr<qevexecutor::SessionFileTransferer> inner);
  // The core's computer-use backend around the brain's, or none.
  std::shared_ptr<qevexecutor::ComputerUseBackend> sessionComputer(
      const std::shared_ptr<qevexecutor::ComputerUseBackend>& backend);
  // The core's computer-vision hook, or none.
  std::function<base::Result<qevexecutor::ComputerVisionAnswer>(const base::Context&,
                                                                const qevexecutor::ComputerVisionQuery&)>
  computerVision();
  // ---- Session revocation (revocation.cc) ----
  // The session-call gate: a revoked session is refused; otherwise the call
  // runs under the returned context until its release.
  base::Result<SessionCall> beginSessionCall(const base::Context& ctx, const std::string& sessionID);
  // The core's file-commit hook: commit under the session's lock, refused
  // once the session is revoked.
  base::Error commitSessionFile(const base::Context& ctx, const std::string& sessionID,
                                const std::function<base::Error()>& commit);
  // Records the revocation, cancels the session's calls, asks the service to
  // stop the session and waits for the calls, all within revocationBudget.
  base::Error revoke(const base::Context& ctx, const std::string& sessionID);
  base::Result<base::json::Value> revokeSession(const base::Context& ctx, const qevexecutor::Request& req);
  void stopExpiredSessions(const base::Context& ctx);
  // The dialer of the executor client, wrapped to watch the control channel.
  qevexecutor::Dialer watchDial(qevexecutor::Dialer next);
  // The local brain and its turns on the client.
  void startBrain(std::shared_ptr<qevexecutor::BrainHost>* host, brain::Status* status, BrainApplied* applied);
  void serveBrain(const BrainApplied& applied);
  // The platform file tools and the device MCP tools on the client.
  void servePlatformTools(qevexecutor::Client& client);
  // ---- Platform file tools (platform_files.cc) ----
  // The session is assigned to this executor and not stopped on this
  // computer; checkWorkspaceFile adds the context's end.
  base::Error platformSessionActive(qevexecutor::Client& client, const std::string& sessionID);
  base::Error checkWorkspaceFile(const base::Context& ctx, qevexecutor::Client& client, const std::string& sessionID);
  // The tool-call accept hook: the served tools, then the session check.
  base::Error acceptPlatformCall(qevexecutor::Client& client, const PlatformSwitches& on,
                                 const qevexecutor::ToolCallParams& call);
  // read (read true) and the searches: check, gate, hook, check again.
  base::Result<qevexecutor::ToolOutput> readWorkspaceTool(
      const base::Context& ctx, qevexecutor::Client& client, const std::string& sessionID, bool read,
      const std::function<base::Result<WorkspaceRead>(const base::Context&)>& hook);
  // write and edit: check, gate, hook with authorise at its commit point.
  base::Result<qevexecutor::ToolOutput> mutateWorkspaceFile(
      const base::Context& ctx, qevexecutor::Client& client, const std::string& sessionID, std::string_view action,
      const std::function<base::Result<WorkspaceMutation>(const base::Context&, const files::AuthorizeCommit&)>& hook);
  // ---- Device MCP tools (device_mcp.cc) ----
  void serveDeviceMCP(qevexecutor::Client& client);
  // Both tools; without a call input it lists.
  base::Result<qevexecutor::ToolOutput> deviceMCP(const base::Context& ctx, qevexecutor::Client& client,
                                                  const qevexecutor::ToolContext& tc, const std::string& turnID,
                                                  const std::string& runID,
                                                  const qevexecutor::LocalMCPCallInput* call);
  struct DeviceMCPRequest;
  base::Result<qevexecutor::ToolOutput> listDeviceMCPTools(const DeviceMCPRequest& req);
  base::Result<qevexecutor::ToolOutput> callDeviceMCPTool(const DeviceMCPRequest& req,
                                                          const qevexecutor::LocalMCPCallInput& call);
  // The launch function of one request's stdio servers.
  devicemcp::LaunchFunc mcpLaunch(const std::string& sessionID, const std::string& dir);
  // The skill installer's capability on the core.
  base::Error installSkills();
  // The busy watch of the control channel (with a local brain).
  std::shared_ptr<BusyWatch> newBusyWatch(int maxTurns);
  // The pass's background steps: the child report socket, the reaper, the
  // full-access watch and the grant-expiry watch.
  base::Error openPIDSock(base::TaskGroup& tasks);
  // The pid socket's accept loop (a task per connection) and one exchange.
  void acceptPID(const base::Context& ctx, base::unixsock::Listener& listener, base::TaskGroup& tasks);
  void handlePIDConn(const base::Context& ctx, base::unixsock::Conn& conn);
  // Takes back the screen-capture consent a reported capture carries: false
  // when it was used up or its privacy owner changed.
  bool desktopPrivacyStillGranted(const PendingProc& p);
  void reap(const base::Context& ctx);
  // One pass of the reaper (the drain runs one per poll); ends one row.
  void reapOnce(const base::Context& ctx) EXCLUDES(reapMu_);
  void endReaped(const base::Context& ctx, const store::Process& row);
  void watchFullAccess(const base::Context& ctx);
  bool hasFull() EXCLUDES(pendingMu_);
  // Closes the "full" terminals and stops the "full" groups (terminal
  // closes and the later SIGKILL run on tasks of side).
  void stopFull(base::TaskGroup& side) EXCLUDES(pendingMu_);
  void watchGrantExpiry(const base::Context& ctx);

  base::Clock& clock() const { return opts_.Clock ? *opts_.Clock : base::RealClock(); }
  base::Duration wait(base::Duration set, base::Duration dflt) const {
    return set > base::Duration::zero() ? set : dflt;
  }

  Options opts_;  // as the service passed them (the transfer hook unwrapped)
  obs::Logger log_;
  std::shared_ptr<qevexecutor::Core> core_;
  std::shared_ptr<qevexecutor::BrainHost> brain_;
  std::shared_ptr<BusyWatch> busy_;
  std::shared_ptr<ControlWatch> control_;
  std::shared_ptr<TerminalHost> terms_;
  std::shared_ptr<SkillInstaller> skills_;  // with a data folder
  std::shared_ptr<qevexecutor::SessionFileTransferer> gate_;  // the process capability's transfer hook
  std::shared_ptr<CloudClient> client_;
  std::shared_ptr<qevexecutor::Client> sdkClient_;  // the same client, for serving and lookups
  std::atomic<bool> stopping_{false};
  const std::shared_ptr<SessionCalls> sessionCalls_ = std::make_shared<SessionCalls>();
  base::Mutex pendingMu_;
  std::map<std::string, PendingProc> pending_ GUARDED_BY(pendingMu_);
  std::map<std::string, LiveProc> live_ GUARDED_BY(pendingMu_);
  base::Mutex reapMu_;  // one reaper pass at a time
  bool ran_ = false;
  bool released_ = false;
};

// ---- Build helpers (build.cc) ----

// Reads the machine credential ("machine_token") and wipes what it read.
base::Result<std::string> takeToken(const std::shared_ptr<Secrets>& secrets);
// The capability check of the build: errCaps unless the record is exactly
// what the options configured.
base::Error checkCaps(const qevexecutor::Capabilities& caps, const Options& o);
// A transport that never follows a redirect: the redirect answer itself is
// the request's result.
std::shared_ptr<base::http::Transport> refuseRedirect(std::shared_ptr<base::http::Transport> next);
// The executor's own operating system and architecture words.
std::string_view executorOS();
std::string_view executorArch();

// ---- Pid socket helpers (pidsock.cc) ----

// The process that sent a report, as the kernel knows it.
struct PeerProcess {
  pid_t pid = 0;
  pid_t pgid = 0;
  base::TimePoint started;
};
// Nothing at path, or a socket there removed; anything else is an error.
base::Error removeSocket(const std::string& path);
// The run folder (0700, not a link) and a listener at <dir>/pid.sock (0600).
base::Result<std::unique_ptr<base::unixsock::Listener>> listenPIDSock(const std::string& dir);
// The peer, when pid is its pid and pgid its current group (read while its
// pidfd shows it is still the same process).
base::Result<PeerProcess> verifyPeer(const base::unixsock::PeerCred& peer, int64_t pid, int64_t pgid);

// ---- Run helpers (run.cc) ----

// The transport under the executor client: a token request or a WebSocket
// opening answered 408, 429 or 5xx fails with ErrRegistrationUnavailable.
class RegistrationTransport final : public base::http::Transport {
 public:
  explicit RegistrationTransport(std::shared_ptr<base::http::Transport> next) : next_(std::move(next)) {}
  base::Result<base::http::Response> Do(const base::Context& ctx, base::http::Request req) override;
  void CloseIdleConnections() override { next_->CloseIdleConnections(); }

 private:
  std::shared_ptr<base::http::Transport> next_;
};
// The same rule for the WebSocket openings, which go through the dialer.
qevexecutor::Dialer registrationDialer(qevexecutor::Dialer next);

bool registrationRefused(const base::Error& err);
bool registrationUnavailable(const base::Error& err);
// A connect, TLS, read or write failure of the transports.
bool networkFailure(const base::Error& err);
// "registered" for a ready client (and one that cannot tell), "closed",
// "draining" and "connecting" as they are, "disconnected" otherwise.
std::string registeredConnectionState(const ConnectionStateReader* client);
// sentinel, or a new error "<sentinel's text>: <cause's kind word>" that
// still matches the sentinel.
base::Error causeErr(const base::Error& sentinel, const base::Error& cause);

namespace detail {
// Test entry to the runner's own steps.
struct RunnerTestAccess {
  static void ProcStarted(Runner& r, const std::string& id, const PendingProc& p, pid_t pgid) {
    r.procStarted(id, p, pgid);
  }
  static void ProcEnded(Runner& r, const std::string& id, int64_t exitCode) { r.procEnded(id, exitCode); }
  static void WatchFrame(Runner& r, std::string_view frame) { r.watchFrame(frame); }
  static qevexecutor::Core& Core(Runner& r) { return *r.core_; }
  static base::Result<qevexecutor::LaunchSpec> Launch(Runner& r, const base::Context& ctx,
                                                      const qevexecutor::LaunchRequest& req) {
    return r.launch(ctx, req);
  }
  static base::Error FileAccess(Runner& r, const base::Context& ctx, const qevexecutor::FileAccessRequest& req) {
    return r.fileAccess(ctx, req);
  }
  static std::optional<PendingProc> Pending(Runner& r, const std::string& id) { return r.pendingProc(id); }
  static void SetStopping(Runner& r) { r.stopping_ = true; }
  static void HandlePIDConn(Runner& r, const base::Context& ctx, base::unixsock::Conn& c) { r.handlePIDConn(ctx, c); }
  static base::Error OpenPIDSock(Runner& r, base::TaskGroup& tasks) {
    return r.openPIDSock(tasks);
  }
  static qevexecutor::Client& Client(Runner& r) { return *r.sdkClient_; }
  static base::Error Drain(Runner& r, base::Duration grace, base::Duration opTimeout) {
    return r.drain(grace, opTimeout);
  }
  static base::Result<SessionCall> BeginSessionCall(Runner& r, const base::Context& ctx, const std::string& id) {
    return r.beginSessionCall(ctx, id);
  }
  static base::Error CommitSessionFile(Runner& r, const base::Context& ctx, const std::string& id,
                                       const std::function<base::Error()>& commit) {
    return r.commitSessionFile(ctx, id, commit);
  }
  static base::Error Revoke(Runner& r, const base::Context& ctx, const std::string& id) { return r.revoke(ctx, id); }
  static void WatchGrantExpiry(Runner& r, const base::Context& ctx) { r.watchGrantExpiry(ctx); }
  static void Reap(Runner& r, const base::Context& ctx) { r.reap(ctx); }
  static void ReapOnce(Runner& r, const base::Context& ctx) { r.reapOnce(ctx); }
  static void WatchFullAccess(Runner& r, const base::Context& ctx) { r.watchFullAccess(ctx); }
  static void SetTerminalHost(Runner& r, std::shared_ptr<TerminalHost> t) { r.terms_ = std::move(t); }
  static std::shared_ptr<TerminalHost> Terminals(Runner& r) { return r.terms_; }
  static void SetPrepare(Runner& r, decltype(Options::Prepare) prepare) { r.opts_.Prepare = std::move(prepare); }
  static base::Result<qevexecutor::LaunchSpec> LaunchTerminal(Runner& r, const base::Context& ctx,
                                                              const qevexecutor::TerminalLaunchRequest& req) {
    return r.launchTerminal(ctx, req);
  }
  static std::shared_ptr<qevexecutor::SessionFileTransferer> TransferGate(Runner& r) {
    return std::dynamic_pointer_cast<qevexecutor::SessionFileTransferer>(r.gate_);
  }
  static qevexecutor::Dialer WatchDial(Runner& r, qevexecutor::Dialer next) { return r.watchDial(std::move(next)); }
  // The busy watch a brain host would have.
  static void SetBusyWatch(Runner& r, int maxTurns) { r.busy_ = r.newBusyWatch(maxTurns); }
  // One read tool call as the client runs it: the accept hook, then the
  // gated hook and the shaping.
  static base::Result<qevexecutor::ToolOutput> PlatformRead(Runner& r, const base::Context& ctx,
                                                            const qevexecutor::ToolCallParams& call,
                                                            const qevexecutor::ReadInput& in) {
    auto& c = *r.sdkClient_;
    TRY(r.acceptPlatformCall(c, platformSwitches(r.opts_), call));
    return r.readWorkspaceTool(ctx, c, call.SessionID, true, [&](const base::Context& cctx) {
      return r.opts_.ReadWorkspaceFile(cctx, call.SessionID, in);
    });
  }
};
}  // namespace detail

}  // namespace ostrel::executor
