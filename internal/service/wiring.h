// The service's object graph: every long-lived component of one Run, built
// once in a fixed order (later components are given earlier ones), the
// background workers, the connection loop and the close order.
//
// Components that are not built yet (remote screen,
// computer use) are absent: an absent member's build step, worker and close
// step do nothing.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "internal/admission/admitter.h"
#include "internal/admission/grant.h"
#include "internal/browserreplay/store.h"
#include "internal/confirm/gate.h"
#include "internal/devicemcp/registry.h"
#include "internal/executor/options.h"
#include "internal/executor/screen_commands.h"
#include "internal/files/sessions.h"
#include "internal/files/transfer.h"
#include "internal/sandbox/driver.h"
#include "internal/service/tasks/cleanup.h"
#include "internal/service/hooks.h"
#include "internal/service/account/intranet_keeper.h"
#include "internal/service/account/model_keeper.h"
#include "internal/service/account/pairing.h"
#include "internal/service/reconnect.h"
#include "internal/service/account/unpair.h"
#include "internal/identity/grant_keys.h"
#include "internal/identity/pairing.h"
#include "internal/intranet/router.h"
#include "internal/ipc/peer.h"
#include "internal/ipc/server.h"
#include "internal/ostrelapi/client.h"
#include "internal/service/rpc.h"
#include "internal/service/run_state.h"
#include "internal/service/secrets.h"
#include "internal/service/service.h"
#include "internal/store/db.h"

namespace ostrel::service {

// The build's fixed failures.
inline const base::Error ErrNoHome = base::New("service: home directory is unavailable");
inline const base::Error ErrProductAPI = base::New("service: product api address is not usable");

// The stop and restart requests, shared with the timer that carries them
// out (it may run after the graph is gone).
struct StopControl {
  base::Mutex mu;
  base::CancelFunc stopLoop GUARDED_BY(mu);
  bool scheduled GUARDED_BY(mu) = false;
  std::atomic<bool> restarting{false};
};

class Wiring {
 public:
  ~Wiring();
  Wiring(const Wiring&) = delete;
  Wiring& operator=(const Wiring&) = delete;

  // Builds the graph; on failure what was made is released.
  static base::Result<std::unique_ptr<Wiring>> New(std::shared_ptr<store::DB> db, const Options& o);

  // Starts the background workers in order on ctx, as tasks of workers;
  // onIPCFail runs when serving the socket fails while ctx is live.
  void start(const base::Context& ctx, base::TaskGroup& workers, std::function<void(const base::Error&)> onIPCFail);
  void startAccountWorkers(const base::Context& ctx, base::TaskGroup& workers);

  // The connection loop on the loop context: a status and an error.
  RunResult loop(const base::Context& ctx);

  // In order: remote screen, turns, computer use, model router, pairer,
  // IPC server (the absent ones skipped).
  void close();
  void stopTurns();

  void onUnpair();
  // The loop's stop 200 ms from now; a second call changes nothing.
  void stopSoon();
  void restartSoon();
  void wakeUp() { wake_->Signal(); }
  void notifyChanged();
  void onTurnsChanged();

  // The machine credential as text for the file transferer, or empty.
  std::string machineToken();

  void setStopLoop(base::CancelFunc f);
  // Desktop mode: run once on the loop's task after the first successful
  // executor build.
  void setOnFirstExecutorReady(std::function<void()> f) { onFirstExecutorReady_ = std::move(f); }
  bool desktop() const { return o_.Desktop != nullptr; }
  bool restarting() const { return stop_->restarting.load(); }

  void setRunnerCancel(base::CancelFunc f);
  void cancelRunner();

  // The reconnector's flags: a reconnect was asked; the current pass
  // reached "registered".
  using ReconnectFlags = service::ReconnectFlags;
  ReconnectFlags& flags() { return *flags_; }
  const std::shared_ptr<Reconnector>& reconnector() const { return rc_; }

  RunState& state() { return *state_; }
  const std::shared_ptr<RunState>& stateRef() const { return state_; }
  const std::shared_ptr<executor::Turns>& turns() const { return turns_; }
  const std::shared_ptr<Lifecycle>& life() const { return life_; }
  const std::shared_ptr<LateContexts>& late() const { return late_; }
  ipc::Server* server() const { return srv_.get(); }
  RPC* rpc() const { return rpc_.get(); }
  const Options& options() const { return o_; }
  const std::string& home() const { return home_; }
  const std::string& productAPI() const { return productAPI_; }
  admission::Admitter* admitter() const { return admit_.get(); }
  confirm::Gate* gate() const { return gate_.get(); }
  identity::GrantKeys* grantKeys() const { return keys_.get(); }
  files::Sessions* sessions() const { return sess_.get(); }
  files::Transferer* transferer() const { return xfer_.get(); }
  sandbox::Driver* sandboxDriver() const { return box_.get(); }
  ostrelapi::Client* productClient() const { return api_.get(); }
  browserreplay::Store* browserReplay() const { return replay_.get(); }
  intranet::Router* router() const { return router_.get(); }
  // The diagnostics folder ("diagnostics" in the data folder).
  const std::string& diagDir() const { return diagDir_; }
  const std::shared_ptr<devicemcp::Registry>& deviceMCP() const { return mcp_; }
  const std::shared_ptr<executor::ScreenCommands>& screenCommands() const { return screens_; }
  // The change notice: one pending signal, read by the status publisher.
  const std::shared_ptr<base::Notify>& changeNotice() const { return changed_; }

  // The executor options of one pass (prepare.cc).
  executor::Options executorOptions();
  // The pass's local agent settings, recorded by the reconnector as this
  // pass's, and its hooks.
  void setBrainOptions(executor::Options& eo);
  // Desktop mode's extras; nothing outside it.
  void setDesktopOptions(executor::Options& eo);
  // The local agent's check: its status record.
  brain::Status brainPrecheck(const base::Context& ctx);

  // The executor hooks (prepare.cc).
  // Turns an admitted command into a sandboxed one.
  base::Result<executor::Prepared> prepare(const base::Context& ctx, const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env);
  // The session's task view (through the workspace hook).
  void recordSession(const base::Context& ctx, const admission::Session& s, std::string_view mode, bool network);
  // Announces a full-access session once per run.
  void noteUnsandboxed(const admission::Session& s);
  void onConnState(std::string_view state);
  void sessionIdle(const std::string& id);
  // The model keeper's change hook: a fresh check, then a reconnect.
  void modelChanged();
  // The task root, the organisation root (each when set), then the active
  // folders.
  std::vector<std::string> brainFolders();
  // Active folders with a path, not of scope "task", in stored order; none
  // when they cannot be read.
  std::vector<std::string> activeFolderPaths();
  bool machineScoped(bool configured);
  const std::shared_ptr<Drain>& drain() const { return drain_; }
  const std::shared_ptr<DevicePairer>& pairer() const { return pairer_; }
  // The keepers of the model credential and of the intranet sources.
  const std::shared_ptr<ModelKeeper>& modelKeeper() const { return modelKeeper_; }
  const std::shared_ptr<IntranetKeeper>& intranetKeeper() const { return intranet_; }
  // Both keepers forget the account's data (unpairing, a revoked credential).
  void forgetAccountModels(const base::Context& ctx);

 private:
  Wiring() = default;
  base::Error build(std::shared_ptr<store::DB> db, const Options& o);
  // The builders of build, in their order.
  // Options with their defaults, the home folder, the clock, log and store.
  base::Error applyOptions(std::shared_ptr<store::DB> db, const Options& o);
  // Run state, sandbox driver, device MCP registry, wake signal and record.
  void buildRunParts();
  // The product API's address, the pairing identity and the API client.
  base::Error buildProductAPI();
  // The model and intranet keepers and the hooks between them.
  void buildKeepers();
  // The reconnector, whose hooks read the graph as it stands.
  void buildReconnector();
  // Browser replay, turn registry, model source and the first brain check.
  void buildModelSource();
  // Grant keys, private root, confirmation gate and the admitter.
  base::Error buildAdmission();
  // The pairer, whose hooks only signal.
  void buildPairer();
  // Screen consent registry, update drain, diagnostics and the method table.
  base::Error buildMethodTable();
  // The local model router and the secrets view.
  base::Error buildRouter();
  // The run state learns the turn registry.
  void linkTurns();
  base::Error setupFiles();
  base::Error listen();
  void registerDeviceMCP();
  base::Result<std::unique_ptr<Running>> connectOnce(executor::Options opts);
  bool waitForPairing(const base::Context& ctx);
  bool waitOrWake(const base::Context& ctx, base::Duration d);
  RunResult runnerErr(const base::Error& err);

  // The connection loop's parts (loop.cc).
  // What the loop carries from pass to pass.
  struct LoopState {
    int attempt = 0;  // failures in a row, for the back-off
    int refused = 0;  // registration refusals in a row
    bool afterReconnect = false;
    bool retryClaim = false;  // an open pairing claim to retry
  };
  // What a part of the loop decides: go on, start the next round, or end.
  struct LoopStep {
    enum Kind { Proceed, Again, End } kind = Proceed;
    RunResult result;
    static LoopStep proceed() { return {}; }
    static LoopStep again() { return {Again, {}}; }
    static LoopStep end(RunResult r) { return {End, std::move(r)}; }
  };
  // How a pass ended and what was read right after it.
  struct PassEnd {
    base::Error err;
    bool registered = false;  // the pass reached "registered"
    bool rejected = false;    // the credential was revoked
  };
  // Logs the clean stop and returns its result.
  RunResult stopOK();
  // A stored pairing not revoked (or markers that cannot be read): its
  // claim may still be open.
  bool openClaim(const base::Context& ctx);
  // Waits until there is a pairing that is not revoked; false when the
  // context ends first.
  bool awaitUsablePairing(const base::Context& ctx);
  LoopStep checkMarkersBeforePass(const base::Context& ctx);
  base::Result<std::unique_ptr<Running>> buildPass(const base::Context& ctx);
  LoopStep afterBuildFailure(const base::Context& ctx, const base::Error& err, LoopState& ls);
  void onPassBuilt(const base::Context& ctx, LoopState& ls);
  // Runs one pass to its end and releases it.
  PassEnd runPass(const base::Context& ctx, std::unique_ptr<Running>& built);
  LoopStep decideAfterPass(const base::Context& ctx, const PassEnd& pe, LoopState& ls);
  LoopStep waitAfterRefusal(const base::Context& ctx, LoopState& ls);
  LoopStep retryFailedPass(const base::Context& ctx, const PassEnd& pe, LoopState& ls);

  Options o_;
  std::shared_ptr<store::DB> db_;
  obs::Logger log_;
  base::Clock* clock_ = nullptr;
  std::string home_;
  std::string productAPI_;
  std::shared_ptr<RunState> state_;
  std::shared_ptr<LateContexts> late_;
  std::shared_ptr<sandbox::Driver> box_;
  std::shared_ptr<base::Notify> wake_;
  std::shared_ptr<base::Notify> changed_ = std::make_shared<base::Notify>();
  std::shared_ptr<devicemcp::Registry> mcp_;
  std::shared_ptr<executor::ScreenCommands> screens_;
  std::unique_ptr<identity::Local> local_;
  std::shared_ptr<base::http::Transport> http_;  // the options' transport, else libcurl
  std::unique_ptr<ostrelapi::Client> api_;
  std::unique_ptr<browserreplay::Store> replay_;
  std::shared_ptr<intranet::Router> router_;
  std::shared_ptr<executor::ModelRouter> routerView_;  // the router as the executor sees it
  std::shared_ptr<executor::Turns> turns_;
  std::shared_ptr<Lifecycle> life_;
  std::shared_ptr<ClassifyingSecrets> secrets_;
  brain::ModelSource model_;
  std::shared_ptr<identity::GrantKeys> keys_;
  std::unique_ptr<admission::GrantKeysResolver> keyResolver_;
  std::unique_ptr<admission::LocalIdentity> pairedIDs_;
  std::unique_ptr<admission::DBStore> admitStore_;
  std::unique_ptr<confirm::DBStore> gateStore_;
  std::unique_ptr<confirm::Gate> gate_;
  std::unique_ptr<admission::Admitter> admit_;
  std::string privateRoot_;
  std::unique_ptr<files::DBStore> filesStore_;
  std::unique_ptr<RunningIndex> running_;
  std::unique_ptr<SessionCleaner> cleaner_;
  std::shared_ptr<qevexecutor::SessionFiles> files_;
  std::unique_ptr<files::ManagerFolders<qevexecutor::SessionFiles>> folders_;
  std::shared_ptr<files::Sessions> sess_;
  std::unique_ptr<files::AdmissionAdmitter> xferAdmit_;
  std::shared_ptr<files::Transferer> xfer_;
  std::unique_ptr<RPC> rpc_;  // outlives the server, whose handlers point at it
  std::shared_ptr<ipc::PgidSource> groups_;  // outlives the checker, which points at it
  std::shared_ptr<ipc::PeerChecker> peers_;
  std::unique_ptr<ipc::Server> srv_;
  std::shared_ptr<StopControl> stop_;
  std::shared_ptr<ReconnectFlags> flags_ = std::make_shared<ReconnectFlags>();
  std::shared_ptr<Reconnector> rc_;
  // What an unpairing forgets of the model and intranet keepers: the model
  // file alone and nothing of the intranet until the keepers exist.
  KeeperForgets forgets_;
  // The computer-use manager's and the remote screen's inputs to the
  // reconnector: empty until they exist.
  ScreenInputs screenInputs_;
  std::map<std::string, base::json::Value> diag_;
  std::shared_ptr<Drain> drain_;  // the update drain; the admission adapter reads it
  std::shared_ptr<DevicePairer> pairer_;
  std::shared_ptr<ModelKeeper> modelKeeper_;
  std::shared_ptr<IntranetKeeper> intranet_;
  // The model keeper's afterPairing: empty until the keeper exists.
  std::function<void(const base::Context&, const std::optional<ostrelapi::ModelConfig>&)> afterPairing_;
  // Kicks the intranet keeper without blocking: empty until it exists.
  std::function<void()> kickIntranet_;
  // The agent sessions announced as unsandboxed in this run; never pruned.
  base::Mutex unsandboxedMu_;
  std::set<std::string> unsandboxed_ GUARDED_BY(unsandboxedMu_);
  std::string diagDir_;

  std::function<void()> onFirstExecutorReady_;  // the loop's task only
  base::Mutex runnerMu_;
  base::CancelFunc runnerCancel_ GUARDED_BY(runnerMu_);
};

// The organisations folder beside a task root ("/x/Tasks" -> "/x/Organizations").
std::string orgRootBeside(std::string_view taskRoot);

// Reads the stored full-access switch; an unreadable one is off (a
// warning "full access setting").
std::function<bool()> fullAccessReader(std::shared_ptr<store::DB> db, obs::Logger log);

// The platform word the sandbox driver is given: the host's ("darwin" on
// macOS, "linux" here).
std::string_view hostPlatform();

// The machine credential as text (read within 5 s, the bytes wiped), or
// empty on any failure.
std::string readMachineToken(const std::shared_ptr<keychain::Secrets>& secrets, base::Clock& clock);


// The database as the peer checker's source of task process groups.
std::shared_ptr<ipc::PgidSource> dbGroups(std::shared_ptr<store::DB> db);

// Desktop mode: the lease's record for service.status (empty without one).
std::function<std::optional<base::json::Value>()> desktopStatus(std::shared_ptr<DesktopControl> lease);
// Desktop mode: the lease's hook before an "update" stop: holds the drain,
// then releases it and refuses with update_busy while work runs.
std::function<base::Error(const base::Context&)> beforeUpdate(std::shared_ptr<Drain> drain, RPC* rpc);

// The diagnostics configuration of the options.
std::map<std::string, base::json::Value> diagConfig(const Options& o);

}  // namespace ostrel::service
