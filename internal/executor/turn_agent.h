// The turn agent: stands between the agent protocol on the executor channel
// and the local brain host. A turn.start is admitted on this computer
// (session not stopped or revoked, admitted by the service, its folder
// inside the brain's roots) and the turn runs registered in the turn
// registry and as a session call; everything else passes to the host.
//
//   auto agent = newTurnAgent(host, opts.AdmitTurn, applied.Roots, opts.Turns);
//   agent->Begin = [r](const base::Context& c, const std::string& s) { return r->beginSessionCall(c, s); };
//   TRY(qevexecutor::ServeAgent(client, agent, capability));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/executor/session_calls.h"
#include "internal/executor/turns.h"
#include "qev-executor-sdk/agent/agent.h"

namespace ostrel::executor {

// A call that came after the runner let its brain host go.
inline const base::Error ErrBrainClosed = base::New("executor: local brain closed");

// How long the service may take to admit a turn's session.
inline constexpr base::Duration turnAdmitTimeout = std::chrono::seconds(5);

class TurnAgent final : public qevexecutor::AgentHandler, public qevexecutor::AgentSessionSuspender {
 public:
  using AdmitFunc = std::function<base::Result<std::string>(const base::Context&, const std::string& sessionID)>;
  using BeginFunc = std::function<base::Result<SessionCall>(const base::Context&, const std::string& sessionID)>;

  // The host is held weakly: its owner is the runner. The executor client
  // keeps the agent runtime, and so this agent, for its whole life, while
  // the host holds the core that holds the client; a strong reference here
  // would keep all of them alive for ever.
  TurnAgent(const std::shared_ptr<qevexecutor::AgentHandler>& host, AdmitFunc admit, std::vector<std::string> roots,
            std::shared_ptr<executor::Turns> turns);

  // Set by the build before the agent is served; each may be absent.
  BeginFunc Begin;                      // the session-call gate
  std::function<void()> OnStaleRoot;    // a turn's folder lies outside the roots
  std::function<void(bool)> OnTurn;     // true when a turn starts running, false when it ends
  base::Clock* Clock = nullptr;         // the admission limit's clock; nullptr: the real one

  base::Result<qevexecutor::TurnStartResult> OpenTurn(const base::Context& ctx,
                                                      const qevexecutor::TurnStartParams& params) override;
  base::Error RunTurn(const base::Context& ctx, qevexecutor::AgentTurn& turn) override;
  base::Error CloseSession(const base::Context& ctx, const std::string& sessionID, const std::string& reason) override;
  int64_t MaxResidentSessions() override;
  base::Error SuspendSession(const base::Context& ctx, const std::string& sessionID) override;

  // Whether dir, cleaned and with its links resolved, is one of the roots or
  // below one (by relative path: a sibling "bc" of a root "b" is outside).
  bool inRoots(const std::string& dir) const;
  const std::vector<std::string>& roots() const { return roots_; }

  // Runs run under the session's gate and its running registry record; on
  // every way out OnTurn(false), the registry's end, then the gate's release.
  base::Error runGated(const base::Context& ctx, const std::string& sessionID, const std::string& turnID,
                       const std::function<base::Error(const base::Context&)>& run);

 private:
  // The host, or ErrBrainClosed once its owner let it go.
  base::Result<std::shared_ptr<qevexecutor::AgentHandler>> host() const;

  std::weak_ptr<qevexecutor::AgentHandler> host_;
  AdmitFunc admit_;
  std::vector<std::string> roots_;  // cleaned, links resolved
  std::shared_ptr<executor::Turns> turns_;
};

std::shared_ptr<TurnAgent> newTurnAgent(std::shared_ptr<qevexecutor::AgentHandler> host, TurnAgent::AdmitFunc admit,
                                        const std::vector<std::string>& roots, std::shared_ptr<executor::Turns> turns);

// What a failed admission answers: an executor-channel error unchanged; a
// deadline (the error's, or the admission context's) -32004; anything else
// -32011; both with reason "retry_later".
base::Error turnRefusal(const base::Context& ctx, const base::Error& err);

}  // namespace ostrel::executor
