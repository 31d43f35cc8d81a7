#include "internal/service/unpair.h"

#include <errno.h>
#include <unistd.h>

#include "internal/obs/redact.h"
#include "internal/ostrelapi/client.h"
#include "internal/service/pairing.h"
#include "internal/service/rpc.h"
#include "internal/service/intranet_keeper.h"
#include "internal/service/model_keeper.h"
#include "internal/store/settings.h"
#include "internal/store/folders.h"

namespace ostrel::service {

namespace {

// service.unpair takes no parameters.
struct UnpairParams {};
base::Error DecodeJSON(const base::json::Value& v, UnpairParams&) { return base::json::Fields(v).Strict(); }

void warn(const obs::Logger* log, std::string_view msg, std::initializer_list<obs::Attr> attrs) {
  if (log) log->Warn(msg, attrs);
}

}  // namespace

base::json::Value ToJSON(const UnpairResult& r) {
  base::json::Value v = base::json::Value::object();
  v["server"] = r.Server;
  return v;
}

base::Error ClientDeviceDeleter::DeleteDevice(const base::Context& ctx, base::crypto::ByteView device,
                                              std::string_view deviceID) {
  return c_->DeleteDevice(ctx, device, deviceID);
}

std::pair<std::string, base::Error> forgetLocalPairing(const base::Context& ctx, const LocalPairing& p,
                                                       const std::optional<identity::PairingRecord>& record) {
  // 1.
  if (!p.Secrets || !p.Local) return {std::string(UnpairNone), ErrUnpairCredentials};
  // 2. The key wipes itself on every way out.
  auto key = loadDeviceKey(ctx, *p.Secrets);
  if (!key && !base::Is(key.error(), keychain::ErrNotFound)) {
    warn(p.Log, "unpair key", {{"err_kind", obs::ErrKind(key.error())}});
  }
  // 3.
  std::string word(UnpairNone);
  if (record && !record->DeviceID.empty()) {
    word = UnpairPending;
    if (key && p.Devices) {
      auto full = fullKey(*key);
      if (auto err = p.Devices->DeleteDevice(ctx, full.bytes(), record->DeviceID)) {
        warn(p.Log, "unpair device", {{"device_id", record->DeviceID}, {"err_kind", failureWord(err)}});
      } else {
        word = UnpairDone;
      }
    }
  }
  bool failed = false;
  // 4.
  for (auto item : UnpairItems) {
    if (auto err = p.Secrets->Delete(ctx, item)) {
      warn(p.Log, "unpair secret", {{"err_kind", obs::ErrKind(err)}});
      failed = true;
    }
  }
  // 5.
  // The credential's item went with the others above: only the file here.
  auto model = p.Forgets.forgetModel ? p.Forgets.forgetModel(ctx, p.DataDir) : forgetModel(ctx, nullptr, p.DataDir);
  if (model) {
    warn(p.Log, "unpair model", {{"err_kind", obs::ErrKind(model)}});
    failed = true;
  }
  // 6.
  {
    auto err = p.Forgets.forgetIntranet ? p.Forgets.forgetIntranet(ctx, p.Secrets, p.DataDir)
                                        : ForgetIntranet(ctx, p.Secrets, p.DataDir);
    if (err) {
      warn(p.Log, "unpair intranet", {{"err_kind", obs::ErrKind(err)}});
      failed = true;
    }
  }
  // 7.
  if (auto err = p.Local->Clear()) {
    warn(p.Log, "unpair record", {{"err_kind", obs::ErrKind(err)}});
    failed = true;
  }
  // 8.
  return {word, failed ? ErrUnpairLocalClear : base::Error{}};
}

base::Error forgetFolders(const base::Context& ctx, store::DB* db, const obs::Logger* log) {
  if (!db) return ErrUnpairStore;
  if (auto err = store::ForgetDevice(*db, ctx)) {
    warn(log, "unpair folders", {{"err_kind", storeErrKind(err)}});
    return ErrUnpairFolders;
  }
  return {};
}

std::pair<std::string, base::Error> UnpairOffline(const base::Context& ctx, const OfflineUnpair& o) {
  // 1.
  std::optional<identity::PairingRecord> record;
  if (o.Local) record = o.Local->Record();
  // 2. Nothing else happens while a task may still run.
  StopLiveOptions stop = o.Stop;
  stop.SessionID.clear();
  if (!stop.Log) stop.Log = o.Log;
  if (auto [stopped, err] = stopLive(ctx, o.Store, stop); err) return {std::string(UnpairNone), err};
  // 3-4.
  auto [word, clearErr] = forgetLocalPairing(
      ctx, {.Secrets = o.Secrets, .Local = o.Local, .DataDir = o.DataDir, .Devices = o.Devices, .Forgets = o.Forgets,
            .Log = o.Log},
      record);
  auto foldersErr = forgetFolders(ctx, o.Store, o.Log);
  // 5.
  if (clearErr || foldersErr) return {word, ErrUnpairIncomplete};
  // 6.
  if (o.Log) o.Log->Info("unpaired", {{"device_id", record ? record->DeviceID : ""}, {"server", word}});
  return {word, {}};
}

base::Result<base::json::Value> RPC::handleUnpair(const base::Context& ctx, const ipc::Peer&,
                                                 const base::json::RawValue& params) {
  // 1.
  UnpairParams p;
  TRY(decodeParams(params, p));
  // 2. A finish still under way undoes what it writes.
  if (o_.Pairer) o_.Pairer->Drop();
  // 3.
  auto [word, err] = unpairMachine(ctx);
  if (err) return err;
  // 4.
  clearDeviceKey();
  // 5. A pairing that finished meanwhile stays as it is.
  if (!o_.Local->Record()) {
    NotifyChanged();
    if (o_.OnUnpair) o_.OnUnpair();
  }
  // 6.
  return ToJSON(UnpairResult{.Server = word});
}

std::pair<std::string, base::Error> RPC::unpairMachine(const base::Context& ctx) {
  // 1-2.
  auto record = o_.Local->Record();
  std::optional<ClientDeviceDeleter> client;
  if (o_.Folders) client.emplace(o_.Folders);
  DeviceDeleter* devices = o_.Devices ? o_.Devices : client ? &*client : nullptr;
  // 3. Until both local steps succeed the service stays switched off.
  if (store::SetMarker(*o_.Store, ctx, store::MarkerDisabled, "user", clock_->Now())) {
    return {std::string(UnpairNone), rpcerr::Internal()};
  }
  // 4. Without the workspace features' task stop, the recorded process
  // groups are stopped here: an unpaired computer must not keep running
  // the account's commands.
  if (o_.StopSessions) {
    if (auto err = o_.StopSessions(ctx, "")) return {std::string(UnpairNone), err};
  } else if (auto [stopped, err] = stopLive(ctx, o_.Store.get(), {.Log = &log_}); err) {
    return {std::string(UnpairNone), rpcerr::StopIncomplete()};
  }
  // 5.
  auto [word, clearErr] = forgetLocalPairing(ctx,
                                             {.Secrets = o_.Secrets.get(),
                                              .Local = o_.Local,
                                              .DataDir = o_.DataDir,
                                              .Devices = devices,
                                              .Forgets = o_.Forgets,
                                              .Log = &log_},
                                             record);
  // 6.
  auto foldersErr = forgetFolders(ctx, o_.Store.get(), &log_);
  // 7.
  if (!clearErr && !foldersErr) {
    if (store::ClearMarker(*o_.Store, ctx, store::MarkerDisabled)) foldersErr = ErrUnpairFolders;
  }
  // 8.
  if (o_.ForgetPresence) o_.ForgetPresence();
  // 9.
  if (clearErr || foldersErr) return {word, ErrUnpairIncomplete};
  // 10.
  log_.Info("unpaired", {{"device_id", record ? record->DeviceID : ""}, {"server", word}});
  return {word, {}};
}

void RPC::clearDeviceKey() {
  std::shared_ptr<const identity::DeviceKey> old;
  {
    std::lock_guard lk(keyMu_);
    old = std::move(key_);
    key_.reset();
  }
  // The seed's bytes wipe themselves when the last holder lets go.
}

}  // namespace ostrel::service
