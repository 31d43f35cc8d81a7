// The intranet keeper: the intranet model services ("sources") the product
// API assigns to this device. It fetches the list on the server's schedule
// and reports back whether each source was reached, keeps each source's key
// in its own secrets item and the rest in intranet.json (personal sources)
// and intranet-spaces.json (every other source, the spaces and the ids whose
// key items still have to go), answers the local model router's lookup and
// the admitter's space names, and forgets everything on unpairing.
//
//   auto k = service::IntranetKeeper::New({.Secrets = s, .Dir = dataDir, .Local = &local, .Sync = syncHook});
//   auto [route, kind] = k->Route("model-a", sessionID);   // kind Device: route.RequestURL, route.Key
//   workers.Go([k](const base::Context& c) { k->Run(c); });
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "internal/identity/pairing.h"
#include "internal/intranet/probe.h"
#include "internal/intranet/router.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/log.h"
#include "internal/ostrelapi/client.h"

namespace ostrel::service {

inline constexpr std::string_view IntranetFile = "intranet.json";
inline constexpr std::string_view IntranetSpacesFile = "intranet-spaces.json";
// Most sources kept.
inline constexpr size_t MaxIntranetSources = 100;
// The space key of a source or session whose space no list entry decides: a
// NUL then "none", which equals no space identifier.
inline constexpr std::string_view UnknownSpace{"\0none", 5};

// The product API's sync: (device id, 64-byte device key, reports).
using SyncIntranetFunc = std::function<base::Result<ostrelapi::IntranetModels>(
    const base::Context&, std::string_view deviceID, base::crypto::ByteView device,
    const std::vector<ostrelapi::IntranetReach>& reach)>;
// One reading of a source's model list.
using ProbeFunc =
    std::function<intranet::ProbeResult(const base::Context&, std::string_view baseURL, std::string_view key)>;

struct IntranetKeeperOptions {
  std::shared_ptr<keychain::Secrets> Secrets;
  std::string Dir;                   // the data folder; both files lie in it
  identity::Local* Local = nullptr;  // the pairing record (its device id)
  SyncIntranetFunc Sync;             // none: syncs do nothing
  obs::Logger* Log = nullptr;        // nullptr discards
  ProbeFunc Probe;                   // none: intranet::Probe
  base::Clock* Clock = nullptr;      // nullptr: the real clock
  base::Duration RetryMin = std::chrono::seconds(15);
  base::Duration RetryMax = std::chrono::minutes(5);
  base::Duration Limit = std::chrono::seconds(30);       // one sync
  base::Duration LookupLimit = std::chrono::seconds(5);  // Route and SpaceName
};

class IntranetKeeper {
 public:
  static std::shared_ptr<IntranetKeeper> New(IntranetKeeperOptions o);
  IntranetKeeper(const IntranetKeeper&) = delete;
  IntranetKeeper& operator=(const IntranetKeeper&) = delete;

  // Set once before any worker or lookup starts.
  // Called without locks when the offered models changed.
  void setOnChange(std::function<void()> f) { onChange_ = std::move(f); }
  // Whether the platform's model list marks a model id as a device model.
  void setDeviceModels(std::function<bool(const base::Context&, std::string_view)> f) { deviceModels_ = std::move(f); }
  // The space of an agent session (UnknownSpace when it cannot be read).
  void setSessionSpace(std::function<std::string(const base::Context&, std::string_view)> f) {
    sessionSpace_ = std::move(f);
  }

  // The router's lookup: Device with the source's route when a source of
  // the session's space serves the model; DeviceMissing when none does but
  // the platform lists it as a device model; Platform otherwise. Bounded by
  // LookupLimit, also while a sync runs.
  std::pair<intranet::Route, intranet::Kind> Route(std::string_view model, std::string_view session);
  // The name of the first "organization" space with this id, else empty.
  std::string SpaceName(std::string_view spaceID);

  // The sync worker, until ctx ends.
  void Run(const base::Context& ctx);
  // A sync at once; never blocks, coalesces.
  void kick() { kick_.Signal(); }
  // Removes every source, key item and file.
  void forget(const base::Context& ctx);

  // One sync: the delay to the next one, or an error the worker backs off
  // on (a locked keychain, an unknown outcome, a failed write).
  base::Result<base::Duration> syncOnce(const base::Context& ctx);
  // Reads the files once; waits for a running sync at most until ctx ends.
  void ensureLoaded(const base::Context& ctx);
  // The latest reports of the current sources, in their order.
  std::vector<ostrelapi::IntranetReach> reachList() EXCLUDES(mu_);

 private:
  explicit IntranetKeeper(IntranetKeeperOptions o);
  base::Error load(const base::Context& ctx) REQUIRES(op_);
  base::Result<base::Duration> syncLocked(const base::Context& ctx) REQUIRES(op_);
  bool checkAll(const base::Context& ctx, bool force) EXCLUDES(mu_);
  base::Error apply(const base::Context& ctx, const std::string& deviceID,
                    const std::vector<ostrelapi::IntranetSource>& sources,
                    const std::vector<ostrelapi::IntranetSpace>& spaces) REQUIRES(op_) EXCLUDES(mu_);
  void replace(std::vector<ostrelapi::IntranetSource> sources, std::vector<ostrelapi::IntranetSpace> spaces,
               std::vector<std::string> pending) REQUIRES(mu_);

  IntranetKeeperOptions o_;
  obs::Logger log_;
  base::Clock* clock_;
  std::function<void()> onChange_;
  std::function<bool(const base::Context&, std::string_view)> deviceModels_;
  std::function<std::string(const base::Context&, std::string_view)> sessionSpace_;
  // Lock order: op_ before mu_.
  base::ContextMutex op_;
  base::Notify kick_;
  base::Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  std::vector<ostrelapi::IntranetSource> sources_ GUARDED_BY(mu_);
  std::vector<std::string> keys_ GUARDED_BY(mu_);  // each source's space key
  std::vector<ostrelapi::IntranetSpace> spaces_ GUARDED_BY(mu_);
  std::map<std::string, ostrelapi::IntranetReach> reach_ GUARDED_BY(mu_);
  std::vector<std::string> pendingDel_ GUARDED_BY(mu_);
};

// The secrets item of a source's key: "intranet_" + the first 16 bytes of
// the id's SHA-256, each byte as two letters "a" + its half.
std::string intranetItem(std::string_view sourceID);

// Deletes the key item of every source and pending id named in both files
// (whatever device they belong to) and removes the files; failures joined.
base::Error ForgetIntranet(const base::Context& ctx, keychain::Secrets* secrets, const std::string& dir);

// Whether a source from the server may be kept.
bool validSource(const ostrelapi::IntranetSource& s);
// Whether two source lists offer the same models (ids, names, image input).
bool sameIntranetModels(const std::vector<ostrelapi::IntranetSource>& a,
                        const std::vector<ostrelapi::IntranetSource>& b);
// The space key of a source against a space list.
std::string spaceKey(const ostrelapi::IntranetSource& s, const std::vector<ostrelapi::IntranetSpace>& spaces);

// service.model_source.check: checks an intranet service a person is about
// to configure ({base_url, api_key, models}); touches no keeper. Requests
// that outlive the check finish in tasks.
base::Result<base::json::Value> checkModelSource(const base::Context& ctx, const base::json::RawValue& params,
                                                 base::TaskGroup& tasks);

}  // namespace ostrel::service
