// The background service for one data folder: Run takes the instance lock,
// opens the state database, stops what an earlier run left behind, honours
// the stop markers, builds the object graph, starts the background workers,
// runs the connection loop and then takes everything down in a fixed order.
//
//   service::Options o{.DataDir = cfg.DataDir, .RunDir = cfg.RunDir, ..., .Secrets = secrets, .Log = &log};
//   auto [status, err] = service::Run(ctx, o);   // status is the process's exit status
//
// Every stop bound and back-off comes from Options::Timing, whose defaults
// are the service's own values; every wait runs on Options::Clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/json_fwd.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "internal/brain/brain.h"
#include "base/json_fwd.h"
#include "internal/executor/options.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/log.h"
#include "internal/sandbox/driver.h"
#include "internal/service/hooks.h"

namespace ostrel::ipc {
struct Peer;
class Server;
}  // namespace ostrel::ipc
namespace ostrel::store {
class DB;
}

namespace ostrel::service {

// The exit statuses of Run.
inline constexpr int StatusOK = 0;
inline constexpr int StatusFailed = 1;
inline constexpr int StatusNotPaired = 3;
inline constexpr int StatusLocked = 5;
inline constexpr int StatusCredentialLocked = 6;
inline constexpr int StatusRestart = 75;

// The error of status 1.
inline const base::Error ErrServiceFailed = base::New("service failed");
// ErrServiceFailed that also carries what failed, so the command can print
// the cause: "service failed: " + the cause's text; Is matches both.
base::Error ServiceFailed(const base::Error& cause);

// Every bound and back-off of the service, in one place so tests can shorten
// them. Zero values are never used: the defaults stand.
struct Timing {
  // Refused registrations: 60 s doubling to 30 min.
  base::Duration RefusedBackoffMin = std::chrono::seconds(60);
  base::Duration RefusedBackoffMax = std::chrono::minutes(30);
  // Retried failures: 1 s doubling to 60 s.
  base::Duration BackoffMin = std::chrono::seconds(1);
  base::Duration BackoffMax = std::chrono::seconds(60);
  // From service.disable or service.restart to the loop's stop.
  base::Duration StopSoonDelay = std::chrono::milliseconds(200);
  // Close: the running turns, then the turn callbacks.
  base::Duration TurnsWait = std::chrono::seconds(10);
  base::Duration CallbacksWait = std::chrono::seconds(10);
  // The process count of a status read.
  base::Duration ProcessCountLimit = std::chrono::seconds(2);
  // Desktop mode's extras at the stop (lease end, tasks, computer use).
  base::Duration DesktopStopBound = std::chrono::seconds(30);
  // The runner's drain of running processes and its sweep (0: the runner's
  // own values, 30 s and 5 s).
  base::Duration RunnerGrace{0};
  base::Duration RunnerStopTimeout{0};
  // The reconnector: how long reasons must hold (also the least time
  // between two reconnects), and its check period.
  base::Duration ReconnectDebounce = std::chrono::seconds(10);
  base::Duration ReconnectPoll = std::chrono::seconds(3);
};

// What one pass of the connection loop runs: the executor runner, or a
// test's stand-in.
class Running {
 public:
  virtual ~Running() = default;
  virtual base::Error Run(const base::Context& ctx) = 0;
};

class LateContexts;
struct Options;

// The desktop execution lease as the service core uses it (desktop-managed
// mode); its presence switches on every desktop difference of Run, the
// graph and the loop.
class DesktopControl {
 public:
  virtual ~DesktopControl() = default;
  // Ends the lease with the reason ("lost", "update", "disabled", "removed").
  virtual base::Error endWithReason(const base::Context& ctx, std::string_view reason) = 0;
  // Watches the lease until ctx ends.
  virtual void watch(const base::Context& ctx) = 0;
  // Whether execution may go on now; every admission hook asks first.
  virtual bool allowed() { return true; }
  // The active-desktop test (not a task, class desktop, the activating pid
  // and its non-zero start time) while the lease allows execution.
  virtual bool isActiveDesktop(const ipc::Peer&) { return false; }
  // Puts the lease's service.desktop.* methods on the account's server
  // (this default declares them without handlers). The lease must outlive
  // the server.
  virtual void registerMethods(ipc::Server* srv);
  // The DesktopStatus record for service.status; none by default.
  virtual std::optional<base::json::Value> status();
  // Set by the graph: holds the update drain before an "update" stop and
  // refuses while work runs. Empty clears it.
  virtual void setBeforeUpdate(std::function<base::Error(const base::Context&)>) {}
};

// Builds the executor of one pass (the default builds executor::Build's
// runner and points late at its client's session contexts).
using ConnectFunc =
    std::function<base::Result<std::unique_ptr<Running>>(LateContexts* late, executor::Options opts)>;
base::Result<std::unique_ptr<Running>> DefaultConnect(LateContexts* late, executor::Options opts);

// Everything Run is given; Run works on its own copy.
struct Options {
  std::shared_ptr<DesktopControl> Desktop;  // desktop-managed mode only
  std::string PrivateDataRoot;  // the machine's data folder in desktop mode; empty otherwise
  std::string DataDir;
  std::string WorkRoot;
  std::string SessionFilesRoot;
  std::string RunDir;
  std::string TaskRoot;
  std::string OrgRoot;  // empty: "Organizations" beside TaskRoot
  std::string LogDir;
  std::string SocketPath;
  std::string ProductAPI;
  std::string APIEnv;
  std::string BaseURL;
  std::string ExecutorWSURL;
  std::string Version;
  std::string Home;  // empty: $HOME
  std::vector<std::string> TrustedDesktopExecutables;
  bool LocalConfirmation = false;
  bool MachineScopedToken = false;
  std::string SrtWinPath;  // carried from the configuration; not used here
  bool LocalBrain = false;
  std::string BrainRuntimeDir;
  int BrainMaxTurns = 0;
  std::string CuaDir;
  std::string CuaDriverPath;
  std::vector<std::string> MediaOrigins;
  std::shared_ptr<keychain::Secrets> Secrets;
  // The secrets are files in DataDir (the configuration's file store): the
  // service makes no keychain folder of its own.
  bool FileCredentials = false;
  bool IsolatedDesktopData = false;
  obs::Logger* Log = nullptr;  // nullptr: nothing is logged
  brain::ModelSource BrainModel;
  pid_t PeerServicePID = 0;  // 0: this process

  // Time and bounds.
  base::Clock* Clock = nullptr;  // nullptr: the real clock
  Timing Times;
  // Every HTTP client of the graph (grant keys for now) sends through this;
  // none: the process's libcurl transport. Tests hand one that trusts their
  // fakes' certificate authority.
  std::shared_ptr<base::http::Transport> HTTP;
  // The executor build of each pass; empty: DefaultConnect.
  ConnectFunc Connect;
  // The sandbox driver; empty: the platform's own.
  std::shared_ptr<sandbox::Driver> Sandbox;
  // Replaces the IPC server's owner check (tests running as root).
  std::function<uid_t()> EffectiveUID;
  // Runs the doctor checks for a diagnostics bundle; none: bundles carry
  // no doctor report.
  std::function<base::json::Value(const base::Context&)> Doctor;
  // The workspace features' hooks (admission of turns, tools, files and
  // terminals, and the prepare step's parts); absent ones as hooks.h says.
  WorkspaceHooks Workspace;

  // Desktop-managed mode (RunDesktop) only.
  // Settles a pairing record the machine's data folder holds from use
  // outside desktop mode, on the machine's database; empty:
  // settleLegacyPairing (tests replace it).
  std::function<base::Error(const base::Context&, store::DB& machine, const Options&)> SettleLegacyPairing;
  // Stops a computer-use driver an earlier run left in the driver folder
  // (the folder and the driver's path); empty: nothing is stopped.
  std::function<base::Error(const base::Context&, const std::string& cuaDir, const std::string& driverPath)>
      RecoverComputerUse;
  // The time the waiting state gives an answer before it closes (0: 200 ms).
  base::Duration DesktopAnswerDelay{0};
};

struct RunResult {
  int Status = 0;
  base::Error Err;
};

// The whole life of the service. Cancelling ctx stops it like SIGTERM.
RunResult Run(const base::Context& ctx, const Options& opts);

// Desktop-managed mode: waits on the socket for the desktop app to activate
// one account, then runs Run for it under a desktop execution lease and
// records the end in the machine's database (desktop_run.cc).
RunResult RunDesktop(const base::Context& ctx, const Options& opts);

// The status Run returns once the loop ended: 1 after an IPC failure, 75
// for a restart whose loop ended cleanly, else the loop's own.
RunResult finalResult(const obs::Logger& log, bool ipcFailed, bool restarting, RunResult loop);

class Wiring;
// Desktop mode's stop: the lease ended with "lost", the tasks stopped,
// within Timing::DesktopStopBound; the task stop's error, else the lease
// end's, else -32603 "stop_incomplete" while a transfer is in flight.
base::Error desktopStop(const Options& o, Wiring& w);

// "service already running", with " (pid N)" when err names a holder; for
// a socket another service answers on, "another service serves <socket>"
// with the same pid suffix.
std::string LockedPhrase(const base::Error& err);

// The exit record: one Info "executor" record with event, op, result,
// exit_code, lease_ttl_ms (0), heartbeat_ms (0) and err_kind, in that order.
void logExit(const obs::Logger& log, std::string_view op, std::string_view result, std::string_view kind,
             int code);

// The guard that lets the stop wait for the turn callbacks running when it
// began. Safe for enter/leave from any thread while close runs.
class Lifecycle {
 public:
  // False once closed; otherwise counts one callback in.
  bool enter();
  void leave();
  // Closes and waits up to wait for the running callbacks; false when the
  // time ran out (they finish by themselves).
  bool close(base::Duration wait, base::Clock& clock);

 private:
  base::Mutex mu_;
  base::Notify idle_;  // signalled when the last callback leaves after close
  bool closed_ GUARDED_BY(mu_) = false;
  int64_t running_ GUARDED_BY(mu_) = 0;
};

}  // namespace ostrel::service
