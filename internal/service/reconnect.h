// The reconnector: decides when the executor pass must be rebuilt because
// something the cloud learned at registration changed (the local agent's
// settings or model, its folders, computer use, the remote screen). Reasons
// must hold for the debounce period and the service must be idle; then it
// cancels the current runner and the connection loop starts the next pass.
//
//   auto rc = std::make_shared<Reconnector>(ReconnectorOptions{.Config = {...}, .CancelRunner = cancel, ...});
//   workers.Go([rc](const base::Context& c) { rc->run(c); });
//   eo.Brain.OnApplied = [rc](const executor::BrainApplied& a) { rc->setApplied(a); };
//
// Lock: mu_ guards the brain settings, the applied record and the timing
// fields, held only for copies; never across the model lookup, a store read,
// a path resolution or the runner's cancel.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "internal/brain/brain.h"
#include "internal/executor/options.h"
#include "internal/obs/log.h"

namespace ostrel::store {
class DB;
}

namespace ostrel::service {

class RunState;

// The reasons, in the order they are listed.
inline constexpr std::string_view ReasonConfig = "config";
inline constexpr std::string_view ReasonModel = "model";
inline constexpr std::string_view ReasonFolder = "folder";
inline constexpr std::string_view ReasonComputerUse = "computer_use";
inline constexpr std::string_view ReasonScreenLive = "screen_live";

// The local agent's settings a pass is built with.
struct BrainSettings {
  bool enabled = false;
  std::string runtimeDir;
  int maxTurns = 0;
  bool operator==(const BrainSettings&) const = default;
};

// Set by the reconnector when it cancelled the runner, and by the state
// "registered" of the current pass; the connection loop clears both before
// each pass and takes the first back when a runner ends cleanly.
struct ReconnectFlags {
  std::atomic<bool> reconnecting{false};
  std::atomic<bool> registered{false};
};

// Computer use and the remote screen as the check reads them. An empty
// member means that part is absent: it is skipped and gives no reason.
struct ScreenInputs {
  std::function<void()> refreshGrants;  // the viewer hub's grant refresh
  // The screen host: whether the offer or the control readiness changed
  // since the pass declared them; and whether a remote-screen session is
  // live.
  std::function<bool()> checkScreenPermissions;
  std::function<bool()> hasSession;
  // The computer-use manager: its catch-up, and whether it may be declared.
  std::function<void()> cuTick;
  std::function<bool()> canDeclare;
};

struct ReconnectorOptions {
  BrainSettings Config;  // the service options' LocalBrain, BrainRuntimeDir, BrainMaxTurns
  base::Duration Debounce = std::chrono::seconds(10);
  base::Duration Poll = std::chrono::seconds(3);
  base::Duration BackoffMin = std::chrono::seconds(1);
  base::Duration BackoffMax = std::chrono::seconds(60);
  base::Clock* Clock = nullptr;  // nullptr: the real clock
  std::shared_ptr<ReconnectFlags> Flags;  // none: its own
  std::shared_ptr<RunState> State;  // the pending reasons are shown there; may be none
  // The service's model source (the model keeper's); looked up within 5 s.
  brain::ModelSource modelSource;
  // The roots a new pass would declare: the work root, then the task and
  // organisation roots and the active folders that exist.
  std::function<std::vector<std::string>()> wantedRoots;
  std::shared_ptr<store::DB> Store;  // the live process list
  std::function<int64_t()> transfers;  // file transfers in flight; none: 0
  std::function<void()> cancelRunner;
  ScreenInputs Screen;
  // Whether the runtime folder now holds a usable program; none:
  // brain::Runtime.
  std::function<bool(const std::string& dir)> runtimeReady;
  obs::Logger* Log = nullptr;
};

class Reconnector {
 public:
  explicit Reconnector(ReconnectorOptions o);

  // The worker: a check on every wake and every Poll, until ctx ends.
  void run(const base::Context& ctx);
  // Wakes the worker without blocking; wakes before a check make one check.
  void wake() { kick_.Signal(); }

  // The brain settings, for the precheck.
  BrainSettings config() EXCLUDES(mu_);
  // The settings, recorded as those of the pass whose options are filled.
  BrainSettings building() EXCLUDES(mu_);

  // The executor's hooks.
  void setApplied(const executor::BrainApplied& a) EXCLUDES(mu_);
  void turn(bool active);
  void staleRoot() EXCLUDES(mu_);
  // The connection loop's: the runner returned.
  void connectionEnded() EXCLUDES(mu_);

  ReconnectFlags& flags() { return *flags_; }
  const std::shared_ptr<ReconnectFlags>& flagsRef() const { return flags_; }
  base::Duration backoffMin() const { return o_.BackoffMin; }
  base::Duration backoffMax() const { return o_.BackoffMax; }

  // Waits d or until ctx ends; true when d passed.
  bool sleepCtx(const base::Context& ctx, base::Duration d);

  // One check (the worker's; tests call it directly): true when it
  // cancelled the runner.
  bool check(const base::Context& ctx) EXCLUDES(mu_);
  // The pending reasons, in order.
  std::vector<std::string> pendingReasons(const base::Context& ctx, bool screenDue) EXCLUDES(mu_);
  // No turn, no transfer, and a live process list that reads empty.
  bool idle(const base::Context& ctx);

 private:
  bool newRoot(const std::vector<std::string>& appliedRoots);
  // The pending reasons and the pass they were computed for.
  std::vector<std::string> reasonsOf(const base::Context& ctx, bool screenDue, uint64_t* pass) EXCLUDES(mu_);

  ReconnectorOptions o_;
  base::Clock* clock_;
  obs::Logger log_;
  std::shared_ptr<ReconnectFlags> flags_;
  base::Notify kick_;
  std::atomic<int64_t> turns_{0};
  base::Mutex mu_;
  BrainSettings cfg_ GUARDED_BY(mu_);
  BrainSettings buildCfg_ GUARDED_BY(mu_);
  std::optional<executor::BrainApplied> applied_ GUARDED_BY(mu_);
  bool stale_ GUARDED_BY(mu_) = false;
  // Moves on every applied record and every end of a pass, so a check
  // acts only on reasons of the pass still current.
  uint64_t pass_ GUARDED_BY(mu_) = 0;
  base::TimePoint firstPending_ GUARDED_BY(mu_){};
  base::TimePoint lastReconnect_ GUARDED_BY(mu_){};
};

// The cleaned path with its links resolved; the cleaned path when that
// fails.
std::string realPath(std::string_view path);
// Whether the looked-up models still match the declared ones: now reduced
// to its models with an id (the first of each id, in order) has as many as
// declared and, position by position, the same id and name.
bool sameModels(const std::vector<brain::ModelChoice>& declared, const std::vector<brain::ModelChoice>& now);

}  // namespace ostrel::service
