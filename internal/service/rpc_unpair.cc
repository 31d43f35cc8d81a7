// service.unpair: the method table's form of an unpairing (the offline
// form and the shared steps are account/unpair.cc's).
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/ipc/params.h"
#include "internal/service/account/unpair.h"
#include "internal/service/rpc.h"
#include "internal/service/tasks/stop_live.h"
#include "internal/store/settings.h"

namespace ostrel::service {

namespace {

// service.unpair takes no parameters.
struct UnpairParams {};
base::Error DecodeJSON(const base::json::Value& v, UnpairParams&) { return base::json::Fields(v).Strict(); }

}  // namespace

base::Result<base::json::Value> RPC::handleUnpair(const base::Context& ctx, const ipc::Peer&,
                                                 const base::json::RawValue& params) {
  UnpairParams p;
  TRY(ipc::DecodeParams(params, p));
  // A finish still under way undoes what it writes.
  if (o_.Pairer) o_.Pairer->Drop();
  auto [word, err] = unpairMachine(ctx);
  if (err) return err;
  clearDeviceKey();
  // A pairing that finished meanwhile stays as it is.
  if (!o_.Local->Record()) {
    NotifyChanged();
    if (o_.OnUnpair) o_.OnUnpair();
  }
  return ToJSON(UnpairResult{.Server = word});
}

std::pair<std::string, base::Error> RPC::unpairMachine(const base::Context& ctx) {
  auto record = o_.Local->Record();
  std::optional<ClientDeviceDeleter> client;
  if (o_.Folders) client.emplace(o_.Folders);
  DeviceDeleter* devices = o_.Devices ? o_.Devices : client ? &*client : nullptr;
  // Until both local steps succeed the service stays switched off.
  if (store::SetMarker(*o_.Store, ctx, store::MarkerDisabled, "user", clock_->Now())) {
    return {std::string(UnpairNone), rpcerr::Internal()};
  }
  // Without the workspace features' task stop, the recorded process
  // groups are stopped here: an unpaired computer must not keep running
  // the account's commands.
  if (o_.StopSessions) {
    if (auto err = o_.StopSessions(ctx, "")) return {std::string(UnpairNone), err};
  } else if (auto [stopped, err] = stopLive(ctx, o_.Store.get(), {.Log = &log_}); err) {
    return {std::string(UnpairNone), rpcerr::StopIncomplete()};
  }
  auto [word, clearErr] = forgetLocalPairing(ctx,
                                             {.Secrets = o_.Secrets.get(),
                                              .Local = o_.Local,
                                              .DataDir = o_.DataDir,
                                              .Devices = devices,
                                              .Forgets = o_.Forgets,
                                              .Log = &log_},
                                             record);
  auto foldersErr = forgetFolders(ctx, o_.Store.get(), &log_);
  if (!clearErr && !foldersErr) {
    if (store::ClearMarker(*o_.Store, ctx, store::MarkerDisabled)) foldersErr = ErrUnpairFolders;
  }
  if (o_.ForgetPresence) o_.ForgetPresence();
  if (clearErr || foldersErr) return {word, ErrUnpairIncomplete};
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
