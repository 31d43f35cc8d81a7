// The agent runtime's records: one runtime per client, one record per agent
// session with its ordered event outbox. Within the SDK (and its tests) only;
// handlers see AgentTurn.
//
// Lock order: AgentRuntime::mu before AgentSession::mu; the client's lock only
// inside the runtime's, when a session record is created. No lock is held
// across a handler call, a wait or a request.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/agent/agent.h"

namespace qevexecutor {

class Client;
class Signal;

namespace detail {

// Calls fn; an exception it throws becomes an error of the call.
template <class F>
auto guarded(std::string_view what, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::Errorf("qevexecutor: {} failed: {}", what, e.what());
  } catch (...) {
    return base::Errorf("qevexecutor: {} failed", what);
  }
}


// One queued event.
struct AgentOutboxEvent {
  SessionEventParams params;
  std::function<void()> onAck;
  bool terminal = false;  // a closing event of a refused turn
};

// What a start that won stores for its turn id.
struct TurnStartReceipt {
  TurnStartResult result;
  bool requireExisting = false;
};

// One turn.input waiting for room in a full queue; repeats of its input id
// wait for the same outcome.
struct TurnInputWaiter {
  TurnInputParams input;
  std::shared_ptr<Signal> decided = std::make_shared<Signal>();
  bool accepted = false;  // set under the session's lock before decided is raised
  bool settled = false;
  int requests = 0;  // the requests waiting on it
};

struct AgentRuntime;

// The identity of a compaction: what two requests must share to name the
// same operation.
struct CompactIdentity {
  std::string sessionID, operationID;
  int64_t expectedContextVersion = 0;
  std::string expectedLastInputID, model;
  friend bool operator==(const CompactIdentity&, const CompactIdentity&) = default;
};
CompactIdentity identityOf(const SessionCompactParams& p);
CompactIdentity identityOf(const SessionCompactCancelParams& p);

// The compaction in flight on a session.
struct AgentContextMaintenance {
  std::string operation;
  CompactIdentity identity;
  base::CancelFunc cancel;  // ends the operation's context
  std::shared_ptr<Signal> done = std::make_shared<Signal>();
  // Written by the operation's task before done is raised.
  std::optional<SessionCompactResult> result;
  base::Error err;
  int waiters = 0;  // requests waiting for it; guarded by the session's lock
};

// How a cancelled compaction ended, as answered.
struct ContextCancelOutcome {
  CompactIdentity identity;
  bool canceled = false;
  std::optional<SessionCompactResult> receipt;
};

struct AgentSession : std::enable_shared_from_this<AgentSession> {
  AgentSession(AgentRuntime& rt, std::string id);

  AgentRuntime& runtime;
  const std::string id;

  base::Mutex mu;
  int64_t nextSeq GUARDED_BY(mu) = 1;
  uint64_t nextID GUARDED_BY(mu) = 0;
  std::deque<AgentOutboxEvent> outbox GUARDED_BY(mu);
  base::Notify wake;
  std::shared_ptr<Signal> drained GUARDED_BY(mu);  // raised while the outbox is empty
  bool closed GUARDED_BY(mu) = false;
  bool closing GUARDED_BY(mu) = false;
  std::shared_ptr<AgentContextMaintenance> maintenance GUARDED_BY(mu);  // a compaction in progress
  std::shared_ptr<AgentTurn> turn GUARDED_BY(mu);
  uint64_t lastUsed GUARDED_BY(mu) = 0;
  bool suspended GUARDED_BY(mu) = false;
  std::shared_ptr<Signal> suspending GUARDED_BY(mu);  // present while a suspension runs
  std::map<std::string, TurnStartReceipt> results GUARDED_BY(mu);
  std::set<std::string> failedTurns GUARDED_BY(mu);
  // The sender logged a resynchronisation that left its head unchanged.
  bool warnedStuckResync GUARDED_BY(mu) = false;
  // Interactions waiting for their answer (room for one), and the ids that
  // were answered or withdrawn; the latter stay for the record's life.
  std::map<std::string, std::shared_ptr<base::Chan<InteractionResponseParams>>> pending GUARDED_BY(mu);
  std::set<std::string> answered GUARDED_BY(mu);
  // Custom tool calls waiting for their result, and the ids that are done.
  std::map<std::string, std::shared_ptr<base::Chan<AgentCustomToolResultParams>>> customTools GUARDED_BY(mu);
  std::set<std::string> customDone GUARDED_BY(mu);

  // Marks the interaction answered and sends interaction.cancel (30 s from
  // the client's root context); a failure is only logged.
  void withdraw(const std::string& interactionID, const std::string& reason);

  // ---- The outbox ----
  std::string newEventID();
  // Queues one event (encoded here, outside the lock).
  base::Error enqueueAck(const std::string& turnID, const std::string& eventID, const base::json::Value& event,
                         std::function<void()> onAck);
  // Waits until the outbox has been empty at some moment after the call.
  base::Error flush(const base::Context& ctx);
  // The sender task.
  void sendLoop();
  // Used by the sender only.
  // Resynchronisations in a row that left the same head in place.
  struct ResyncStreak {
    std::string event;
    int count = 0;
  };
  // The head of the outbox, waiting for one; nullopt once the sender ends.
  std::optional<AgentOutboxEvent> nextToSend(const base::Context& root);
  // Runs the head's acknowledgement action and takes it off the outbox.
  void delivered(const AgentOutboxEvent& head);
  // Renumbers after the platform named the sequence it expects; true when
  // the same head must pause before it goes again.
  bool resyncHead(const AgentOutboxEvent& head, int64_t expected, bool reused, const base::Error& err,
                  ResyncStreak& streak);
  void resync(int64_t expected, bool reused);
  void endTurn(const base::Error& cause, const SessionEventParams& head);

 private:
  base::Error enqueueEncoded(const std::string& turnID, const std::string& eventID, base::json::RawValue encoded,
                             std::function<void()> onAck);
  // Removes the head (it must still be the event with this id), raising
  // drained when it was the last.
  void popHead(const std::string& eventID);
};

struct AgentRuntime : std::enable_shared_from_this<AgentRuntime> {
  AgentRuntime(Client& c, std::shared_ptr<AgentHandler> h, AgentCapability cap);

  Client& client;
  const std::shared_ptr<AgentHandler> handler;
  const AgentCapability capability;
  std::atomic<uint64_t> uses{0};
  base::Mutex mu ACQUIRED_BEFORE(AgentSession::mu);
  std::map<std::string, std::shared_ptr<AgentSession>> sessions GUARDED_BY(mu);
  std::atomic<int64_t> active{0};

  base::Clock& clock() const;
  void log(std::string_view level, std::string message, base::Error err = {}) const;
  // Runs fn on a task of the client; false when the client has ended.
  bool spawn(std::function<void()> fn);

  // The record of a session; created (with its sender) when create is set.
  std::shared_ptr<AgentSession> session(const std::string& id, bool create);

  // ---- Requests ----
  base::Result<base::json::Value> turnStartRaw(const base::Context& ctx, const base::json::RawValue& raw);
  base::Result<TurnStartResult> turnStart(const base::Context& ctx, const TurnStartParams& p);
  base::Result<Ack> turnInput(const base::Context& ctx, const TurnInputParams& p);
  base::Result<TurnCancelResult> turnCancel(const base::Context& ctx, const TurnCancelParams& p);

  // ---- Turns ----
  bool acquireSlot();
  void releaseSlot() { active.fetch_sub(1); }
  void runTurn(const std::shared_ptr<AgentTurn>& turn);
  // Clears the session's turn when it is still t; gives the slot back then.
  void finishTurn(const std::shared_ptr<AgentTurn>& t);
  // Ends the turn's inputs that still wait for room and raises done.
  void closeDone(const std::shared_ptr<AgentTurn>& t);

  // How many turn.input requests of t wait for room (for tests).
  static int waitingInputs(AgentTurn& t) {
    std::lock_guard lock(t.session_->mu);
    int n = 0;
    for (auto& w : t.waitOrder_) n += w->requests;
    return n;
  }

  // ---- Interactions, custom tools, close, loss and suspension ----
  base::Result<InteractionResponseResult> interactionResponse(const base::Context& ctx,
                                                              const InteractionResponseParams& p);
  base::Result<CustomToolResultResult> customToolResult(const base::Context& ctx, const AgentCustomToolResultParams& p);
  base::Result<SessionCloseResult> sessionClose(const base::Context& ctx, const SessionCloseParams& p);
  // The client's report of sessions given up after an outage longer than the
  // lease: each known one is closed on a task of its own.
  void sessionsLost(const std::vector<std::string>& ids);
  void loseSession(const std::shared_ptr<AgentSession>& s);
  // Suspends idle sessions beyond the handler's resident limit.
  void suspendSurplus(const base::Context& ctx, const std::string& exempt);
  // The next session to suspend (its suspending signal set), or null.
  std::shared_ptr<AgentSession> claimVictim(int64_t limit, const std::string& exempt,
                                            const std::set<std::string>& failed);

  // ---- Compaction ----
  std::map<std::string, ContextCancelOutcome> contextOutcomes GUARDED_BY(mu);  // session "\0" operation
  base::Result<base::json::Value> sessionCompactRaw(const base::Context& ctx, const base::json::RawValue& raw);
  base::Result<SessionCompactResult> sessionCompact(const base::Context& ctx, const SessionCompactParams& p);
  base::Result<base::json::Value> compactCancelRaw(const base::Context& ctx, const base::json::RawValue& raw);
  base::Result<SessionCompactCancelResult> compactCancel(const base::Context& ctx, const SessionCompactCancelParams& p);
  void runCompaction(const std::shared_ptr<AgentSession>& s, const std::shared_ptr<AgentContextMaintenance>& m,
                     const base::Context& opCtx, const SessionCompactParams& p);

  // Repeats one request until it succeeds or fails for good.
  base::Error callUntilConnected(const base::Context& ctx, const std::function<base::Error(const base::Context&)>& call);

 private:
  // ---- The steps of turnStart ----
  // Browser mode, configuration and required members; whether the turn
  // requires the signed-in browser profile.
  base::Result<bool> checkTurnStart(const TurnStartParams& p) const;
  // For a known session: the stored answer for the same turn, or a refusal
  // while another turn runs (one that is ending is waited for); nothing
  // when the start goes on.
  std::optional<base::Result<TurnStartResult>> knownTurnAnswer(const base::Context& ctx, const TurnStartParams& p,
                                                               bool requireExisting) EXCLUDES(mu);
  // The turn with its context, from the client's root context.
  std::shared_ptr<AgentTurn> newTurn(const std::shared_ptr<AgentSession>& s, const TurnStartParams& p);
  // Makes the turn the session's running turn once no suspension runs;
  // nothing when placed (the turn owns the slot from then on). Otherwise
  // the answer, and the turn's context is ended.
  std::optional<base::Result<TurnStartResult>> placeTurn(const base::Context& ctx, AgentSession& s,
                                                         const std::shared_ptr<AgentTurn>& turn,
                                                         const TurnStartParams& p, bool requireExisting)
      EXCLUDES(s.mu);
  // The handler's opening; one not accepted, or whose skills' receipt does
  // not match, fails.
  base::Result<TurnStartResult> openWithHandler(const base::Context& ctx, const TurnStartParams& p);
  // A failed opening leaves no receipt and no turn.
  void abandonTurn(const std::shared_ptr<AgentTurn>& turn);
  // Stores the receipt, then runs the turn on a task (here when the client
  // has ended).
  void startTurn(AgentSession& s, const std::shared_ptr<AgentTurn>& turn, const TurnStartParams& p,
                 const TurnStartResult& res, bool requireExisting) EXCLUDES(s.mu);

  // ---- The steps of session.close ----
  // What still runs in the session ends first: a compaction, a suspension,
  // then the running turn (its end events are queued when its task ends).
  base::Error endSessionWork(const base::Context& ctx, const std::shared_ptr<AgentContextMaintenance>& m,
                             const std::shared_ptr<Signal>& suspending, const std::shared_ptr<AgentTurn>& turn);
  // What was queued goes out first, within limits; a failure is only logged.
  void flushBeforeClose(const base::Context& ctx, AgentSession& s);
  // Nothing more is queued (the sender ends once the outbox is empty) and
  // the record goes, unless a concurrent close already replaced it.
  void retireSession(const std::shared_ptr<AgentSession>& s) EXCLUDES(mu, s->mu);
  // The platform hears of the end on a task of its own.
  void reportSessionEnded(const std::string& sessionID, const std::string& reason);

  // ---- The steps of session.compact ----
  struct CompactClaim;
  // A settled session joins the same operation in flight or starts it (with
  // a slot); an earlier outcome of the operation answers instead.
  base::Result<CompactClaim> claimCompaction(const std::shared_ptr<AgentSession>& s, const SessionCompactParams& p)
      REQUIRES(mu, s->mu);
  // The operation's outcome, or the end of this request's wait.
  base::Result<SessionCompactResult> awaitCompaction(const base::Context& ctx, AgentSession& s,
                                                     const std::shared_ptr<AgentContextMaintenance>& m)
      EXCLUDES(s.mu);
};

// The runtime installed on a client (null when none).
std::shared_ptr<AgentRuntime> runtimeOf(Client& c);

}  // namespace detail
}  // namespace qevexecutor
