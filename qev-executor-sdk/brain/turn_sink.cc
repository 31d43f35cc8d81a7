#include "qev-executor-sdk/brain/turn_sink.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/options.h"
#include "qev-executor-sdk/core/tools.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

constexpr std::string_view unavailableDetail =
    "Your signed-in Chrome is available only to an admitted agent on this computer.";
constexpr std::string_view withdrawnText = "The call was withdrawn before the user answered.";
constexpr std::string_view deniedText = "The user denied this tool call.";

json::Value objectOf(const AcpInput& input) {
  json::Value v = json::Value::object();
  for (const auto& [k, x] : input) v[k] = x;
  return v;
}

json::Value textContent(const std::string& text) {
  return json::Value::array({json::Value{{"type", "text"}, {"text", text}}});
}

bool isComputerTool(const std::string& name) { return name == "computer_observe" || name == "computer_action"; }

}  // namespace

int localBrowserScope(const std::string& tool, const AcpInput& input) {
  if (tool == "bash" || tool == "computer_observe") return browserScopeFallback;
  if (tool != "computer_action") return browserScopeNone;
  auto [method, mode] = BrowserRouteInput(input);
  if (mode == "existing_profile") return browserScopeExistingProfile;
  static const std::set<std::string> tabMethods = {"type", "click", "select", "observe", "pointer", "navigate"};
  if (tabMethods.contains(method)) return browserScopeTab;
  return browserScopeFallback;
}

ComputerRouteInput computerRouteKey(const base::Context& ctx, const std::string& callID, const std::string& tool,
                                    const AcpInput& input) {
  return ComputerRouteInput{.callID = callID,
                            .toolName = tool,
                            .inputHash = acpInputHash(input),
                            .existingBrowser = ctx.Value<LocalExistingBrowserKey>() != nullptr};
}

std::optional<std::optional<RouteResult>> attachedComputerCheck(const base::Context& ctx,
                                                                const ComputerRouteInput& key) {
  const auto* v = ctx.Value<ComputerCheckValue>();
  if (!v || v->key != key) return std::nullopt;
  return v->refusal;
}

std::string customToolUseID(const std::string& sessionID, const std::string& turnID, const std::string& callID) {
  std::string material = sessionID;
  material.push_back('\0');
  material += turnID;
  material.push_back('\0');
  material += callID;
  auto d = base::crypto::Sha256(material);
  return "evt_" + sessionID + "_ask_" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

json::Value platformBrowserInput(const std::string& tool, const AcpInput& input) {
  json::Value v = json::Value::object();
  bool existing = localBrowserScope(tool, input) == browserScopeExistingProfile;
  for (const auto& [k, x] : input)
    if (!existing || !base::EqualFoldASCII(k, "browser")) v[k] = x;
  if (existing) v["browser"] = json::Value{{"method", "prepare"}};
  return v;
}

base::Result<std::shared_ptr<AcpLedger>> BrainHost::ledger(const std::string& sessionID) const {
  if (!opts_.Core) return base::New("no executor core");
  return opts_.Core->ledgers().ledger(ledgerPath(opts_.StateDir, sessionID), sessionID);
}

// ---- The sink ----

std::string AcpTurn::sessionID() const { return turn ? turn->SessionID() : std::string(); }

void AcpTurn::logf(std::string_view level, const std::string& message, const base::Error& err) const {
  if (log) log(level, message, err);
}

void AcpTurn::report(ACPInteractionEvent e) const {
  if (onInteraction) onInteraction(e);
}

std::string AcpTurn::policyOf(const std::string& name) const {
  auto it = policy.find(name);
  return it == policy.end() || it->second.empty() ? "ask" : it->second;
}

void AcpTurn::setInput(const std::string& inputID) {
  std::lock_guard lk(mu_);
  input_ = inputID;
}

void AcpTurn::begin() {
  std::string id;
  {
    std::lock_guard lk(mu_);
    id = input_;
  }
  if (!ledger) return;
  if (auto err = ledger->markInputBegun(id)) logf(LogWarn, "turn state: input " + id + " begun but not recorded", err);
}

std::string AcpTurn::eventID(const std::string& kind, const std::string& messageID) {
  std::string key = kind + std::string(1, '\0') + messageID;
  {
    std::lock_guard lk(mu_);
    if (auto it = messages_.find(key); it != messages_.end()) return it->second;
  }
  // The counter is the turn's; taking an id outside the lock only risks an
  // unused id when two tasks race on one stream, and the first one stays.
  std::string id = turn->NewEventID();
  std::lock_guard lk(mu_);
  return messages_.emplace(key, id).first->second;
}

void AcpTurn::Delta(const std::string& kind, const std::string& messageID, const std::string& text) {
  begin();
  std::string type = kind == "thinking" ? "agent.thinking" : "agent.message";
  std::string id = eventID(kind, messageID);
  int64_t index;
  {
    std::lock_guard lk(mu_);
    index = index_[id]++;
  }
  turn->Delta(id, type, index, text);
}

void AcpTurn::Message(const std::string& kind, const std::string& messageID, const std::string& text) {
  begin();
  std::string id = eventID(kind, messageID);
  {
    std::lock_guard lk(mu_);
    messages_.erase(kind + std::string(1, '\0') + messageID);
  }
  json::Value ev = json::Value::object();
  if (kind == "thinking") {
    ev["type"] = "agent.thinking";
    if (!text.empty()) ev["content"] = textContent(text);
  } else {
    ev["type"] = "agent.message";
    ev["content"] = textContent(text);
  }
  (void)turn->EmitWithID(id, ev);
}

AcpLocalRoute::ScopeCheck AcpTurn::checkBrowserRoute(const base::Context& c, const BrainCall& call) {
  int scope = localBrowserScope(call.Name, call.Input);
  if (local && !platform.contains(call.Name) && !isCustomOrQuestion(call.Name))
    return local->checkBrowserScope(c, scope);
  if (scope == browserScopeExistingProfile)
    return {.ctx = c, .refusal = acpRefusal("browser_existing_profile_unavailable", std::string(unavailableDetail))};
  return {.ctx = c};
}

void AcpTurn::ToolUse(const BrainCall& call, const std::string& permission) {
  auto check = checkBrowserRoute(ctx, call);
  if (check.refusal) {
    (void)toolUse(call.ID, call.Name, call.Input, "deny");
    return;
  }
  if (isCustomOrQuestion(call.Name)) return;
  std::string perm = !permission.empty() ? permission : policyOf(call.Name);
  bool undecided = !ledger || ledger->call(call.ID).decision.empty();
  if (perm != "deny" && undecided && checkComputer(check.ctx, call)) {
    perm = "allow";
  } else if (perm == "ask" && undecided && hostAllows(check.ctx, call.ID, call.Name, call.Input)) {
    perm = "allow";
  }
  (void)toolUse(call.ID, call.Name, call.Input, perm);
}

std::string AcpTurn::toolUse(const std::string& callID, const std::string& name, const AcpInput& input,
                             const std::string& permission) {
  if (ledger && ledger->call(callID).reported) return "";
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (auto it = tools_.find(callID); it != tools_.end()) return it->second;
  }
  id = turn->NewEventID();
  {
    std::lock_guard lk(mu_);
    // Another task may have announced it meanwhile; the first one stays.
    auto [it, fresh] = tools_.emplace(callID, id);
    if (!fresh) return it->second;
  }
  begin();
  if (ledger) {
    json::Value in = objectOf(input);
    auto err = ledger->update(turnID, callID, [&](AcpCallState& c) {
      c.toolUseID = id;
      c.toolName = name;
      c.input = in;
      c.permission = permission;
    });
    if (err) {
      logf(LogWarn, "turn state: tool call " + callID + " not recorded", err);
      if (base::Is(err, errACPStaleTurn)) return "";
    }
  }
  emitToolUse(callID, id, name, input, permission);
  return id;
}

void AcpTurn::emitToolUse(const std::string& callID, const std::string& toolUseID, const std::string& name,
                          const AcpInput& input, const std::string& permission) {
  json::Value ev{{"type", "agent.tool_use"},
                 {"name", name},
                 {"input", platformBrowserInput(name, input)},
                 {"evaluated_permission", json::Value{{"type", permission}}}};
  std::shared_ptr<AcpLedger> l = ledger;
  std::string tid = turnID;
  BrainLogFunc lg = log;
  (void)turn->emitAckedWithID(toolUseID, ev, [l, tid, callID, lg] {
    if (!l) return;
    if (auto err = l->update(tid, callID, [](AcpCallState& c) { c.useReported = true; }); err && lg)
      lg(LogWarn, "turn state: tool use of " + callID + " acknowledged but not recorded", err);
  });
}

void AcpTurn::ToolResult(const std::string& callID, const std::vector<ContentBlock>& blocks, bool isError) {
  std::string useID;
  {
    std::lock_guard lk(mu_);
    auto it = tools_.find(callID);
    if (it == tools_.end()) return;
    useID = it->second;
  }
  json::Value ev{{"type", "agent.tool_result"}, {"tool_use_id", useID}};
  if (!blocks.empty()) {
    json::Value content = json::Value::array();
    for (const auto& b : blocks) content.push_back(ToJSON(b));
    ev["content"] = std::move(content);
  }
  ev["is_error"] = isError;
  std::shared_ptr<AcpLedger> l = ledger;
  std::string tid = turnID;
  BrainLogFunc lg = log;
  (void)turn->emitAckedWithID(turn->NewEventID(), ev, [l, tid, callID, lg] {
    if (!l) return;
    if (auto err = l->update(tid, callID, [](AcpCallState& c) { c.reported = true; }); err && lg)
      lg(LogWarn, "turn state: tool result of " + callID + " acknowledged but not recorded", err);
  });
}

BrainDecision AcpTurn::Permission(const base::Context& c, const BrainCall& call) {
  const std::string sid = sessionID();
  const std::string approval = ApprovalID(sid, turnID, call.ID);
  auto check = checkBrowserRoute(c, call);
  if (check.refusal) {
    (void)toolUse(call.ID, call.Name, call.Input, "deny");
    return {.Outcome = "deny", .Message = check.refusal->Text};
  }
  const base::Context& cc = check.ctx;
  if (isCustomOrQuestion(call.Name)) return {.Outcome = "allow"};
  const std::string perm = policyOf(call.Name);
  auto recorded = [&] { return ledger ? ledger->call(call.ID).decision : std::string(); };
  if (perm != "deny" && recorded().empty() && checkComputer(cc, call)) {
    (void)toolUse(call.ID, call.Name, call.Input, "allow");
    return {.Outcome = "allow"};
  }
  auto decide = [&](const std::string& d) -> base::Error {
    if (!ledger) return base::New("no turn state");
    return ledger->decide(turnID, call.ID, d, approval, call.Name, call.Input);
  };
  if (perm == "ask" && recorded().empty() && hostAllows(cc, call.ID, call.Name, call.Input)) {
    (void)toolUse(call.ID, call.Name, call.Input, "allow");
    if (auto err = decide("allow")) {
      logf(LogError, "turn state: decision of " + call.ID + " not recorded", err);
      return {.Outcome = "canceled"};
    }
    return {.Outcome = "allow"};
  }
  std::string useID = toolUse(call.ID, call.Name, call.Input, perm);
  if (perm == "deny") return {.Outcome = "deny", .Message = "The tool " + call.Name + " is not allowed in this session."};
  if (perm == "allow") return {.Outcome = "allow"};
  std::string d = recorded();
  if (d == "deny") return {.Outcome = "deny", .Message = std::string(deniedText)};
  if (d == "allow") return {.Outcome = "allow"};

  report({.Phase = "requested",
          .SessionID = sid,
          .InteractionID = approval,
          .ToolName = call.Name,
          .ToolInput = objectOf(call.Input)});
  InteractionRequestParams req{.InteractionID = approval,
                               .Kind = "permission",
                               .ToolUseID = useID,
                               .ToolName = call.Name,
                               .ToolInput = platformBrowserInput(call.Name, call.Input),
                               .Scopes = {"once", "session"}};
  auto answer = turn->RequestInteraction(cc, std::move(req));
  report({.Phase = "ended",
          .SessionID = sid,
          .InteractionID = approval,
          .ToolName = call.Name,
          .Outcome = answer ? answer->Outcome : "withdrawn"});
  if (!answer || (answer->Outcome != "allow" && answer->Outcome != "deny")) return {.Outcome = "canceled"};
  if (auto err = decide(answer->Outcome)) {
    logf(LogError, "turn state: decision of " + call.ID + " not recorded", err);
    return {.Outcome = "canceled"};
  }
  if (answer->Outcome == "deny") return {.Outcome = "deny", .Message = std::string(deniedText)};
  return {.Outcome = "allow"};
}

RouteResult AcpTurn::Call(const base::Context& c, const BrainCall& call) {
  auto check = checkBrowserRoute(c, call);
  if (check.refusal) return *check.refusal;
  base::Context cc = check.ctx;
  if (isCustomOrQuestion(call.Name)) {
    if (policyOf(call.Name) == "deny")
      return acpRefusal("permission_denied", "the " + call.Name + " tool is not allowed in this session");
    if (call.Name == "ask_user_question" && !custom.contains(call.Name)) return askUser(cc, call.ID, call.Input);
    auto a = customTool(cc, call.ID, call.Name, call.Input);
    if (!a.answered) return acpRefusal("canceled", std::string(withdrawnText));
    return RouteResult{.Outcome = "executed", .Text = a.text, .IsError = a.isError};
  }
  ComputerRouteInput key = computerRouteKey(cc, call.ID, call.Name, call.Input);
  std::string useID;
  std::optional<std::optional<RouteResult>> checked;
  {
    std::lock_guard lk(mu_);
    if (auto it = tools_.find(call.ID); it != tools_.end()) useID = it->second;
    if (auto it = computerChecks_.find(key); it != computerChecks_.end()) checked = it->second;
  }
  if (checked) cc = base::WithValue(cc, ComputerCheckValue{.key = key, .refusal = *checked});
  cc = base::WithValue(cc, ComputerModelKey{.model = model});
  RouteCall rc{.ID = call.ID, .ToolUseID = useID, .Name = call.Name, .Input = call.Input};
  std::shared_ptr<ToolRoute> route = platform.contains(call.Name) ? platformRoute : toolRoute;
  if (!route) return RefusingRoute("no route serves this tool").Call(cc, rc);
  return route->Call(cc, rc);
}

// ---- Turn tools ----

std::optional<RouteResult> AcpTurn::checkComputer(const base::Context& c, const BrainCall& call) {
  if (!local || !isComputerTool(call.Name) || !core || !core->options().ComputerUse) return std::nullopt;
  ComputerRouteInput key = computerRouteKey(c, call.ID, call.Name, call.Input);
  {
    std::lock_guard lk(mu_);
    if (auto it = computerChecks_.find(key); it != computerChecks_.end()) return it->second;
  }
  std::optional<RouteResult> out;
  if (const auto& check = core->options().ComputerCheck) out = check(c, "acp", sessionID(), call.Name, call.Input);
  std::lock_guard lk(mu_);
  computerChecks_[key] = out;
  return out;
}

bool AcpTurn::hostAllows(const base::Context& c, const std::string& callID, const std::string& tool,
                         const AcpInput& input) {
  if (!hostAsk.contains(tool) || policyOf(tool) != "ask" || !isComputerTool(tool) || !core ||
      !core->options().ComputerUse)
    return false;
  ComputerRouteInput key = computerRouteKey(c, callID, tool, input);
  {
    std::lock_guard lk(mu_);
    if (auto it = hostAllowed_.find(key); it != hostAllowed_.end()) return it->second;
  }
  const auto& needsApproval = core->options().ComputerNeedsApproval;
  bool needs = !needsApproval || needsApproval(c, sessionID(), tool, input);
  std::lock_guard lk(mu_);
  hostAllowed_[key] = !needs;
  return !needs;
}

AcpTurn::CustomAnswer AcpTurn::customTool(const base::Context& c, const std::string& callID, const std::string& tool,
                                          const AcpInput& input) {
  const std::string sid = sessionID();
  const std::string id = customToolUseID(sid, turnID, callID);
  {
    std::lock_guard lk(mu_);
    questions_[callID] = id;
  }
  json::Value in = objectOf(input);
  report({.Phase = "requested", .SessionID = sid, .InteractionID = id, .Kind = "question", .ToolName = tool,
          .ToolInput = in});
  auto r = turn->requestCustomTool(c, id, tool, in);
  report({.Phase = "ended",
          .SessionID = sid,
          .InteractionID = id,
          .Kind = "question",
          .ToolName = tool,
          .Outcome = r.Err ? "withdrawn" : "answered"});
  if (r.Err) {
    (void)turn->Emit(json::Value{{"type", "agent.tool_result"},
                                 {"tool_use_id", id},
                                 {"content", textContent(std::string(withdrawnText))},
                                 {"is_error", true}});
    return {};
  }
  CustomAnswer a{.isError = r.Result.IsError, .answered = true};
  bool first = true;
  for (const auto& b : r.Result.Content) {
    if (b.Type != "text" || b.Text.empty()) continue;
    if (!first) a.text += "\n";
    a.text += b.Text;
    first = false;
  }
  return a;
}

RouteResult AcpTurn::askUser(const base::Context& c, const std::string& callID, const AcpInput& input) {
  auto it = input.find("questions");
  if (it == input.end() || !it->second.is_array() || it->second.empty())
    return acpRefusal("invalid_tool_input", "questions is required");
  auto a = customTool(c, callID, "ask_user_question", input);
  if (!a.answered) return acpRefusal("canceled", std::string(withdrawnText));
  std::string text = a.text;
  if (text.empty())
    text = "The user gave no answer.";
  else if (!a.isError)
    text = "The user answered: " + text;
  return RouteResult{.Outcome = "executed", .Text = text, .IsError = a.isError};
}

}  // namespace qevexecutor
