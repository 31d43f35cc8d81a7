// Unpairing: the server is asked to delete this device, every running task
// stops, the pairing secrets, the model and intranet files and
// pairing.json go, and every registered folder is marked removed. The
// identity key device_key stays, so a later pairing gives the account the
// same computer.
//
//   auto [word, err] = service::UnpairOffline(ctx, {.Store = db.get(), .Secrets = secrets, .Local = &local,
//                                                   .DataDir = dir, .Devices = &devices});
//
// The running service's form is the method service.unpair (rpc.cc); both
// share forgetLocalPairing and forgetFolders.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/identity/pairing.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/log.h"
#include "internal/service/tasks/stop_live.h"
#include "internal/store/db.h"

namespace ostrel::ostrelapi {
class Client;
}

namespace ostrel::service {

// The server outcome words of an unpairing.
inline constexpr std::string_view UnpairDone = "done";
inline constexpr std::string_view UnpairPending = "pending";
inline constexpr std::string_view UnpairNone = "none";

inline const base::Error ErrUnpairIncomplete = base::New("unpair: incomplete");
inline const base::Error ErrUnpairCredentials = base::New("unpair: credentials are unavailable");
inline const base::Error ErrUnpairLocalClear = base::New("unpair: local clear failed");
inline const base::Error ErrUnpairStore = base::New("unpair: store is unavailable");
inline const base::Error ErrUnpairFolders = base::New("unpair: folders not removed");

// The pairing secrets an unpairing deletes, in order; never device_key.
inline constexpr std::string_view UnpairItems[] = {"token_key", "machine_token", "model_key", "remote_screen_key"};

// service.unpair's answer.
struct UnpairResult {
  std::string Server;
};
base::json::Value ToJSON(const UnpairResult& r);

// Who deletes the device at the server.
class DeviceDeleter {
 public:
  virtual ~DeviceDeleter() = default;
  virtual base::Error DeleteDevice(const base::Context& ctx, base::crypto::ByteView device,
                                   std::string_view deviceID) = 0;
};

// The product API client as a DeviceDeleter; the client must outlive it.
class ClientDeviceDeleter final : public DeviceDeleter {
 public:
  explicit ClientDeviceDeleter(const ostrelapi::Client* c) : c_(c) {}
  base::Error DeleteDevice(const base::Context& ctx, base::crypto::ByteView device,
                           std::string_view deviceID) override;

 private:
  const ostrelapi::Client* c_;
};

// What the model and intranet keepers keep in the data folder and the
// secrets store, forgotten by an unpairing.
struct KeeperForgets {
  // Removes <dir>/model.json (a missing file is no error); empty: the model
  // keeper's forgetModel without a store (the item goes with the others).
  std::function<base::Error(const base::Context&, const std::string& dir)> forgetModel;
  // Removes the intranet sources' items and their two files; empty: the
  // intranet keeper's ForgetIntranet.
  std::function<base::Error(const base::Context&, keychain::Secrets*, const std::string& dir)> forgetIntranet;
};

// Everything forgetLocalPairing is given; Devices and Log may be absent.
struct LocalPairing {
  keychain::Secrets* Secrets = nullptr;
  const identity::Local* Local = nullptr;
  std::string DataDir;
  DeviceDeleter* Devices = nullptr;
  KeeperForgets Forgets;
  const obs::Logger* Log = nullptr;
};

// Tells the server (when there is a record and a key) and removes the
// secrets items, the keepers' files and the pairing record, each step run
// even after an earlier one failed: the server word and
// ErrUnpairCredentials (nothing done) or ErrUnpairLocalClear.
std::pair<std::string, base::Error> forgetLocalPairing(const base::Context& ctx, const LocalPairing& p,
                                                       const std::optional<identity::PairingRecord>& record);

// Every folder removed, the allowances, "revoked" and the pairing's settings
// gone: ErrUnpairStore without a store, ErrUnpairFolders on failure.
base::Error forgetFolders(const base::Context& ctx, store::DB* db, const obs::Logger* log);

struct OfflineUnpair {
  store::DB* Store = nullptr;
  keychain::Secrets* Secrets = nullptr;
  const identity::Local* Local = nullptr;
  std::string DataDir;
  DeviceDeleter* Devices = nullptr;
  KeeperForgets Forgets;
  const obs::Logger* Log = nullptr;  // the command-line program passes none
  // The stop of the live processes (its defaults: 5 s grace, 3 s
  // confirmation, every session).
  StopLiveOptions Stop;
};

// For a caller holding the instance lock, with no service running: the live
// processes stopped (their failure ends it with nothing else done), then the
// local pairing and the folders forgotten; ErrUnpairIncomplete when either
// failed. Touches no marker.
std::pair<std::string, base::Error> UnpairOffline(const base::Context& ctx, const OfflineUnpair& o);

}  // namespace ostrel::service
