// One running claude process and the line protocol spoken with it: one JSON
// object per line both ways, control requests numbered "qev_<n>" and matched
// with their answers, every line claude writes routed in order, and its own
// control requests answered, above all its question whether a tool call may
// run, which goes to the running prompt's sink.
//
//   auto proc = TRY(qevexecutor::CliProc::start(launch));
//   auto init = TRY(proc->control(ctx, {{"subtype", "initialize"}}));
//   auto results = proc->subscribe(prompt);
//   TRY(proc->write(userMessage));
//   proc->stop(killGrace);
#pragma once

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
#include "qev-executor-sdk/codingagents/agent_launch.h"

namespace qevexecutor {

inline const base::Error ErrClaudeExited = base::New("claude exited");

// One line written by claude. Raw members are empty when absent.
struct CliMessage {
  std::string type;
  std::string subtype;
  std::string requestID;
  base::json::RawValue request;
  base::json::RawValue response;
  base::json::RawValue event;
  base::json::RawValue message;
  std::optional<std::string> parentToolUseID;  // none when absent or null
  std::string error;
  std::vector<std::string> tools;
  std::string permissionMode;
  bool abandoned = false;  // the line carries abandoned_blocks
  std::string uuid;
};
// Decodes one line; an error when it is not a JSON object of that shape.
base::Result<CliMessage> decodeCLIMessage(std::string_view line);

// The response of a "control_response" line.
struct CliControlResponse {
  std::string subtype;
  std::string requestID;
  base::json::RawValue response;
  std::string error;
};
base::Result<CliControlResponse> decodeCLIControlResponse(const base::json::RawValue& raw);

// A whole "result" line.
struct CliResult {
  std::string subtype;
  bool isError = false;
  std::string stopReason;
  std::string result;
};
base::Result<CliResult> decodeCLIResult(std::string_view line);

// "mcp__qev__" + each name of the six core tools and the turn tools, once
// each, sorted by bytes: the names claude sees the tool server's tools under.
std::vector<std::string> claudeMCPNames(const std::vector<BrainTool>& turnTools);
inline constexpr std::string_view claudeMCPPrefix = "mcp__qev__";

// The running prompt as the line router sees it. The conversation layer
// implements the turn handlers.
class CliPrompt {
 public:
  virtual ~CliPrompt() = default;
  // The prompt's own context: it ends when the prompt ends.
  virtual const base::Context& context() const = 0;
  virtual BrainSink& sink() = 0;
  // A failure is recorded: only "result" lines reach the prompt now, and
  // permission questions are denied.
  virtual bool failed() = 0;
  // The handlers, on the reading task, one line at a time.
  virtual void onUser(const CliMessage& line) = 0;
  virtual void checkInit(const CliMessage& line) = 0;
  virtual void onRetry(std::string_view line) = 0;
  virtual void onAssistant(const CliMessage& line) = 0;
  virtual void onStream(const CliMessage& line) = 0;
  // Whether a "result" line ends the prompt; decided in line order, so an
  // echo read after the result cannot change the answer. Only a result that
  // ends the prompt reaches its queue.
  virtual bool settles(const CliResult&) { return true; }
  // A "can_use_tool" question of claude for a listed tool.
  virtual BrainDecision permission(const base::Context& ctx, const BrainCall& call) {
    return sink().Permission(ctx, call);
  }
};

class CliProc {
 public:
  // Starts the process and its reader and waiter; no line is written yet.
  static base::Result<std::shared_ptr<CliProc>> start(CodingAgentLaunch launch);
  // A record without a process, whose writes fail: the router alone, for
  // tests and benchmarks.
  static std::shared_ptr<CliProc> detached(CodingAgentLaunch launch);
  // Stops the process with the kill grace and joins every task.
  ~CliProc();
  CliProc(const CliProc&) = delete;
  CliProc& operator=(const CliProc&) = delete;

  // Encodes v as one JSON object and writes it as one line.
  base::Error write(const base::json::Value& v);
  // The same, giving up when ctx ends while claude reads nothing.
  base::Error write(const base::json::Value& v, const base::Context& ctx);
  // Sends a control request and waits for its answer, the process's end
  // (ErrClaudeExited) or ctx; the answer's raw response on success.
  base::Result<base::json::RawValue> control(const base::Context& ctx, const base::json::Value& request);
  // Sends the "interrupt" control request on a task of its own, allowing it
  // the cancel grace; its outcome is ignored.
  void interrupt();

  // Attaches the running prompt; its new results queue (one slot).
  std::shared_ptr<base::Chan<CliResult>> subscribe(std::shared_ptr<CliPrompt> prompt);
  void unsubscribe();
  std::shared_ptr<CliPrompt> current();

  // Routes one line (the reader calls it for every line that is not blank).
  void dispatch(std::string_view line);

  // Closes standard input and waits up to grace; SIGTERM to the group and
  // up to grace again; then SIGKILL. Nothing when it has ended.
  // SIGTERM to the group at once and SIGKILL after grace, for an agent
  // that no longer reads its input (a cancel past its interrupt).
  void kill(base::Duration grace);
  void stop(base::Duration grace);
  // The wait result's text and the last line of the standard-error tail,
  // joined by ": ".
  std::string exitText();
  bool ended();
  // Closed once the process has been waited for (never for a detached record).
  base::Chan<int>& done() { return proc_ ? proc_->done() : never_; }
  int pid() const { return proc_ ? proc_->pid() : 0; }

  // Launch fields.
  const std::string& model() const { return launch_.model; }
  const std::string& effort() const { return launch_.effort; }
  const std::vector<BrainTool>& turnTools() const { return launch_.turnTools; }
  const std::vector<std::string>& tools() const { return tools_; }
  // The raw response of the initialize handshake (set by the launcher).
  base::json::RawValue init;

  // Control requests waiting and permission questions pending (tests).
  size_t waitingControls();
  size_t pendingPermissions();

 private:
  explicit CliProc(CodingAgentLaunch launch);
  using AnswerSlot = base::Chan<CliControlResponse>;

  void log(std::string_view level, const std::string& message, const base::Error& err = {}) const;
  void onLine(std::string_view line);
  void onControl(const std::string& id, const base::json::RawValue& request, const base::Context& withdrawn);
  // Drops the question's registration, cancelling what waits on it.
  void forgetPermission(const std::string& id);
  void answerControl(const std::string& id, const base::json::Value& response);
  void offerResult(std::string_view line);

  CodingAgentLaunch launch_;
  std::vector<std::string> tools_;

  base::Mutex mu_;
  uint64_t nextID_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<AnswerSlot>> waiting_ GUARDED_BY(mu_);
  std::shared_ptr<CliPrompt> prompt_ GUARDED_BY(mu_);
  std::shared_ptr<base::Chan<CliResult>> results_ GUARDED_BY(mu_);
  std::map<std::string, base::CancelFunc> perms_ GUARDED_BY(mu_);

  base::Chan<int> never_{0};
  base::TaskGroup tasks_;  // interrupts
  // The process; its tasks call back into this record, which outlives it:
  // declared last, destroyed first.
  std::unique_ptr<AgentProcess> proc_;
};

}  // namespace qevexecutor
