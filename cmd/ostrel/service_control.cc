#include "cmd/ostrel/service_control.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/ostrel/pair.h"
#include "internal/brand/brand.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/client.h"
#include "internal/ipc/protocol.h"
#include "internal/store/db.h"
#include "internal/store/settings.h"

namespace ostrel::cmd {

namespace json = base::json;

namespace {

base::Error generalError(std::string_view kind, std::string_view message) {
  return ipc::NewError(-32603, kind, message, false);
}

std::string joined(const std::vector<std::string>& items, std::string_view sep, bool clean) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += clean ? Clean(items[i]) : items[i];
  }
  return out;
}

void line(std::FILE* w, std::string_view s) { fmt::print(w, "{}\n", s); }

std::string markerWord(const store::Markers& m) {
  if (m.Disabled) return "user";
  if (m.Replaced) return "replaced";
  if (m.Revoked) return "revoked";
  return "";
}

}  // namespace

base::Result<StatusView> DecodeStatus(const json::Value& v) {
  StatusView out;
  out.JSON = v;
  service::Status& s = out.S;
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
  if (auto err = f.Err()) return std::unexpected(err);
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
    if (auto err = bf.Err()) return std::unexpected(err);
  }
  if (const json::Value* c = json::Member(v, "computer_use"); c && c->is_object()) {
    service::ComputerUseSummary cu;
    json::Fields cf(*c);
    cf.Get("enabled", cu.Enabled).Get("state", cu.State).Get("reason", cu.Reason).Get("approval", cu.Approval);
    if (auto err = cf.Err()) return std::unexpected(err);
    s.ComputerUse = std::move(cu);
  }
  if (const json::Value* p = json::Member(v, "pairing"); p && p->is_object()) {
    service::PairingSummary ps;
    json::Fields pf(*p);
    pf.Get("id", ps.ID).Get("state", ps.State).Get("expires_at", ps.ExpiresAt);
    if (auto err = pf.Err()) return std::unexpected(err);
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
    if (auto m = store::ReadMarkers(**db, ctx)) s.Disabled = markerWord(*m);
    if (auto fa = store::FullAccessAllowed(**db, ctx)) s.FullAccessAllowed = *fa;
    (void)(*db)->Close();
  }
  out.JSON = OfflineStatusJSON(s);
  return out;
}

void WriteStatus(std::FILE* w, const StatusView& st, bool running) {
  const service::Status& s = st.S;
  if (running) {
    fmt::print(w, "Service:     running (pid {}, version {})\n", s.PID, Clean(s.Version));
  } else {
    line(w, "Service:     not running");
  }
  fmt::print(w, "Connection:  {}\n", Clean(s.Connection));
  if (s.Paired) {
    fmt::print(w, "Paired:      yes (device {}, owner {})\n", Clean(s.DeviceID), Clean(s.OwnerUserID));
  } else {
    line(w, "Paired:      no");
  }
  if (s.Disabled == "revoked") {
    line(w, "Removed:     this computer was removed from the account; pair it again with: ostrel service pair");
  } else if (!s.Disabled.empty()) {
    fmt::print(w, "Switched off: {}\n", Clean(s.Disabled));
  }
  fmt::print(w, "Credential:  {}\n", Clean(s.Credential));
  if (running) {
    fmt::print(w, "Processes:   {}\n", s.Processes);
    fmt::print(w, "Folders:     {}\n", s.Folders);
  }
  line(w, s.FullAccessAllowed ? "Full access: allowed" : "Full access: not allowed");
  if (st.HasBrain) {
    const auto& b = s.Brain;
    std::string head = b.Enabled ? "on, " + Clean(b.State) : "off";
    if (!b.Reason.empty()) head += " (" + Clean(b.Reason) + ")";
    fmt::print(w, "Local employee: {}\n", head);
    if (b.Enabled) {
      if (b.Registered) {
        std::string reg = "registered with the platform";
        if (!b.Harness.empty()) reg += " (" + Clean(b.Harness) + ")";
        fmt::print(w, "Platform:       {}\n", reg);
      } else if (b.State == "ready") {
        line(w, "Platform:       not registered yet; takes effect after a reconnect when idle");
      }
      if (b.TurnsMax > 0) fmt::print(w, "Turns:          {} running, up to {} at once\n", b.TurnsRunning, b.TurnsMax);
      if (!b.PendingReconnect.empty())
        fmt::print(w, "Pending:        {} changed; reconnects when idle\n", joined(b.PendingReconnect, ", ", true));
    }
  }
  if (s.ComputerUse) {
    const auto& c = *s.ComputerUse;
    std::string text = c.Enabled ? "on, " + Clean(c.State) : (c.State == "unavailable" ? "not available" : "off");
    if (!c.Reason.empty()) text += " (" + Clean(c.Reason) + ")";
    if (c.Enabled && !c.Approval.empty()) text += ", approval " + Clean(c.Approval);
    fmt::print(w, "Computer use: {}\n", text);
  }
  if (s.Pairing) {
    fmt::print(w, "Pairing:     {} (until {})\n", Clean(s.Pairing->State), LocalClock(s.Pairing->ExpiresAt));
  }
  if (!running) line(w, "Start it with: ostrel service run");
  std::fflush(w);
}

base::Result<ClearResult> ClearFlagsOffline(const base::Context& ctx, const std::string& dataDir) {
  store::Markers markers;
  {
    auto db = store::DB::OpenRead(ctx, {.DataDir = dataDir});
    if (!db) return std::unexpected(generalError("store_unreadable", "the state database cannot be read"));
    auto m = store::ReadMarkers(**db, ctx);
    (void)(*db)->Close();
    if (!m) return std::unexpected(generalError("store_unreadable", "the state database cannot be read"));
    markers = *m;
  }
  ClearResult out{.Revoked = markers.Revoked.has_value()};
  if (!markers.Disabled && !markers.Replaced) return out;
  OfflineStore st = TRY(OpenOfflineStore(ctx, dataDir));
  // Read again under the lock: another command may have cleared them.
  auto m = store::ReadMarkers(*st.DB, ctx);
  if (!m) return std::unexpected(generalError("store_unreadable", "the state database cannot be read"));
  for (auto [kind, set] : {std::pair{store::MarkerDisabled, m->Disabled.has_value()},
                           std::pair{store::MarkerReplaced, m->Replaced.has_value()}}) {
    if (!set) continue;
    if (store::ClearMarker(*st.DB, ctx, kind))
      return std::unexpected(generalError("store_write_failed", "the flag could not be cleared"));
    out.Cleared.emplace_back(kind);
  }
  out.Revoked = m->Revoked.has_value();
  return out;
}

void AddBackgroundJSON(json::Value& v, const BackgroundResult& r) {
  v["background"] = r.Background;
  if (!r.CLILink.empty()) v["cli_link"] = r.CLILink;
}

BackgroundResult EnableBackground(const base::Context& ctx, const std::optional<AppBundle>& bundle,
                                  bool suppressStart, const BundleEnv& env) {
  if (!bundle) return {.Background = "unavailable"};
  if (bundle->Embedded()) return {.Background = "off"};
  BackgroundResult r{.Background = BackgroundItem(ctx, *bundle, FlagRegister, env)};
  if (r.Background == BackgroundNotInstalled) return r;
  r.CLILink = EnsureCLILink(*bundle, env);
  if (r.Background == BackgroundEnabled && !suppressStart) (void)StartBackground(ctx, env);
  return r;
}

int FinishBackground(std::FILE* w, const BackgroundResult& r, const std::optional<AppBundle>& bundle) {
  bool linkLine = true;
  int code = 0;
  const std::string& bg = r.Background;
  if (bg == "off") {
    line(w, "Ostrel starts the service while it runs; nothing was registered to run in the background.");
    linkLine = false;
  } else if (bg == BackgroundEnabled) {
    line(w, "The service runs in the background and starts when you log in.");
  } else if (bg == "unavailable") {
    line(w, "Not registered to run in the background: that needs the signed app, which only macOS has.");
    linkLine = false;
  } else if (bg == BackgroundNotInstalled) {
    line(w,
         "Not registered to run in the background: this app is on a disk that cannot be written to (it was opened "
         "from the disk image, or has not been moved since it was downloaded). Copy it to the Applications folder, "
         "open it from there, then run this command again.");
    code = 1;
  } else if (bg == BackgroundRequiresApproval) {
    std::string name = bundle ? bundle->DisplayName() : brand::LocalName();
    fmt::print(w,
               "Running in the background needs your approval: open System Settings > General > Login Items & "
               "Extensions and allow {}.\n",
               base::Quote(name));
  } else {
    fmt::print(w, "The service could not be registered to run in the background ({}).\n", Clean(bg));
    code = 1;
  }
  if (linkLine) {
    if (r.CLILink == LinkCreated) {
      line(w, "Added the ostrel command: ~/.local/bin/ostrel");
    } else if (r.CLILink == LinkConflict) {
      line(w,
           "~/.local/bin/ostrel already exists and is not this app's ostrel. It was left as it is; remove it and run "
           "this command again to use this app's ostrel.");
    } else if (r.CLILink == LinkFailed) {
      line(w, "The ~/.local/bin/ostrel link could not be made.");
    }
  }
  std::fflush(w);
  return code;
}

StopOps DefaultStopOps(std::string socketPath) {
  return StopOps{
      .Kill = [](pid_t pid, int sig) -> base::Error {
        if (::kill(pid, sig) != 0) return base::Errno(errno);
        return {};
      },
      .Dial = [path = std::move(socketPath)](const base::Context& ctx) -> base::Error {
        auto c = ipc::Client::Dial(ctx, path, ipc::ClientCLI);
        if (!c) return c.error();
        (void)(*c)->Close();
        return {};
      },
      .Alive = [](pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; },
  };
}

base::Error StopService(const base::Context& ctx, int64_t pid, const StopOps& ops) {
  if (pid < 2) return generalError("internal", "the service did not report its process id");
  if (ops.Kill(static_cast<pid_t>(pid), SIGTERM))
    return generalError("signal_failed", "the service could not be signalled");
  base::Clock& clock = ops.Clock ? *ops.Clock : base::RealClock();
  const base::TimePoint deadline = clock.Now() + ops.Wait;
  for (;;) {
    base::Error dial = ops.Dial(ctx);
    const ipc::Error* e = dial ? base::As<ipc::Error>(dial) : nullptr;
    if (e && e->Data.Code == "service_not_running" && !ops.Alive(static_cast<pid_t>(pid))) return {};
    if (clock.Now() >= deadline)
      return ipc::NewError(-32004, "stop_timeout", fmt::format("the service (pid {}) did not exit in time", pid), false);
    if (!ctx.Sleep(ops.Every, clock)) return generalError("interrupted", "stopped waiting");
  }
}

base::Error StandaloneInstalledErr() {
  return ipc::NewError(-32004, StandaloneKind,
                       "a separately installed " + brand::LocalName() + " runs this computer; this copy does not start",
                       false);
}

base::Result<StatusView> SetFullAccessOffline(const base::Context& ctx, const std::string& dataDir, bool on,
                                              std::string_view version) {
  OfflineStore st = TRY(OpenOfflineStore(ctx, dataDir));
  base::Error err = store::SetFullAccessAllowed(*st.DB, ctx, on);
  base::Error closed = st.DB->Close();
  if (err || closed) return std::unexpected(generalError("store_write_failed", "the setting could not be saved"));
  // Read back while the lock still keeps others out.
  return OfflineStatus(dataDir, version);
}

}  // namespace ostrel::cmd
