// What the service knows about its connection, credential, local agent and
// pending reconnects; service.status and "service.changed" show it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "internal/brain/brain.h"
#include "internal/service/account/pairing.h"

namespace ostrel::store {
class DB;
}
namespace ostrel::executor {
class Turns;
}

namespace ostrel::service {

// Connection states the loop sets itself (the runner reports the others).
inline constexpr std::string_view ConnDisconnected = "disconnected";
// Credential states.
inline constexpr std::string_view CredMissing = "missing";
inline constexpr std::string_view CredChecking = "checking";
inline constexpr std::string_view CredOK = "ok";
inline constexpr std::string_view CredLocked = "locked";

// Computer use as the status shows it.
struct ComputerUseSummary {
  bool Enabled = false;
  std::string State;
  std::string Reason;
  std::string Approval;
  std::vector<std::string> PermissionWaitSessions;
};

// The service status (service.status, "service.changed"). The run state
// fills Version to Processes; the method table adds the rest.
struct Status {
  std::string Version;
  int64_t PID = 0;
  base::TimePoint StartedAt;
  std::string Connection;
  std::string Credential;
  brain::Status Brain;
  int64_t Processes = 0;

  std::optional<base::json::Value> Desktop;
  bool Paired = false;
  std::string DeviceID;
  std::string OwnerUserID;
  std::string AccountUserID;
  std::string Server;
  std::string Disabled;
  int64_t Folders = 0;
  bool FullAccessAllowed = false;
  std::optional<PairingSummary> Pairing;
  std::string LegacyPairing;
  std::optional<ComputerUseSummary> ComputerUse;
  bool TaskShellPrivacy = false;
  std::vector<std::string> ScreenCommandSessions;
};

class RunState {
 public:
  RunState(std::string version, std::shared_ptr<store::DB> db, base::Clock& clock,
           base::Duration processCountLimit = std::chrono::seconds(2));

  void setConnection(std::string_view s);
  void setCredential(std::string_view s);
  void setBrain(const brain::Status& s);
  // Nothing happens (no signal) when the list is the current one.
  void setPending(const std::vector<std::string>& reasons);
  bool hasPending(std::string_view reason);
  brain::Status brainStatus();
  // An empty change: only the signal (a setter stores its value under the
  // lock, then signals the same way, never blocking).
  void update();
  // Set once by the build.
  void setTurns(std::shared_ptr<executor::Turns> turns);

  Status Snapshot();
  // The change signal: one pending signal at most.
  base::Notify& Changed() { return changed_; }
  int64_t PID() const;

  std::string connection();
  std::string credential();

 private:
  const std::string version_;
  const base::TimePoint started_;
  const std::shared_ptr<store::DB> db_;
  base::Clock& clock_;
  const base::Duration countLimit_;
  base::Mutex mu_;
  std::string connection_ GUARDED_BY(mu_);
  std::string credential_ GUARDED_BY(mu_);
  brain::Status brain_ GUARDED_BY(mu_);
  std::vector<std::string> pending_ GUARDED_BY(mu_);
  std::shared_ptr<executor::Turns> turns_ GUARDED_BY(mu_);
  base::Notify changed_;
};

}  // namespace ostrel::service
