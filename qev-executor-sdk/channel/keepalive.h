// The pieces of the executor channel's keep-alive that stand alone: the two
// clocks the suspend check compares, the token renewal's waits and the
// reconnect back-off.
//
//   SuspendClocks& clocks = SystemSuspendClocks();
//   auto a = clocks.Read(); ...; auto b = clocks.Read();
//   if (SuspendGap(a, b) >= SuspendThreshold) { /* the computer slept */ }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace qevexecutor {

// Period of the suspend check and the smallest gap that counts as a sleep.
inline constexpr base::Duration SuspendCheckPeriod = std::chrono::milliseconds(500);
inline constexpr base::Duration SuspendThreshold = std::chrono::seconds(2);
// The share of a token's life after which it is renewed, and the least
// remaining life for which a failed renewal is tried again.
inline constexpr double TokenRenewShare = 0.7;
inline constexpr base::Duration TokenRenewMinLeft = std::chrono::seconds(2);
// Largest doubling step of the reconnect back-off (2^6 = 64 times the base).
inline constexpr int ReconnectMaxDoubling = 6;
// Refused registrations in a row that end the client.
inline constexpr int MaxRefusedRegistrations = 3;

// The optional load figures of a heartbeat; each left out when 0.
struct ExecutorLoad {
  double CPUPercent = 0;
  double MemoryPercent = 0;
};
// Session-file figures of a heartbeat; each left out when empty or 0.
struct SessionFilesStats {
  std::string MountUnavailable;
  int64_t Mounts = 0;
  int64_t MountFailures = 0;
  double MountSeconds = 0;
  int64_t ReadsCached = 0;
  int64_t ReadsFetched = 0;
  int64_t FetchErrors = 0;
  int64_t Commits = 0;
  int64_t Conflicts = 0;
  int64_t CommitFailures = 0;
};
struct ExecutorHeartbeatParams {
  std::string ConnectionID;
  std::vector<std::string> ActiveSessions;  // written as [] when empty
  std::optional<ExecutorLoad> Load;
  std::optional<SessionFilesStats> SessionFiles;
  int64_t SentAtMS = 0;
};
struct ExecutorHeartbeatResult {
  std::string ServerTime;
  int64_t LeaseTTLMS = 0;
  bool Drain = false;
};
struct ExecutorTokenRefreshParams {
  std::string Token;
};
struct ExecutorTokenRefreshResult {
  std::string ExpiresAt;
};
base::json::Value ToJSON(const ExecutorLoad& l);
base::json::Value ToJSON(const SessionFilesStats& s);
base::json::Value ToJSON(const ExecutorHeartbeatParams& p);
base::json::Value ToJSON(const ExecutorTokenRefreshParams& p);
base::Error DecodeJSON(const base::json::Value& v, ExecutorHeartbeatResult& out);
base::Error DecodeJSON(const base::json::Value& v, ExecutorTokenRefreshResult& out);

// One reading of the two clocks: Boot counts time asleep, Awake does not.
// Neither moves when the wall-clock time is set.
struct SuspendReading {
  base::Duration Boot{0};
  base::Duration Awake{0};
};

class SuspendClocks {
 public:
  virtual ~SuspendClocks() = default;
  virtual SuspendReading Read() = 0;
};

// CLOCK_BOOTTIME and CLOCK_MONOTONIC.
SuspendClocks& SystemSuspendClocks();

// A test pair: Advance moves both, Sleep only the one that counts sleep.
class FakeSuspendClocks final : public SuspendClocks {
 public:
  SuspendReading Read() override { return {base::Duration(boot_.load()), base::Duration(awake_.load())}; }
  void Advance(base::Duration d) {
    boot_ += d.count();
    awake_ += d.count();
  }
  void Sleep(base::Duration d) { boot_ += d.count(); }

 private:
  std::atomic<int64_t> boot_{0};
  std::atomic<int64_t> awake_{0};
};

// How much longer the sleep-counting clock ran than the other between two
// readings: the time slept.
base::Duration SuspendGap(const SuspendReading& before, const SuspendReading& after);

namespace detail {
// seconds as a duration, saturating at the largest duration.
base::Duration secondsSaturating(int64_t seconds);
// share × seconds as a duration, cut to whole nanoseconds, saturating.
base::Duration shareOfSeconds(double share, int64_t seconds);
// now + d without overflow.
base::TimePoint addSaturating(base::TimePoint now, base::Duration d);
// The back-off of reconnect attempt n (0 for the first): base × 2^min(n, 6),
// cut to max, times (0.5 + 0.5 × r).
base::Duration reconnectDelay(base::Duration base, base::Duration max, int attempt, double r);
}  // namespace detail

}  // namespace qevexecutor
