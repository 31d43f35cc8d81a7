#include "cmd/ostrel/computer_use.h"

#include <ctime>
#include <map>

#include <CLI/CLI.hpp>

#include "base/fs.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/consent.h"
#include "cmd/ostrel/display.h"
#include "cmd/ostrel/tree.h"
#include "internal/brand/brand.h"
#include "internal/ipc/protocol.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "internal/store/settings.h"

namespace ostrel::cmd {

namespace {

namespace json = base::json;

constexpr std::string_view cuServiceNotRunning = "service_not_running";
constexpr std::string_view hintIndentCU = "              ";   // under "Computer use: "
constexpr std::string_view hintIndentRS = "               ";  // under "Remote screen: "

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
std::string stateClock(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  if (!t) return Clean(rfc3339);
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(*t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The rows of an offline change, written under the instance lock so that
// neither the service nor another command writes at the same time.
base::Error offlineSettingWrite(const base::Context& ctx, Env& e, const config::Config& cfg,
                                const std::function<base::Error(store::DB&)>& write) {
  // A computer where the service never ran has no data folder yet.
  if (base::Error err = base::fs::EnsurePrivateDir(cfg.DataDir)) return OfflineError(err, true);
  auto st = TRY(OpenStateWrite(ctx, e, cfg));
  base::Error werr = write(*st.DB);
  base::Error cerr = st.DB->Close();
  st.DB.reset();
  if (werr || cerr) return GeneralErr(kind::StoreWriteFailed, "the setting could not be saved");
  return {};
}

template <class T>
base::Result<T> callState(const base::Context& ctx, RPCClient& c, std::string_view method,
                          const std::optional<json::Value>& params = std::nullopt) {
  T out;
  TRY(c.Call(ctx, method, params, out));
  return out;
}

// A state as one JSON object under --json, else as its text.
base::Error writeState(Env& e, const json::Value& state, const std::string& text) {
  if (e.JSON) return PrintJSON(*e.Out, state);
  if (e.Out->Write(text)) return GeneralErr(kind::Internal, "cannot write the output");
  return {};
}

base::Error writeCU(Env& e, const ComputerUseStatus& s, bool running) {
  return writeState(e, ToJSON(s), e.JSON ? std::string() : computerUseText(s, running));
}

base::Error writeRS(Env& e, const RemoteScreenStatus& s) {
  return writeState(e, ToJSON(s), e.JSON ? std::string() : remoteScreenText(s));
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
    out += "on, " + Clean(s.State);
  else
    out += s.State == "unavailable" ? "not available" : "off";
  if (!s.Reason.empty()) out += " (" + Clean(s.Reason) + ")";
  out += "\n";
  if (auto it = computerUseHints().find(s.Reason); it != computerUseHints().end())
    out += std::string(hintIndentCU) + it->second + "\n";
  if (s.Approval == "each")
    out += "Approval:     each (every step is approved first)\n";
  else if (!s.Approval.empty())
    out += "Approval:     " + Clean(s.Approval) +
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
    out += "Last action:  " + Clean(s.Active->SessionID) + " in " + Clean(s.Active->AppName) + " at " +
           stateClock(s.Active->At) + "\n";
  return out;
}

std::string remoteScreenText(const RemoteScreenStatus& s) {
  std::string out = "Remote screen: ";
  out += s.Enabled ? "on, " + Clean(s.State) : "off";
  if (!s.Reason.empty()) out += " (" + Clean(s.Reason) + ")";
  if (s.EnabledSource == "default") out += "; default: on when Screen Recording and Accessibility are both allowed";
  out += "\n";
  if (auto it = remoteScreenHints().find(s.Reason); it != remoteScreenHints().end())
    out += std::string(hintIndentRS) + it->second + "\n";
  if (s.State == "ready" && !s.Control)
    out += std::string(hintIndentRS) + "View only: allow " + brand::ComputerUseName() +
           " in Accessibility to let devices control.\n";
  if (s.PendingReconnect) out += "Platform:      changes after a reconnect when idle\n";
  if (s.Active) {
    out += "Now:           " + base::Quote(Clean(s.Active->ViewerName)) + " is " +
           (s.Active->Control ? "controlling" : "watching") + " since " + stateClock(s.Active->Since) + "\n";
  } else if (!s.LastStopReason.empty()) {
    out += "Last stream:   ended (" + Clean(s.LastStopReason) + ")\n";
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

ComputerUseStatus offlineComputerUse(const base::Context& ctx, Env& e, const config::Config& cfg) {
  ComputerUseStatus s;
  if (auto db = OpenStateRead(ctx, e, cfg)) {
    if (auto on = store::ComputerUseEnabled(**db, ctx)) s.Enabled = *on;
    if (auto mode = store::ComputerUseApproval(**db, ctx)) s.Approval = *mode;
    (void)(*db)->Close();
  }
  if (s.Enabled) {
    s.State = "unavailable";
    s.Reason = cuServiceNotRunning;
  }
  return s;
}

RemoteScreenStatus offlineRemoteScreen(const base::Context& ctx, Env& e, const config::Config& cfg) {
  RemoteScreenStatus s;
  if (auto db = OpenStateRead(ctx, e, cfg)) {
    if (auto rs = store::RemoteScreenSetting(**db, ctx); rs && rs->Set) {
      s.Enabled = rs->Enabled;
      s.EnabledSource = "user";
    }
    (void)(*db)->Close();
  }
  if (s.Enabled) {
    s.State = "unavailable";
    s.Reason = cuServiceNotRunning;
  }
  return s;
}

base::Error setComputerUseOffline(const base::Context& ctx, Env& e, const config::Config& cfg,
                                  const ComputerUseChange& change) {
  return offlineSettingWrite(ctx, e, cfg, [&](store::DB& db) -> base::Error {
    // The policy first: turning on never runs under a policy not yet stored.
    if (!change.Approval.empty()) TRY(store::SetComputerUseApproval(db, ctx, change.Approval));
    if (change.Enabled) TRY(store::SetComputerUseEnabled(db, ctx, *change.Enabled));
    return {};
  });
}

base::Error offlineRemoteWrite(const base::Context& ctx, Env& e, const config::Config& cfg, bool on) {
  return offlineSettingWrite(ctx, e, cfg, [&](store::DB& db) { return store::SetRemoteScreenEnabled(db, ctx, on); });
}

base::Error RunComputerUseStatus(const base::Context& ctx, Env& e) {
  Connected c;
  if (base::Error err = Connect(ctx, e, c)) {
    if (!ServiceNotRunning(err)) return err;
    TRY(writeCU(e, offlineComputerUse(ctx, e, c.Cfg), false));
    return ExitOnly(ExitUnavailable);
  }
  auto s = TRY(callState<ComputerUseStatus>(ctx, *c.Client, "computer_use.status"));
  return writeCU(e, s, true);
}

base::Error RunComputerUseChange(const base::Context& ctx, Env& e, const ComputerUseChange& change) {
  // Asked before the service is contacted, and the same offline.
  base::fs::File tty;
  if (change.loosens()) {
    tty = TRY(OpenTerminal(e, "this change needs a terminal to confirm in"));
    TRY(AskConsent(tty, change.Enabled.value_or(false) ? computerUsePrompt() : riskyApprovalPrompt()));
  }
  Connected c;
  if (base::Error err = Connect(ctx, e, c)) {
    if (!ServiceNotRunning(err)) return err;
    TRY(setComputerUseOffline(ctx, e, c.Cfg, change));
    return writeCU(e, offlineComputerUse(ctx, e, c.Cfg), false);
  }
  if (change.loosens()) TRY(RequireTerminalClass(*c.Client));
  auto s = TRY(callState<ComputerUseStatus>(ctx, *c.Client, "computer_use.set", change.params()));
  return writeCU(e, s, true);
}

base::Error RunComputerUseApproval(const base::Context& ctx, Env& e, const std::vector<std::string>& args) {
  if (args.empty()) return RunComputerUseStatus(ctx, e);
  if (args.size() != 1 || (args[0] != "risky" && args[0] != "each")) return UsageErr("expected risky or each");
  return RunComputerUseChange(ctx, e, {.Approval = args[0]});
}

base::Error RunRemoteScreenStatus(const base::Context& ctx, Env& e) {
  Connected c;
  if (base::Error err = Connect(ctx, e, c)) {
    if (!ServiceNotRunning(err)) return err;
    TRY(writeRS(e, offlineRemoteScreen(ctx, e, c.Cfg)));
    return ExitOnly(ExitUnavailable);
  }
  auto s = TRY(callState<RemoteScreenStatus>(ctx, *c.Client, "remote_screen.status"));
  return writeRS(e, s);
}

base::Error RunRemoteScreenSet(const base::Context& ctx, Env& e, bool on) {
  base::fs::File tty;
  if (on) {
    tty = TRY(OpenTerminal(e, "turning remote screen on needs a terminal to confirm in"));
    TRY(AskConsent(tty, remoteScreenPrompt()));
  }
  Connected c;
  if (base::Error err = Connect(ctx, e, c)) {
    if (!ServiceNotRunning(err)) return err;
    TRY(offlineRemoteWrite(ctx, e, c.Cfg, on));
    return writeRS(e, offlineRemoteScreen(ctx, e, c.Cfg));
  }
  if (on) TRY(RequireTerminalClass(*c.Client));
  auto s = TRY(callState<RemoteScreenStatus>(ctx, *c.Client, "remote_screen.set", json::Value{{"enabled", on}}));
  return writeRS(e, s);
}

namespace {

// `computer-use` and its subcommands, in the order the help lists them.
void addComputerUse(Tree& t) {
  const std::string app = brand::ComputerUseName();
  CLI::App* cu = t.Command(t.Root(), "computer-use", "Show or change access to this Mac for Ostrel tasks", 0,
                           [](const base::Context& ctx, Env& e, const Args&) { return RunComputerUseStatus(ctx, e); });
  cu->footer(
      "Computer use lets Ostrel tasks look at this Mac's screen and use its mouse and keyboard.\n"
      "Cloud tasks request approval for each computer tool call. Local tasks use their task permissions and approval "
      "setting.\n"
      "Computer use is off until you turn it on from a terminal or the desktop app here. On macOS it needs\n"
      "the Accessibility and Screen Recording permissions for " +
      app + ".\nWith no subcommand it shows the state.");
  t.Command(*cu, "status", "Show the state of computer use (exit 6 when the service is not running or it is not available)", 0,
            [](const base::Context& ctx, Env& e, const Args&) { return RunComputerUseStatus(ctx, e); });
  t.Command(*cu, "on", "Allow computer use on this computer (asks for confirmation in the terminal)", 0,
            [](const base::Context& ctx, Env& e, const Args&) {
              return RunComputerUseChange(ctx, e, {.Enabled = true});
            })
      ->footer(
          "Allow local and cloud Ostrel tasks to operate this Mac. The command asks you to type yes in the "
          "terminal.\n"
          "Cloud tasks request approval for each computer tool call. For local tasks, see ostrel computer-use "
          "approval.\n"
          "Turn it off any time with: ostrel computer-use off");
  t.Command(*cu, "off", "Refuse computer use on this computer", 0,
            [](const base::Context& ctx, Env& e, const Args&) {
              return RunComputerUseChange(ctx, e, {.Enabled = false});
            })
      ->footer(
          "Refuse computer use. The driver stops at once; the platform stops offering it at the next idle moment. "
          "This does not ask for confirmation.");
  t.Command(*cu, "approval", "Show or set the approval policy for local computer use (risky or each)", OwnArgs,
            [](const base::Context& ctx, Env& e, const Args& a) { return RunComputerUseApproval(ctx, e, a); })
      ->footer(
          "This setting applies to local tasks with workspace-write access. Cloud tasks request approval for each "
          "computer tool call.\n"
          "risky (the default): looking at the screen, ordinary clicks, typing and scrolling run without asking;\n"
          "a step that may send, submit, pay or delete is approved on the platform first (Return or Enter, typed\n"
          "text with a line break, a drag, and a click on or in a button named send, submit, pay, delete and the "
          "like).\n"
          "A send button whose accessibility label is empty or unusual is not recognized, and its click runs "
          "without asking.\n"
          "each: every step is approved first.\n"
          "Setting risky asks you to type yes in the terminal; setting each does not ask. With no argument it shows "
          "the state.");
}

// `remote-screen` and its subcommands.
void addRemoteScreen(Tree& t) {
  const std::string app = brand::ComputerUseName();
  CLI::App* rs = t.Command(t.Root(), "remote-screen",
                           "Show, turn on or off being watched and controlled from your other devices", 0,
                           [](const base::Context& ctx, Env& e, const Args&) { return RunRemoteScreenStatus(ctx, e); });
  rs->footer(
      "Remote screen lets your Ostrel account, and the people the platform lets open this computer's screen,\n"
      "watch it and use its keyboard and mouse from another device. Unless you set it here or in the desktop app,\n"
      "it is on when Screen Recording and Accessibility are both allowed; the platform cannot turn it on.\n"
      "The menu bar shows who is watching, with a button that disconnects and turns it off.\n"
      "It works on macOS only, and needs Screen Recording (and Accessibility for control) for " +
      app + ".\nWith no subcommand it shows the state.");
  t.Command(*rs, "status", "Show the state of remote screen (exit 6 when the service is not running or it is not available)", 0,
            [](const base::Context& ctx, Env& e, const Args&) { return RunRemoteScreenStatus(ctx, e); });
  t.Command(*rs, "on", "Turn remote screen on (asks for confirmation in the terminal)", 0,
            [](const base::Context& ctx, Env& e, const Args&) { return RunRemoteScreenSet(ctx, e, true); });
  t.Command(*rs, "off", "Turn remote screen off; a stream ends at once", 0,
            [](const base::Context& ctx, Env& e, const Args&) { return RunRemoteScreenSet(ctx, e, false); });
}

}  // namespace

// One registration per command, in the order the help lists them.
void AddComputerUseCommands(Tree& t) {
  addComputerUse(t);
  addRemoteScreen(t);
}

}  // namespace ostrel::cmd
