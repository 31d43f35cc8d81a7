#include "internal/executor/log_records.h"

#include <string.h>

#include <array>
#include <vector>
#include <chrono>

#include "base/json.h"
#include "base/net/http.h"
#include "internal/executor/runner.h"
#include "internal/obs/redact.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/channel/transport.h"

namespace ostrel::executor {

namespace {

// The detail of type T that err carries, in its own chain or in the cause a
// fixed error of the client carries beside its identity.
template <class T>
const T* carriedDetail(const base::Error& err) {
  if (const T* d = base::As<T>(err)) return d;
  if (base::Error cause = qevexecutor::CarriedCause(err)) return base::As<T>(cause);
  return nullptr;
}

struct kindRule {
  std::string_view prefix;
  std::string_view kind;
};

}  // namespace

void logOp(const obs::Logger& log, std::string_view op, std::string_view result, std::string_view executorID,
           std::string_view kind, int exitCode, int64_t leaseTTLMS, int64_t heartbeatMS) {
  if (!log.Enabled(obs::Level::Info)) return;
  const std::array<obs::Attr, 8> attrs{{
      {"event", "executor"},
      {"op", op},
      {"result", result},
      {"exit_code", exitCode},
      {"lease_ttl_ms", leaseTTLMS},
      {"heartbeat_ms", heartbeatMS},
      {"err_kind", kind},
      {"executor_id", executorID},
  }};
  log.Log(obs::Level::Info, "executor", std::span<const obs::Attr>(attrs));
}

std::string_view sdkMessageKind(std::string_view m) {
  static constexpr kindRule rules[] = {
      {"host resumed", "host_resumed"},
      {"executor registered", "registered"},
  };
  for (const auto& r : rules) {
    if (m.starts_with(r.prefix)) return r.kind;
  }
  if (m.starts_with("session ") && m.ends_with("stopped: executor lease expired")) return "lease_expired";
  static constexpr kindRule later[] = {
      {"acp agent did not end a canceled turn", "turn_killed"},
      {"acp agent exited", "agent_exited"},
      {"replaced", "replaced"},
      {"credential_rejected", "credential_rejected"},
      {"reconnecting", "reconnecting"},
      {"registration_refused", "registration_refused"},
      {"desktop control rejected", "desktop_control_rejected"},
      {"executor connection lost", "connection_lost"},
      {"executor reconnect failed", "reconnect_failed"},
      {"executor heartbeat timed out", "heartbeat_timeout"},
  };
  for (const auto& r : later) {
    if (m.starts_with(r.prefix)) return r.kind;
  }
  return "other";
}

std::string hostPort(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return safeReason(url);
}

std::function<void(const qevexecutor::LogEvent&)> sdkLog(const obs::Logger& log, std::string address) {
  return [log, address = std::move(address)](const qevexecutor::LogEvent& e) {
    obs::Level level = obs::Level::Info;
    if (e.Level == qevexecutor::LogDebug) {
      level = obs::Level::Debug;
    } else if (e.Level == qevexecutor::LogWarn) {
      level = obs::Level::Warn;
    } else if (e.Level == qevexecutor::LogError) {
      level = obs::Level::Error;
    }
    if (!log.Enabled(level)) return;
    // The event's message and error stay out: they may hold paths, addresses
    // and the cloud's own words.
    const std::string_view kind = sdkMessageKind(e.Message);
    std::vector<obs::Attr> attrs{{"event", "sdk"}, {"sdk_level", e.Level}, {"kind", kind}};
    if (kind == "connection_lost" || kind == "reconnect_failed" || kind == "heartbeat_timeout") {
      if (!address.empty()) attrs.push_back({"address", address});
      std::string reason = e.Err ? clientErrKind(e.Err) : std::string(kind);
      if (const auto* ce = carriedDetail<qevexecutor::CloseError>(e.Err); ce && reason != "close_4003")
        reason = "close_" + std::to_string(ce->Code);
      attrs.push_back({"reason", std::move(reason)});
    }
    log.Log(level, "sdk", std::span<const obs::Attr>(attrs));
  };
}

std::string clientErrKind(const base::Error& err) {
  if (base::Is(err, qevexecutor::ErrRegistrationRefused)) return "registration_refused";
  if (base::Is(err, qevexecutor::ErrReconnectExhausted)) return "reconnect_exhausted";
  if (const auto* ce = carriedDetail<qevexecutor::CloseError>(err); ce && ce->Code == 4003) return "close_4003";
  if (base::Is(err, qevexecutor::ErrTokenResponseUnreadable))
    return base::Is(err, base::http::ErrBodyTooLarge) ? "token_response_too_large" : "token_response_invalid";
  return std::string(obs::ErrKind(err));
}

std::string safeReason(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= maxReasonLen) break;
    if (c >= 32 && c <= 126) out.push_back(c);
  }
  return out;
}

void Runner::logRefused(const base::Error& err) {
  std::vector<obs::Attr> attrs{{"event", "registration_refused"}};
  if (const auto* ce = carriedDetail<qevexecutor::CloseError>(err)) {
    attrs.push_back({"close_code", ce->Code});
    attrs.push_back({"close_reason", safeReason(ce->Reason)});
  }
  if (const auto* rpc = carriedDetail<qevexecutor::RPCError>(err)) attrs.push_back({"rpc_code", rpc->Code});
  attrs.push_back({"version", safeReason(opts_.Version)});
  log_.Log(obs::Level::Error,
           "registration refused by the backend; it does not say why, check that the version is MAJOR.MINOR.PATCH",
           std::move(attrs));
}

void Runner::procStarted(const std::string& id, const PendingProc& pending, pid_t pgid) {
  base::TimePoint now = clock().Now();
  {
    std::lock_guard lk(pendingMu_);
    live_[id] = LiveProc{.session = pending.session, .mode = pending.mode, .pgid = pgid, .started = now};
  }
  log_.Info("process",
            {{"event", "process_start"}, {"session", pending.session}, {"process", id}, {"mode", pending.mode}});
}

void Runner::procEnded(const std::string& id, int64_t exitCode) {
  base::TimePoint now = clock().Now();
  std::optional<LiveProc> p;
  {
    std::lock_guard lk(pendingMu_);
    auto it = live_.find(id);
    if (it != live_.end()) {
      p = std::move(it->second);
      live_.erase(it);
    }
  }
  // Whoever notices the end first writes it; a second notice finds nothing.
  if (!p) return;
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - p->started).count();
  log_.Info("process", {{"event", "process_end"},
                        {"session", p->session},
                        {"process", id},
                        {"mode", p->mode},
                        {"ms", ms < 0 ? int64_t{0} : ms},
                        {"exit", exitCode}});
}

void Runner::watchFrame(std::string_view frame) {
  static constexpr std::string_view marker = "\"process.status\"";
  // Most frames are something else: one byte search and nothing more.
  if (memmem(frame.data(), frame.size(), marker.data(), marker.size()) == nullptr) return;
  auto v = base::json::Parse(frame, frame.size() + 1);
  if (!v || !v->is_object()) return;
  auto method = v->find("method");
  if (method == v->end() || !method->is_string() || *method != "process.status") return;
  auto params = v->find("params");
  if (params == v->end() || !params->is_object()) return;
  auto str = [&](std::string_view key) -> std::optional<std::string> {
    auto it = params->find(key);
    if (it == params->end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = str("process_id");
  auto state = str("state");
  if (!id || !state) return;
  std::optional<int64_t> code;
  if (auto it = params->find("exit_code"); it != params->end() && !it->is_null()) {
    if (!it->is_number_integer()) return;
    code = it->get<int64_t>();
  }
  auto sig = params->find("exit_signal");
  if (sig != params->end() && !sig->is_null() && !sig->is_string()) return;
  bool signalled = sig != params->end() && !sig->is_null();
  if (*state != "exited" && *state != "failed" && *state != "killed") return;
  int64_t exitCode = code && !signalled ? *code : -1;
  procEnded(*id, exitCode);
}

}  // namespace ostrel::executor
