// The session computer wrapper: the core's computer-use backend around the
// brain's. Every observation, action and preflight runs as a call of its
// agent session, so a stopped or revoked session cannot touch the screen and
// a revocation cancels and waits for an action in progress.
#include "base/rpc_codes.h"
#include "internal/executor/runner.h"
#include "qev-executor-sdk/brain/turn_sink.h"
#include "qev-executor-sdk/core/computer_use.h"

namespace ostrel::executor {

namespace {

using qevexecutor::ComputerActionRequest;
using qevexecutor::ComputerObserveRequest;
using qevexecutor::ContentBlock;
using Blocks = base::Result<std::vector<ContentBlock>>;

// The signed-in browser profile is only for a call that came through a local
// route allowed to use it; the route marks the call's context.
base::Error checkExistingChromeRoute(const base::Context& ctx, const ComputerActionRequest& req) {
  if (req.Action != "browser" || !req.Browser || req.Browser->Mode != "existing_profile") return {};
  const auto* mark = ctx.Value<qevexecutor::LocalExistingBrowserKey>();
  if (mark && !mark->sessionID.empty()) return {};
  return qevexecutor::NewRPCError(base::rpc::executor::Refused, "This task cannot connect to your signed-in Chrome.",
                                  qevexecutor::JSONRPCErrorData{.Reason = "browser_existing_profile_unavailable"});
}

class SessionComputer final : public qevexecutor::ComputerUseBackend,
                              public qevexecutor::ComputerUsePreflighter,
                              public qevexecutor::ComputerUseApprover,
                              public qevexecutor::ComputerBrowserBackend,
                              public qevexecutor::ComputerBrowserExistingProfileBackend {
 public:
  using BeginFunc = std::function<base::Result<SessionCall>(const base::Context&, const std::string&)>;

  SessionComputer(std::shared_ptr<qevexecutor::ComputerUseBackend> backend, qevexecutor::ComputerUsePreflighter* pre,
                  qevexecutor::ComputerUseApprover* approver, BeginFunc beginCall, std::function<void(bool)> onTurn)
      : backend_(std::move(backend)),
        pre_(pre),
        approver_(approver),
        beginCall_(std::move(beginCall)),
        onTurn_(std::move(onTurn)) {}

  Blocks Observe(const base::Context& ctx, const ComputerObserveRequest& req) override {
    return run(ctx, req.SessionID, [&](const base::Context& c) { return backend_->Observe(c, req); });
  }

  Blocks Action(const base::Context& ctx, const ComputerActionRequest& req) override {
    TRY(checkExistingChromeRoute(ctx, req));
    return run(ctx, req.SessionID, [&](const base::Context& c) { return backend_->Action(c, req); });
  }

  base::Error PreflightObserve(const base::Context& ctx, const ComputerObserveRequest& req) override {
    auto call = TRY(begin(ctx, req.SessionID));
    base::Error err = pre_->PreflightObserve(call.Ctx, req);
    call.Release();
    return err;
  }

  base::Error PreflightAction(const base::Context& ctx, const ComputerActionRequest& req) override {
    TRY(checkExistingChromeRoute(ctx, req));
    auto call = TRY(begin(ctx, req.SessionID));
    base::Error err = pre_->PreflightAction(call.Ctx, req);
    call.Release();
    return err;
  }

  bool NeedsActionApproval(const base::Context& ctx, const ComputerActionRequest& req) override {
    return approver_->NeedsActionApproval(ctx, req);
  }
  bool NeedsObserveApproval(const base::Context& ctx, const ComputerObserveRequest& req) override {
    return approver_->NeedsObserveApproval(ctx, req);
  }

  bool BrowserAvailable() override {
    auto* b = dynamic_cast<qevexecutor::ComputerBrowserBackend*>(backend_.get());
    return b && b->BrowserAvailable();
  }
  bool BrowserExistingProfileAvailable() override {
    auto* e = dynamic_cast<qevexecutor::ComputerBrowserExistingProfileBackend*>(backend_.get());
    return e && e->BrowserExistingProfileAvailable();
  }

 private:
  // The session call, reported to the service like a running turn; the
  // release ends the call before the report of its end.
  base::Result<SessionCall> begin(const base::Context& ctx, const std::string& sessionID) {
    auto call = TRY(beginCall_(ctx, sessionID));
    if (!onTurn_) return call;
    onTurn_(true);
    return SessionCall{.Ctx = call.Ctx, .Release = [release = std::move(call.Release), onTurn = onTurn_] {
                         release();
                         onTurn(false);
                       }};
  }

  Blocks run(const base::Context& ctx, const std::string& sessionID,
             const std::function<Blocks(const base::Context&)>& fn) {
    auto call = TRY(begin(ctx, sessionID));
    Blocks out = fn(call.Ctx);
    // A revocation (or the caller leaving) while the backend worked: its
    // answer is dropped, whatever it was.
    if (call.Ctx.Done()) {
      base::Error err = call.Ctx.Err();
      call.Release();
      return err;
    }
    call.Release();
    return out;
  }

  const std::shared_ptr<qevexecutor::ComputerUseBackend> backend_;
  qevexecutor::ComputerUsePreflighter* const pre_;     // the same object as backend_
  qevexecutor::ComputerUseApprover* const approver_;  // the same object as backend_
  const BeginFunc beginCall_;
  const std::function<void(bool)> onTurn_;
};

}  // namespace

std::shared_ptr<qevexecutor::ComputerUseBackend> Runner::sessionComputer(
    const std::shared_ptr<qevexecutor::ComputerUseBackend>& backend) {
  // A backend without the approval and preflight operations is not used:
  // the capability check then refuses the build.
  auto* pre = dynamic_cast<qevexecutor::ComputerUsePreflighter*>(backend.get());
  auto* approver = dynamic_cast<qevexecutor::ComputerUseApprover*>(backend.get());
  if (!pre || !approver) return nullptr;
  // The core, which holds the wrapper, is released before the runner.
  return std::make_shared<SessionComputer>(
      backend, pre, approver,
      [this](const base::Context& ctx, const std::string& id) { return beginSessionCall(ctx, id); },
      opts_.Brain.OnTurn);
}

}  // namespace ostrel::executor
