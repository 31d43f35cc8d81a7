// The agent runtime's requests: turn.start (with its receipts, slots and
// input skills), turn.input and turn.cancel, and the turn's own task.
#include "qev-executor-sdk/agent/agent_runtime.h"

#include <exception>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/client_impl.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

constexpr size_t InputQueueRoom = 16;
constexpr size_t MaxInputSkills = 10;
constexpr size_t MaxSkillNameBytes = 255;
constexpr size_t MaxSkillBodyBytes = 65536;
constexpr size_t MaxSkillBodiesBytes = 262144;

const char* const MsgInvalidInputSkills = "invalid input_skills";
const char* const MsgReceiptEffectiveOnly = "input_skill_receipt is effective-only";
const char* const MsgTurnRunning = "a turn is already running; use turn.input";
const char* const MsgExistingProfile =
    "Your signed-in Chrome is available only to an admitted agent on this computer.";

base::Error invalidInputSkills() { return NewRPCError(base::rpc::InvalidParams, MsgInvalidInputSkills); }

base::Error existingProfileRefusal() {
  return NewRPCError(base::rpc::executor::CapabilityUnavailable, MsgExistingProfile,
                     JSONRPCErrorData{.Capability = "browser_existing_profile",
                                      .Reason = "browser_existing_profile_unavailable"});
}

std::string metadataOf(const TurnStartParams& p, const char* key) {
  auto it = p.Metadata.find(key);
  return it == p.Metadata.end() ? std::string() : it->second;
}

bool handsAreRemote(const TurnStartParams& p) {
  return !metadataOf(p, "tools_mcp_url").empty() || !metadataOf(p, "tools_mcp_token").empty();
}

bool isBlank(std::string_view s) { return base::TrimSpaceASCII(s).empty(); }

// prefix followed by 1 to 124 of [a-zA-Z0-9_-].
bool matchesID(std::string_view s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  std::string_view rest = s.substr(prefix.size());
  if (rest.empty() || rest.size() > 124) return false;
  for (char c : rest) {
    bool ok = base::IsAlnumASCII(c) || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool runtimeHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!(base::IsDigitASCII(c) || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

using detail::guarded;

// The typed request adapter: lenient decoding into P (a failure answers
// -32602 "invalid params: ..."), then the handler, then R's encoding.
template <class P, class R>
RequestHandler decodeThen(std::function<base::Result<R>(const base::Context&, const P&)> fn) {
  return [fn = std::move(fn)](const base::Context& ctx, const json::RawValue& raw) -> base::Result<json::Value> {
    P params;
    base::Error err;
    if (raw.empty()) {
      err = base::New("params are missing");
    } else if (auto v = raw.Parse(MaxChannelMessage); !v) {
      err = v.error();
    } else {
      err = DecodeJSON(*v, params);
    }
    if (err) return NewRPCError(base::rpc::InvalidParams, "invalid params: " + err.message());
    base::Result<R> out = guarded("handler", [&]() -> base::Result<R> { return fn(ctx, params); });
    if (!out) return out.error();
    return ToJSON(*out);
  };
}

}  // namespace

Client* AgentClientFrom(const base::Context& ctx) {
  const AgentClientKey* k = ctx.Value<AgentClientKey>();
  return k ? k->C : nullptr;
}

// ---- Input skills ----

base::Error validateInputSkillDocuments(const std::vector<InputSkillDocument>& docs) {
  if (docs.size() > MaxInputSkills) return invalidInputSkills();
  size_t total = 0;
  std::set<std::string> ids;
  for (const auto& d : docs) {
    if (!matchesID(d.SkillID, "skl_") || !matchesID(d.RevisionID, "skr_") || !runtimeHex64(d.BodySHA256))
      return invalidInputSkills();
    if (isBlank(d.Name) || d.Name.size() > MaxSkillNameBytes) return invalidInputSkills();
    if (isBlank(d.Body) || d.Body.size() > MaxSkillBodyBytes) return invalidInputSkills();
    total += d.Body.size();
    if (total > MaxSkillBodiesBytes) return invalidInputSkills();
    if (!ids.insert(d.SkillID).second) return invalidInputSkills();
  }
  return {};
}

base::Error validateInputSkillReceipt(const TurnStartParams& params, const TurnStartResult& result) {
  const std::vector<InputSkillDocument>* selected = params.Config ? &params.Config->InputSkills : nullptr;
  bool haveSelected = selected && !selected->empty();
  const auto& receipt = result.Effective.InputSkillReceipt_;
  if (!haveSelected && !receipt) return {};
  if (!receipt || receipt->InputID != params.InputID || !haveSelected || receipt->Skills.size() != selected->size())
    return invalidInputSkills();
  for (size_t i = 0; i < selected->size(); i++) {
    const auto& d = (*selected)[i];
    const auto& r = receipt->Skills[i];
    if (r.SkillID != d.SkillID || r.RevisionID != d.RevisionID || r.BodySHA256 != d.BodySHA256)
      return invalidInputSkills();
  }
  return {};
}

base::Result<std::optional<InputSkillReceipt>> inputSkillReceipt(const std::string& inputID,
                                                                 const std::vector<InputSkillDocument>& docs) {
  if (docs.empty()) return std::optional<InputSkillReceipt>();
  InputSkillReceipt r{.InputID = inputID};
  for (const auto& d : docs) {
    auto digest = base::crypto::Sha256(d.Body);
    std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    if (hex != d.BodySHA256)
      return NewRPCError(base::rpc::InvalidParams,
                         "invalid params: input skill " + d.SkillID + " body does not match its body_sha256");
    r.Skills.push_back({.SkillID = d.SkillID, .RevisionID = d.RevisionID, .BodySHA256 = d.BodySHA256});
  }
  return std::optional<InputSkillReceipt>(std::move(r));
}

// ---- AgentTurn ----

AgentTurn::AgentTurn(std::shared_ptr<detail::AgentSession> s, TurnStartParams p)
    : session_(std::move(s)), params_(std::move(p)), done_(std::make_shared<Signal>()) {
  seen_.insert(params_.InputID);
}

AgentTurn::~AgentTurn() = default;

const std::string& AgentTurn::SessionID() const { return session_->id; }

std::string AgentTurn::NewEventID() { return session_->newEventID(); }

base::Result<std::string> AgentTurn::Emit(const json::Value& event) { return EmitWithID(NewEventID(), event); }

base::Result<std::string> AgentTurn::EmitWithID(const std::string& eventID, const json::Value& event) {
  if (ended_.load()) return std::unexpected(ErrTurnEnded);
  if (base::Error err = session_->enqueueAck(params_.TurnID, eventID, event, nullptr)) return std::unexpected(err);
  return eventID;
}

base::Error AgentTurn::emitAcked(const json::Value& event, std::function<void()> onAck) {
  return emitAckedWithID(NewEventID(), event, std::move(onAck));
}

base::Error AgentTurn::emitAckedWithID(const std::string& eventID, const json::Value& event,
                                       std::function<void()> onAck) {
  if (ended_.load()) return ErrTurnEnded;
  return session_->enqueueAck(params_.TurnID, eventID, event, std::move(onAck));
}

void AgentTurn::Delta(const std::string& eventID, const std::string& eventType, int64_t index,
                      const std::string& text) {
  auto& rt = session_->runtime;
  SessionEventDeltaParams p{.SessionID = session_->id,
                            .TurnID = params_.TurnID,
                            .EventID = eventID,
                            .EventType = eventType,
                            .Index = index,
                            .Text = text};
  if (base::Error err = rt.client.Notify(rt.client.RootContext(), Notifications.SessionEventDelta.Name, ToJSON(p)))
    rt.log(LogDebug, "session.event_delta dropped", err);
}

base::Error AgentTurn::Flush(const base::Context& ctx) { return session_->flush(ctx); }

base::Result<ModelTokenRefreshResult> AgentTurn::RefreshModelToken(const base::Context& ctx) {
  return session_->runtime.client.RefreshModelToken(ctx, session_->id, params_.TurnID);
}

base::Result<ToolsTokenRefreshResult> AgentTurn::RefreshToolsToken(const base::Context& ctx) {
  return session_->runtime.client.RefreshToolsToken(ctx, session_->id, params_.TurnID);
}

std::function<base::Result<ModelTokenRefreshResult>(const base::Context&)> AgentTurn::ModelTokenRefresher() const {
  return [s = session_, turnID = params_.TurnID](const base::Context& ctx) {
    return s->runtime.client.RefreshModelToken(ctx, s->id, turnID);
  };
}

std::function<base::Result<ToolsTokenRefreshResult>(const base::Context&)> AgentTurn::ToolsTokenRefresher() const {
  return [s = session_, turnID = params_.TurnID](const base::Context& ctx) {
    return s->runtime.client.RefreshToolsToken(ctx, s->id, turnID);
  };
}

bool AgentTurn::closeInputs() {
  std::lock_guard lock(session_->mu);
  if (!queue_.empty() || !waitOrder_.empty()) return false;
  inputsClosed_ = true;
  return true;
}

std::optional<TurnInputParams> AgentTurnInputs::TryRecv() {
  auto& s = *turn_.session_;
  std::lock_guard lock(s.mu);
  if (turn_.queue_.empty()) return std::nullopt;
  TurnInputParams in = std::move(turn_.queue_.front());
  turn_.queue_.pop_front();
  // Room freed: the longest-waiting input takes it.
  if (!turn_.waitOrder_.empty()) {
    auto w = std::move(turn_.waitOrder_.front());
    turn_.waitOrder_.pop_front();
    turn_.waiting_.erase(w->input.InputID);
    turn_.queue_.push_back(w->input);
    w->accepted = true;
    w->settled = true;
    w->decided->Raise();
  }
  if (!turn_.queue_.empty()) ready_.Signal();
  return in;
}

base::Result<TurnInputParams> AgentTurnInputs::Recv(const base::Context& ctx) {
  for (;;) {
    if (auto in = TryRecv()) return std::move(*in);
    if (base::Error err = ready_.Wait(ctx)) return std::unexpected(err);
  }
}

// ---- ServeAgent ----

base::Error ServeAgent(Client& client, std::shared_ptr<AgentHandler> handler, AgentCapability capability) {
  // Kept whole: one handler registration per method, a table in code.
  if (!handler) return base::New("qevexecutor: ServeAgent needs a handler");
  capability.Enabled = true;
  if (capability.ContextMaintenance && !dynamic_cast<AgentSessionCompactor*>(handler.get())) {
    capability.ContextMaintenance = false;
    if (client.options().OnLog)
      client.options().OnLog(
          LogEvent{.Level = std::string(LogWarn), .Message = "context maintenance requires AgentSessionCompactor; capability withheld"});
  }
  auto rt = std::make_shared<detail::AgentRuntime>(client, std::move(handler), capability);
  json::Value advertised = ToJSON(rt->capability);
  client.AttachAgent([advertised] { return advertised; }, rt);
  std::weak_ptr<detail::AgentRuntime> weak = rt;
  client.OnRequest("turn.start", [weak](const base::Context& ctx, const json::RawValue& raw) -> base::Result<json::Value> {
    auto r = weak.lock();
    if (!r) return ErrClientStopped;
    return r->turnStartRaw(ctx, raw);
  });
  client.OnRequest("turn.input", decodeThen<TurnInputParams, Ack>([weak](const base::Context& ctx, const TurnInputParams& p) -> base::Result<Ack> {
    auto r = weak.lock();
    if (!r) return std::unexpected(ErrClientStopped);
    return r->turnInput(ctx, p);
  }));
  client.OnRequest("turn.cancel", decodeThen<TurnCancelParams, TurnCancelResult>([weak](const base::Context& ctx, const TurnCancelParams& p) -> base::Result<TurnCancelResult> {
    auto r = weak.lock();
    if (!r) return TurnCancelResult{};
    return r->turnCancel(ctx, p);
  }));
  client.OnRequest("interaction.response",
                   decodeThen<InteractionResponseParams, InteractionResponseResult>(
                       [weak](const base::Context& ctx, const InteractionResponseParams& p)
                           -> base::Result<InteractionResponseResult> {
                         auto r = weak.lock();
                         if (!r) return InteractionResponseResult{};
                         return r->interactionResponse(ctx, p);
                       }));
  client.OnRequest("agent.custom_tool_result",
                   decodeThen<AgentCustomToolResultParams, CustomToolResultResult>(
                       [weak](const base::Context& ctx, const AgentCustomToolResultParams& p)
                           -> base::Result<CustomToolResultResult> {
                         auto r = weak.lock();
                         if (!r) return CustomToolResultResult{};
                         return r->customToolResult(ctx, p);
                       }));
  client.OnRequest("session.close", decodeThen<SessionCloseParams, SessionCloseResult>(
                                        [weak](const base::Context& ctx, const SessionCloseParams& p)
                                            -> base::Result<SessionCloseResult> {
                                          auto r = weak.lock();
                                          if (!r) return std::unexpected(ErrClientStopped);
                                          return r->sessionClose(ctx, p);
                                        }));
  client.OnRequest("session.compact", [weak](const base::Context& ctx, const json::RawValue& raw) -> base::Result<json::Value> {
    auto r = weak.lock();
    if (!r) return ErrClientStopped;
    return guarded("session.compact", [&] { return r->sessionCompactRaw(ctx, raw); });
  });
  client.OnRequest("session.compact_cancel", [weak](const base::Context& ctx, const json::RawValue& raw) -> base::Result<json::Value> {
    auto r = weak.lock();
    if (!r) return ErrClientStopped;
    return guarded("session.compact_cancel", [&] { return r->compactCancelRaw(ctx, raw); });
  });
  client.OnSessionsLost([weak](const std::vector<std::string>& ids) {
    if (auto r = weak.lock()) r->sessionsLost(ids);
  });
  return {};
}

namespace detail {

std::shared_ptr<AgentRuntime> runtimeOf(Client& c) { return std::static_pointer_cast<AgentRuntime>(c.AgentRuntime()); }

AgentRuntime::AgentRuntime(Client& c, std::shared_ptr<AgentHandler> h, AgentCapability cap)
    : client(c), handler(std::move(h)), capability(std::move(cap)) {}

base::Clock& AgentRuntime::clock() const { return ClientImpl::Of(client).TimerClock(); }

void AgentRuntime::log(std::string_view level, std::string message, base::Error err) const {
  if (client.options().OnLog)
    client.options().OnLog(LogEvent{.Level = std::string(level), .Message = std::move(message), .Err = err});
}

bool AgentRuntime::spawn(std::function<void()> fn) { return ClientImpl::Of(client).Spawn(std::move(fn)); }

std::shared_ptr<AgentSession> AgentRuntime::session(const std::string& id, bool create) {
  std::shared_ptr<AgentSession> s;
  {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it != sessions.end()) return it->second;
    if (!create) return nullptr;
    s = std::make_shared<AgentSession>(*this, id);
    {
      std::lock_guard sl(s->mu);
      s->lastUsed = ++uses;
    }
    sessions.emplace(id, s);
    client.AddSession(id);
  }
  auto self = shared_from_this();
  if (!spawn([self, s] { s->sendLoop(); })) log(LogWarn, "session " + id + ": event sender not started; client ended");
  return s;
}

bool AgentRuntime::acquireSlot() {
  int64_t limit = capability.MaxSessions;
  int64_t cur = active.load();
  for (;;) {
    if (limit > 0 && cur >= limit) return false;
    if (active.compare_exchange_weak(cur, cur + 1)) return true;
  }
}

// ---- turn.start ----

base::Result<json::Value> AgentRuntime::turnStartRaw(const base::Context& ctx, const json::RawValue& raw) {
  // The skill keys are checked on the raw config before anything else.
  std::vector<json::RawMember> top;
  if (!raw.empty()) {
    auto members = json::SplitObject(raw.bytes());
    if (!members) {
      if (!raw.IsNull()) return invalidInputSkills();
    } else {
      top = std::move(*members);
    }
  }
  if (const json::RawValue* config = json::FindMember(top, "config"); config && !config->IsNull()) {
    auto cfg = json::SplitObject(config->bytes());
    if (!cfg) return invalidInputSkills();
    for (const auto& m : *cfg) {
      if (base::EqualFoldASCII(m.Key, "input_skill_receipt"))
        return NewRPCError(base::rpc::InvalidParams, MsgReceiptEffectiveOnly);
    }
    if (const json::RawValue* skills = json::FindMember(*cfg, "input_skills")) {
      auto v = skills->Parse(MaxChannelMessage);
      if (!v || !v->is_array() || v->empty()) return invalidInputSkills();
      std::vector<InputSkillDocument> docs;
      for (const auto& item : *v) {
        InputSkillDocument d;
        if (!item.is_object() || DecodeJSONStrict(item, d)) return invalidInputSkills();
        docs.push_back(std::move(d));
      }
      if (validateInputSkillDocuments(docs)) return invalidInputSkills();
    }
  }
  return decodeThen<TurnStartParams, TurnStartResult>(
      [this](const base::Context& c, const TurnStartParams& p) { return turnStart(c, p); })(ctx, raw);
}

namespace {
base::Result<TurnStartResult> replay(const TurnStartReceipt& rec, const TurnStartParams& p, bool requireExisting) {
  if (requireExisting && !rec.requireExisting)
    return NewRPCError(base::rpc::executor::Conflict, "this turn already started without a required browser mode");
  if (rec.requireExisting && handsAreRemote(p)) return existingProfileRefusal();
  if (base::Error err = validateInputSkillReceipt(p, rec.result)) return err;
  return rec.result;
}
}  // namespace

base::Result<bool> AgentRuntime::checkTurnStart(const TurnStartParams& p) const {
  bool requireExisting = false;
  if (auto it = p.Metadata.find("browser_mode"); it != p.Metadata.end()) {
    if (it->second != "existing_profile")
      return NewRPCError(base::rpc::InvalidParams, "unsupported turn.start metadata.browser_mode");
    requireExisting = true;
    if (!capability.BrowserExistingProfile || handsAreRemote(p)) return existingProfileRefusal();
  }
  if (p.Config) {
    if (p.Config->InputSkillReceipt_) return NewRPCError(base::rpc::InvalidParams, MsgReceiptEffectiveOnly);
    if (base::Error err = validateInputSkillDocuments(p.Config->InputSkills)) return err;
    if (!p.Config->InputSkills.empty() && !capability.InputSkills)
      return NewRPCError(base::rpc::executor::CapabilityUnavailable, "input_skills is not supported");
  }
  if (p.SessionID.empty() || p.TurnID.empty() || p.Input.empty())
    return NewRPCError(base::rpc::InvalidParams, "session_id, turn_id and input are required");
  return requireExisting;
}

std::optional<base::Result<TurnStartResult>> AgentRuntime::knownTurnAnswer(const base::Context& ctx,
                                                                           const TurnStartParams& p,
                                                                           bool requireExisting) {
  auto s = session(p.SessionID, false);
  if (!s) return std::nullopt;
  std::optional<TurnStartReceipt> rec;
  std::shared_ptr<AgentTurn> cur;
  {
    std::lock_guard lock(s->mu);
    if (auto it = s->results.find(p.TurnID); it != s->results.end()) rec = it->second;
    cur = s->turn;
  }
  if (rec) return replay(*rec, p, requireExisting);
  if (!cur) return std::nullopt;
  if (!cur->Ended()) return NewRPCError(base::rpc::executor::Conflict, MsgTurnRunning);
  if (base::Error err = cur->done_->Wait(ctx)) return err;
  return std::nullopt;
}

std::shared_ptr<AgentTurn> AgentRuntime::newTurn(const std::shared_ptr<AgentSession>& s, const TurnStartParams& p) {
  auto turn = std::shared_ptr<AgentTurn>(new AgentTurn(s, p));
  auto [abortCtx, abort] = base::WithCancelCause(client.RootContext());
  base::Context tctx = abortCtx;
  base::CancelFunc stopTimer = [] {};
  if (p.DeadlineMS > 0) std::tie(tctx, stopTimer) = base::WithTimeout(abortCtx, CloudMillis(p.DeadlineMS), clock());
  turn->ctx_ = tctx;
  turn->abort_ = abort;
  turn->cancel_ = [abort, stopTimer] {
    stopTimer();
    abort({});
  };
  return turn;
}

std::optional<base::Result<TurnStartResult>> AgentRuntime::placeTurn(const base::Context& ctx, AgentSession& s,
                                                                     const std::shared_ptr<AgentTurn>& turn,
                                                                     const TurnStartParams& p, bool requireExisting) {
  for (;;) {
    std::shared_ptr<Signal> suspending;
    std::optional<TurnStartReceipt> rec;
    {
      std::lock_guard lock(s.mu);
      if (s.suspending) {
        suspending = s.suspending;
      } else if (auto it = s.results.find(p.TurnID); it != s.results.end()) {
        rec = it->second;
      } else if (!s.turn && !s.maintenance && !s.closing && !s.closed) {
        s.turn = turn;
        s.suspended = false;
        s.lastUsed = ++uses;
        return std::nullopt;
      }
    }
    if (suspending) {
      if (base::Error err = suspending->Wait(ctx)) {
        turn->cancel_();
        return err;
      }
      continue;
    }
    turn->cancel_();
    if (rec) return replay(*rec, p, requireExisting);
    return NewRPCError(base::rpc::executor::Conflict, MsgTurnRunning);  // the session is busy
  }
}

base::Result<TurnStartResult> AgentRuntime::openWithHandler(const base::Context& ctx, const TurnStartParams& p) {
  base::Context openCtx = base::WithValue(ctx, AgentClientKey{&client});
  base::Result<TurnStartResult> res =
      guarded("OpenTurn", [&]() -> base::Result<TurnStartResult> { return handler->OpenTurn(openCtx, p); });
  if (res && !res->Accepted) res = std::unexpected(NewRPCError(base::rpc::executor::Busy, "turn not accepted"));
  if (res) {
    if (base::Error err = validateInputSkillReceipt(p, *res)) res = std::unexpected(err);
  }
  return res;
}

void AgentRuntime::abandonTurn(const std::shared_ptr<AgentTurn>& turn) {
  turn->ended_.store(true);
  finishTurn(turn);
  turn->cancel_();
  closeDone(turn);
}

void AgentRuntime::startTurn(AgentSession& s, const std::shared_ptr<AgentTurn>& turn, const TurnStartParams& p,
                             const TurnStartResult& res, bool requireExisting) {
  {
    std::lock_guard lock(s.mu);
    s.results[p.TurnID] = TurnStartReceipt{.result = res, .requireExisting = requireExisting};
  }
  auto self = shared_from_this();
  if (!spawn([self, turn] { self->runTurn(turn); })) runTurn(turn);  // the client ended: end the turn here
}

base::Result<TurnStartResult> AgentRuntime::turnStart(const base::Context& ctx, const TurnStartParams& p) {
  const bool requireExisting = TRY(checkTurnStart(p));
  if (auto answer = knownTurnAnswer(ctx, p, requireExisting)) return std::move(*answer);
  // A turn slot; every way out until the turn is placed gives it back.
  if (!acquireSlot()) return NewRPCError(base::rpc::executor::Busy, "executor_busy");
  base::Cleanup giveSlotBack([this] { releaseSlot(); });
  auto s = session(p.SessionID, true);
  auto turn = newTurn(s, p);
  if (auto answer = placeTurn(ctx, *s, turn, p, requireExisting)) return std::move(*answer);
  giveSlotBack.Cancel();  // the turn owns the slot now; finishTurn gives it back
  suspendSurplus(ctx, p.SessionID);
  base::Result<TurnStartResult> res = openWithHandler(ctx, p);
  if (!res) {
    abandonTurn(turn);
    return res;
  }
  res->TurnID = p.TurnID;
  startTurn(*s, turn, p, *res, requireExisting);
  return res;
}

void AgentRuntime::runTurn(const std::shared_ptr<AgentTurn>& turn) {
  auto& s = *turn->session_;
  const std::string& turnID = turn->params_.TurnID;
  auto queue = [&](const json::Value& event) {
    if (base::Error err = s.enqueueAck(turnID, s.newEventID(), event, nullptr))
      log(LogWarn, "session " + s.id + ": turn " + turnID + " end event not queued", err);
  };
  queue(SessionStatusRunningEvent());
  base::Error err = guarded("RunTurn", [&]() -> base::Error { return handler->RunTurn(turn->ctx_, *turn); });
  turn->ended_.store(true);
  std::string outcome = "completed";
  if (turn->ctx_.Done()) {
    if (base::Is(turn->ctx_.Err(), base::DeadlineExceeded)) {
      queue(SessionErrorEvent("timeout", "turn deadline_ms exceeded"));
      outcome = "failed";
    } else {
      outcome = "canceled";
    }
  } else if (err) {
    std::string type = "agent_error";
    if (const auto* ae = base::As<AgentError>(err); ae && !ae->Code.empty()) type = ae->Code;
    queue(SessionErrorEvent(type, err.message()));
    outcome = "failed";
  }
  queue(SessionStatusIdleEvent("end_turn", outcome));
  finishTurn(turn);
  turn->cancel_();
  closeDone(turn);
}

void AgentRuntime::finishTurn(const std::shared_ptr<AgentTurn>& t) {
  auto& s = *t->session_;
  bool mine = false;
  {
    std::lock_guard lock(s.mu);
    if (s.turn == t) {
      s.turn.reset();
      s.lastUsed = ++uses;
      mine = true;
    }
  }
  if (mine) releaseSlot();
}

void AgentRuntime::closeDone(const std::shared_ptr<AgentTurn>& t) {
  std::deque<std::shared_ptr<TurnInputWaiter>> waiting;
  {
    std::lock_guard lock(t->session_->mu);
    waiting.swap(t->waitOrder_);
    t->waiting_.clear();
    for (auto& w : waiting) w->settled = true;
  }
  for (auto& w : waiting) w->decided->Raise();
  t->done_->Raise();
}

// ---- turn.input and turn.cancel ----

base::Result<Ack> AgentRuntime::turnInput(const base::Context& ctx, const TurnInputParams& p) {
  auto s = session(p.SessionID, false);
  if (!s) return NewRPCError(base::rpc::executor::SessionNotActive, "session_not_active");
  std::shared_ptr<TurnInputWaiter> waiter;
  std::shared_ptr<AgentTurn> turn;
  {
    std::lock_guard lock(s->mu);
    turn = s->turn;
    if (!turn || turn->params_.TurnID != p.TurnID || turn->Ended() || turn->inputsClosed_)
      return NewRPCError(base::rpc::executor::Conflict, "turn is not running; start a new turn");
    if (turn->seen_.contains(p.InputID)) {
      // A repeat: acknowledged again, or, while the first still waits for
      // room, answered as the first will be.
      auto it = turn->waiting_.find(p.InputID);
      if (it == turn->waiting_.end()) return Ack{.Accepted = true};
      waiter = it->second;
    } else {
      const auto& cfg = turn->params_.Config;
      if (cfg && !cfg->InputSkills.empty())
        return NewRPCError(base::rpc::executor::Conflict, "selected-skill input requires its own turn");
      turn->seen_.insert(p.InputID);
      if (turn->queue_.size() < InputQueueRoom && turn->waitOrder_.empty()) {
        turn->queue_.push_back(p);
        turn->inputs_.ready_.Signal();
        return Ack{.Accepted = true};
      }
      waiter = std::make_shared<TurnInputWaiter>();
      waiter->input = p;
      turn->waiting_[p.InputID] = waiter;
      turn->waitOrder_.push_back(waiter);
    }
    waiter->requests++;
  }
  if (base::Error err = waiter->decided->Wait(ctx)) return err;
  bool accepted;
  {
    std::lock_guard lock(s->mu);
    accepted = waiter->accepted;
  }
  if (!accepted) return NewRPCError(base::rpc::executor::Conflict, "turn ended; start a new turn");
  return Ack{.Accepted = true};
}

base::Result<TurnCancelResult> AgentRuntime::turnCancel(const base::Context&, const TurnCancelParams& p) {
  auto s = session(p.SessionID, false);
  if (!s) return TurnCancelResult{};
  std::shared_ptr<AgentTurn> turn;
  {
    std::lock_guard lock(s->mu);
    turn = s->turn;
  }
  if (!turn || turn->params_.TurnID != p.TurnID || turn->Ended()) return TurnCancelResult{};
  turn->cancel_();
  return TurnCancelResult{.Canceled = true};
}

}  // namespace detail
}  // namespace qevexecutor
