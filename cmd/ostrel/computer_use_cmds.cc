#include "cmd/ostrel/computer_use_cmds.h"

#include <ctime>
#include <map>

#include "base/fs.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "cmd/ostrel/consent.h"
#include "internal/brand/brand.h"
#include "internal/ipc/protocol.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "internal/store/settings.h"

namespace ostrel::cli {

namespace {

namespace json = base::json;

constexpr std::string_view serviceNotRunning = "service_not_running";
constexpr std::string_view hintIndentCU = "              ";   // under "Computer use: "
constexpr std::string_view hintIndentRS = "               ";  // under "Remote screen: "

bool notRunning(const base::Error& err) {
  const auto* e = base::As<ipc::Error>(err);
  return e && e->Data.Code == serviceNotRunning;
}

const std::map<std::string, std::string, std::less<>>& computerUseHints() {
  static const auto* hints = new std::map<std::string, std::string, std::less<>>{
      {"no_gui_session", "Computer use needs a logged-in desktop session on this Mac."},
      {"unsupported_platform", "Computer use works on macOS only."},
      {"service_not_running", "Start the service with: ostrel service run"},
      {"accessibility_not_granted",
       "Allow " + brand::ComputerUseName() + " in System Settings > Privacy & Security > Accessibility."},
      {"screen_recording_not_granted", "Allow " + brand::ComputerUseName() +
                                           " in System Settings > Privacy & Security > Screen & System Audio "
                                           "Recording."},
      {"driver_unavailable", "The driver is missing, is not the expected file, or did not start. Reinstall " +
                                 brand::LocalName() + "."},
  };
  return *hints;
}

const std::map<std::string, std::string, std::less<>>& remoteScreenHints() {
  static const auto* hints = new std::map<std::string, std::string, std::less<>>{
      {"screen_permission_check_unavailable",
       "Ostrel couldn't check the computer's screen permissions. Try again in a moment."},
      {"service_not_running", "Start the service with: ostrel service run"},
      {"helper_unavailable", brand::ComputerUseName() +
                                 " is missing or not the expected app (remote screen works on macOS only). "
                                 "Reinstall " +
                                 brand::LocalName() + "."},
      {"screen_recording_denied", "Allow " + brand::ComputerUseName() +
                                      " in System Settings > Privacy & Security > Screen & System Audio Recording."},
  };
  return *hints;
}

// A service time as the computer's local hours, minutes and seconds.
std::string localClock(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  if (!t) return clean(rfc3339);
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(*t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The rows of an offline change, written under the instance lock so that
// neither the service nor another command writes at the same time.
base::Error offlineWrite(const base::Context& ctx, const std::string& dataDir,
                         const std::function<base::Error(store::DB&)>& write) {
  // A computer where the service never ran has no data folder yet.
  if (base::fs::EnsurePrivateDir(dataDir)) return generalErr("store_unreadable", "the state database cannot be locked");
  auto lock = store::TryLock(ctx, dataDir);
  if (!lock) {
    if (base::Is(lock.error(), store::ErrLocked))
      return ipc::NewError(base::rpc::ipc::Conflict, "service_busy",
                           "another ostrel process is using the state; try again in a moment", false);
    return generalErr("store_unreadable", "the state database cannot be locked");
  }
  base::Error result;
  auto db = store::DB::Open(ctx, {.DataDir = dataDir});
  if (!db) {
    result = generalErr("store_unreadable", "the state database cannot be opened");
  } else {
    base::Error werr = write(**db);
    base::Error cerr = (*db)->Close();
    if (werr || cerr) result = generalErr("store_write_failed", "the setting could not be saved");
  }
  (void)lock->Close();
  return result;
}

template <class T>
base::Result<T> callStatus(const base::Context& ctx, ipc::Client& c, std::string_view method,
                           const std::optional<json::Value>& params = std::nullopt) {
  T out;
  TRY(c.Call(ctx, method, params, out));
  return out;
}

base::Error writeCU(App& app, const ComputerUseStatus& s, bool running) {
  if (app.JSON) return printJSON(*app.Out, ToJSON(s));
  *app.Out << computerUseText(s, running);
  app.Out->flush();
  return {};
}

base::Error writeRS(App& app, const RemoteScreenStatus& s) {
  if (app.JSON) return printJSON(*app.Out, ToJSON(s));
  *app.Out << remoteScreenText(s);
  app.Out->flush();
  return {};
}

}  // namespace

base::Error DecodeJSON(const json::Value& v, ComputerUseActive& out) {
  json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("bundle_id", out.BundleID).Get("app_name", out.AppName).Get("at", out.At);
  return f.Err();
}

base::Error DecodeJSON(const json::Value& v, ComputerUseStatus& out) {
  json::Fields f(v);
  f.Get("enabled", out.Enabled)
      .Get("state", out.State)
      .Get("reason", out.Reason)
      .Get("approval", out.Approval)
      .Get("declared", out.Declared)
      .Get("pending_reconnect", out.PendingReconnect)
      .Get("active", out.Active)
      .Get("permission_wait_sessions", out.PermissionWaitSessions);
  return f.Err();
}

base::Error DecodeJSON(const json::Value& v, RemoteScreenViewer& out) {
  json::Fields f(v);
  f.Get("viewer_name", out.ViewerName)
      .Get("viewer_kind", out.ViewerKind)
      .Get("control", out.Control)
      .Get("since", out.Since);
  return f.Err();
}

base::Error DecodeJSON(const json::Value& v, RemoteScreenStatus& out) {
  json::Fields f(v);
  f.Get("enabled", out.Enabled)
      .Get("enabled_source", out.EnabledSource)
      .Get("state", out.State)
      .Get("reason", out.Reason)
      .Get("control", out.Control)
      .Get("declared", out.Declared)
      .Get("pending_reconnect", out.PendingReconnect)
      .Get("active", out.Active)
      .Get("last_stop_reason", out.LastStopReason);
  return f.Err();
}

json::Value ToJSON(const ComputerUseStatus& s) {
  json::Value v = {{"enabled", s.Enabled},   {"state", s.State},       {"reason", s.Reason},
                   {"approval", s.Approval}, {"declared", s.Declared}, {"pending_reconnect", s.PendingReconnect}};
  v["active"] = nullptr;
  if (s.Active)
    v["active"] = {{"session_id", s.Active->SessionID},
                   {"bundle_id", s.Active->BundleID},
                   {"app_name", s.Active->AppName},
                   {"at", s.Active->At}};
  if (!s.PermissionWaitSessions.empty()) v["permission_wait_sessions"] = s.PermissionWaitSessions;
  return v;
}

json::Value ToJSON(const RemoteScreenStatus& s) {
  json::Value v = {{"enabled", s.Enabled}, {"enabled_source", s.EnabledSource},
                   {"state", s.State},     {"reason", s.Reason},
                   {"control", s.Control}, {"declared", s.Declared},
                   {"pending_reconnect", s.PendingReconnect}};
  v["active"] = nullptr;
  if (s.Active)
    v["active"] = {{"viewer_name", s.Active->ViewerName},
                   {"viewer_kind", s.Active->ViewerKind},
                   {"control", s.Active->Control},
                   {"since", s.Active->Since}};
  v["last_stop_reason"] = s.LastStopReason;
  return v;
}

json::Value ComputerUseChange::params() const {
  json::Value p = json::Value::object();
  if (Enabled) p["enabled"] = *Enabled;
  if (!Approval.empty()) p["approval"] = Approval;
  return p;
}

std::string computerUseText(const ComputerUseStatus& s, bool running) {
  std::string out = "Computer use: ";
  if (s.Enabled)
    out += "on, " + clean(s.State);
  else
    out += s.State == "unavailable" ? "not available" : "off";
  if (!s.Reason.empty()) out += " (" + clean(s.Reason) + ")";
  out += "\n";
  if (auto it = computerUseHints().find(s.Reason); it != computerUseHints().end())
    out += std::string(hintIndentCU) + it->second + "\n";
  if (s.Approval == "each")
    out += "Approval:     each (every step is approved first)\n";
  else if (!s.Approval.empty())
    out += "Approval:     " + clean(s.Approval) +
           " (only a step that may send, submit, pay or delete is approved first)\n";
  if (!running) return out;
  if (s.PendingReconnect) {
    out += s.State == "ready"
               ? "Platform:     not offered yet; takes effect after a reconnect when idle\n"
               : "Platform:     still offered; stops after a reconnect when idle (each call is refused meanwhile)\n";
  } else if (s.Declared) {
    out += "Platform:     computer use is offered to the platform\n";
  }
  if (s.Active)
    out += "Last action:  " + clean(s.Active->SessionID) + " in " + clean(s.Active->AppName) + " at " +
           localClock(s.Active->At) + "\n";
  return out;
}

std::string remoteScreenText(const RemoteScreenStatus& s) {
  std::string out = "Remote screen: ";
  out += s.Enabled ? "on, " + clean(s.State) : "off";
  if (!s.Reason.empty()) out += " (" + clean(s.Reason) + ")";
  if (s.EnabledSource == "default") out += "; default: on when Screen Recording and Accessibility are both allowed";
  out += "\n";
  if (auto it = remoteScreenHints().find(s.Reason); it != remoteScreenHints().end())
    out += std::string(hintIndentRS) + it->second + "\n";
  if (s.State == "ready" && !s.Control)
    out += std::string(hintIndentRS) + "View only: allow " + brand::ComputerUseName() +
           " in Accessibility to let devices control.\n";
  if (s.PendingReconnect) out += "Platform:      changes after a reconnect when idle\n";
  if (s.Active) {
    out += "Now:           " + base::Quote(clean(s.Active->ViewerName)) + " is " +
           (s.Active->Control ? "controlling" : "watching") + " since " + localClock(s.Active->Since) + "\n";
  } else if (!s.LastStopReason.empty()) {
    out += "Last stream:   ended (" + clean(s.LastStopReason) + ")\n";
  }
  return out;
}

std::string computerUsePrompt() {
  return "\nAllow computer use on this computer?\n\n"
         "Local and cloud Ostrel tasks will be able to see your screen and use your mouse and keyboard.\n"
         "Cloud tasks request approval for each computer tool call. Local tasks use their task permissions and "
         "approval setting.\n"
         "For step-by-step approval in local workspace-write tasks, run: ostrel computer-use approval each\n"
         "A message at the cursor shows when it is operating.\n"
         "It needs the Accessibility and Screen Recording permissions for " +
         brand::ComputerUseName() + ".\n\nType yes to continue: ";
}

std::string riskyApprovalPrompt() {
  return "\nAsk only before risky computer use steps in local workspace-write tasks?\n\n"
         "The local employee will look at your screen and click, type and scroll without asking first.\n"
         "A step that may send, submit, pay or delete is still approved on the platform first.\n"
         "A send button whose accessibility label is empty or unusual is not recognized, and its click runs "
         "without asking.\n"
         "Cloud tasks request approval for each computer tool call.\n"
         "To approve every local workspace-write step again, run: ostrel computer-use approval each\n"
         "\nType yes to continue: ";
}

std::string remoteScreenPrompt() {
  return "\nTurn remote screen on?\n\n"
         "Your Ostrel account, and anyone the platform lets open this computer's screen, can then see the whole\n"
         "screen and use the keyboard and mouse in any app, including the terminal, from another device.\n"
         "No device is asked for here. The menu bar shows when someone watches.\n"
         "Turn it off any time with: ostrel remote-screen off\n"
         "\nType yes to continue: ";
}

ComputerUseStatus offlineComputerUse(const base::Context& ctx, const std::string& dataDir) {
  ComputerUseStatus s;
  if (auto db = store::DB::OpenRead(ctx, {.DataDir = dataDir})) {
    if (auto on = store::ComputerUseEnabled(**db, ctx)) s.Enabled = *on;
    if (auto mode = store::ComputerUseApproval(**db, ctx)) s.Approval = *mode;
    (void)(*db)->Close();
  }
  if (s.Enabled) {
    s.State = "unavailable";
    s.Reason = serviceNotRunning;
  }
  return s;
}

RemoteScreenStatus offlineRemoteScreen(const base::Context& ctx, const std::string& dataDir) {
  RemoteScreenStatus s;
  if (auto db = store::DB::OpenRead(ctx, {.DataDir = dataDir})) {
    if (auto rs = store::RemoteScreenSetting(**db, ctx); rs && rs->Set) {
      s.Enabled = rs->Enabled;
      s.EnabledSource = "user";
    }
    (void)(*db)->Close();
  }
  if (s.Enabled) {
    s.State = "unavailable";
    s.Reason = serviceNotRunning;
  }
  return s;
}

base::Error setComputerUseOffline(const base::Context& ctx, const std::string& dataDir,
                                  const ComputerUseChange& change) {
  return offlineWrite(ctx, dataDir, [&](store::DB& db) -> base::Error {
    // The policy first: turning on never runs under a policy not yet stored.
    if (!change.Approval.empty()) TRY(store::SetComputerUseApproval(db, ctx, change.Approval));
    if (change.Enabled) TRY(store::SetComputerUseEnabled(db, ctx, *change.Enabled));
    return {};
  });
}

base::Error offlineRemoteWrite(const base::Context& ctx, const std::string& dataDir, bool on) {
  return offlineWrite(ctx, dataDir, [&](store::DB& db) { return store::SetRemoteScreenEnabled(db, ctx, on); });
}

base::Error RunComputerUseStatus(const base::Context& ctx, App& app) {
  config::Config cfg;
  auto c = app.Connect(ctx, cfg);
  if (!c) {
    if (!notRunning(c.error())) return c.error();
    TRY(writeCU(app, offlineComputerUse(ctx, cfg.DataDir), false));
    return exitOnly(6);
  }
  auto s = TRY(callStatus<ComputerUseStatus>(ctx, **c, "computer_use.status"));
  return writeCU(app, s, true);
}

base::Error RunComputerUseChange(const base::Context& ctx, App& app, const ComputerUseChange& change) {
  base::fs::File tty;
  if (change.loosens()) {
    tty = TRY(openTerminal(app, "this change needs a terminal to confirm in"));
    TRY(askConsent(tty, change.Enabled.value_or(false) ? computerUsePrompt() : riskyApprovalPrompt()));
  }
  config::Config cfg;
  auto c = app.Connect(ctx, cfg);
  if (!c) {
    if (!notRunning(c.error())) return c.error();
    TRY(setComputerUseOffline(ctx, cfg.DataDir, change));
    return writeCU(app, offlineComputerUse(ctx, cfg.DataDir), false);
  }
  if (change.loosens()) TRY(requireTerminalClass(**c));
  auto s = TRY(callStatus<ComputerUseStatus>(ctx, **c, "computer_use.set", change.params()));
  return writeCU(app, s, true);
}

base::Error RunComputerUseApproval(const base::Context& ctx, App& app, const std::vector<std::string>& args) {
  if (args.empty()) return RunComputerUseStatus(ctx, app);
  if (args.size() != 1 || (args[0] != "risky" && args[0] != "each")) return usageErr("expected risky or each");
  return RunComputerUseChange(ctx, app, {.Approval = args[0]});
}

base::Error RunRemoteScreenStatus(const base::Context& ctx, App& app) {
  config::Config cfg;
  auto c = app.Connect(ctx, cfg);
  if (!c) {
    if (!notRunning(c.error())) return c.error();
    TRY(writeRS(app, offlineRemoteScreen(ctx, cfg.DataDir)));
    return exitOnly(6);
  }
  auto s = TRY(callStatus<RemoteScreenStatus>(ctx, **c, "remote_screen.status"));
  return writeRS(app, s);
}

base::Error RunRemoteScreenSet(const base::Context& ctx, App& app, bool on) {
  base::fs::File tty;
  if (on) {
    tty = TRY(openTerminal(app, "turning remote screen on needs a terminal to confirm in"));
    TRY(askConsent(tty, remoteScreenPrompt()));
  }
  config::Config cfg;
  auto c = app.Connect(ctx, cfg);
  if (!c) {
    if (!notRunning(c.error())) return c.error();
    TRY(offlineRemoteWrite(ctx, cfg.DataDir, on));
    return writeRS(app, offlineRemoteScreen(ctx, cfg.DataDir));
  }
  if (on) TRY(requireTerminalClass(**c));
  auto s = TRY(callStatus<RemoteScreenStatus>(ctx, **c, "remote_screen.set", json::Value{{"enabled", on}}));
  return writeRS(app, s);
}

}  // namespace ostrel::cli
