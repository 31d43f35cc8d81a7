// The default brain adapter: the local agent program behind the Agent
// Client Protocol. One adapter keeps at most one agent process alive (started
// on first need and again after it ended) and many conversations, one per
// platform session and conversation reference. The agent reaches its model
// only through the adapter's loopback model proxy, with a per-conversation
// placeholder token that works only while that conversation runs a prompt.
//
//   auto adapter = std::make_shared<qevexecutor::KorviAdapter>();
//   auto host = TRY(qevexecutor::NewBrainHost(ctx, adapter, opts));  // calls Start
//   auto conv = TRY(adapter->Open(ctx, {.SessionID = "s1", .New = "s1", ...}));
//   TRY(conv->Prompt(turnCtx, sink, input));
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/brain/acp_client.h"
#include "qev-executor-sdk/brain/agent_acp_proxy.h"
#include "qev-executor-sdk/brain/brain_host.h"

namespace qevexecutor {

// The tools the agent program must expose at start, sorted.
const std::vector<std::string>& acpPlatformTools();
// The conversation reference with its first "@" replaced by ":".
std::string korviWireID(std::string_view ref);
// "qev-local-" + 32 lower-case hexadecimal digits from 16 random bytes.
base::Result<std::string> newKorviPlaceholder();
// Pairwise equal in order: name, description, read-only, kind, permission,
// custom flag and deeply equal parameters.
bool sameBrainTools(const std::vector<BrainTool>& a, const std::vector<BrainTool>& b);
std::vector<BrainTool> korviCustomTools(const std::vector<BrainTool>& tools);
std::vector<BrainTool> korviHostTools(const std::vector<BrainTool>& tools);

class KorviAdapter;

// The running prompt of a conversation.
struct KorviPrompt {
  base::Context ctx;     // the turn's
  base::Context scope;   // ends with ctx or when the prompt is over
  base::CancelFunc endScope;
  BrainSink* sink = nullptr;
  std::shared_ptr<const AcpRoute> route;
  std::set<std::string> tools;
  int users = 0;  // sink calls under way; guarded by the adapter's lock
};

class KorviConv final : public BrainSession {
 public:
  KorviConv(std::weak_ptr<KorviAdapter> a, std::string id, std::string ref, std::string sessionID,
            std::string placeholder)
      : a_(std::move(a)),
        id_(std::move(id)),
        ref_(std::move(ref)),
        sessionID_(std::move(sessionID)),
        placeholder_(std::move(placeholder)) {}

  base::Error Close(const base::Context& ctx) override;
  base::Error Prompt(const base::Context& ctx, BrainSink& sink, const BrainInput& input) override;
  bool Ready() override;
  std::string Ref() override { return ref_; }
  base::Error Steer(const base::Context& ctx, const BrainInput& input) override;
  base::Error Suspend(const base::Context& ctx) override;

  const std::string& id() const { return id_; }
  const std::string& sessionID() const { return sessionID_; }

 private:
  friend class KorviAdapter;
  std::shared_ptr<AcpProcess> process();
  // Closes the conversation in the agent and forgets it; the call's own error.
  base::Error suspend(const base::Context& ctx);

  const std::weak_ptr<KorviAdapter> a_;
  const std::string id_, ref_, sessionID_, placeholder_;
  // Guarded by the adapter's lock.
  std::shared_ptr<AcpProcess> proc_;
  std::string mode_;
  std::vector<BrainTool> tools_;
  std::shared_ptr<KorviPrompt> prompt_;
};

class KorviAdapter final : public BrainAdapter, public std::enable_shared_from_this<KorviAdapter> {
 public:
  KorviAdapter();
  ~KorviAdapter() override;

  base::Result<BrainCapabilities> Start(const base::Context& ctx, const BrainEnv& env) override;
  base::Result<std::shared_ptr<BrainSession>> Open(const base::Context& ctx, const BrainOpen& req) override;
  base::Error Close() override;
  bool localBrowserProfile() const override { return true; }

  // The running prompt and session of a placeholder, for the proxy.
  AcpProxyLookup routeFor(std::string_view placeholder);
  // The proxy's address ("" before Start).
  std::string proxyURL() const { return proxy_ ? proxy_->url() : std::string(); }
  // The live agent process, if any (tests).
  std::shared_ptr<AcpProcess> currentProcess();

 private:
  friend class KorviConv;
  class Handler;

  base::Result<std::shared_ptr<AcpProcess>> ensureProcess(const base::Context& ctx);
  base::Result<std::shared_ptr<KorviConv>> openConv(const base::Context& ctx, const BrainOpen& req,
                                                    const std::shared_ptr<AcpProcess>& proc);
  // The steps of openConv. The current conversation when this process holds
  // it and its custom tools did not change; otherwise none, and one whose
  // tools changed is closed and is to be loaded again (ref and loadRef).
  base::Result<std::shared_ptr<KorviConv>> reuseConv(const base::Context& ctx, const BrainOpen& req,
                                                     const std::shared_ptr<AcpProcess>& proc,
                                                     const std::shared_ptr<KorviConv>& cur, std::string& ref,
                                                     std::string& loadRef) EXCLUDES(mu_);
  // Creates the conversation in the agent (loads it when loadRef is set),
  // checks its tool catalogue and registers it under its wire id.
  base::Result<std::shared_ptr<KorviConv>> newConv(const base::Context& ctx, const BrainOpen& req,
                                                   const std::shared_ptr<AcpProcess>& proc,
                                                   const std::shared_ptr<KorviConv>& cur, const std::string& ref,
                                                   const std::string& loadRef) EXCLUDES(mu_);
  // The turn's tools, and its mode when that changed.
  base::Error applyTurnSettings(const base::Context& ctx, KorviConv& conv, const BrainOpen& req, AcpProcess& proc)
      EXCLUDES(mu_);
  void onNotification(AcpProcess& proc, const std::string& method, const base::json::RawValue& params);
  base::Result<base::json::Value> onRequest(const base::Context& ctx, AcpProcess& proc, const std::string& method,
                                            const base::json::RawValue& params);
  void onAnswered(AcpProcess& proc);
  // The running prompt of the conversation sid held by proc, counted as in
  // use until release.
  std::shared_ptr<KorviPrompt> acquire(AcpProcess& proc, const std::string& sid);
  void release(const std::shared_ptr<KorviPrompt>& p);
  void remove(const KorviConv& conv);
  // A conversation of another session is registered under the wire id.
  bool heldByOther(const std::string& id, const std::string& sessionID) REQUIRES(mu_);
  void log(std::string_view level, const std::string& message, const base::Error& err = {}) const;

  BrainEnv env_;
  std::unique_ptr<AcpModelProxy> proxy_;
  base::Context life_;  // ends at Close: process starts under way give up
  base::CancelFunc endLife_;

  base::Mutex mu_;
  base::CondVar cv_;  // prompt users and starters leaving
  std::shared_ptr<AcpProcess> proc_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<KorviConv>> convs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  int starting_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<Handler>> handlers_ GUARDED_BY(mu_);

  base::TaskGroup tasks_;  // kills of surplus processes
};

}  // namespace qevexecutor
