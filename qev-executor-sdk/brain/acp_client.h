// The client side of the Agent Client Protocol (version 1) over a local
// agent program's standard streams: JSON-RPC 2.0 messages framed as lines,
// the initialize handshake, requests matched with their answers by id, the
// agent's own requests and notifications handed to a handler, cancellation
// both ways, one prompt under the turn's cancellation with a kill fallback,
// and the agent's answers turned into errors the brain host understands.
//
//   auto proc = TRY(qevexecutor::startACPProcess(ctx, handler, {.env = env}));
//   base::json::Value result;
//   TRY(proc->call(ctx, "session/new", params, &result));
//   base::Error err = qevexecutor::promptACP(turnCtx, *proc, promptParams, grace, killGrace);
//   proc->kill(killGrace);
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/brain/agent_process.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/channel/messages.h"

namespace qevexecutor {

// One incoming line; every member is optional (empty raw values when absent).
struct AcpWire {
  base::json::RawValue id;
  std::string method;
  base::json::RawValue params;
  base::json::RawValue result;
  struct WireError {
    int64_t code = 0;
    std::string message;
    base::json::RawValue data;
  };
  std::optional<WireError> error;
};
// Decodes one line (a JSON object); an error for anything else.
base::Result<AcpWire> decodeACPWire(std::string_view line);

// An error answer from the agent, carried inside a base::Error.
struct AcpError : base::ErrorDetail {
  int64_t Code = 0;
  std::string Message;
  base::json::RawValue Data;
  // "acp error <code>: <message>[: <data cut to 500 characters>]"
  std::string Error() const;
};
base::Error newACPError(int64_t code, std::string message, base::json::RawValue data = {});

struct AcpInitializeResponse {
  int64_t protocolVersion = 0;
  struct {
    bool loadSession = false;
    struct {
      bool image = false;
    } promptCapabilities;
  } agentCapabilities;
  struct {
    std::string name;
    std::string version;
  } agentInfo;
  struct QevMeta {
    std::string korvi;
    std::vector<std::string> tools;
    std::string streaming;
    std::string permissionRelay;
    std::vector<std::string> reasoningEfforts;
    bool steering = false;
    bool historyRebuild = false;
  } qev;  // "_meta": {"qev": ...}
};
base::Error DecodeJSON(const base::json::Value& v, AcpInitializeResponse& out);

struct AcpPromptResponse {
  std::string stopReason;
  std::string stopCode;  // _meta.qev.stopCode
  std::string detail;    // _meta.qev.detail
};
base::Error DecodeJSON(const base::json::Value& v, AcpPromptResponse& out);

// The update object of a session/update notification.
struct AcpUpdate {
  std::string sessionUpdate;
  std::string messageId;
  std::string toolCallId;
  std::string title;
  std::string status;
  base::json::Value content;  // null when absent
  std::map<std::string, base::json::Value> rawInput;
  std::string qevName;        // _meta.qev.name
  std::string qevPermission;  // _meta.qev.permission

  // The text of a text chunk.
  std::optional<std::string> chunkText() const;
  struct ToolOutcome {
    std::vector<ContentBlock> blocks;
    bool isError = false;
    bool done = false;
  };
  // The text blocks of a completed or failed tool call.
  ToolOutcome toolResult() const;
};
base::Error DecodeJSON(const base::json::Value& v, AcpUpdate& out);

class AcpProcess;

// What the adapter implements. Neither call is made under a lock of the
// process; a handler must not drop the last owner of its process.
class AcpHandler {
 public:
  virtual ~AcpHandler() = default;
  // On the reading task, one at a time, in order.
  virtual void onNotification(AcpProcess& proc, const std::string& method, const base::json::RawValue& params) = 0;
  // On a task of its own. An RPCError answers with its code and message;
  // any other error with -32603 and its text.
  virtual base::Result<base::json::Value> onRequest(const base::Context& ctx, AcpProcess& proc,
                                                    const std::string& method, const base::json::RawValue& params) = 0;
  // On the same task, after the answer to that request was written; the
  // default does nothing.
  virtual void onAnswered(AcpProcess& /*proc*/, const std::string& /*method*/,
                          const base::json::RawValue& /*params*/) {}
};

// What starting a process needs.
struct AcpLaunch {
  BrainEnv env;
  std::vector<std::string> extraEnv;  // "NAME=value", placed first
  // Limits, options so that tests need not wait for them.
  base::Duration initTimeout = std::chrono::seconds(30);
  size_t maxLine = size_t{64} << 20;  // longest line kept from the agent
  size_t maxRequests = 64;            // agent requests handled at once
};

// One running agent process.
class AcpProcess {
 public:
  // Kills the process with the kill grace, reaps it and ends every task.
  ~AcpProcess();
  AcpProcess(const AcpProcess&) = delete;
  AcpProcess& operator=(const AcpProcess&) = delete;

  // Sends a request and waits for its answer; on success the result's raw
  // bytes (empty when the answer had an id but no result).
  base::Result<base::json::RawValue> callRaw(const base::Context& ctx, const std::string& method,
                                             const base::json::Value& params);
  // As callRaw, decoding the result into target when one is given; a
  // missing result then fails.
  template <class T>
  base::Error call(const base::Context& ctx, const std::string& method, const base::json::Value& params,
                   T* target) {
    auto raw = callRaw(ctx, method, params);
    if (!raw) return raw.error();
    if (!target) return {};
    return decodeResult(method, *raw, [&](const base::json::Value& v) { return base::json::Decode(v, *target); });
  }
  base::Error call(const base::Context& ctx, const std::string& method, const base::json::Value& params) {
    auto raw = callRaw(ctx, method, params);
    return raw ? base::Error() : raw.error();
  }
  // Writes one message as one line.
  base::Error write(const base::json::Value& message);
  // Closes standard input, SIGTERM to the group, SIGKILL after grace;
  // returns once the process has been reaped.
  void kill(base::Duration grace);
  // "the agent process exited (<status>): <last stderr line>"
  base::Error exited();
  bool ended();
  // A WaitAny case: closed once the process has been reaped.
  base::Chan<int>& done() { return proc_->done(); }

  const AcpInitializeResponse& init() const { return init_; }
  const BrainEnv& env() const { return env_; }
  int pid() const { return proc_->pid(); }
  std::string stderrTail() { return proc_->stderrTail(); }
  void log(std::string_view level, const std::string& message, const base::Error& err = {}) const;
  // Request tasks still running (tests and diagnostics).
  size_t requestsInFlight() const { return proc_->requestsInFlight(); }

 private:
  friend base::Result<std::shared_ptr<AcpProcess>> startACPProcess(const base::Context& ctx,
                                                                  std::shared_ptr<AcpHandler> handler,
                                                                  AcpLaunch launch);
  friend base::Error promptACP(const base::Context& ctx, AcpProcess& proc, const base::json::Value& params,
                               base::Duration grace, base::Duration killGrace);
  using Slot = base::Chan<AcpWire>;
  AcpProcess() = default;

  base::Error decodeResult(const std::string& method, const base::json::RawValue& raw,
                           const std::function<base::Error(const base::json::Value&)>& decode);
  base::Error writeLine(std::string line) { return proc_->writeLine(std::move(line)); }
  void onExit();
  void handleLine(std::string_view line);
  void startRequest(AcpWire w);
  void answer(const base::json::RawValue& id, const base::Result<base::json::Value>& res);

  std::shared_ptr<AcpHandler> handler_;
  BrainEnv env_;
  size_t maxRequests_ = 0;
  AcpInitializeResponse init_;

  base::Mutex mu_;
  int64_t nextID_ GUARDED_BY(mu_) = 0;
  std::map<int64_t, std::shared_ptr<Slot>> waiting_ GUARDED_BY(mu_);
  struct InflightEntry {
    uint64_t serial = 0;
    base::CancelFunc cancel;
  };
  std::map<std::string, InflightEntry> inflight_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;

  base::TaskGroup tasks_;  // prompts
  // The program below the protocol; its tasks call back into this object,
  // which outlives it: declared last, destroyed first.
  std::unique_ptr<AgentProcess> proc_;
};

// Starts the agent and performs initialize; the process is not bound to
// ctx. A start that fails after launching kills the child first.
base::Result<std::shared_ptr<AcpProcess>> startACPProcess(const base::Context& ctx, std::shared_ptr<AcpHandler> handler,
                                                         AcpLaunch launch);

// Runs session/prompt with params under the turn's context; on its end
// sends session/cancel and kills the process when the agent does not finish
// within grace.
base::Error promptACP(const base::Context& ctx, AcpProcess& proc, const base::json::Value& params,
                      base::Duration grace, base::Duration killGrace);

// The outcome of a prompt as the brain host reads it.
base::Error acpStop(const base::Context& ctx, const AcpPromptResponse& resp, const base::Error& err);
// An AgentError for a failed open step.
base::Error acpOpenError(AcpProcess& proc, std::string_view what, const base::Error& err);
// The ACP content blocks of an input.
std::vector<base::json::Value> acpPromptBlocks(const BrainInput& input);

}  // namespace qevexecutor
