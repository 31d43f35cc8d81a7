// `service status`, `service enable`, `service stop` and `service full-access`.
#include "cmd/ostrel/service_control.h"

#include <sys/types.h>

#include <algorithm>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "cmd/ostrel/install_cmds.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/display.h"
#include "cmd/ostrel/pair.h"
#include "cmd/ostrel/tree.h"
#include "cmd/ostrel/trust_desktop.h"
#include "cmd/ostrel/tty.h"
#include "internal/brand/brand.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/peer.h"
#include "internal/store/db.h"
#include "internal/store/settings.h"
#include "internal/version/version.h"

namespace ostrel::cmd {

namespace json = base::json;

namespace {

std::string joinCleaned(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += Clean(items[i]);
  }
  return out;
}

// The first marker that is set, as the status names it.
std::string switchedOffWord(const store::Markers& m) {
  if (m.Disabled) return "user";
  if (m.Replaced) return "replaced";
  if (m.Revoked) return "revoked";
  return "";
}

base::Error writeOut(Output& w, std::string_view text) {
  if (w.Write(text)) return GeneralErr(kind::Internal, "cannot write the output");
  return {};
}

bool controlClass(std::string_view c) { return c == "terminal" || c == "ui" || c == "desktop"; }

}  // namespace

base::Result<StatusView> DecodeStatus(const json::Value& v) {
  StatusView out;
  out.JSON = v;
  service::Status& s = out.S;
  auto bad = [] { return std::unexpected(GeneralErr(kind::Internal, "the service's answer is not valid")); };
  json::Fields f(v);
  f.Get("version", s.Version)
      .Get("pid", s.PID)
      .Get("paired", s.Paired)
      .Get("device_id", s.DeviceID)
      .Get("owner_user_id", s.OwnerUserID)
      .Get("account_user_id", s.AccountUserID)
      .Get("server", s.Server)
      .Get("connection", s.Connection)
      .Get("disabled", s.Disabled)
      .Get("credential", s.Credential)
      .Get("processes", s.Processes)
      .Get("folders", s.Folders)
      .Get("full_access_allowed", s.FullAccessAllowed)
      .Get("legacy_pairing", s.LegacyPairing);
  if (f.Err()) return bad();
  if (const json::Value* b = json::Member(v, "brain"); b && b->is_object()) {
    out.HasBrain = true;
    json::Fields bf(*b);
    bf.Get("enabled", s.Brain.Enabled)
        .Get("state", s.Brain.State)
        .Get("reason", s.Brain.Reason)
        .Get("registered", s.Brain.Registered)
        .Get("harness", s.Brain.Harness)
        .Get("turns_running", s.Brain.TurnsRunning)
        .Get("turns_max", s.Brain.TurnsMax)
        .Get("pending_reconnect", s.Brain.PendingReconnect);
    if (bf.Err()) return bad();
  }
  if (const json::Value* c = json::Member(v, "computer_use"); c && c->is_object()) {
    service::ComputerUseSummary cu;
    json::Fields cf(*c);
    cf.Get("enabled", cu.Enabled).Get("state", cu.State).Get("reason", cu.Reason).Get("approval", cu.Approval);
    if (cf.Err()) return bad();
    s.ComputerUse = std::move(cu);
  }
  if (const json::Value* p = json::Member(v, "pairing"); p && p->is_object()) {
    service::PairingSummary ps;
    json::Fields pf(*p);
    pf.Get("id", ps.ID).Get("state", ps.State).Get("expires_at", ps.ExpiresAt);
    if (pf.Err()) return bad();
    s.Pairing = std::move(ps);
  }
  return out;
}

json::Value OfflineStatusJSON(const service::Status& s) {
  json::Value v = service::ToJSON(s);
  // Neither is known without the service.
  v.erase("started_at");
  v.erase("brain");
  return v;
}

StatusView OfflineStatus(const std::string& dataDir, std::string_view version) {
  StatusView out;
  service::Status& s = out.S;
  s.Version = version;
  s.Connection = "stopped";
  s.Credential = "unknown";
  if (auto rec = identity::Local(dataDir).Record()) {
    s.Paired = true;
    s.DeviceID = rec->DeviceID;
    s.OwnerUserID = rec->OwnerUserID;
    s.AccountUserID = rec->OwnerUserID;
    s.Server = rec->Server;
  }
  auto ctx = base::Context::Background();
  if (auto db = store::DB::OpenRead(ctx, {.DataDir = dataDir})) {
    if (auto m = store::ReadMarkers(**db, ctx)) s.Disabled = switchedOffWord(*m);
    if (auto fa = store::FullAccessAllowed(**db, ctx)) s.FullAccessAllowed = *fa;
    (void)(*db)->Close();
  }
  out.JSON = OfflineStatusJSON(s);
  return out;
}

std::string StatusText(const StatusView& st, bool running) {
  const service::Status& s = st.S;
  std::string w;
  auto line = [&](std::string_view l) {
    w += l;
    w += '\n';
  };
  if (running) {
    line(fmt::format("Service:     running (pid {}, version {})", s.PID, Clean(s.Version)));
  } else {
    line("Service:     not running");
  }
  line(fmt::format("Connection:  {}", Clean(s.Connection)));
  if (s.Paired) {
    line(fmt::format("Paired:      yes (device {}, owner {})", Clean(s.DeviceID), Clean(s.OwnerUserID)));
  } else {
    line("Paired:      no");
  }
  if (s.Disabled == "revoked") {
    line("Removed:     this computer was removed from the account; pair it again with: ostrel service pair");
  } else if (!s.Disabled.empty()) {
    line(fmt::format("Switched off: {}", Clean(s.Disabled)));
  }
  line(fmt::format("Credential:  {}", Clean(s.Credential)));
  if (running) {
    line(fmt::format("Processes:   {}", s.Processes));
    line(fmt::format("Folders:     {}", s.Folders));
  }
  line(s.FullAccessAllowed ? "Full access: allowed" : "Full access: not allowed");
  if (st.HasBrain) {
    const auto& b = s.Brain;
    std::string head = b.Enabled ? "on, " + Clean(b.State) : "off";
    if (!b.Reason.empty()) head += " (" + Clean(b.Reason) + ")";
    line("Local employee: " + head);
    if (b.Enabled) {
      if (b.Registered) {
        std::string reg = "registered with the platform";
        if (!b.Harness.empty()) reg += " (" + Clean(b.Harness) + ")";
        line("Platform:       " + reg);
      } else if (b.State == "ready") {
        line("Platform:       not registered yet; takes effect after a reconnect when idle");
      }
      if (b.TurnsMax > 0) line(fmt::format("Turns:          {} running, up to {} at once", b.TurnsRunning, b.TurnsMax));
      if (!b.PendingReconnect.empty())
        line(fmt::format("Pending:        {} changed; reconnects when idle", joinCleaned(b.PendingReconnect)));
    }
  }
  if (s.ComputerUse) {
    const auto& c = *s.ComputerUse;
    std::string text = c.Enabled ? "on, " + Clean(c.State) : (c.State == "unavailable" ? "not available" : "off");
    if (!c.Reason.empty()) text += " (" + Clean(c.Reason) + ")";
    if (c.Enabled && !c.Approval.empty()) text += ", approval " + Clean(c.Approval);
    line("Computer use: " + text);
  }
  if (s.Pairing) line(fmt::format("Pairing:     {} (until {})", Clean(s.Pairing->State), LocalDateTime(s.Pairing->ExpiresAt)));
  if (!running) line("Start it with: ostrel service run");
  return w;
}

base::Result<ClearResult> ClearFlagsOffline(const base::Context& ctx, Env& e, const config::Config& cfg) {
  auto unreadable = [] { return std::unexpected(GeneralErr(kind::StoreUnreadable, "the state database cannot be read")); };
  store::Markers markers;
  {
    auto db = store::DB::OpenRead(ctx, {.DataDir = cfg.DataDir, .Log = &e.App.Log});
    if (!db) return unreadable();
    auto m = store::ReadMarkers(**db, ctx);
    (void)(*db)->Close();
    if (!m) return unreadable();
    markers = *m;
  }
  ClearResult out{.Revoked = markers.Revoked.has_value()};
  if (!markers.Disabled && !markers.Replaced) return out;
  OfflineState st = TRY(OpenStateWrite(ctx, e, cfg));
  for (auto [k, set] : {std::pair{store::MarkerDisabled, markers.Disabled.has_value()},
                        std::pair{store::MarkerReplaced, markers.Replaced.has_value()}}) {
    if (!set) continue;
    if (store::ClearMarker(*st.DB, ctx, k))
      return std::unexpected(GeneralErr(kind::StoreWriteFailed, "the flag could not be cleared"));
    out.Cleared.emplace_back(k);
  }
  return out;
}

void AddBackgroundJSON(json::Value& v, const BackgroundResult& r) {
  v["background"] = r.Background;
  if (!r.CLILink.empty()) v["cli_link"] = r.CLILink;
}

BackgroundResult EnableBackground(const base::Context& ctx, const std::optional<install::AppBundle>& bundle,
                                  bool suppressStart, const install::BundleEnv& env) {
  if (!bundle) return {.Background = "unavailable"};
  // The enclosing app starts an embedded copy's service itself.
  if (bundle->Embedded()) return {.Background = "off"};
  BackgroundResult r{.Background = install::BackgroundItem(ctx, *bundle, install::FlagRegister, env)};
  if (r.Background == install::BackgroundNotInstalled) return r;
  r.CLILink = install::EnsureCLILink(*bundle, env);
  if (r.Background == install::BackgroundEnabled && !suppressStart) (void)install::StartBackground(ctx, env);
  return r;
}

Finish FinishBackground(const BackgroundResult& r, const std::optional<install::AppBundle>& bundle) {
  Finish f;
  auto line = [&](std::string_view l) {
    f.Text += l;
    f.Text += '\n';
  };
  bool linkLine = true;
  const std::string& bg = r.Background;
  if (bg == "off") {
    line("Ostrel starts the service while it runs; nothing was registered to run in the background.");
    linkLine = false;
  } else if (bg == install::BackgroundEnabled) {
    line("The service runs in the background and starts when you log in.");
  } else if (bg == "unavailable") {
    line("Not registered to run in the background: that needs the signed app, which only macOS has.");
    linkLine = false;
  } else if (bg == install::BackgroundNotInstalled) {
    line("Not registered to run in the background: this app is on a disk that cannot be written to (it was opened "
         "from the disk image, or has not been moved since it was downloaded). Copy it to the Applications folder, "
         "open it from there, then run this command again.");
    f.Code = 1;
  } else if (bg == install::BackgroundRequiresApproval) {
    std::string name = bundle ? bundle->DisplayName() : brand::LocalName();
    line(fmt::format("Running in the background needs your approval: open System Settings > General > Login Items & "
                     "Extensions and allow {}.",
                     base::Quote(Clean(name))));
  } else {
    line(fmt::format("The service could not be registered to run in the background ({}).", Clean(bg)));
    f.Code = 1;
  }
  if (linkLine) {
    if (r.CLILink == install::LinkCreated) {
      line("Added the ostrel command: ~/.local/bin/ostrel");
    } else if (r.CLILink == install::LinkConflict) {
      line("~/.local/bin/ostrel already exists and is not this app's ostrel. It was left as it is; remove it and run "
           "this command again to use this app's ostrel.");
    } else if (r.CLILink == install::LinkFailed) {
      line("The ~/.local/bin/ostrel link could not be made.");
    }
  }
  return f;
}

base::Error StopService(const base::Context& ctx, Env& e, const config::Config& cfg, int64_t pid) {
  if (pid < 2) return GeneralErr(kind::Internal, "the service did not report its process id");
  if (e.App.Kill(static_cast<pid_t>(pid))) return GeneralErr(kind::SignalFailed, "the service could not be signalled");
  const base::TimePoint deadline = e.App.WallClock().Now() + e.App.StopWait;
  for (;;) {
    // A probe that hangs must not hold the deadline: it gets what is left
    // of the wait, and one that does not answer counts as a live service.
    const base::Duration left = std::max<base::Duration>(deadline - e.App.WallClock().Now(), e.App.StopEvery);
    auto probe = DialService(ctx, e, cfg.SocketPath(), left);
    if (probe) {
      (void)(*probe)->Close();
    } else if (ServiceNotRunning(probe.error()) && !e.App.Alive(static_cast<pid_t>(pid))) {
      return {};
    }
    if (e.App.WallClock().Now() >= deadline)
      return CodeErr(base::rpc::ipc::Conflict, kind::StopTimeout,
                     fmt::format("the service (pid {}) did not exit in time", pid));
    if (!ctx.Sleep(e.App.StopEvery)) return GeneralErr(kind::Interrupted, "stopped waiting");
  }
}

base::Result<StatusView> SetFullAccessOffline(const base::Context& ctx, Env& e, const config::Config& cfg, bool on) {
  // Before the service ever ran its folders do not exist; the setting is
  // still kept for its first start. A failure here shows as the lock's.
  (void)config::EnsureDirs(cfg);
  OfflineState st = TRY(OpenStateWrite(ctx, e, cfg));
  base::Error err = store::SetFullAccessAllowed(*st.DB, ctx, on);
  base::Error closed = st.DB->Close();
  if (err || closed) return std::unexpected(GeneralErr(kind::StoreWriteFailed, "the setting could not be saved"));
  // Read back while the lock still keeps others out.
  return OfflineStatus(cfg.DataDir, version::Version);
}

namespace {

base::Error runStatus(const base::Context& ctx, Env& e) {
  Connected c;
  base::Error dial = Connect(ctx, e, c);
  if (!dial) {
    auto v = c.Client->Call(ctx, "service.status");
    (void)c.Client->Close();
    if (!v) return v.error();
    StatusView st = TRY(DecodeStatus(*v));
    return e.JSON ? PrintJSON(*e.Out, st.JSON) : writeOut(*e.Out, StatusText(st, true));
  }
  if (!ServiceNotRunning(dial)) return dial;
  StatusView st = OfflineStatus(c.Cfg.DataDir, version::Version);
  if (e.App.LegacyPairing) {
    st.S.LegacyPairing = e.App.LegacyPairing(c.Cfg.DataDir, c.Cfg.ProductAPI);
    if (!st.S.LegacyPairing.empty()) st.JSON["legacy_pairing"] = st.S.LegacyPairing;
  }
  TRY(e.JSON ? PrintJSON(*e.Out, st.JSON) : writeOut(*e.Out, StatusText(st, false)));
  return ExitOnly(ExitUnavailable);
}

base::Error finish(Env& e, const BackgroundResult& bg, const std::optional<install::AppBundle>& bundle) {
  Finish f = FinishBackground(bg, bundle);
  TRY(writeOut(e.Info(), f.Text));
  return f.Code ? ExitOnly(f.Code) : base::Error{};
}

// Whole on purpose: the checks and the closing lines read in the order the
// command prints them, each step using what the one before found.
base::Error runEnable(const base::Context& ctx, Env& e, bool trustDesktop) {
  install::BundleEnv benv = BundleEnvOf(e);
  std::string_view platform = e.App.Platform.empty() ? config::HostPlatform() : std::string_view(e.App.Platform);
  if (trustDesktop && platform == config::PlatformDarwin)
    return UsageErr("--trust-desktop is for Windows and Linux; on macOS the desktop is recognised by its signature");
  std::optional<install::AppBundle> bundle = install::CurrentBundle(benv);
  if (bundle && bundle->Embedded() && install::StandaloneManaged(ctx, benv))
    return CodeErr(base::rpc::ipc::Conflict, kind::StandaloneInstalled,
                   "a separately installed " + brand::LocalName() + " runs this computer; this copy does not start");
  Connected c;
  base::Error dial = Connect(ctx, e, c);
  if (dial) {
    if (!ServiceNotRunning(dial)) return dial;
    if (trustDesktop) TRY(TrustDesktop(ctx, e, nullptr, c.Cfg));
    ClearResult cleared = TRY(ClearFlagsOffline(ctx, e, c.Cfg));
    BackgroundResult bg = EnableBackground(ctx, bundle, /*suppressStart=*/false, benv);
    if (e.JSON) {
      json::Value v = json::Value::object();
      v["running"] = false;
      v["cleared"] = cleared.Cleared;
      v["revoked"] = cleared.Revoked;
      AddBackgroundJSON(v, bg);
      TRY(PrintJSON(*e.Out, v));
    } else if (!cleared.Cleared.empty()) {
      TRY(SayLine(e, fmt::format("Cleared: {}.", joinCleaned(cleared.Cleared))));
    } else if (!cleared.Revoked) {
      TRY(SayLine(e, "Nothing to switch on: the service was not switched off."));
    }
    if (!bundle && bg.Background == "unavailable") TRY(SayLine(e, "Start the service with: ostrel service run"));
    if (cleared.Revoked)
      TRY(SayLine(e, "This computer was removed from the account. Pair it again with: ostrel service pair"));
    return finish(e, bg, bundle);
  }
  base::Cleanup closer([&c] { (void)c.Client->Close(); });
  if (trustDesktop) TRY(TrustDesktop(ctx, e, c.Client.get(), c.Cfg));
  // A caller the service may not let switch it on still gets the background
  // registration: it only reads the status.
  std::string method = "service.enable";
  if ((bundle || trustDesktop) && !controlClass(c.Client->Class())) method = "service.status";
  auto v = c.Client->Call(ctx, method, json::Value::object());
  if (!v) return v.error();
  StatusView st = TRY(DecodeStatus(*v));
  BackgroundResult bg = EnableBackground(ctx, bundle, /*suppressStart=*/true, benv);
  if (e.JSON) {
    json::Value out = st.JSON.is_object() ? st.JSON : json::Value::object();
    AddBackgroundJSON(out, bg);
    TRY(PrintJSON(*e.Out, out));
  } else if (st.S.Disabled == "revoked") {
    TRY(SayLine(e, "This computer was removed from the account. Pair it again with: ostrel service pair"));
  } else if (!st.S.Disabled.empty()) {
    TRY(SayLine(e, fmt::format("The service is still switched off ({}). Switch it on from a terminal: ostrel service "
                               "enable",
                               Clean(st.S.Disabled))));
  } else {
    TRY(SayLine(e, "The service is switched on."));
  }
  return finish(e, bg, bundle);
}

base::Error runStop(const base::Context& ctx, Env& e, bool yes) {
  Connected c;
  TRY(Connect(ctx, e, c));
  auto v = c.Client->Call(ctx, "service.status");
  (void)c.Client->Close();
  if (!v) return v.error();
  StatusView st = TRY(DecodeStatus(*v));
  if (st.S.Processes > 0 && !yes) {
    auto tty = e.App.OpenTTY();
    if (!tty)
      return CodeErr(base::rpc::ipc::Conflict, kind::ConfirmationRequired,
                     "commands are still running; confirm in a terminal or use --yes");
    auto ok = TRY(ConfirmOnTTY(
        tty->fd(),
        fmt::format("{} command(s) are still running and will be stopped. Type yes to stop the service: ", st.S.Processes)));
    if (!ok) return GeneralErr(kind::Cancelled, "cancelled; the service keeps running");
  }
  TRY(StopService(ctx, e, c.Cfg, st.S.PID));
  if (e.JSON) return PrintJSON(*e.Out, json::Value{{"stopped", true}});
  return SayLine(e, "The service stopped.");
}

base::Error runFullAccess(const base::Context& ctx, Env& e, bool on) {
  // Asked before connecting; the terminal stays open to the end.
  base::fs::File tty;
  if (on) {
    auto t = e.App.OpenTTY();
    if (!t)
      return CodeErr(base::rpc::ipc::Forbidden, kind::TerminalRequired,
                     "allowing full access needs a terminal to confirm in");
    tty = std::move(*t);
    auto answer = AskOnTTY(tty.fd(), FullAccessQuestion);
    if (!answer)
      return CodeErr(base::rpc::ipc::Forbidden, kind::TerminalRequired, "the terminal cannot be used to confirm");
    if (*answer != "yes") return GeneralErr(kind::Cancelled, "cancelled; nothing was authorized");
  }
  Connected c;
  base::Error dial = Connect(ctx, e, c);
  StatusView st;
  bool offline = false;
  if (!dial) {
    base::Error err;
    if (on && c.Client->Class() != ipc::ClassWord(ipc::Class::Terminal)) {
      err = CodeErr(base::rpc::ipc::Forbidden, kind::TerminalRequired,
                    "the service does not treat this command as running in a terminal");
    } else if (auto v = c.Client->Call(ctx, "service.full_access.set", json::Value{{"enabled", on}}); !v) {
      err = v.error();
    } else if (auto d = DecodeStatus(*v); !d) {
      err = d.error();
    } else {
      st = std::move(*d);
    }
    (void)c.Client->Close();
    if (err) return err;
  } else {
    if (!ServiceNotRunning(dial)) return dial;
    st = TRY(SetFullAccessOffline(ctx, e, c.Cfg, on));
    offline = true;
  }
  if (e.JSON) {
    TRY(PrintJSON(*e.Out, st.JSON));
  } else {
    TRY(SayLine(e, st.S.FullAccessAllowed ? "Full access is allowed. Tasks that ask for it run without a sandbox."
                                          : "Full access is not allowed."));
  }
  if (offline) TRY(SayLine(e, "The setting is saved and applies when the service starts."));
  return {};
}

}  // namespace

void AddServiceControlCommands(Tree& t, CLI::App& service) {
  t.Command(service, "status", "Show the service state (exit 6 when it is not running)", 0,
            [](const base::Context& ctx, Env& e, const Args&) { return runStatus(ctx, e); });

  auto trust = std::make_shared<bool>(false);
  CLI::App* enable = t.Command(service, "enable", "Switch the service on again after it was switched off or replaced", 0,
                               [trust](const base::Context& ctx, Env& e, const Args&) { return runEnable(ctx, e, *trust); });
  enable->add_flag("--trust-desktop", *trust,
                   "Windows and Linux: trust the program that started this command as the desktop");
  enable->footer(std::string(EnableLongHelp));

  auto yes = std::make_shared<bool>(false);
  CLI::App* stop = t.Command(service, "stop", "Stop the running service", 0,
                             [yes](const base::Context& ctx, Env& e, const Args&) { return runStop(ctx, e, *yes); });
  stop->add_flag("--yes", *yes, "stop without asking when commands are still running");

  CLI::App* fa = t.Command(service, "full-access", "Allow or refuse tasks that run without a sandbox", 0,
                           [](const base::Context&, Env&, const Args&) {
                             return UsageErr("say on or off: ostrel service full-access on");
                           });
  t.Command(*fa, "on", "Allow full access on this computer", 0,
            [](const base::Context& ctx, Env& e, const Args&) { return runFullAccess(ctx, e, true); })
      ->footer(std::string(FullAccessOnLongHelp));
  t.Command(*fa, "off", "Refuse full access on this computer", 0,
            [](const base::Context& ctx, Env& e, const Args&) { return runFullAccess(ctx, e, false); })
      ->footer(std::string(FullAccessOffLongHelp));
}

}  // namespace ostrel::cmd
