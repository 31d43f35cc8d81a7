// The model keeper: the device's platform model credential (the gateway's
// base address, the default model, the selectable models and the gateway
// key). It is the service's model source. The non-secret part lives in
// model.json in the data folder, the key in the secrets item "model_key";
// the credential comes with a pairing, is renewed from the product API once
// a day and is removed on unpairing, on a revoked machine credential and
// when the product API refuses this device.
//
//   auto keeper = service::ModelKeeper::New({.Secrets = s, .Dir = dataDir, .Local = &local,
//                                            .Renew = renewHook, .ProductAPI = base});
//   brain::Model m = TRY(brain::Lookup(ctx, [k = keeper](auto& c) { return k->Source(c); }));
//   workers.Go([keeper](const base::Context& c) { keeper->Run(c); });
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
#include "base/thread_annotations.h"
#include "internal/brain/brain.h"
#include "internal/identity/pairing.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/log.h"
#include "internal/ostrelapi/client.h"

namespace ostrel::service {

inline const base::Error ErrOtherPairing = base::New("service: model config is for another pairing");

// The secrets item of the gateway key and the file of the rest.
inline constexpr std::string_view ModelKeyItem = "model_key";
inline constexpr std::string_view ModelFile = "model.json";

// The product API's renewal: (device id, device key in its 64-byte form).
using RenewModelFunc = std::function<base::Result<ostrelapi::ModelConfig>(
    const base::Context&, std::string_view deviceID, base::crypto::ByteView device)>;

struct ModelKeeperOptions {
  std::shared_ptr<keychain::Secrets> Secrets;
  std::string Dir;                      // the data folder; model.json lies in it
  identity::Local* Local = nullptr;     // the pairing record (its device id)
  RenewModelFunc Renew;                 // none: renewals do nothing
  std::string ProductAPI;               // its host and port must be the gateway's
  obs::Logger* Log = nullptr;           // nullptr discards
  base::Clock* Clock = nullptr;         // nullptr: the real clock
  base::Duration Every = std::chrono::hours(24);
  base::Duration RetryMin = std::chrono::minutes(1);
  base::Duration RetryMax = std::chrono::hours(1);
  base::Duration Limit = std::chrono::seconds(30);  // one renewal
};

class ModelKeeper {
 public:
  static std::shared_ptr<ModelKeeper> New(ModelKeeperOptions o);
  ModelKeeper(const ModelKeeper&) = delete;
  ModelKeeper& operator=(const ModelKeeper&) = delete;

  // Called after every stored or cleared credential, without the state
  // lock; set once before any worker starts.
  void setOnChange(std::function<void()> f) { onChange_ = std::move(f); }

  // The model source: the settings while a key is held; otherwise a
  // NoModelError with the refusal's reason, or brain::ErrNoModel; a locked
  // keychain answers brain::ErrModel and the next call reads again.
  base::Result<brain::Model> Source(const base::Context& ctx) EXCLUDES(mu_);

  // The pairer's model action: stores the pairing's config, or renews.
  void afterPairing(const base::Context& ctx, const std::optional<ostrelapi::ModelConfig>& config);
  // The renewal worker, until ctx ends.
  void Run(const base::Context& ctx);
  // A renewal at once; never blocks, coalesces.
  void wake() { kick_.Signal(); }
  // Removes the credential.
  void forget(const base::Context& ctx);

  // One renewal under its own limit (callers hold nothing). An error is
  // what the worker retries: a locked keychain or an unknown outcome.
  base::Error renew(const base::Context& ctx);

 private:
  explicit ModelKeeper(ModelKeeperOptions o);
  base::Error renewLocked(const base::Context& ctx) REQUIRES(op_);
  base::Error save(const base::Context& ctx, const ostrelapi::ModelConfig& cfg) REQUIRES(op_);
  base::Error clear(const base::Context& ctx, std::string reason) REQUIRES(op_);
  base::Error check(const ostrelapi::ModelConfig& cfg) const;
  base::Result<brain::Model> load(const base::Context& ctx) REQUIRES(mu_);
  void changed();

  ModelKeeperOptions o_;
  obs::Logger log_;
  base::Clock* clock_;
  std::string host_;  // host and port of the product API; empty when unusable
  std::function<void()> onChange_;
  // Lock order: op_ before mu_.
  base::ContextMutex op_;
  base::Notify kick_;
  base::Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  brain::Model cur_ GUARDED_BY(mu_);
  std::string reason_ GUARDED_BY(mu_);
};

// Deletes "model_key" when a store is given and removes dir/model.json when
// dir is not empty; a missing file is no error; both failures are joined.
base::Error forgetModel(const base::Context& ctx, keychain::Secrets* secrets, const std::string& dir);

// The code word of a failed product API call: the answer's code, else
// "transport".
std::string failureCode(const base::Error& err);
// Both errors as one (either may be empty).
base::Error joinErrors(base::Error a, base::Error b);

// The host, with ":port" when the address names one, of an address; empty
// when it does not read or names no host.
std::string hostAndPort(std::string_view url);

}  // namespace ostrel::service
