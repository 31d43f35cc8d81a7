#include "internal/service/rpc.h"

#include <algorithm>
#include <utility>

#include "base/rpc_codes.h"
#include "base/text.h"
#include "internal/confirm/gate.h"
#include "internal/executor/turns.h"
#include "internal/ipc/params.h"
#include "internal/ipc/protocol.h"
#include "internal/obs/readers.h"
#include "internal/service/hooks.h"
#include "internal/service/account/intranet_keeper.h"
#include "internal/service/account/tables.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "internal/store/processes.h"
#include "internal/store/settings.h"

namespace ostrel::service {

namespace json = base::json;
namespace codes = base::rpc::ipc;

namespace {

base::Error invalid(std::string_view message) {
  return ipc::NewError(base::rpc::InvalidParams, "invalid_params", message, false);
}

// Parameter records of the service-level methods.
struct NoParams {};
base::Error DecodeJSON(const json::Value& v, NoParams&) { return json::Fields(v).Strict(); }

struct PairBeginParams {
  std::string Name;
};
base::Error DecodeJSON(const json::Value& v, PairBeginParams& p) {
  json::Fields f(v);
  f.Get("name", p.Name);
  return f.Strict();
}

struct PairStatusParams {
  std::string PairingID;
};
base::Error DecodeJSON(const json::Value& v, PairStatusParams& p) {
  json::Fields f(v);
  f.Get("pairing_id", p.PairingID);
  return f.Strict();
}

struct DisableParams {
  bool StopActive = false;
};
base::Error DecodeJSON(const json::Value& v, DisableParams& p) {
  json::Fields f(v);
  f.Get("stop_active", p.StopActive);
  return f.Strict();
}

struct LogsTailParams {
  int64_t Lines = 0;
  std::string Cursor;
};
base::Error DecodeJSON(const json::Value& v, LogsTailParams& p) {
  json::Fields f(v);
  f.Get("lines", p.Lines).Get("cursor", p.Cursor);
  return f.Strict();
}

struct PermissionParams {
  std::string Kind;
};
base::Error DecodeJSON(const json::Value& v, PermissionParams& p) {
  json::Fields f(v);
  f.Get("kind", p.Kind);
  return f.Strict();
}

struct FullAccessParams {
  std::optional<bool> Enabled;
};
base::Error DecodeJSON(const json::Value& v, FullAccessParams& p) {
  json::Fields f(v);
  f.Get("enabled", p.Enabled);
  return f.Strict();
}

struct UpdateApplyParams {
  bool Cancel = false;
};
base::Error DecodeJSON(const json::Value& v, UpdateApplyParams& p) {
  json::Fields f(v);
  f.Get("cancel", p.Cancel);
  return f.Strict();
}

bool controlClass(const ipc::Peer& peer) {
  return peer.Class == ipc::Class::Terminal || peer.Class == ipc::Class::UI || peer.Class == ipc::Class::Desktop;
}

// The platform's permissions: no helper app here.
class NoHelperPermissions final : public Permissions {
 public:
  PermissionStatus Check(const base::Context&) override { return {}; }
  base::Error Request(const base::Context&, std::string_view kind, std::function<void()>) override {
    if (!helperKind(kind)) return base::New("cuapp: unknown permission");
    return ErrHelperUnavailable;
  }
};

}  // namespace

json::Value ToJSON(const UpdateStatus& s) {
  json::Value v = json::Value::object();
  v["draining"] = s.Draining;
  v["busy"] = s.Busy;
  v["processes"] = s.Processes;
  v["turns"] = s.Turns;
  v["transfers"] = s.Transfers;
  v["confirmations"] = s.Confirmations;
  return v;
}

json::Value ToJSON(const PermissionStatus& p) {
  json::Value v = json::Value::object();
  v["accessibility"] = p.Accessibility;
  v["screen_recording"] = p.ScreenRecording;
  return v;
}

json::Value ToJSON(const Status& s) {
  json::Value v = json::Value::object();
  if (s.Desktop) v["desktop"] = *s.Desktop;
  v["version"] = s.Version;
  v["pid"] = s.PID;
  v["started_at"] = base::FormatRFC3339Nano(s.StartedAt);
  v["paired"] = s.Paired;
  if (!s.DeviceID.empty()) v["device_id"] = s.DeviceID;
  if (!s.OwnerUserID.empty()) v["owner_user_id"] = s.OwnerUserID;
  if (!s.AccountUserID.empty()) v["account_user_id"] = s.AccountUserID;
  if (!s.Server.empty()) v["server"] = s.Server;
  v["connection"] = s.Connection;
  if (!s.Disabled.empty()) v["disabled"] = s.Disabled;
  v["credential"] = s.Credential;
  v["processes"] = s.Processes;
  v["folders"] = s.Folders;
  v["full_access_allowed"] = s.FullAccessAllowed;
  if (s.Pairing) {
    json::Value p = json::Value::object();
    p["id"] = s.Pairing->ID;
    p["state"] = s.Pairing->State;
    p["expires_at"] = s.Pairing->ExpiresAt;
    v["pairing"] = std::move(p);
  }
  if (!s.LegacyPairing.empty()) v["legacy_pairing"] = s.LegacyPairing;
  v["brain"] = brain::ToJSON(s.Brain);
  if (s.ComputerUse) {
    json::Value c = json::Value::object();
    c["enabled"] = s.ComputerUse->Enabled;
    c["state"] = s.ComputerUse->State;
    c["reason"] = s.ComputerUse->Reason;
    c["approval"] = s.ComputerUse->Approval;
    if (!s.ComputerUse->PermissionWaitSessions.empty())
      c["permission_wait_sessions"] = s.ComputerUse->PermissionWaitSessions;
    v["computer_use"] = std::move(c);
  }
  if (s.TaskShellPrivacy) v["task_shell_privacy"] = true;
  if (!s.ScreenCommandSessions.empty()) v["screen_command_sessions"] = s.ScreenCommandSessions;
  return v;
}

std::shared_ptr<Permissions> SystemPermissions() { return std::make_shared<NoHelperPermissions>(); }

base::Result<std::unique_ptr<RPC>> NewRPC(RPCOptions o) {
  if (!o.Status || !o.Store || !o.Folders || !o.Secrets || !o.Local) return ErrRPCOptions;
  if (o.DataDir.empty()) o.DataDir = o.Private.Data;
  if (!o.Permissions) o.Permissions = SystemPermissions();
  if (o.LogPoll <= base::Duration::zero()) o.LogPoll = std::chrono::seconds(1);
  if (!o.ChangeNotice) o.ChangeNotice = std::make_shared<base::Notify>();
  return std::unique_ptr<RPC>(new RPC(std::move(o)));
}

RPC::RPC(RPCOptions o) : o_(std::move(o)), clock_(o_.Now ? o_.Now : &base::RealClock()), notify_(o_.ChangeNotice) {
  if (o_.Log) log_ = *o_.Log;
}

void RPC::handle(std::string_view name, ipc::Group g, Method m) {
  // The table outlives the server's handlers: the graph closes the server
  // before it lets the table go.
  srv_->Handle(std::string(name), g,
               [this, m](const base::Context& ctx, const ipc::Peer& peer, const json::RawValue& params) {
                 return (this->*m)(ctx, peer, params);
               });
}

void RPC::Register(ipc::Server* srv) {
  srv_ = srv;
  auto later = [srv](const char* name, ipc::Group g) { srv->Handle(name, g, {}); };
  srv->DeclareEvent("service.changed", ipc::GroupRead);
  handle("service.status", ipc::GroupRead, &RPC::handleStatus);
  handle("service.model_source.check", ipc::GroupControl, &RPC::modelSourceCheck);
  later("browser_replay.list", ipc::GroupControl);
  later("browser_replay.frame", ipc::GroupControl);
  later("confirm.folder_read", ipc::GroupControl);
  later("browser_replay.set", ipc::GroupControl);
  later("browser_replay.settings.get", ipc::GroupControl);
  later("browser_replay.settings.set", ipc::GroupControl);
  handle("service.pair.begin", ipc::GroupControl, &RPC::pairBegin);
  handle("service.pair.status", ipc::GroupControl, &RPC::pairStatus);
  handle("service.enable", ipc::GroupControl, &RPC::enable);
  // Stop, restart, logs, diagnostics and permissions, with the log event.
  handle("service.disable", ipc::GroupControl, &RPC::disable);
  handle("service.restart", ipc::GroupControl, &RPC::restart);
  handle("logs.tail", ipc::GroupRead, &RPC::logsTail);
  handle("diagnostics.bundle", ipc::GroupRead, &RPC::handleDiagBundle);
  handle("permissions.check", ipc::GroupRead, &RPC::permissionsCheck);
  handle("permissions.request", ipc::GroupRead, &RPC::permissionsRequest);
  srv->DeclareEvent("logs.changed", ipc::GroupRead);
  handle("service.unpair", ipc::GroupControl, &RPC::handleUnpair);
  handle("service.full_access.set", ipc::GroupStop, &RPC::fullAccessSet);
  later("computer_use.status", ipc::GroupRead);
  later("computer_use.set", ipc::GroupStop);
  later("remote_screen.status", ipc::GroupRead);
  later("remote_screen.set", ipc::GroupStop);
  later("folders.list", ipc::GroupRead);
  later("folders.check", ipc::GroupAddFolder);
  later("folders.add", ipc::GroupAddFolder);
  later("folders.remove", ipc::GroupAddFolder);
  later("confirm.pending", ipc::GroupRead);
  later("confirm.resolve", ipc::GroupControl);
  later("folders.trust", ipc::GroupGrant);
  later("network.allowances.list", ipc::GroupRead);
  later("network.allowances.revoke", ipc::GroupControl);
  later("task.active", ipc::GroupRead);
  later("task.stop", ipc::GroupStop);
  later("task.shell_privacy", ipc::GroupControl);
  later("session.changes", ipc::GroupRead);
  later("session.diff", ipc::GroupRead);
  handle("update.status", ipc::GroupRead, &RPC::updateStatusMethod);
  handle("update.apply", ipc::GroupStop, &RPC::updateApply);
  srv->DeclareEvent("confirm.requested", ipc::GroupRead);
  srv->DeclareEvent("session.unsandboxed", ipc::GroupRead);
  srv->DeclareEvent("task.changed", ipc::GroupRead);
}

void RPC::RegisterDeviceMCP(ipc::Server* srv) {
  // Their handlers come with the workspace features.
  for (const char* m : {"mcp.status", "mcp.check", "mcp.grant", "mcp.revoke"}) srv->Handle(m, ipc::GroupControl, {});
}

void RPC::Run(const base::Context& ctx) {
  for (;;) {
    auto r = base::WaitAny(ctx, {*notify_, o_.Status->Changed()});
    if (!r) return;
    if (!srv_) continue;
    srv_->Publish("service.changed", ToJSON(buildStatus(ctx)));
  }
}

void RPC::watchLogs(const base::Context& ctx) {
  service::watchLogs(ctx, srv_, o_.Private.Logs, o_.LogPoll, *clock_);
}

void watchLogs(const base::Context& ctx, ipc::Server* srv, const std::string& logDir, base::Duration poll,
               base::Clock& clock) {
  if (logDir.empty()) return;
  auto first = obs::Stamp(logDir);
  std::string last = first ? *first : "";
  while (ctx.Sleep(poll, clock)) {
    auto stamp = obs::Stamp(logDir);
    if (!stamp || *stamp == last) continue;
    last = *stamp;
    if (srv) srv->Publish("logs.changed", json::Value::object());
  }
}

Status RPC::buildStatus(const base::Context& ctx) {
  Status st = o_.Status->Snapshot();
  if (o_.DesktopStatus) st.Desktop = o_.DesktopStatus();
  if (st.Version.empty()) st.Version = o_.Version;
  if (st.PID == 0) st.PID = o_.Status->PID();
  if (auto rec = o_.Local->Record()) {
    st.Paired = true;
    if (st.DeviceID.empty()) st.DeviceID = rec->DeviceID;
    if (st.OwnerUserID.empty()) st.OwnerUserID = rec->OwnerUserID;
    if (st.AccountUserID.empty()) st.AccountUserID = rec->OwnerUserID;
    if (st.Server.empty()) st.Server = rec->Server;
  }
  if (o_.Pairer) st.Pairing = o_.Pairer->Summary();
  if (auto folders = store::ListFolders(*o_.Store, ctx)) {
    st.Folders = std::count_if(folders->begin(), folders->end(), [](const auto& f) { return f.State == "active"; });
  }
  if (st.Disabled.empty()) {
    if (auto m = store::ReadMarkers(*o_.Store, ctx)) {
      st.Disabled = m->Disabled ? "user" : m->Replaced ? "replaced" : m->Revoked ? "revoked" : "";
    }
  }
  auto full = store::FullAccessAllowed(*o_.Store, ctx);
  st.FullAccessAllowed = full && *full;
  if (o_.TaskShellPrivacy && o_.TaskShellPrivacy()) {
    st.TaskShellPrivacy = true;
    if (o_.ScreenCommands) st.ScreenCommandSessions = o_.ScreenCommands->Waiting();
  }
  if (o_.ComputerUse) st.ComputerUse = o_.ComputerUse();
  return st;
}

base::Result<json::Value> RPC::handleStatus(const base::Context& ctx, const ipc::Peer&, const json::RawValue&) {
  return ToJSON(buildStatus(ctx));
}

base::Result<json::Value> RPC::pairBegin(const base::Context& ctx, const ipc::Peer& peer,
                                         const json::RawValue& params) {
  PairBeginParams p;
  TRY(ipc::DecodeParams(params, p));
  if (!o_.Pairer) return rpcerr::NotAvailable();
  auto got = TRY(o_.Pairer->Begin(ctx, p.Name));
  if (got.PairingID.empty()) got.PairingID = got.ID;
  // The link's token is the desktop app's to show, nobody else's.
  got.Token = peer.Class == ipc::Class::Desktop ? o_.Pairer->LinkToken(got.ID) : "";
  return ToJSON(got);
}

base::Result<json::Value> RPC::pairStatus(const base::Context& ctx, const ipc::Peer&, const json::RawValue& params) {
  PairStatusParams p;
  TRY(ipc::DecodeParams(params, p));
  if (!o_.Pairer) return rpcerr::NotAvailable();
  return ToJSON(TRY(o_.Pairer->Status(ctx, p.PairingID)));
}

base::Result<json::Value> RPC::enable(const base::Context& ctx, const ipc::Peer&, const json::RawValue& params) {
  NoParams p;
  TRY(ipc::DecodeParams(params, p));
  auto markers = store::ReadMarkers(*o_.Store, ctx);
  if (!markers) return rpcerr::Internal();
  const bool disabled = markers->Disabled.has_value(), replaced = markers->Replaced.has_value();
  if (disabled && store::ClearMarker(*o_.Store, ctx, store::MarkerDisabled)) return rpcerr::Internal();
  if (replaced && store::ClearMarker(*o_.Store, ctx, store::MarkerReplaced)) return rpcerr::Internal();
  log_.Info("service enabled", {{"service.cleared_disabled", disabled},
                                {"service.cleared_replaced", replaced},
                                {"service.revoked", markers->Revoked.has_value()}});
  if (o_.OnEnable) o_.OnEnable();
  NotifyChanged();
  return ToJSON(buildStatus(ctx));
}

base::Result<json::Value> RPC::disable(const base::Context& ctx, const ipc::Peer& peer,
                                       const json::RawValue& params) {
  DisableParams p;
  TRY(ipc::DecodeParams(params, p));
  auto live = store::ListLiveProcesses(*o_.Store, ctx);
  if (!live) return rpcerr::Internal();
  if (!live->empty()) {
    if (!p.StopActive) {
      return ipc::NewError(codes::Conflict, "processes_active",
                           "commands are still running; set stop_active to stop them", false);
    }
    // Without the task stopper nothing could end them, and disabling over
    // them would leave them running unseen.
    if (!o_.StopSessions) return rpcerr::NotAvailable();
    TRY(o_.StopSessions(ctx, ""));
  }
  if (store::SetMarker(*o_.Store, ctx, store::MarkerDisabled, "user", {})) return rpcerr::Internal();
  log_.Info("service disabled", {{"service.stop_active", p.StopActive}, {"ipc.class", ipc::ClassWord(peer.Class)}});
  NotifyChanged();
  if (o_.OnDisable) o_.OnDisable();
  return ToJSON(buildStatus(ctx));
}

base::Result<json::Value> RPC::restart(const base::Context&, const ipc::Peer& peer, const json::RawValue& params) {
  NoParams p;
  TRY(ipc::DecodeParams(params, p));
  if (!o_.OnRestart) return rpcerr::NotAvailable();
  log_.Info("service restart", {{"ipc.class", ipc::ClassWord(peer.Class)}});
  o_.OnRestart();
  return json::Value::object();
}

base::Result<json::Value> RPC::logsTail(const base::Context&, const ipc::Peer&, const json::RawValue& params) {
  LogsTailParams p;
  TRY(ipc::DecodeParams(params, p));
  if (p.Lines < 0 || p.Lines > 500) return invalid("lines must be from 1 to 500");
  if (o_.Private.Logs.empty()) return rpcerr::NotAvailable();
  const int n = static_cast<int>(p.Lines);
  auto got = p.Cursor.empty() ? obs::TailLines(o_.Private.Logs, n) : obs::LinesAfter(o_.Private.Logs, p.Cursor, n);
  if (!got) {
    if (base::Is(got.error(), obs::ErrCursor)) return invalid("the cursor is not valid");
    return rpcerr::Internal();
  }
  json::Value v = json::Value::object();
  v["lines"] = got->Lines;
  v["cursor"] = got->Cursor;
  return v;
}

base::Result<json::Value> RPC::permissionsCheck(const base::Context& ctx, const ipc::Peer&,
                                                const json::RawValue& params) {
  NoParams p;
  TRY(ipc::DecodeParams(params, p));
  return ToJSON(o_.Permissions->Check(ctx));
}

base::Result<json::Value> RPC::permissionsRequest(const base::Context& ctx, const ipc::Peer& peer,
                                                  const json::RawValue& params) {
  PermissionParams p;
  TRY(ipc::DecodeParams(params, p));
  if (!helperKind(p.Kind)) return invalid("kind must be accessibility, screen, or computer_use");
  auto err = o_.Permissions->Request(ctx, p.Kind, [notify = notify_] { notify->Signal(); });
  if (err) {
    log_.Warn("permissions request failed",
              {{"permission.kind", p.Kind}, {"ipc.class", ipc::ClassWord(peer.Class)}});
    if (base::Is(err, ErrHelperUnavailable)) return rpcerr::NotAvailable();
    return rpcerr::Internal();
  }
  log_.Info("permissions request started", {{"permission.kind", p.Kind}, {"ipc.class", ipc::ClassWord(peer.Class)}});
  return json::Value::object();
}

base::Result<json::Value> RPC::fullAccessSet(const base::Context& ctx, const ipc::Peer& peer,
                                             const json::RawValue& params) {
  FullAccessParams p;
  TRY(ipc::DecodeParams(params, p));
  if (!p.Enabled) return invalid("enabled is required");
  if (*p.Enabled && !controlClass(peer)) {
    return ipc::NewError(codes::Forbidden, ipc::kind::Forbidden,
                         "turning full access on needs a terminal, the desktop, or the interface", false);
  }
  if (store::SetFullAccessAllowed(*o_.Store, ctx, *p.Enabled)) return rpcerr::Internal();
  log_.Info("full access setting", {{"full_access_allowed", *p.Enabled}, {"ipc.class", ipc::ClassWord(peer.Class)}});
  NotifyChanged();
  return ToJSON(buildStatus(ctx));
}

UpdateStatus RPC::updateStatus(const base::Context& ctx) {
  UpdateStatus st;
  // An unreadable count reads 0 but keeps the service busy: an updater
  // must not replace the app under work nobody could see.
  bool unknown = false;
  st.Draining = drainActive(o_.Drain.get());
  if (auto live = store::ListLiveProcesses(*o_.Store, ctx)) {
    st.Processes = static_cast<int64_t>(live->size());
  } else {
    unknown = true;
  }
  st.Turns = static_cast<int64_t>(executor::Working(o_.Turns.get()).size());
  if (o_.Transfers) st.Transfers = o_.Transfers();
  if (o_.Confirm) {
    if (auto pending = o_.Confirm->List(ctx)) {
      st.Confirmations = static_cast<int64_t>(pending->size());
    } else {
      unknown = true;
    }
  }
  // The approvals hub's waiting requests join the count once it exists.
  st.Busy = unknown || st.Processes + st.Turns + st.Transfers + st.Confirmations > 0;
  return st;
}

base::Result<json::Value> RPC::updateStatusMethod(const base::Context& ctx, const ipc::Peer&,
                                                  const json::RawValue& params) {
  NoParams p;
  TRY(ipc::DecodeParams(params, p));
  return ToJSON(updateStatus(ctx));
}

base::Result<json::Value> RPC::updateApply(const base::Context& ctx, const ipc::Peer& peer,
                                           const json::RawValue& params) {
  UpdateApplyParams p;
  TRY(ipc::DecodeParams(params, p));
  if (!o_.Drain) return rpcerr::NotAvailable();
  const bool was = o_.Drain->Active();
  // Busy never refuses: the updater decides from the answer.
  if (p.Cancel) {
    o_.Drain->release();
  } else {
    o_.Drain->hold();
  }
  auto st = updateStatus(ctx);
  if (st.Draining != was) {
    log_.Info("update drain", {{"event", "update_drain"},
                               {"draining", st.Draining},
                               {"busy", st.Busy},
                               {"peer_class", ipc::ClassWord(peer.Class)}});
  }
  return ToJSON(st);
}

base::Result<std::shared_ptr<const identity::DeviceKey>> RPC::deviceKey(const base::Context& ctx) {
  {
    std::lock_guard lk(keyMu_);
    if (key_) return key_;
  }
  if (ctx.Done()) return ctx.Err();
  // Loaded outside the lock (the keychain may block); the identity module
  // serialises first loads, so racing callers get the one stored key.
  auto got = identity::LoadOrCreateDeviceKey(ctx, *o_.Secrets);
  if (!got) {
    if (base::Is(got.error(), keychain::ErrLocked)) {
      return ipc::NewError(codes::Unavailable, "credential_locked", "the keychain is locked or access was denied",
                           true);
    }
    return ipc::NewError(base::rpc::InternalError, ipc::kind::Internal, KeychainFailure(got.error()), false);
  }
  std::lock_guard lk(keyMu_);
  if (!key_) key_ = std::make_shared<const identity::DeviceKey>(std::move(*got));
  return key_;
}

base::Result<identity::PairingRecord> RPC::pairedDevice() {
  auto rec = o_.Local->Record();
  if (!rec) return ipc::NewError(codes::NotPaired, "not_paired", "this computer is not paired yet", false);
  return *rec;
}

base::Result<json::Value> RPC::modelSourceCheck(const base::Context& ctx, const ipc::Peer&,
                                               const json::RawValue& params) {
  return checkModelSource(ctx, params, *checkTasks_);
}

}  // namespace ostrel::service
