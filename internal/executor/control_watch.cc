// The desktop-control watch: a local preflight in front of the gate for
// every screen.control command, and one outcome record per command, pieced
// together from the frames of the control channel and the gate's log lines.
// There is no timer: an unanswered command is reported when a later one
// arrives, and commands still pending when the runner ends are dropped.
#include <string.h>

#include <charconv>
#include <limits>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "internal/executor/runner.h"
#include "internal/executor/steps.h"
#include "internal/executor/watch.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::executor {

namespace json = base::json;

namespace {

constexpr std::string_view controlMethod = "screen.control";
constexpr std::string_view jsonEscape = "\\u";
constexpr std::string_view idKey = "\"id\"";
constexpr std::string_view rejectedPrefix = "desktop control rejected ";
constexpr size_t maxSDKReasonLen = 40;

bool hasBytes(std::string_view frame, std::string_view marker) {
  return memmem(frame.data(), frame.size(), marker.data(), marker.size()) != nullptr;
}

bool leaseAction(std::string_view a) { return a == "grant" || a == "renew"; }
bool knownAction(std::string_view a) { return leaseAction(a) || a == "release" || a == "handback"; }

int64_t unixMillis(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// a - b, held at the ends of the range (expires_at_ms comes from the cloud).
int64_t subSaturating(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The params as the typed request adapter decodes them.
base::Error decodeCommand(const json::RawValue& raw, qevexecutor::DesktopControlCommand& cmd) {
  if (raw.empty()) return base::New("params are missing");
  auto v = TRY(raw.Parse(qevexecutor::MaxChannelMessage));
  return DecodeJSON(v, cmd);
}

// A request that can only be refused: written by hand, so it cannot fail.
std::string refusedRequest(std::string_view jsonrpc, std::string_view id, std::string_view method) {
  std::string out = "{\"jsonrpc\":";
  json::AppendString(out, jsonrpc);
  out += ",\"id\":";
  json::AppendString(out, id);
  out += ",\"method\":";
  json::AppendString(out, method);
  out += R"(,"params":{"action":"refused"}})";
  return out;
}

bool reasonWord(std::string_view r) {
  if (r.empty() || r.size() > maxSDKReasonLen) return false;
  for (char c : r)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}


}  // namespace

std::string_view controlErrName(std::string_view m) {
  if (m.starts_with("desktop_control_not_current")) return "ErrDesktopControl";
  if (m.starts_with("human_takeover_pending")) return "ErrDesktopDraining";
  if (m.starts_with("desktop_input_recovery_required")) return "ErrDesktopRecoveryRequired";
  if (m.starts_with("desktop_input_outcome_unknown")) return "ErrDesktopInputUnknown";
  if (m.starts_with("desktop_observation_required")) return "ErrDesktopObservation";
  if (m.find("deadline exceeded") != std::string_view::npos) return "context_deadline_exceeded";
  if (m.find("canceled") != std::string_view::npos) return "context_canceled";
  return "other";
}

Preflighted filterScreenControlCheck(std::string frame, const ControlCheck& check, const ControlEncode& encode) {
  // A JSON escape could spell the method name, so an escape is decoded too.
  if (!hasBytes(frame, controlMethod) && !hasBytes(frame, jsonEscape)) return {std::move(frame), std::nullopt};
  // As the channel decodes it: a numeric id fails the frame there as here.
  auto in = qevexecutor::DecodeInbound(frame);
  if (!in || in->Method != controlMethod || !in->ID) return {std::move(frame), std::nullopt};
  auto id = in->ID->Parse();
  if (!id || !id->is_string()) return {std::move(frame), std::nullopt};
  ControlReq req{.id = id->get<std::string>()};
  if (decodeCommand(in->Params, req.cmd)) return {std::move(frame), std::nullopt};
  if (!check) return {std::move(frame), std::move(req)};
  auto [allowed, step] = check(req.cmd);
  if (allowed) {
    if (leaseAction(req.cmd.Action)) req.preflight = "allowed";
    return {std::move(frame), std::move(req)};
  }
  req.preflight = "refused";
  req.step = std::move(step);
  qevexecutor::DesktopControlCommand refused = req.cmd;
  refused.Action = "refused";
  auto enc = encode ? encode : ControlEncode([](const json::Value& v) { return json::Encode(v); });
  auto params = enc(ToJSON(refused));
  base::Result<std::string> rewritten = base::New("params not encoded");
  if (params) {
    if (auto raw = json::RawValue::From(*params)) {
      json::Value out = json::Value::object();
      out["jsonrpc"] = in->JSONRPC;
      out["id"] = req.id;
      out["method"] = in->Method;
      out["params"] = json::Raw(*raw);
      rewritten = enc(out);
    }
  }
  // A refused command never reaches the gate as it came: when re-encoding
  // fails, a request the gate can only refuse goes instead.
  return {rewritten ? std::move(*rewritten) : refusedRequest(in->JSONRPC, req.id, in->Method), std::move(req)};
}

std::string ControlWatch::filter(std::string frame) {
  auto pre = filterScreenControlCheck(std::move(frame), check);
  if (!pre.req || !done) return std::move(pre.frame);
  ControlReq req = std::move(*pre.req);
  base::TimePoint now = clock->Now();
  req.at = now;
  if (req.cmd.ExpiresAtMS != 0 && leaseAction(req.cmd.Action)) {
    req.hasLease = true;
    req.leaseMS = subSaturating(req.cmd.ExpiresAtMS, unixMillis(now));
  }
  std::vector<ControlReq> gone;
  {
    std::lock_guard lk(mu);
    for (auto it = pending.begin(); it != pending.end();) {
      if (now - it->second.at > pendingControlTTL) {
        gone.push_back(std::move(it->second));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    if (pending.size() >= static_cast<size_t>(maxPendingControl)) {
      for (auto& [id, r] : pending) gone.push_back(std::move(r));
      pending.clear();
    }
    std::string id = req.id;
    pending.insert_or_assign(std::move(id), std::move(req));
  }
  for (const auto& r : gone) done(outcome(r, "no_reply", "", 0, now));
  return std::move(pre.frame);
}

void ControlWatch::response(std::string_view frame) {
  if (!done || !hasBytes(frame, idKey)) return;
  {
    std::lock_guard lk(mu);
    if (pending.empty()) return;
  }
  auto v = json::Parse(frame, frame.size() + 1);
  if (!v) return;
  std::optional<std::string> id;
  std::string method;
  json::Value error;
  json::Fields f(*v);
  f.Get("id", id).Get("method", method).Get("error", error);
  if (f.Err() || !id || !method.empty()) return;
  std::string message;
  int64_t code = 0;
  if (!error.is_null()) {
    json::Fields e(error);
    e.Get("code", code).Get("message", message);
    if (e.Err()) return;
  }
  std::optional<ControlReq> req;
  {
    std::lock_guard lk(mu);
    auto it = pending.find(*id);
    if (it == pending.end()) return;
    req = std::move(it->second);
    pending.erase(it);
  }
  base::TimePoint now = clock->Now();
  if (error.is_null()) {
    done(outcome(*req, "ok", "", 0, now));
  } else {
    done(outcome(*req, "error", controlErrName(message), code, now));
  }
}

void ControlWatch::sdkMessage(std::string_view message) {
  if (!message.starts_with(rejectedPrefix)) return;
  std::string_view rest = message.substr(rejectedPrefix.size());
  std::string action;
  SDKReject r;
  for (size_t i = 0; i < rest.size();) {
    while (i < rest.size() && base::IsSpaceASCII(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !base::IsSpaceASCII(rest[i])) ++i;
    if (start == i) break;
    std::string_view field = rest.substr(start, i - start);
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "action") {
      action = value;
    } else if (key == "reason") {
      r.reason = value;
    } else if (key == "remaining_ms") {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
      if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return;
      r.remaining = n;
      r.has = true;
    }
  }
  if (!reasonWord(r.reason) || !knownAction(action)) return;
  r.at = clock->Now();
  std::lock_guard lk(mu);
  reasons.insert_or_assign(std::move(action), std::move(r));
}

ControlOutcome ControlWatch::outcome(const ControlReq& req, std::string_view result, std::string_view err,
                                     int64_t code, base::TimePoint now) {
  ControlOutcome o{.Cmd = req.cmd,
                   .Preflight = req.preflight,
                   .Step = req.step,
                   .Result = std::string(result),
                   .Err = std::string(err),
                   .RPCCode = code,
                   .LeaseMS = req.leaseMS,
                   .HasLease = req.hasLease};
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - req.at).count();
  o.TookMS = took < 0 ? 0 : took;
  if (result != "error" || req.preflight == "refused") return o;
  std::optional<SDKReject> r;
  {
    std::lock_guard lk(mu);
    auto it = reasons.find(req.cmd.Action);
    if (it == reasons.end()) return o;
    r = std::move(it->second);
    reasons.erase(it);
  }
  if (now - r->at > sdkReasonTTL) return o;
  o.SDKReason = std::move(r->reason);
  o.SDKRemainingMS = r->remaining;
  o.HasRemaining = r->has;
  return o;
}

std::string controlFilter(ControlWatch* w, std::string frame) {
  return w ? w->filter(std::move(frame)) : frame;
}

void controlResponse(ControlWatch* w, std::string_view frame) {
  if (w) w->response(frame);
}

std::shared_ptr<ControlWatch> newControlWatch(const Options& o, base::Clock& clock) {
  auto w = std::make_shared<ControlWatch>();
  w->check = o.ScreenControlAllow;
  w->done = o.ScreenControlDone;
  w->clock = &clock;
  return w;
}

std::function<void(const qevexecutor::LogEvent&)> Runner::clientLog() {
  auto log = sdkLog(log_, hostPort(opts_.ExecutorWSURL.empty() ? opts_.BaseURL : opts_.ExecutorWSURL));
  if (!control_) return log;
  // The watch learns the gate's rejections before the event is logged.
  return [control = control_, log = std::move(log)](const qevexecutor::LogEvent& ev) {
    control->sdkMessage(ev.Message);
    log(ev);
  };
}

}  // namespace ostrel::executor
