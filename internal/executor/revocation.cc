// Session revocation: the session-call gate, the per-session file-commit
// lock, session.revoke and the grant-expiry watch.
#include <re2/re2.h>

#include "base/cleanup.h"
#include "base/json.h"
#include "base/rpc_codes.h"
#include "base/sync.h"
#include "internal/executor/patterns.h"
#include "internal/executor/runner.h"
#include "internal/executor/session_calls.h"
#include "internal/executor/turns.h"
#include "internal/files/write.h"
#include "internal/obs/redact.h"
#include "internal/store/grants.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::executor {

namespace {

// A commit of the session's files, under its lock, refused once the session
// is revoked.
base::Error commitChecked(SessionCalls& calls, store::DB& db, const base::Context& ctx, const std::string& id,
                          const std::function<base::Error()>& commit) {
  return calls.withFileLock(ctx, id, [&]() -> base::Error {
    auto revoked = store::SessionRevoked(db, ctx, id);
    if (!revoked) return revoked.error();
    if (*revoked) return errStopped();
    return commit();
  });
}

}  // namespace

// ---- SessionCalls ----

std::vector<std::shared_ptr<SessionCalls::Call>> SessionCalls::cancel(std::string_view sessionID) {
  std::vector<std::shared_ptr<Call>> out;
  std::lock_guard lk(mu);
  auto it = byID.find(sessionID);
  if (it == byID.end()) return out;
  for (auto& [key, c] : it->second) {
    c->cancel();
    out.push_back(c);
  }
  return out;
}

base::Error SessionCalls::withFileLock(const base::Context& ctx, const std::string& sessionID,
                                       const std::function<base::Error()>& fn) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    std::shared_ptr<qevexecutor::Signal> holder;
    auto mine = std::make_shared<qevexecutor::Signal>();
    {
      std::lock_guard lk(mu);
      auto it = fileCommits.find(sessionID);
      if (it == fileCommits.end()) {
        fileCommits.emplace(sessionID, mine);
      } else {
        holder = it->second;
      }
    }
    if (!holder) {
      base::Error err = fn();
      std::lock_guard lk(mu);
      fileCommits.erase(sessionID);
      mine->Raise();
      return err;
    }
    if (base::Error err = holder->Wait(ctx)) return err;
  }
}

// ---- The gate ----

base::Result<SessionCall> Runner::beginSessionCall(const base::Context& ctx, const std::string& sessionID) {
  // Without a database no revocation can be recorded: nothing to check.
  if (!opts_.StopRevokedSession || !opts_.Store) return SessionCall{.Ctx = ctx, .Release = [] {}};
  auto calls = sessionCalls_;
  std::shared_ptr<SessionCalls::Call> c;
  uint64_t key = 0;
  base::Context callCtx;
  {
    std::lock_guard lk(calls->mu);
    auto revoked = store::SessionRevoked(*opts_.Store, ctx, sessionID);
    if (!revoked) return revoked.error();
    if (*revoked) return errStopped();
    auto [cctx, cancel] = base::WithCancel(ctx);
    c = std::make_shared<SessionCalls::Call>();
    c->cancel = cancel;
    key = ++calls->last;
    calls->byID[sessionID][key] = c;
    // The files module's commits made under this call run through the
    // session's commit lock and check.
    callCtx = files::WithCommit(cctx, [calls, db = opts_.Store, sessionID](const base::Context& commitCtx,
                                                                            const files::CommitAction& commit) {
      return commitChecked(*calls, *db, commitCtx, sessionID, commit);
    });
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto release = [calls, c, key, sessionID, once] {
    if (once->exchange(true)) return;
    c->cancel();
    std::lock_guard lk(calls->mu);
    auto it = calls->byID.find(sessionID);
    if (it != calls->byID.end()) {
      it->second.erase(key);
      if (it->second.empty()) calls->byID.erase(it);
    }
    c->done->Raise();
  };
  return SessionCall{.Ctx = callCtx, .Release = std::move(release)};
}

base::Error Runner::commitSessionFile(const base::Context& ctx, const std::string& sessionID,
                                      const std::function<base::Error()>& commit) {
  // Installed only with a database and the stop hook.
  if (!opts_.Store) return commit();
  return commitChecked(*sessionCalls_, *opts_.Store, ctx, sessionID, commit);
}

// ---- Revocation ----

base::Error Runner::revoke(const base::Context& ctx, const std::string& sessionID) {
  auto [rctx, cancel] = base::WithTimeout(ctx, wait(opts_.RevocationBudget, revocationBudget), clock());
  base::Cleanup cancelAtEnd([&cancel] { cancel(); });
  // From here every gate check and every commit of the session sees it
  // revoked; a commit that holds the lock finishes first.
  TRY(sessionCalls_->withFileLock(rctx, sessionID,
                                  [&] { return store::RevokeSession(*opts_.Store, rctx, sessionID); }));
  auto calls = sessionCalls_->cancel(sessionID);
  TRY(opts_.StopRevokedSession(rctx, sessionID));
  for (const auto& c : calls) TRY(c->done->Wait(rctx));
  return {};
}

base::Result<base::json::Value> Runner::revokeSession(const base::Context& ctx, const qevexecutor::Request& req) {
  auto invalid = [] { return qevexecutor::NewRPCError(base::rpc::InvalidParams, "invalid session ID"); };
  std::string id;
  {
    auto v = req.Params.Parse(64 << 10);
    if (!v || !v->is_object()) return invalid();
    base::json::Fields f(*v);
    f.Require("session_id", id);
    if (f.Strict()) return invalid();
  }
  if (!re2::RE2::FullMatch(id, revocationSessionID())) return invalid();
  TRY(revoke(ctx, id));
  return base::json::Value{{"session_id", id}, {"revoked", true}};
}

void Runner::watchGrantExpiry(const base::Context& ctx) {
  if (!opts_.Store || !opts_.StopRevokedSession) return;
  base::Duration every = wait(opts_.GrantExpiryEvery, grantExpiryCheckEvery);
  base::Timer tick(clock());
  for (;;) {
    // The next tick is armed after a check ends: a slow one delays it.
    tick.Reset(every);
    if (!base::WaitAny(ctx, {tick})) return;
    stopExpiredSessions(ctx);
  }
}

void Runner::stopExpiredSessions(const base::Context& ctx) {
  auto ids = store::ExpiredSessionsToStop(*opts_.Store, ctx, clock().Now());
  if (!ids) {
    log_.Warn("grant expiry check failed", {{"event", "grant_expired"}, {"cause", obs::ErrKind(ids.error())}});
    return;
  }
  for (const auto& id : *ids) {
    if (base::Error err = revoke(ctx, id)) {
      log_.Warn("grant expired; stop incomplete",
                {{"event", "grant_expired"}, {"session_id", id}, {"cause", obs::ErrKind(err)}});
    } else {
      log_.Info("grant expired; session stopped", {{"event", "grant_expired"}, {"session_id", id}});
    }
  }
}

// ---- The transfer gate ----

namespace {

class gate final : public qevexecutor::SessionFileTransferer {
 public:
  gate(std::shared_ptr<qevexecutor::SessionFileTransferer> inner, std::shared_ptr<Turns> turns,
       std::function<base::Result<SessionCall>(const base::Context&, const std::string&)> begin)
      : inner_(std::move(inner)), turns_(std::move(turns)), begin_(std::move(begin)) {}

  qevexecutor::FileTransferOutcome TransferFile(const base::Context& ctx, const std::string& processID,
                                                const qevexecutor::ProcessFileTransfer& t) override {
    return inner_->TransferFile(ctx, processID, t);
  }

  qevexecutor::FileTransferOutcome TransferSessionFile(const base::Context& ctx, const qevexecutor::ProcessContext& pc,
                                                       const qevexecutor::ProcessFileTransfer& t) override {
    if (base::Error err = Check(turns_.get(), pc.AgentSessionID)) return {{}, err};
    if (!begin_) return inner_->TransferSessionFile(ctx, pc, t);
    auto call = begin_(ctx, pc.AgentSessionID);
    if (!call) return {{}, call.error()};
    auto out = inner_->TransferSessionFile(call->Ctx, pc, t);
    call->Release();
    return out;
  }

 private:
  std::shared_ptr<qevexecutor::SessionFileTransferer> inner_;
  std::shared_ptr<Turns> turns_;
  std::function<base::Result<SessionCall>(const base::Context&, const std::string&)> begin_;
};

}  // namespace

std::shared_ptr<qevexecutor::SessionFileTransferer> Runner::transferGate(
    std::shared_ptr<qevexecutor::SessionFileTransferer> inner) {
  return std::make_shared<gate>(std::move(inner), opts_.Turns,
                                [this](const base::Context& ctx, const std::string& id) {
                                  return beginSessionCall(ctx, id);
                                });
}

}  // namespace ostrel::executor
