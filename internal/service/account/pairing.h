// The pairer: binds this computer to a user account, one exchange at a
// time. It offers a pairing to the product API, polls it while the person
// confirms on another device, and when the offer is bound opens the sealed
// machine credential, stores it, writes pairing.json, hands the model
// credential on, wakes the connection loop and confirms the claim.
//
//   auto p = service::NewPairer({.API = service::ClientPairingAPI(client), .Secrets = secrets, .Local = &local});
//   auto offer = TRY(p->Begin(ctx, "Ada's laptop"));   // then Status(offer.ID) until "bound"
//   p->Close();
//
// Lock order: beginMu_ before mu_. mu_ is never held across a call to the
// product API, the secrets store, the record file or a hook. Every finish
// holds beginMu_ for its whole run, so no two finishes (nor a finish and a
// new offer) interleave their writes of machine_token and pairing.json.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "internal/identity/keys.h"
#include "internal/identity/pairing.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/log.h"
#include "internal/ostrelapi/client.h"
#include "internal/service/account/ipc_errors.h"

namespace ostrel::store {
class DB;
}

namespace ostrel::service {

// The current pairing request as the status shows it.
struct PairingSummary {
  std::string ID;
  std::string State;
  std::string ExpiresAt;
};

// The pairing exchange as service.pair.begin and service.pair.status answer
// it; all but id, state and expires_at are left out when empty.
struct Pairing {
  std::string ID;
  std::string PairingID;
  std::string State;
  std::string Link;
  std::string Token;
  std::string VerificationCode;
  std::string ExpiresAt;
  std::string ConfirmedBy;
  std::string DeviceID;
  std::string FailureCode;
};
base::json::Value ToJSON(const Pairing& p);

// The pairer as the method table uses it.
class Pairer {
 public:
  virtual ~Pairer() = default;
  virtual base::Result<Pairing> Begin(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Result<Pairing> Status(const base::Context& ctx, std::string_view pairingID) = 0;
  // The pairing link's token of a request, for the desktop app only.
  virtual std::string LinkToken(std::string_view id) = 0;
  // The current request, if any.
  virtual std::optional<PairingSummary> Summary() = 0;
  // Abandons the current exchange (an unpairing does).
  virtual void Drop() {}
};

inline constexpr std::string_view MachineTokenItem = "machine_token";

// The product API calls of a pairing.
class PairingAPI {
 public:
  virtual ~PairingAPI() = default;
  virtual base::Result<ostrelapi::PairingView> CreatePairing(const base::Context& ctx,
                                                             const ostrelapi::CreatePairingRequest& in) = 0;
  virtual base::Result<ostrelapi::PairingView> GetPairing(const base::Context& ctx, std::string_view id,
                                                          std::string_view pollSecret) = 0;
  virtual base::Result<ostrelapi::PairingView> CompletePairing(const base::Context& ctx, std::string_view id,
                                                               std::string_view pollSecret,
                                                               std::string_view claimBody,
                                                               base::crypto::ByteView runtime) = 0;
  virtual base::Error ClaimToken(const base::Context& ctx, std::string_view deviceID, std::string_view pairingID,
                                 base::crypto::ByteView device) = 0;
};
// The product API client as the pairer's API; the client must outlive it.
std::shared_ptr<PairingAPI> ClientPairingAPI(const ostrelapi::Client* c);

// What the pairer needs of the state database.
class PairingStore {
 public:
  virtual ~PairingStore() = default;
  virtual base::Error ForgetDevice(const base::Context& ctx) = 0;
  // Whether the marker "revoked" is set.
  virtual base::Result<bool> Revoked(const base::Context& ctx) = 0;
};
std::shared_ptr<PairingStore> DBPairingStore(std::shared_ptr<store::DB> db);

struct PairerOptions {
  std::shared_ptr<PairingAPI> API;
  std::shared_ptr<keychain::Secrets> Secrets;
  identity::Local* Local = nullptr;      // must outlive the pairer
  std::shared_ptr<PairingStore> Store;  // may be absent
  std::string Server;                   // written into the record
  obs::Logger* Log = nullptr;           // nullptr: nothing is logged
  std::function<std::string()> Hostname;  // empty: the system's host name
  std::function<void(const identity::PairingRecord&)> OnPaired;
  std::function<void(const base::Context&, const std::optional<ostrelapi::ModelConfig>&)> OnModel;
  std::function<void()> OnChange;
  base::Duration PollInterval{0};  // <= 0: 3 s
  int ClaimTries = 0;              // <= 0: 3
  base::Duration ClaimDelay{0};    // <= 0: 1 s
  base::Clock* Clock = nullptr;    // nullptr: the real clock
  // The OS word sent with an offer; empty: thisOS().
  std::string OS;
};

class DevicePairer final : public Pairer {
 public:
  ~DevicePairer() override;
  DevicePairer(const DevicePairer&) = delete;
  DevicePairer& operator=(const DevicePairer&) = delete;

  base::Result<Pairing> Begin(const base::Context& ctx, std::string_view name) override;
  base::Result<Pairing> Status(const base::Context& ctx, std::string_view id) override;
  std::string LinkToken(std::string_view id) override;
  std::optional<PairingSummary> Summary() override;
  // Abandons the current exchange; a finish under way undoes its writes.
  void Drop() override;
  // Cancels every poll, completion and claim and waits for the pollers.
  void Close();
  // Confirms a claim noted in the pairing record.
  void RetryClaim(const base::Context& ctx);

 private:
  struct Session;
  friend std::shared_ptr<DevicePairer> NewPairer(PairerOptions o);
  explicit DevicePairer(PairerOptions o);

  base::Error checkMissingMachineToken(const base::Context& ctx);
  // The stored pairing a new exchange repairs: none without one or when
  // it was revoked; an error when its credential is still there.
  base::Result<std::optional<identity::PairingRecord>> repairTarget(const base::Context& ctx);
  // Makes the keys and offers the exchange to the backend.
  base::Result<std::shared_ptr<Session>> openSession(const base::Context& ctx, std::string_view name);
  void run(const std::shared_ptr<Session>& s, const std::string& id);
  bool apply(const std::shared_ptr<Session>& s, const std::string& id, const ostrelapi::PairingView& v);
  void update(const std::shared_ptr<Session>& s, const std::function<void(Pairing&)>& change);
  void fail(const std::shared_ptr<Session>& s, std::string_view code);
  void finishBound(const std::shared_ptr<Session>& s, const std::string& id, const ostrelapi::PairingView& v);
  void finishBoundLocked(const std::shared_ptr<Session>& s, const std::string& id, const ostrelapi::PairingView& v)
      REQUIRES(beginMu_);
  // A repair whose stored record changed under it or whose credential is
  // back: the failure code, or empty.
  std::string_view repairProblem(const base::Context& ctx, const Session& s, const identity::PairingRecord& rec);
  // Writes the pairing record, forgetting the old device's folders; false
  // when the exchange ended on the way (failed or dropped, undone).
  bool writeRecord(const std::shared_ptr<Session>& s, const std::string& id, const identity::PairingRecord& rec);
  // Forgets the written record and the stored credential.
  void undoRecord();
  // Confirms the credential with the backend, in up to ClaimTries tries.
  bool claimToken(const std::shared_ptr<Session>& s, const std::string& id, const ostrelapi::PairingView& v);
  bool abandoned(const std::shared_ptr<Session>& s);
  base::Error storeToken(base::crypto::ByteView token);
  void noteClaimPending(identity::PairingRecord rec, const std::string& id);
  void dropToken();

  PairerOptions o_;
  obs::Logger log_;
  base::Clock* clock_;
  // The pairer's own context is the group's: Close cancels it and waits.
  base::TaskGroup wg_;
  base::ContextMutex beginMu_ ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Session> cur_ GUARDED_BY(mu_);
};

std::shared_ptr<DevicePairer> NewPairer(PairerOptions o);

// The name sent with an offer: the person's, else the host's, without NUL,
// CR or LF, at most 100 code points, trimmed; "Mac" when nothing is left.
std::string hostnameFor(std::string_view name, std::string_view host);
// The first "token" query value of a pairing link when it has 1 to 200
// bytes and no CR or LF; else empty.
std::string linkToken(std::string_view link);

}  // namespace ostrel::service
