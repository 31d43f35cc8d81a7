#include "internal/service/account/unpair.h"

#include <errno.h>
#include <unistd.h>

#include "internal/obs/redact.h"
#include "internal/ostrelapi/client.h"
#include "internal/service/account/pairing.h"
#include "internal/service/account/intranet_keeper.h"
#include "internal/service/account/model_keeper.h"
#include "internal/store/settings.h"
#include "internal/store/folders.h"

namespace ostrel::service {

namespace {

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
  if (!p.Secrets || !p.Local) return {std::string(UnpairNone), ErrUnpairCredentials};
  // The key wipes itself on every way out.
  auto key = identity::LoadDeviceKey(ctx, *p.Secrets);
  if (!key && !base::Is(key.error(), keychain::ErrNotFound)) {
    warn(p.Log, "unpair key", {{"err_kind", obs::ErrKind(key.error())}});
  }
  std::string word(UnpairNone);
  if (record && !record->DeviceID.empty()) {
    word = UnpairPending;
    if (key && p.Devices) {
      auto full = identity::FullKey(*key);
      if (auto err = p.Devices->DeleteDevice(ctx, full.bytes(), record->DeviceID)) {
        warn(p.Log, "unpair device", {{"device_id", record->DeviceID}, {"err_kind", failureWord(err)}});
      } else {
        word = UnpairDone;
      }
    }
  }
  bool failed = false;
  for (auto item : UnpairItems) {
    if (auto err = p.Secrets->Delete(ctx, item)) {
      warn(p.Log, "unpair secret", {{"err_kind", obs::ErrKind(err)}});
      failed = true;
    }
  }
  // The credential's item went with the others above: only the file here.
  auto model = p.Forgets.forgetModel ? p.Forgets.forgetModel(ctx, p.DataDir) : forgetModel(ctx, nullptr, p.DataDir);
  if (model) {
    warn(p.Log, "unpair model", {{"err_kind", obs::ErrKind(model)}});
    failed = true;
  }
  {
    auto err = p.Forgets.forgetIntranet ? p.Forgets.forgetIntranet(ctx, p.Secrets, p.DataDir)
                                        : ForgetIntranet(ctx, p.Secrets, p.DataDir);
    if (err) {
      warn(p.Log, "unpair intranet", {{"err_kind", obs::ErrKind(err)}});
      failed = true;
    }
  }
  if (auto err = p.Local->Clear()) {
    warn(p.Log, "unpair record", {{"err_kind", obs::ErrKind(err)}});
    failed = true;
  }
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
  std::optional<identity::PairingRecord> record;
  if (o.Local) record = o.Local->Record();
  // Nothing else happens while a task may still run.
  StopLiveOptions stop = o.Stop;
  stop.SessionID.clear();
  if (!stop.Log) stop.Log = o.Log;
  if (auto [stopped, err] = stopLive(ctx, o.Store, stop); err) return {std::string(UnpairNone), err};
  auto [word, clearErr] = forgetLocalPairing(
      ctx, {.Secrets = o.Secrets, .Local = o.Local, .DataDir = o.DataDir, .Devices = o.Devices, .Forgets = o.Forgets,
            .Log = o.Log},
      record);
  auto foldersErr = forgetFolders(ctx, o.Store, o.Log);
  if (clearErr || foldersErr) return {word, ErrUnpairIncomplete};
  if (o.Log) o.Log->Info("unpaired", {{"device_id", record ? record->DeviceID : ""}, {"server", word}});
  return {word, {}};
}

}  // namespace ostrel::service
