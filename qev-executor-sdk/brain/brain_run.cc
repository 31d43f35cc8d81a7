// Running a turn: the effective tool policy, the turn sink with its routes,
// the inputs one by one (steered into the running prompt when the brain takes
// that), and closing and suspending a session's conversation.
#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/json.h"
#include "qev-executor-sdk/brain/agent_acp_profiles.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/brain/brain_input.h"
#include "qev-executor-sdk/brain/local_route.h"
#include "qev-executor-sdk/brain/turn_sink.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/turn_ledger.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

const char* const policyNotObject = "turn.start metadata.tool_policy must be a JSON object of tool: allow|ask|deny";

int strictness(const std::string& v) {
  if (v == "deny") return 3;
  if (v == "ask") return 2;
  if (v == "allow") return 1;
  return 0;
}

// The turn's own tool policy from its metadata.
base::Result<std::map<std::string, std::string>> turnOverrides(const std::map<std::string, std::string>& meta) {
  std::map<std::string, std::string> out;
  std::string text = acpMetaValue(meta, "tool_policy");
  if (text.empty()) return out;
  auto v = json::Parse(text, 1 << 20);
  if (!v || !v->is_object()) return std::unexpected(base::New(policyNotObject));
  for (const auto& [name, value] : v->items()) {
    if (!value.is_string()) return std::unexpected(base::New(policyNotObject));
    std::string word = value.get<std::string>();
    if (word != "allow" && word != "ask" && word != "deny")
      return std::unexpected(base::Errorf("turn.start metadata.tool_policy.{} must be allow, ask or deny", name));
    out[name] = word;
  }
  return out;
}

BrainInputTurn inputTurn(AgentTurn& turn) {
  return BrainInputTurn{.SessionID = turn.SessionID(), .TurnID = turn.TurnID(), .Metadata = turn.Params().Metadata};
}

}  // namespace

BrainHost::TurnPolicy BrainHost::turnPolicy(const std::string& mode, const std::map<std::string, std::string>& overrides,
                                            const std::vector<BrainTool>& tools) const {
  TurnPolicy out;
  const std::string edits = mode == "accept_edits" ? "allow" : "ask";
  out.policy = {{"bash", "ask"}, {"read", "allow"}, {"glob", "allow"},
                {"grep", "allow"}, {"write", edits}, {"edit", edits}};
  for (const auto& [name, word] : overrides) out.policy[name] = word;
  const std::map<std::string, std::string> named = out.policy;
  for (const auto& t : tools) {
    if (!out.policy.contains(t.Name)) out.policy[t.Name] = t.Permission.empty() ? "allow" : t.Permission;
    if (t.Permission == "ask" && !named.contains(t.Name) && !opts_.ToolPolicy.contains(t.Name))
      out.hostAsk.insert(t.Name);
    if (t.Custom) out.custom.insert(t.Name);
    if (t.Platform) out.platform.insert(t.Name);
  }
  for (const auto& [name, ceiling] : opts_.ToolPolicy) {
    auto it = out.policy.find(name);
    int turnRank = it == out.policy.end() ? 0 : strictness(it->second);
    if (strictness(ceiling) > turnRank) out.policy[name] = ceiling;
  }
  return out;
}

base::Error BrainHost::RunTurn(const base::Context& ctx, AgentTurn& turn) {
  const std::string sid = turn.SessionID();
  auto rec = findSession(sid);
  if (!rec) return base::New("the agent session is not open");
  if (base::Error err = openSession(ctx, rec)) return err;
  auto ledgerRes = ledger(sid);
  if (!ledgerRes) return ledgerRes.error();
  std::shared_ptr<AcpLedger> led = *ledgerRes;

  AcpOpenPlan plan;
  std::shared_ptr<BrainSession> brain;
  std::string mode;
  {
    std::lock_guard lk(mu_);
    plan = rec->plan;
    brain = rec->brain;
    mode = rec->mode;
  }
  const auto meta = turn.Params().Metadata;
  auto model = std::make_shared<AcpRoute>(route(
      AcpRouteTurn{.SessionID = sid,
                   .TurnID = turn.TurnID(),
                   .Metadata = meta,
                   // A proxy request may still renew after the turn ended: nothing by reference.
                   .Refresh = turn.ModelTokenRefresher()},
      plan.model));
  const AcpToolTurn toolTurn = acpToolTurnOf(turn);
  AcpRouteBuilder remote = TRY(remoteToolRoute(toolTurn));
  auto overrides = TRY(turnOverrides(meta));
  TurnPolicy tp = turnPolicy(mode, overrides, plan.tools);

  auto sink = turnSink(ctx, turn, led, tp, plan);
  if (!tp.platform.empty()) sink->platformRoute = platformToolsRoute(*this, toolTurn, acpLedgerApprovals(led));
  std::shared_ptr<LocalToolRoute> local;
  if (remote) {
    sink->toolRoute = remote(acpLedgerApprovals(led));
  } else {
    local = localRoute(ctx, turn, led, tp);
    sink->toolRoute = local;
    sink->local = local;
  }
  {
    std::lock_guard lk(mu_);
    rec->turn = sink;
  }
  base::Cleanup clear([this, rec, sink] {
    std::lock_guard lk(mu_);
    if (rec->turn == sink) rec->turn = nullptr;
  });

  if (!brain) return NewAgentError("agent_unavailable", "the agent session is not open");

  AcpTurnRun run{.turn = &turn, .brain = brain, .sink = sink, .overrides = overrides, .model = model, .later = {}};
  TRY(runInputs(ctx, run, plan.skills));
  // A turn that ran to its end lets its background commands outlive it.
  if (local && !ctx.Done()) local->completed = true;
  return {};
}

std::shared_ptr<AcpTurn> BrainHost::turnSink(const base::Context& ctx, AgentTurn& turn,
                                             const std::shared_ptr<AcpLedger>& led, const TurnPolicy& tp,
                                             const AcpOpenPlan& plan) {
  auto sink = std::make_shared<AcpTurn>();
  sink->log = [this](std::string_view level, const std::string& m, const base::Error& e) { log(level, m, e); };
  sink->onInteraction = opts_.OnInteraction;
  sink->core = opts_.Core;
  sink->turn = &turn;
  sink->ctx = ctx;
  sink->ledger = led;
  sink->turnID = turn.TurnID();
  sink->platform = tp.platform;
  sink->policy = tp.policy;
  sink->hostAsk = tp.hostAsk;
  sink->custom = tp.custom;
  sink->model = plan.model;
  sink->effort = plan.effort;
  return sink;
}

std::shared_ptr<LocalToolRoute> BrainHost::localRoute(const base::Context& ctx, AgentTurn& turn,
                                                      const std::shared_ptr<AcpLedger>& led, const TurnPolicy& tp) {
  auto local = std::make_shared<LocalToolRoute>();
  local->core = opts_.Core;
  local->sessionID = turn.SessionID();
  local->turnID = turn.TurnID();
  local->ledger = led;
  local->policy = tp.policy;
  local->ctx = ctx;
  local->log = [this](std::string_view level, const std::string& m, const base::Error& e) { log(level, m, e); };
  local->allowExistingProfile = adapter_->localBrowserProfile();
  return local;
}

base::Error BrainHost::runInputs(const base::Context& ctx, AcpTurnRun& run,
                                 const std::vector<InputSkillDocument>& skills) {
  AgentTurn& turn = *run.turn;
  TRY(runInput(ctx, run, turn.Params().InputID, turn.Params().Input, skills));
  for (;;) {
    if (!run.later.empty()) {
      TurnInputParams next = std::move(run.later.front());
      run.later.pop_front();
      TRY(runInput(ctx, run, next.InputID, next.Input, {}));
      continue;
    }
    if (auto in = turn.Inputs().TryRecv()) {
      run.later.push_back(std::move(*in));
      continue;
    }
    if (turn.closeInputs()) return {};
  }
}

base::Error BrainHost::runInput(const base::Context& ctx, AcpTurnRun& run, const std::string& inputID,
                                const std::vector<AgentInputBlock>& blocks,
                                const std::vector<InputSkillDocument>& skills) {
  AcpTurn& sink = *run.sink;
  AcpLedger& led = *sink.ledger;
  if (led.inputDone(inputID)) return {};
  sink.setInput(inputID);
  BrainInput in;
  if (led.inputBegun(inputID)) {
    // A restart cut this input short: its output is recovered, not re-sent.
    std::string text = TRY(sink.recover(ctx));
    in.InputID = inputID + ":recovered";
    in.Text = std::move(text);
  } else {
    in = TRY(brainInput(ctx, *this, inputTurn(*run.turn), blocks));
    in.InputID = inputID;
    in.Skills = skills;
  }
  in.ToolPolicy = run.overrides;
  in.Effort = sink.effort;
  if (caps_.ModelCredentials == "platform") in.Model = std::make_shared<AcpRoute>(*run.model);
  std::vector<std::string> steered = TRY(prompt(ctx, run, std::move(in)));
  // Every event of the input reaches the platform before it counts as done.
  TRY(run.turn->Flush(ctx));
  for (const auto& id : steered) TRY(led.markInputDone(id));
  TRY(led.markInputDone(inputID));
  return {};
}

base::Result<std::vector<std::string>> BrainHost::prompt(const base::Context& ctx, AcpTurnRun& run, BrainInput input) {
  if (!caps_.Steering) {
    if (base::Error err = run.brain->Prompt(ctx, *run.sink, input)) return std::unexpected(err);
    return std::vector<std::string>{};
  }
  std::vector<std::string> steered;
  base::Notify stop;
  base::Error promptErr;
  {
    base::TaskGroup side(ctx);
    base::Error goErr = side.Go([&](const base::Context& sctx) {
      AgentTurnInputs& inputs = run.turn->Inputs();
      for (;;) {
        // The stop comes first: once the prompt returned, what waits stays
        // in the turn's queue for the run's own loop.
        if (stop.TryTake()) return;
        if (auto in = inputs.TryRecv()) {
          if (steer(sctx, run, *in))
            steered.push_back(in->InputID);
          else
            run.later.push_back(std::move(*in));
          continue;
        }
        auto r = base::WaitAny(sctx, {stop, inputs.Ready()});
        if (!r || *r == 0) return;
      }
    });
    promptErr = run.brain->Prompt(ctx, *run.sink, input);
    stop.Signal();
    if (!goErr) side.Wait();
  }
  if (promptErr) return std::unexpected(promptErr);
  return steered;
}

bool BrainHost::steer(const base::Context& ctx, AcpTurnRun& run, const TurnInputParams& input) {
  if (run.sink->ledger->inputDone(input.InputID)) return true;
  auto in = brainInput(ctx, *this, inputTurn(*run.turn), input.Input);
  if (!in) return false;  // it runs later as its own prompt, which reports the error
  in->InputID = input.InputID;
  in->ToolPolicy = run.overrides;
  in->Effort = run.sink->effort;
  if (caps_.ModelCredentials == "platform") in->Model = std::make_shared<AcpRoute>(*run.model);
  base::Error err = run.brain->Steer(ctx, *in);
  if (!err) return true;
  if (!base::Is(err, ErrNotSteered))
    log(LogWarn, "steering input " + input.InputID + " into the running prompt failed; it runs after it", err);
  return false;
}

base::Error BrainHost::CloseSession(const base::Context& ctx, const std::string& sessionID, const std::string&) {
  Core& core = *opts_.Core;
  core.background().killSession(sessionID);
  std::shared_ptr<AcpSession> rec;
  std::shared_ptr<BrainSession> brain;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(sessionID); it != sessions_.end()) {
      rec = it->second;
      brain = rec->brain;
      sessions_.erase(it);
    }
    suspended_.erase(sessionID);
  }
  if (brain && brain->Ready()) {
    if (base::Error err = brain->Close(ctx)) log(LogDebug, "brain session close " + sessionID, err);
  }
  core.closeLocalSession(sessionID);
  (void)detail::removeLedgerFile(ledgerPath(opts_.StateDir, sessionID));
  return {};
}

base::Error BrainHost::SuspendSession(const base::Context& ctx, const std::string& sessionID) {
  std::shared_ptr<AcpSession> rec;
  std::shared_ptr<BrainSession> brain;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(sessionID); it != sessions_.end()) {
      rec = it->second;
      if (rec->turn || rec->opening) return base::New("the session has a turn in progress");
      brain = rec->brain;
    }
  }
  if (opts_.Core->background().hasLive(sessionID))
    return base::New("the session has a command running in the background");
  std::string ref;
  if (brain) {
    ref = brain->Ref();
    if (base::Error err = brain->Suspend(ctx)) return err;
  }
  if (rec) {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(sessionID); it != sessions_.end() && it->second == rec) {
      sessions_.erase(it);
      if (!ref.empty()) suspended_[sessionID] = ref;
    }
  }
  opts_.Core->suspendLocalSession(sessionID);
  return {};
}

}  // namespace qevexecutor
