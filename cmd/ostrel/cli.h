// The pieces every command of the command-line program shares: the record of
// outside operations (AppEnv), what an action is handed (Env), errors and
// their exit statuses, output (Say, PrintJSON, ReportError), the connection
// to the service (Connect) and offline access to the state.
//
//   base::Error runThing(const base::Context& ctx, Env& e, const Args&) {
//     Connected c;
//     if (auto err = Connect(ctx, e, c)) return err;
//     ...
//     return Say(e, "Done.");
//   }
//
// The command tree itself (tree.h) registers actions; each command area has
// one file with one registration function.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "internal/config/config.h"
#include "internal/install/bundle.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/log.h"

namespace ostrel::store {
class DB;
class Lock;
}  // namespace ostrel::store
namespace ostrel::service {
struct Options;
}  // namespace ostrel::service
namespace ostrel::ostrelapi {
class Client;
}  // namespace ostrel::ostrelapi

namespace ostrel::cmd {

// ---- Exit statuses (every command but `service run`) ----
inline constexpr int ExitOK = 0;
inline constexpr int ExitGeneral = 1;
inline constexpr int ExitUsage = 2;
inline constexpr int ExitNotPaired = 3;
inline constexpr int ExitNotFound = 4;
inline constexpr int ExitConflict = 5;
inline constexpr int ExitUnavailable = 6;
inline constexpr int ExitUnknown = 7;
inline constexpr int ExitForbidden = 10;

// ---- Kind words the program writes in its own errors ----
namespace kind {
inline constexpr std::string_view InvalidRequest = "invalid_request";
inline constexpr std::string_view TerminalRequired = "terminal_required";
inline constexpr std::string_view PairingExpired = "pairing_expired";
inline constexpr std::string_view ServiceBusy = "service_busy";
inline constexpr std::string_view StopTimeout = "stop_timeout";
inline constexpr std::string_view ConfirmationRequired = "confirmation_required";
inline constexpr std::string_view StandaloneInstalled = "standalone_installed";
inline constexpr std::string_view ServiceRunning = "service_running";
inline constexpr std::string_view NoLegacyPairing = "no_legacy_pairing";
inline constexpr std::string_view FileExists = "file_exists";
inline constexpr std::string_view ServiceNotRunning = "service_not_running";
inline constexpr std::string_view IPCServerUntrusted = "ipc_server_untrusted";
inline constexpr std::string_view IPCForbidden = "ipc_forbidden";
inline constexpr std::string_view Internal = "internal";
inline constexpr std::string_view ConfigInvalid = "config_invalid";
inline constexpr std::string_view ConfigWriteFailed = "config_write_failed";
inline constexpr std::string_view Cancelled = "cancelled";
inline constexpr std::string_view Interrupted = "interrupted";
inline constexpr std::string_view SignalFailed = "signal_failed";
inline constexpr std::string_view StoreUnreadable = "store_unreadable";
inline constexpr std::string_view StoreWriteFailed = "store_write_failed";
inline constexpr std::string_view CredentialStoreFailed = "credential_store_failed";
inline constexpr std::string_view DiagnosticsFailed = "diagnostics_failed";
inline constexpr std::string_view PairingRejected = "pairing_rejected";
inline constexpr std::string_view PairingFailed = "pairing_failed";
inline constexpr std::string_view DesktopUntrusted = "desktop_untrusted";
inline constexpr std::string_view NotPaired = "not_paired";
inline constexpr std::string_view CredentialLocked = "credential_locked";
inline constexpr std::string_view OutcomeUnknown = "outcome_unknown";
// A pairing that could not write its record or credential on a full disk.
inline constexpr std::string_view DiskFull = "disk_full";
}  // namespace kind

// ---- Errors ----

// -32602 invalid_request, not retryable: every usage error (status 2).
base::Error UsageErr(std::string message);
// -32603 with the kind, not retryable (status 1).
base::Error GeneralErr(std::string_view kind, std::string message);
// Any code and kind, not retryable.
base::Error CodeErr(int code, std::string_view kind, std::string message);
// -32603 config_invalid: "the configuration is not valid", then what the
// loader found (the file, the field or the line), so a person can mend it.
base::Error ConfigInvalidErr(const base::Error& cause);

// Only an exit status: the command has printed everything already. Its text
// is "exit <code>".
struct ExitOnlyError : base::ErrorDetail {
  int Code = 0;
};
base::Error ExitOnly(int code);

// The hint printed under an error of the kind in text mode; empty if none.
std::string_view Hint(std::string_view kind);

// The status of a failed command (0 for none).
int ExitCode(const base::Error& err);

// ---- The outside world ----

// The program's view of one connection to the service.
class RPCClient {
 public:
  virtual ~RPCClient() = default;
  // One call; params absent sends none. The answer's result (null if none).
  virtual base::Result<base::json::Value> Call(const base::Context& ctx, std::string_view method,
                                               const std::optional<base::json::Value>& params = std::nullopt) = 0;
  template <class T>
  base::Error Call(const base::Context& ctx, std::string_view method, const std::optional<base::json::Value>& params,
                   T& out) {
    auto v = TRY(Call(ctx, method, params));
    return base::json::Decode(v, out);
  }
  // The class the service gave this caller: local, terminal, desktop or ui.
  virtual const std::string& Class() const = 0;
  virtual base::Error Close() = 0;
};

// What an outside tool printed and how it ended (the install module's record).
using install::ToolOutput;

// How a run of the service ended: the process's exit status and the error
// behind it (for status 5, the lock holder's pid).
struct ServiceOutcome {
  int Status = 0;
  base::Error Err;
};
using ServiceRunner = std::function<ServiceOutcome(const base::Context&, const service::Options&)>;

// Every operation through which a command reaches the outside world, and its
// timings. DefaultApp fills the real ones; tests replace members.
struct AppEnv {
  std::function<base::Result<config::Config>()> LoadConfig;
  std::function<base::Result<std::unique_ptr<RPCClient>>(const base::Context&, const std::string& socketPath)> Dial;
  // The controlling terminal, open for reading and writing.
  std::function<base::Result<base::fs::File>()> OpenTTY;
  std::function<std::shared_ptr<keychain::Secrets>(const config::Config&)> Secrets;
  // SIGTERM to that one process.
  std::function<base::Error(pid_t)> Kill;
  std::function<bool(pid_t)> Alive;
  // True when fd is open and a character device.
  std::function<bool(int fd)> IsTerminal;
  // Wall time for the commands; tests put a fake clock here. Null: the real
  // clock, reached only when a command reads the time, because its timer
  // thread must not start before `service run` has set up its signals.
  base::Clock* Clock = nullptr;
  base::Clock& WallClock() const { return Clock ? *Clock : base::RealClock(); }
  std::function<base::Result<std::string>()> Home;
  std::function<base::Result<ToolOutput>(const base::Context&, const std::string& program,
                                         const std::vector<std::string>& args)>
      RunTool;
  base::Duration PairPoll = std::chrono::seconds(2);
  // Connecting and the hello together (ipc's DefaultDialTimeout), and each
  // call after it: the service answers every call within its handler limit
  // (30 s) and writes it within its write limit (5 s), so a longer silence
  // means it no longer serves. Either ends as service_not_running.
  base::Duration DialWait = std::chrono::seconds(10);
  base::Duration CallWait = std::chrono::seconds(35);
  base::Duration StopWait = std::chrono::seconds(15);
  base::Duration StopEvery = std::chrono::milliseconds(100);
  base::Duration UpdateEvery = std::chrono::seconds(1);
  base::Duration UpdateVerify = std::chrono::seconds(60);
  // Applies the system proxy settings to this process's environment.
  std::function<void(const base::Context&)> FollowProxy;
  // The program that started this command, when it may be trusted as the
  // desktop (trust_desktop.h).
  std::function<base::Result<std::string>(const base::Context&, const config::Config&, pid_t servicePID)>
      ParentDesktop;
  // The service itself, and its desktop-managed form (empty: not built).
  ServiceRunner RunService;
  ServiceRunner RunDesktop;
  // The service core's unpairing without a running service, for a caller
  // holding the instance lock: the server word ("done", "pending" or
  // "none"); devices is null when the server is not to be told. Empty: not
  // built yet (the command reports credential_store_failed).
  std::function<base::Result<std::string>(const base::Context&, store::DB& db, keychain::Secrets& secrets,
                                          const std::string& dataDir, ostrelapi::Client* devices)>
      UnpairOffline;
  // Whether the data folder holds an older pairing for the product API:
  // "retained", "archived" or "". Empty: never one.
  std::function<std::string(const std::string& dataDir, std::string_view productAPI)> LegacyPairing;
  // "darwin" or "linux": the platform the app-bundle operations act for;
  // empty: the host's.
  std::string Platform;
  // The running program's path, from which its app bundle is found; empty:
  // the kernel's record of it.
  std::string Executable;
  // The user service manager's program on "linux"; empty:
  // /usr/bin/systemctl. Only tests and the program's test build set it.
  std::string Systemctl;
  // The command-line logger; discards everything until -v replaces it.
  obs::Logger Log;
};

// The built-in operations.
AppEnv DefaultApp();

// Standard output and error of a command, replaceable in tests.
class Output {
 public:
  virtual ~Output() = default;
  virtual base::Error Write(std::string_view bytes) = 0;
};
std::shared_ptr<Output> FdOutput(int fd);

// The form a message uses to tell a person what to run, when the program is
// run through a wrapper: "make run ARGS=\"…\"" under `make run` (which sets
// OSTREL_RUN_VIA=make), else empty (the messages' own "ostrel …").
std::string CommandForm();
// text with every "ostrel <command> …" that names one of commands rewritten
// into form, "…" standing for the command's words (up to the end of the
// line or of the clause: a comma, semicolon, bracket or a closing full stop).
std::string RewriteCommandHints(std::string_view text, std::string_view form, const std::set<std::string>& commands);
// An Output that rewrites what it writes with RewriteCommandHints; JSON
// objects pass unchanged. commands is filled once the tree exists.
std::shared_ptr<Output> HintOutput(std::shared_ptr<Output> inner, std::string form,
                                   std::shared_ptr<const std::set<std::string>> commands);
// An Output as a writer of log lines.
std::shared_ptr<obs::Writer> LogWriter(std::shared_ptr<Output> o);
// Collects what is written (tests).
class StringOutput final : public Output {
 public:
  base::Error Write(std::string_view bytes) override {
    text += bytes;
    return {};
  }
  std::string text;
};

// What an action is handed: the operations, the global flags and its writers.
struct Env {
  AppEnv& App;
  bool JSON = false;
  int Verbose = 0;
  std::shared_ptr<Output> Out;
  std::shared_ptr<Output> Err;
  // The writer of informational lines: standard error under --json.
  Output& Info() { return JSON ? *Err : *Out; }
};

// ---- Output ----

// One line (a line end added) on standard output, or standard error under
// --json. A failed write is -32603 internal "cannot write the output".
base::Error SayLine(Env& e, std::string_view line);
template <class... A>
base::Error Say(Env& e, fmt::format_string<A...> f, A&&... args) {
  return SayLine(e, fmt::format(f, std::forward<A>(args)...));
}
// Compact JSON without HTML escaping, and a line end.
base::Error PrintJSON(Output& w, const base::json::Value& v);
// {"error":{"code":kind,"message":…,"retryable":…}}
base::json::Value ErrorBody(std::string_view kind, std::string_view message, bool retryable);
// Prints a failure: nothing for an ExitOnly; under --json the ErrorBody on
// standard output; otherwise "error: " + message and the kind's hint on
// standard error (the message cleaned for the terminal).
void ReportError(Env& e, const base::Error& err);

// ---- Actions ----

// Runs an action: IPC errors and ExitOnly pass; anything else is logged at
// debug level ("command failed", err_kind) and becomes -32603 internal "the
// command failed".
base::Error RunAction(Env& e, const std::function<base::Error()>& action);

// usageErr "expected %d argument(s), got %d" unless got == want.
base::Error ExactArgs(size_t want, size_t got);

// ---- The service ----

struct Connected {
  std::unique_ptr<RPCClient> Client;
  // Filled whenever it loaded, also when dialling failed (offline paths).
  config::Config Cfg;
};
// Loads the configuration and dials the service's socket. Failures:
// config_invalid; the dial's own IPC errors unchanged; any other → internal
// "cannot talk to the service".
base::Error Connect(const base::Context& ctx, Env& e, Connected& out);
// Dials the socket within wait (at most DialWait); the client it hands back
// bounds each call by CallWait. A service that took the connection and did
// not answer in time is service_not_running, "the service did not answer".
base::Result<std::unique_ptr<RPCClient>> DialService(const base::Context& ctx, Env& e, const std::string& socketPath,
                                                     base::Duration wait);
// True when err is the dial's service_not_running: the only failure after
// which a command takes its offline path.
bool ServiceNotRunning(const base::Error& err);

// ---- Offline access to the state ----

// The state database read-only (no lock). A failure is store_unreadable
// "the state database cannot be opened".
base::Result<std::unique_ptr<store::DB>> OpenStateRead(const base::Context& ctx, Env& e, const config::Config& cfg);
// The instance lock and the database open for writing; both end when the
// value goes. Lock held → -32004 service_busy; other failures store_unreadable.
struct OfflineState {
  OfflineState();
  OfflineState(OfflineState&&) noexcept;
  OfflineState& operator=(OfflineState&&) noexcept;
  ~OfflineState();
  std::unique_ptr<store::Lock> Lock;
  std::unique_ptr<store::DB> DB;
};
base::Result<OfflineState> OpenStateWrite(const base::Context& ctx, Env& e, const config::Config& cfg);
// The offline-access error for a failure of the lock (lock = true) or of
// opening the database.
base::Error OfflineError(const base::Error& err, bool lock);

}  // namespace ostrel::cmd
