// The service's IPC method table: every method and event of the service
// socket with its access group, the service-level methods themselves, the
// status record they answer and the two publishers ("service.changed" and
// "logs.changed").
//
//   auto rpc = TRY(service::NewRPC({.Status = state, .Store = db, .Folders = api, .Secrets = secrets,
//                                   .Local = local, .Private = {...}, .OnRestart = restartSoon}));
//   rpc->Register(srv);      // once, on the service's IPC server
//   rpc->Run(ctx);           // status publisher, on a worker task
//
// Methods of other areas are declared here too; until their handlers exist
// they answer "not available yet".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "internal/executor/screen_commands.h"
#include "internal/identity/keys.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/server.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/log.h"
#include "internal/service/run_state.h"
#include "internal/service/unpair.h"

namespace ostrel::ostrelapi {
class Client;
}
namespace ostrel::confirm {
class Gate;
}
namespace ostrel::executor {
class Turns;
}

namespace ostrel::service {

class Drain;

inline const base::Error ErrRPCOptions =
    base::New("service: status, store, folder api, secrets and local identity are required");
// The computer-use helper app cannot be used (always so on this platform).
inline const base::Error ErrHelperUnavailable = base::New("cuapp: the computer use helper is not available");

// The fixed answers of the service-level methods.
namespace rpcerr {
base::Error InvalidParams();
base::Error NotAvailable();
base::Error Internal();
// -32603 "stop_incomplete", retryable: some task could not be stopped.
base::Error StopIncomplete();
}  // namespace rpcerr

// The pairing exchange as service.pair.begin and service.pair.status answer
// it; all but id, state and expires_at are left out when empty.
struct Pairing {
  std::string ID;
  std::string PairingID;
  std::string State;
  std::string Link;
  std::string Token;
  std::string VerificationCode;
  std::string ExpiresAt;
  std::string ConfirmedBy;
  std::string DeviceID;
  std::string FailureCode;
};
base::json::Value ToJSON(const Pairing& p);
// "cannot use the keychain", naming the disk when it is full or the quota
// used up, so a full disk does not read as a keychain fault.
std::string KeychainFailure(const base::Error& cause);

// The pairer as the method table uses it.
class Pairer {
 public:
  virtual ~Pairer() = default;
  virtual base::Result<Pairing> Begin(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Result<Pairing> Status(const base::Context& ctx, std::string_view pairingID) = 0;
  // The pairing link's token of a request, for the desktop app only.
  virtual std::string LinkToken(std::string_view id) = 0;
  // The current request, if any.
  virtual std::optional<PairingSummary> Summary() = 0;
  // Abandons the current exchange (an unpairing does).
  virtual void Drop() {}
};

// What update.status and update.apply answer: whether the drain's window is
// open and what still runs or waits.
struct UpdateStatus {
  bool Draining = false;
  bool Busy = false;  // some count above 0, or one could not be read
  int64_t Processes = 0;
  int64_t Turns = 0;
  int64_t Transfers = 0;
  int64_t Confirmations = 0;
};
base::json::Value ToJSON(const UpdateStatus& s);

// "granted", "denied" or "unknown" for each.
struct PermissionStatus {
  std::string Accessibility = "unknown";
  std::string ScreenRecording = "unknown";
};
base::json::Value ToJSON(const PermissionStatus& p);

// The helper app's permissions.
class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual PermissionStatus Check(const base::Context& ctx) = 0;
  // Opens the helper's guide for a permission word ("accessibility",
  // "screen" or "computer_use"); onDone runs when the guide finishes.
  virtual base::Error Request(const base::Context& ctx, std::string_view kind, std::function<void()> onDone) = 0;
};
// The platform's own: here the helper app is never available, so both
// permissions are "unknown" and every request fails with ErrHelperUnavailable.
std::shared_ptr<Permissions> SystemPermissions();

struct PrivateDirs {
  std::string Data;
  std::string Logs;
  std::string SessionFiles;
  std::string Home;
};

struct RPCOptions {
  std::string DataDir;  // empty: Private.Data
  std::shared_ptr<RunState> Status;
  std::shared_ptr<store::DB> Store;
  ostrelapi::Client* Folders = nullptr;
  std::shared_ptr<service::Pairer> Pairer;  // none: pairing answers "not available yet"
  std::shared_ptr<keychain::Secrets> Secrets;
  identity::Local* Local = nullptr;
  PrivateDirs Private;
  std::string TaskRoot;
  std::string OrgRoot;
  std::string Version;
  std::shared_ptr<executor::ScreenCommands> ScreenCommands;
  // Task shells may name the desktop app as their responsible process.
  std::function<bool()> TaskShellPrivacy;
  // The computer-use summary; none until computer use exists.
  std::function<std::optional<ComputerUseSummary>()> ComputerUse;
  // Desktop mode: the lease's status record.
  std::function<std::optional<base::json::Value>()> DesktopStatus;
  std::function<void()> OnEnable;
  std::function<void()> OnDisable;
  std::function<void()> OnRestart;
  // Stops every task of one session (all of them for an empty id) within
  // 20 s; none: service.disable cannot stop running tasks.
  std::function<base::Error(const base::Context&, const std::string& sessionID)> StopSessions;
  std::shared_ptr<service::Permissions> Permissions;  // none: SystemPermissions()
  // Diagnostics bundles: the folder they go in (none: the method answers
  // "not available yet"), the configuration summary, and the doctor run for
  // each bundle (none: no doctor report), given DoctorTimeout at most.
  std::string DiagDir;
  std::map<std::string, base::json::Value> DiagConfig;
  std::function<base::json::Value(const base::Context&)> Doctor;
  base::Duration DoctorTimeout = std::chrono::seconds(20);
  // The update drain and what its status counts; each may be none (the
  // methods then answer "not available", the counts 0).
  std::shared_ptr<service::Drain> Drain;
  std::function<int64_t()> Transfers;  // file transfers in flight
  std::shared_ptr<executor::Turns> Turns;
  confirm::Gate* Confirm = nullptr;
  base::Duration LogPoll{0};                 // 0 or less: 1 s
  // The change notice the status publisher reads; none: its own.
  std::shared_ptr<base::Notify> ChangeNotice;
  // Unpairing: the graph's reaction once no pairing record remains, the
  // keepers' forgets, and forgetting which folders' presence was reported.
  std::function<void()> OnUnpair;
  DeviceDeleter* Devices = nullptr;  // none: the Folders client
  KeeperForgets Forgets;
  std::function<void()> ForgetPresence;
  obs::Logger* Log = nullptr;
  base::Clock* Now = nullptr;
};

class RPC {
 public:
  // Puts every method and event on srv, in the table's order. Once.
  void Register(ipc::Server* srv);
  // Desktop mode: the device MCP methods (the lease registers its own).
  void RegisterDeviceMCP(ipc::Server* srv);

  // The status publisher: "service.changed" on every change notice or
  // run-state change, until ctx ends.
  void Run(const base::Context& ctx);
  // The log watcher: "logs.changed" when the log stamp changed, every
  // LogPoll, until ctx ends.
  void watchLogs(const base::Context& ctx);
  void NotifyChanged() { notify_->Signal(); }

  Status buildStatus(const base::Context& ctx);
  // The device key, loaded or made once and kept for the table's life.
  base::Result<std::shared_ptr<const identity::DeviceKey>> deviceKey(const base::Context& ctx);
  base::Result<identity::PairingRecord> pairedDevice();
  UpdateStatus updateStatus(const base::Context& ctx);

  // The handlers, also called directly by tests.
  base::Result<base::json::Value> handleStatus(const base::Context& ctx, const ipc::Peer& peer,
                                               const base::json::RawValue& params);
  base::Result<base::json::Value> handleUnpair(const base::Context& ctx, const ipc::Peer& peer,
                                               const base::json::RawValue& params);
  // The unpairing itself: the marker "disabled" held until both local steps
  // succeeded; the server word, or the error for the client.
  std::pair<std::string, base::Error> unpairMachine(const base::Context& ctx);
  // Forgets the cached identity key; the next use loads it again.
  void clearDeviceKey();
  // diagnostics.bundle (diagnostics.cc).
  base::Result<base::json::Value> handleDiagBundle(const base::Context& ctx, const ipc::Peer& peer,
                                                   const base::json::RawValue& params);

 private:
  friend base::Result<std::unique_ptr<RPC>> NewRPC(RPCOptions o);
  explicit RPC(RPCOptions o);
  using Method = base::Result<base::json::Value> (RPC::*)(const base::Context&, const ipc::Peer&,
                                                          const base::json::RawValue&);
  void handle(std::string_view name, ipc::Group g, Method m);
  base::Result<base::json::Value> pairBegin(const base::Context&, const ipc::Peer&, const base::json::RawValue&);
  base::Result<base::json::Value> pairStatus(const base::Context&, const ipc::Peer&, const base::json::RawValue&);
  base::Result<base::json::Value> enable(const base::Context&, const ipc::Peer&, const base::json::RawValue&);
  base::Result<base::json::Value> disable(const base::Context&, const ipc::Peer&, const base::json::RawValue&);
  base::Result<base::json::Value> restart(const base::Context&, const ipc::Peer&, const base::json::RawValue&);
  base::Result<base::json::Value> logsTail(const base::Context&, const ipc::Peer&, const base::json::RawValue&);
  base::Result<base::json::Value> permissionsCheck(const base::Context&, const ipc::Peer&,
                                                   const base::json::RawValue&);
  base::Result<base::json::Value> permissionsRequest(const base::Context&, const ipc::Peer&,
                                                     const base::json::RawValue&);
  base::Result<base::json::Value> fullAccessSet(const base::Context&, const ipc::Peer&, const base::json::RawValue&);
  base::Result<base::json::Value> updateStatusMethod(const base::Context&, const ipc::Peer&,
                                                     const base::json::RawValue&);
  base::Result<base::json::Value> updateApply(const base::Context&, const ipc::Peer&, const base::json::RawValue&);
  base::Result<base::json::Value> modelSourceCheck(const base::Context&, const ipc::Peer&,
                                                   const base::json::RawValue&);

  RPCOptions o_;
  obs::Logger log_;
  base::Clock* clock_;
  ipc::Server* srv_ = nullptr;  // set once by Register, before serving starts
  std::shared_ptr<base::Notify> notify_;
  base::Mutex keyMu_;
  std::shared_ptr<const identity::DeviceKey> key_ GUARDED_BY(keyMu_);
  // Requests of model source checks that outlive their check.
  std::unique_ptr<base::TaskGroup> checkTasks_ = std::make_unique<base::TaskGroup>();
};

base::Result<std::unique_ptr<RPC>> NewRPC(RPCOptions o);

// Strict parameters: empty, blank or null params leave out at its defaults;
// otherwise the first JSON value is decoded into out with unknown fields
// refused. Any failure is -32602 "the parameters are not valid".
template <class T>
base::Error decodeParams(const base::json::RawValue& params, T& out);

// The first JSON value of the params' text, or nullopt for "no
// parameters"; a syntax error is the -32602 answer.
base::Result<std::optional<base::json::Value>> paramsValue(std::string_view text);

template <class T>
base::Error decodeParams(const base::json::RawValue& params, T& out) {
  auto v = paramsValue(params.bytes());
  if (!v) return v.error();
  if (!*v) return {};
  if (base::json::Decode(**v, out)) return rpcerr::InvalidParams();
  return {};
}

// Publishes "logs.changed" on srv (when set) each time the stamp of the log
// folder changes, checked every poll, until ctx ends; an unreadable stamp
// is skipped. Nothing without a log folder.
void watchLogs(const base::Context& ctx, ipc::Server* srv, const std::string& logDir, base::Duration poll,
               base::Clock& clock);

// The status record's JSON, keys in order, optional ones left out.
base::json::Value ToJSON(const Status& s);

}  // namespace ostrel::service
