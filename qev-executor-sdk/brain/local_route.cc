#include "qev-executor-sdk/brain/local_route.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/clock.h"
#include "qev-executor-sdk/core/file_access.h"

namespace qevexecutor {

namespace {

RouteResult staleTurn() { return acpRefusal("stale_turn", "the turn this tool call belongs to is over"); }

RouteResult turnState(const base::Error& err) {
  return RouteResult{.Outcome = "unknown", .Code = "turn_state", .Text = "turn state: " + err.message(), .IsError = true};
}

bool isComputerTool(const std::string& name) { return name == "computer_observe" || name == "computer_action"; }
bool isFileTool(const std::string& name) {
  return name == "read" || name == "write" || name == "edit" || name == "glob" || name == "grep";
}

}  // namespace

bool computerChecked(const base::Context& ctx) {
  const auto* v = ctx.Value<ComputerCheckedKey>();
  return v && v->checked;
}

std::optional<int64_t> jsonWhole(const base::json::Value& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
  }
  if (!v.is_number_float()) return std::nullopt;
  double d = std::trunc(v.get<double>());
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  if (std::isnan(d)) return std::nullopt;
  return static_cast<int64_t>(d);
}

base::Clock& LocalToolRoute::clock() const {
  if (core && core->options().Clock) return *core->options().Clock;
  return base::RealClock();
}

void LocalToolRoute::warn(const std::string& message) const {
  if (log) log("warn", message, {});
}

RouteResult LocalToolRoute::Call(const base::Context& callerCtx, const RouteCall& call) {
  if (call.ID.empty() || call.Name.empty())
    return RouteResult{.Outcome = "not_forwarded",
                       .Code = "invalid_tool_input",
                       .Text = "invalid_tool_input: a tool call needs an ID (its idempotency identity) and a Name",
                       .IsError = true};
  auto [cctx, cancel] = base::WithCancel(callerCtx);
  // The call ends with the turn.
  auto reg = ctx.OnDone(cancel);
  base::Cleanup done([&reg, &cancel = cancel] {
    reg.Stop();
    cancel();
  });
  auto scoped = checkBrowserScope(cctx, localBrowserScope(call.Name, call.Input));
  if (scoped.refusal) return *scoped.refusal;
  return runOnce(scoped.ctx, call);
}

LocalToolRoute::ScopeCheck LocalToolRoute::checkBrowserScope(const base::Context& c, int scope) {
  if (scope == browserScopeNone) return {.ctx = c};
  if (ctx.Done()) return {.ctx = c, .refusal = staleTurn()};
  auto unavailable = acpRefusal("browser_existing_profile_unavailable",
                                "Your signed-in Chrome is available only to an admitted agent on this computer.");
  if (scope == browserScopeExistingProfile && !allowExistingProfile) return {.ctx = c, .refusal = unavailable};
  auto ans = ledger->browserMode(turnID, scope == browserScopeExistingProfile);
  if (!ans.current) return {.ctx = c, .refusal = staleTurn()};
  if (ans.err) {
    if (log) log("warn", "the browser selection could not be recorded: " + ans.err.message(), ans.err);
    return {.ctx = c, .refusal = acpRefusal("turn_state", "this turn's browser selection could not be saved")};
  }
  if (!ans.selected) return {.ctx = c};
  if (!allowExistingProfile) return {.ctx = c, .refusal = unavailable};
  if (scope == browserScopeFallback)
    return {.ctx = c,
            .refusal = acpRefusal("browser_existing_profile_only",
                                  "Use browser prepare with mode existing_profile and the requested site, then use "
                                  "only the approved Chrome tab. If it is unavailable, tell the user.")};
  return {.ctx = base::WithValue(c, LocalExistingBrowserKey{.sessionID = sessionID})};
}

RouteResult LocalToolRoute::recordRefusal(const RouteCall& call, const RouteResult& refusal) {
  auto s = ledger->rememberRefusal(turnID, call, refusal);
  if (s.err) {
    // Nothing ran: the refusal is still the honest answer.
    if (log) log("warn", fmt::format("the refusal of tool call {} could not be recorded", call.ID), s.err);
    return s.result ? *s.result : refusal;
  }
  return s.result ? *s.result : refusal;
}

RouteResult LocalToolRoute::runOnce(const base::Context& callCtx, const RouteCall& call) {
  base::Context c = callCtx;
  if (ctx.Done()) return staleTurn();
  auto saved = ledger->savedCall(turnID, call);
  if (saved.err) return turnState(saved.err);
  if (saved.result) return *saved.result;

  const bool computerBackend = core && core->options().ComputerUse != nullptr;
  Prepared prepared;
  if (auto refused = refusedBeforeRun(c, call, computerBackend, prepared)) return *refused;
  if (ctx.Done()) return staleTurn();
  if (c.Done()) return acpRefusal("canceled", "The tool call was cancelled.");
  const int scope = localBrowserScope(call.Name, call.Input);
  const bool fallback = scope == browserScopeFallback ||
                        (scope == browserScopeTab && [&] {
                          const auto* v = c.Value<LocalExistingBrowserKey>();
                          return !v || v->sessionID.empty();
                        }());
  auto started = ledger->startCall(turnID, call, fallback);
  if (started.err) return turnState(started.err);
  if (started.result) return *started.result;

  return recordExecuted(call, runCall(c, call, computerBackend, prepared));
}

std::optional<RouteResult> LocalToolRoute::refusedBeforeRun(base::Context& c, const RouteCall& call,
                                                            bool computerBackend, Prepared& prepared) {
  if (computerBackend && isComputerTool(call.Name)) {
    if (auto checked = attachedComputerCheck(c, computerRouteKey(c, call.ID, call.Name, call.Input));
        checked && *checked) {
      warn(fmt::format("tool call {} ({}) of session {} refused before its approval: {}", call.ID, call.Name,
                       sessionID, (*checked)->Code));
      return recordRefusal(call, **checked);
    }
  }
  if (auto refused = gate(call)) {
    warn(fmt::format("tool call {} ({}) of session {} refused: {}", call.ID, call.Name, sessionID, refused->Text));
    return *refused;
  }
  if (call.Name == "bash") {
    prepared = prepareBash(c, call.ID, call.Input);
    if (prepared.refusal) {
      warn(fmt::format("tool call {} ({}) of session {} refused by the launch hook: {}", call.ID, call.Name,
                       sessionID, prepared.refusal->Text));
      return recordRefusal(call, *prepared.refusal);
    }
  }
  if (call.Name == "write" || call.Name == "edit") c = withWriteApproval(c, call.Name);
  if (auto refused = checkFileAccess(c, call)) {
    warn(fmt::format("tool call {} ({}) of session {} refused by the file access hook: {}", call.ID, call.Name,
                     sessionID, refused->Text));
    return recordRefusal(call, *refused);
  }
  if (computerBackend && isComputerTool(call.Name)) {
    if (auto refused = checkComputer(c, call)) {
      warn(fmt::format("tool call {} ({}) of session {} refused before it ran: {}", call.ID, call.Name, sessionID,
                       refused->Code));
      return recordRefusal(call, *refused);
    }
  }
  return std::nullopt;
}

LocalToolRoute::ToolAnswer LocalToolRoute::runCall(const base::Context& c, const RouteCall& call, bool computerBackend,
                                                   const Prepared& prepared) {
  if (call.Name == "bash") return runBash(c, call.ID, call.Input, prepared.plan);
  if (computerBackend && isComputerTool(call.Name)) return runComputer(c, call.ID, call.Name, call.Input);
  return runTool(withFileAccessChecked(c), call.ID, call.Name, call.Input);
}

RouteResult LocalToolRoute::recordExecuted(const RouteCall& call, ToolAnswer ans) {
  if (auto err = ledger->update(turnID, call.ID, [&](AcpCallState& s) {
        s.phase = "done";
        s.text = ans.text;
        s.isError = ans.isError;
        s.outcome = "executed";
        s.code.clear();
        s.running = false;
      }))
    return turnState(err);
  return RouteResult{.Outcome = "executed",
                     .Text = std::move(ans.text),
                     .IsError = ans.isError,
                     .Background = std::move(ans.background),
                     .Images = std::move(ans.images)};
}

std::optional<RouteResult> LocalToolRoute::gate(const RouteCall& call) {
  if (ctx.Done() || ledger->turnID() != turnID) return staleTurn();
  std::string entry;
  if (auto it = policy.find(call.Name); it != policy.end()) entry = it->second;
  if (entry == "deny")
    return acpRefusal("permission_denied", fmt::format("the {} tool is not allowed in this session", call.Name));
  if (entry == "allow") return std::nullopt;
  AcpCallState rec = ledger->call(call.ID);
  if (rec.decision.empty())
    return acpRefusal("approval_required",
                      fmt::format("the {} tool needs the user's approval and none was given for this call", call.Name));
  if (rec.decision != "allow") return acpRefusal("approval_invalid", "the user did not approve this call");
  if (rec.interactionID != ApprovalID(sessionID, turnID, call.ID))
    return acpRefusal("approval_invalid", "the approval belongs to another session, turn or call");
  if (rec.toolName != call.Name || !matchesACPInputHash(call.Input, rec.inputHash))
    return acpRefusal("approval_invalid", "the approval was given for another tool or input");
  return std::nullopt;
}

std::optional<RouteResult> LocalToolRoute::checkFileAccess(const base::Context& c, const RouteCall& call) {
  if (!core || !core->options().FileAccess || !isFileTool(call.Name)) return std::nullopt;
  auto s = core->session("acp", sessionID);
  if (!s) return std::nullopt;
  auto err = qevexecutor::checkFileAccess(*core, c, *s, sessionID, call.ID, call.Name, toolInput(call.Name, call.Input));
  if (!err) return std::nullopt;
  if (auto r = fileAccessRefusal(err)) return acpRefusal(r->first, r->second);
  // A failure that is not the hook's own word still refuses the call.
  return acpRefusal("permission_denied", err.message());
}

std::optional<RouteResult> LocalToolRoute::checkComputer(base::Context& c, const RouteCall& call) {
  std::optional<RouteResult> refusal;
  if (auto checked = attachedComputerCheck(c, computerRouteKey(c, call.ID, call.Name, call.Input))) {
    refusal = *checked;
  } else if (core && core->options().ComputerCheck) {
    refusal = core->options().ComputerCheck(c, "acp", sessionID, call.Name, call.Input);
  }
  if (refusal) return refusal;
  c = base::WithValue(c, ComputerCheckedKey{});
  return std::nullopt;
}

}  // namespace qevexecutor
