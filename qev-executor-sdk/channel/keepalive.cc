#include "qev-executor-sdk/channel/keepalive.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/backoff.h"

namespace qevexecutor {

namespace {

base::Duration readClock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);  // cannot fail for these clock ids
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class systemSuspendClocks final : public SuspendClocks {
 public:
  SuspendReading Read() override { return {readClock(CLOCK_BOOTTIME), readClock(CLOCK_MONOTONIC)}; }
};

constexpr double maxNanos = 9.2e18;  // below INT64_MAX, exact as a double

base::Duration fromNanos(double ns) {
  if (!(ns > 0)) return base::Duration(0);
  if (ns >= maxNanos) return base::Duration::max();
  return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

}  // namespace

namespace json = base::json;

json::Value ToJSON(const ExecutorLoad& l) {
  json::Value v = json::Value::object();
  if (l.CPUPercent != 0) v["cpu_percent"] = l.CPUPercent;
  if (l.MemoryPercent != 0) v["memory_percent"] = l.MemoryPercent;
  return v;
}

json::Value ToJSON(const SessionFilesStats& s) {
  json::Value v = json::Value::object();
  if (!s.MountUnavailable.empty()) v["mount_unavailable"] = s.MountUnavailable;
  auto put = [&](const char* key, auto n) {
    if (n != 0) v[key] = n;
  };
  put("mounts", s.Mounts);
  put("mount_failures", s.MountFailures);
  put("mount_seconds", s.MountSeconds);
  put("reads_cached", s.ReadsCached);
  put("reads_fetched", s.ReadsFetched);
  put("fetch_errors", s.FetchErrors);
  put("commits", s.Commits);
  put("conflicts", s.Conflicts);
  put("commit_failures", s.CommitFailures);
  return v;
}

json::Value ToJSON(const ExecutorHeartbeatParams& p) {
  json::Value v = json::Value::object();
  v["connection_id"] = p.ConnectionID;
  v["active_sessions"] = p.ActiveSessions.empty() ? json::Value::array() : json::Value(p.ActiveSessions);
  if (p.Load) v["load"] = ToJSON(*p.Load);
  if (p.SessionFiles) v["session_files"] = ToJSON(*p.SessionFiles);
  v["sent_at_ms"] = p.SentAtMS;
  return v;
}

json::Value ToJSON(const ExecutorTokenRefreshParams& p) {
  json::Value v = json::Value::object();
  v["token"] = p.Token;
  return v;
}

base::Error DecodeJSON(const json::Value& v, ExecutorHeartbeatResult& out) {
  json::Fields f(v);
  f.Get("server_time", out.ServerTime).Get("lease_ttl_ms", out.LeaseTTLMS).Get("drain", out.Drain);
  return f.Err();
}

base::Error DecodeJSON(const json::Value& v, ExecutorTokenRefreshResult& out) {
  json::Fields f(v);
  f.Get("expires_at", out.ExpiresAt);
  return f.Err();
}

SuspendClocks& SystemSuspendClocks() {
  static systemSuspendClocks clocks;
  return clocks;
}

base::Duration SuspendGap(const SuspendReading& before, const SuspendReading& after) {
  return (after.Boot - before.Boot) - (after.Awake - before.Awake);
}

namespace detail {

base::Duration secondsSaturating(int64_t seconds) { return fromNanos(static_cast<double>(seconds) * 1e9); }

base::Duration shareOfSeconds(double share, int64_t seconds) {
  return fromNanos(share * static_cast<double>(seconds) * 1e9);
}

base::TimePoint addSaturating(base::TimePoint now, base::Duration d) { return base::AddSaturating(now, d); }

base::Duration reconnectDelay(base::Duration base, base::Duration max, int attempt, double r) {
  base::Backoff backoff({.Base = base,
                         .Max = max,
                         .MaxDoublings = ReconnectMaxDoubling,
                         .Jitter = base::BackoffJitter::UpperHalf,
                         .Random = [r] { return r; }});
  return backoff.WaitAfter(std::clamp(attempt, 0, ReconnectMaxDoubling) + 1);
}

}  // namespace detail

}  // namespace qevexecutor
