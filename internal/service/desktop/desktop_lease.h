// The desktop execution lease: in desktop-managed mode the desktop app, not
// the service, decides when this computer may run an account's tasks. The
// lease keeps the lifecycle record the machine's database persists, an
// in-memory expiry renewed by heartbeats, the identity of the desktop
// process that owns it and the function that ends the account's run.
//
//   auto lease = service::newDesktopControl(machineDB, peer.PID, peer.StartTime, stopRun, activated);
//   lease->setLog(log);
//   opts.Desktop = lease;                  // Run registers its methods and watches it
//   if (!lease->allowed()) return desktopChanged();
//
// One mutex orders every decision: a heartbeat cannot renew a lease that a
// stop or the expiry watcher is ending. stop only cancels a context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "internal/ipc/peer.h"
#include "internal/ipc/server.h"
#include "internal/obs/log.h"
#include "internal/service/service.h"
#include "internal/store/db.h"
#include "internal/store/desktop_lifecycle.h"

namespace ostrel::service {

// A lease runs this long after its creation and after each heartbeat.
inline constexpr base::Duration LeaseTerm = std::chrono::seconds(15);
// The expiry watcher's tick.
inline constexpr base::Duration LeaseWatchTick = std::chrono::seconds(1);

// The DesktopStatus record: contract 1, then the record's keys at the same
// level (reason only when set).
base::json::Value DesktopStatusJSON(const store::DesktopState& st);

// The fixed refusals of the desktop methods.
// -32001 "only the active desktop may control execution".
base::Error notActiveDesktop();

// The parameters of service.desktop.activate.
struct DesktopActivation {
  std::string Server;
  std::string UserID;
  std::string OperationID;
  int64_t ExpectedGeneration = 0;
  bool Enable = false;
};
base::Error DecodeJSON(const base::json::Value& v, DesktopActivation& p);

class DesktopLease final : public DesktopControl {
 public:
  DesktopLease(std::shared_ptr<store::DB> db, int32_t pid, uint64_t started, std::function<void()> stop,
               store::DesktopState state, base::Clock* clock);

  void setLog(obs::Logger log);

  // DesktopControl.
  base::Error endWithReason(const base::Context& ctx, std::string_view reason) override EXCLUDES(mu_);
  void watch(const base::Context& ctx) override EXCLUDES(mu_);
  bool allowed() override EXCLUDES(mu_);
  bool isActiveDesktop(const ipc::Peer& peer) override EXCLUDES(mu_);
  void registerMethods(ipc::Server* srv) override;
  std::optional<base::json::Value> status() override EXCLUDES(mu_);
  void setBeforeUpdate(std::function<base::Error(const base::Context&)> fn) override EXCLUDES(mu_);

  // The IPC handlers (registerMethods puts them on a server).
  base::Result<base::json::Value> activate(const base::Context& ctx, const ipc::Peer& peer,
                                           const base::json::RawValue& params) EXCLUDES(mu_);
  base::Result<base::json::Value> heartbeat(const base::Context& ctx, const ipc::Peer& peer,
                                            const base::json::RawValue& params) EXCLUDES(mu_);
  base::Result<base::json::Value> requestStop(const base::Context& ctx, const ipc::Peer& peer,
                                              const base::json::RawValue& params) EXCLUDES(mu_);

  // The record as last written or read.
  store::DesktopState state() EXCLUDES(mu_);

 private:
  bool activeDesktopLocked(const ipc::Peer& peer) const REQUIRES(mu_);
  bool allowedLocked() REQUIRES(mu_);
  base::Result<base::json::Value> beginStop(const base::Context& ctx, int64_t generation, std::string_view operation,
                                            std::string_view reason) REQUIRES(mu_);

  const std::shared_ptr<store::DB> db_;
  const int32_t pid_;
  const uint64_t started_;
  const std::function<void()> stop_;
  base::Clock* const clock_;

  base::Mutex mu_;
  obs::Logger log_ GUARDED_BY(mu_);
  store::DesktopState state_ GUARDED_BY(mu_);
  base::TimePoint until_ GUARDED_BY(mu_);  // ZeroTime once the lease has ended
  std::function<base::Error(const base::Context&)> beforeUpdate_ GUARDED_BY(mu_);
};

// A lease for the record just activated by the desktop process pid (start
// time started), running until now + 15 s; stop ends the account's run.
// clock nullptr: the real clock.
std::shared_ptr<DesktopLease> newDesktopControl(std::shared_ptr<store::DB> db, int32_t pid, uint64_t started,
                                                std::function<void()> stop, store::DesktopState state,
                                                base::Clock* clock = nullptr);

}  // namespace ostrel::service
