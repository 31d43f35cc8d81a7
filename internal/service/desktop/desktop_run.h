// Desktop-managed mode: the service runs on behalf of the desktop app. It
// holds the machine's data folder, serves a reduced method set on the usual
// socket until a desktop process activates one account, then runs the
// ordinary service for that account (its own data folder, keychain items
// and the desktop execution lease) and records the end of that execution
// in the machine's database. One process serves at most one activation.
//
//   auto [status, err] = service::RunDesktop(ctx, opts);   // opts as for Run
//
// The parts below RunDesktop are public for the legacy-pairing step and the
// tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "internal/identity/pairing.h"
#include "internal/ipc/peer.h"
#include "internal/keychain/keychain.h"
#include "internal/service/service.h"
#include "internal/store/db.h"
#include "internal/store/desktop_lifecycle.h"

namespace ostrel::service {

// The time between a deciding answer of the waiting state and its close.
inline constexpr base::Duration DesktopAnswerDelay = std::chrono::milliseconds(200);

// -32001 "desktop required": stop or activation in the waiting state from a
// task or a peer not of class desktop (or without a start time).
base::Error desktopRequired();
// -32004 "enable this computer first" (desktop_not_enabled).
base::Error desktopNotEnabled();

// The computer-use driver folder of a data folder when the options name
// none: $TMPDIR (else /tmp) + "/ov-cu-" + 12 hex digits of its SHA-256.
std::string desktopDriverFolder(const std::string& dataDir);

// Whether a leftover driver of ours can live in dir: a missing folder, or a
// real directory of this user that nobody else may write whose "pid" file,
// if any, is a regular file of this user. Anything else names the reason.
base::Error checkDriverFolder(const std::string& dir);

// The account's view of the secrets store: with the keychain store and a
// namespace, the service name + ".desktop." + namespace; in every case item
// names prefixed "account_" + profile id + "_".
base::Result<std::shared_ptr<keychain::Secrets>> accountSecrets(std::shared_ptr<keychain::Secrets> secrets,
                                                                 const std::string& ns, const std::string& profileID);

// The accepted activation the waiting state hands to the account run.
struct ActivatedDesktop {
  identity::Profile Profile;
  store::DesktopState State;
  int32_t PID = 0;
  uint64_t Started = 0;
  std::string CredentialNamespace;
};

// Finishes an execution an earlier process left "active" or "stopping".
base::Error recoverDesktop(const base::Context& ctx, store::DB& machine, const Options& o);
// Stops the tasks an account's run left behind and its computer-use driver.
base::Error recoverDesktopWork(const base::Context& ctx, store::DB& account, const Options& o);
// The waiting state on o.SocketPath: an accepted activation, or none after a
// stop request or the end of ctx.
base::Result<std::optional<ActivatedDesktop>> waitDesktop(const base::Context& ctx,
                                                          std::shared_ptr<store::DB> machine, const Options& o);

// The waiting state's methods and their shared decision; waitDesktop puts
// them on its server. Exactly one of "first activation" and "stop" wins.
class DesktopWaiting {
 public:
  DesktopWaiting(std::shared_ptr<store::DB> machine, const Options& o);

  base::Result<base::json::Value> status(const base::Context& ctx, const ipc::Peer& peer,
                                         const base::json::RawValue& params);
  base::Result<base::json::Value> desktopStatus(const base::Context& ctx, const ipc::Peer& peer,
                                                const base::json::RawValue& params);
  base::Result<base::json::Value> stop(const base::Context& ctx, const ipc::Peer& peer,
                                       const base::json::RawValue& params) EXCLUDES(mu_);
  base::Result<base::json::Value> activate(const base::Context& ctx, const ipc::Peer& peer,
                                           const base::json::RawValue& params) EXCLUDES(mu_);

  // Signalled once by the accepted activation; by each accepted stop.
  base::Notify& ready() { return ready_; }
  base::Notify& stopped() { return stopped_; }
  std::optional<ActivatedDesktop> accepted() EXCLUDES(mu_);

 private:
  base::Result<base::json::Value> activateLocked(const base::Context& ctx, const ipc::Peer& peer,
                                                 const identity::Profile& profile, bool enable,
                                                 const std::string& operation, int64_t expected) REQUIRES(mu_);

  std::shared_ptr<store::DB> machine_;
  const Options& o_;
  base::Mutex mu_;
  bool quitting_ GUARDED_BY(mu_) = false;
  std::optional<ActivatedDesktop> accepted_ GUARDED_BY(mu_);
  base::Notify ready_;
  base::Notify stopped_;
};

}  // namespace ostrel::service
