// The Codex adapter: a brain adapter that runs the brain host's
// conversations in the owner's `codex` program, one app-server process per
// conversation, spoken to in JSON-RPC lines on its standard streams. Start
// checks the options, the Codex home and the pinned release, writes the
// model catalogue the app-server is pointed at and learns the models from a
// probe process; every process is started from the pinned open file, in its
// own process group (as the run-as account), with only the owner's
// model-provider settings and the fixed switches on its command line.
//
//   auto adapter = std::make_shared<qevexecutor::CodexAdapter>(opts.Codex);
//   auto host = TRY(qevexecutor::NewBrainHost(ctx, adapter, opts));  // calls Start
//   auto conv = TRY(adapter->Open(ctx, {.SessionID = "s1", .New = "s1", .Cwd = cwd}));
//   host->Close();  // stops every process
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/brain/agent_process.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/channel/pins.h"
#include "qev-executor-sdk/codingagents/agent_launch.h"
#include "qev-executor-sdk/codingagents/claude_pins.h"

namespace qevexecutor {

// An error answer of the app-server; its text is "codex: <message> (<code>)".
struct CodexRPCError : base::ErrorDetail {
  int64_t Code = 0;
  std::string Message;
};
base::Error NewCodexRPCError(int64_t code, std::string message);

// The features switched off and the settings fixed on every app-server's
// command line, in their order.
const std::vector<std::string>& codexDisabledFeatures();
const std::vector<std::string>& codexSettings();
// Files that must not be in the Codex home.
const std::vector<std::string>& codexHomeFiles();

class CodexProc;

// Bounds on what a prompt gathers from the app-server: the text of one
// item, and the completions of turns that arrive before the turn's start is
// answered. Past either the turn fails with agent_protocol_error.
inline constexpr size_t codexMaxItemText = size_t{16} << 20;
inline constexpr size_t codexMaxEarly = 16;
inline constexpr size_t codexMaxEarlyBytes = size_t{1} << 20;

// How a turn ended: its status and its error (empty or null: none).
struct CodexTurnEnd {
  std::string status;
  base::json::Value error;
};

// One running prompt of a conversation: what the app-server's notifications
// and requests reach while its turns run.
class CodexPrompt {
 public:
  CodexPrompt(base::Context ctx, BrainSink& sink, std::set<std::string> tools, std::weak_ptr<CodexProc> proc,
              base::Duration cancelGrace, BrainLogFunc log);
  ~CodexPrompt();
  CodexPrompt(const CodexPrompt&) = delete;
  CodexPrompt& operator=(const CodexPrompt&) = delete;

  const base::Context& context() const { return ctx_; }
  const std::set<std::string>& tools() const { return tools_; }
  base::Duration cancelGrace() const { return cancelGrace_; }
  void log(std::string_view level, const std::string& message, const base::Error& err = {}) const;

  // ---- Events (the reader task) ----
  void onNotification(CodexProc& proc, const std::string& method, const base::json::RawValue& params);
  void onTurnCompleted(const base::json::RawValue& params);
  // An "error" notification the app-server retries: a second stall or a
  // lost sign-in fails the turn at once; the rest are left to its end.
  void onError(const base::json::Value& v, const base::json::Value* willRetry);
  void delta(const std::string& kind, const std::string& itemID, const std::string& text);
  void onItemCompleted(const base::json::Value& item);
  // ---- Requests (a task each) ----
  base::Result<base::json::Value> onToolCall(CodexProc& proc, const base::json::RawValue& params);

  // Fails the prompt once (the first failure wins) and interrupts its turn
  // from a task of its own.
  void failTurn(const std::string& code, const std::string& detail);
  bool failed() const { return failState_.load() != 0; }
  base::Error failure() const;

  // ---- The turn loop ----
  // Clears the turn, calls method and learns the turn's id.
  base::Result<std::string> startTurn(const base::Context& ctx, CodexProc& proc, const std::string& method,
                                      const base::json::Value& params);
  base::Result<CodexTurnEnd> wait(const base::Context& ctx, CodexProc& proc, const std::string& turn,
                                  base::Duration killGrace);
  void setSteerable(std::string turn);
  // The id of the turn waited for; empty until known.
  std::string turn();
  // The items of a continuation after an output-limit cut.
  base::json::Value continuation();
  // The held inputs as one turn's items; none: the prompt closes.
  std::optional<base::json::Value> next();
  // Holds an input; false when the prompt is closed. calls: the tool calls
  // in progress.
  bool hold(const BrainInput& in, int& calls);
  size_t heldCount();
  // Sends the held inputs into the running turn.
  void steerHeld(const base::Context& ctx, CodexProc& proc);
  // Refuses every later input and sink call and waits for the sink calls
  // under way; then for the prompt's own tasks.
  void close();

 private:
  bool enterSink();
  void leaveSink();
  void interruptSoon(const std::string& turn);

  const base::Context ctx_;
  BrainSink& sink_;
  const std::set<std::string> tools_;
  const std::weak_ptr<CodexProc> proc_;
  const base::Duration cancelGrace_;
  const BrainLogFunc log_;

  std::atomic<int> failState_{0};  // 0 none, 1 being set, 2 set
  base::Error failure_;            // written once, before failState_ becomes 2

  mutable base::Mutex mu_;
  base::CondVar sinkIdle_;
  std::string turnID_ GUARDED_BY(mu_);
  std::string steerable_ GUARDED_BY(mu_);
  int calls_ GUARDED_BY(mu_) = 0;
  std::deque<BrainInput> held_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<base::json::RawValue> early_ GUARDED_BY(mu_);
  size_t earlyBytes_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<base::Chan<std::string>> started_ GUARDED_BY(mu_);
  std::shared_ptr<base::Chan<CodexTurnEnd>> done_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, std::string> text_ GUARDED_BY(mu_);
  bool streamed_ GUARDED_BY(mu_) = false;
  bool idleRetried_ GUARDED_BY(mu_) = false;
  bool interruptSent_ GUARDED_BY(mu_) = false;
  bool sinkClosed_ GUARDED_BY(mu_) = false;
  int sinkUsers_ GUARDED_BY(mu_) = 0;
  base::TaskGroup tasks_;  // declared last: its tasks end before the rest goes
};

// The AgentError of a turn's error: its codexErrorInfo and its message.
base::Error codexError(const base::json::Value& info, std::string_view message);
// The items of one input: its images as data URLs, then its text.
base::json::Value codexInput(const BrainInput& in);

// One app-server process and its JSON-RPC link: requests numbered from 1
// and matched with their answers, the app-server's own requests answered on
// worker tasks, notifications handed on in order.
class CodexProc {
 public:
  // Starts the process and its reader and waiter; nothing is written yet.
  static base::Result<std::shared_ptr<CodexProc>> start(CodingAgentLaunch launch);
  // Stops the process with the kill grace and joins every task.
  ~CodexProc();
  CodexProc(const CodexProc&) = delete;
  CodexProc& operator=(const CodexProc&) = delete;

  // Sends one request and waits for its answer, the process's end or ctx;
  // the answer's raw result.
  base::Result<base::json::RawValue> call(const base::Context& ctx, const std::string& method,
                                          const base::json::Value& params);
  // The same, decoding the result into out.
  template <class T>
  base::Error call(const base::Context& ctx, const std::string& method, const base::json::Value& params, T& out) {
    auto raw = call(ctx, method, params);
    if (!raw) return raw.error();
    auto v = raw->Parse();
    base::Error err = v ? base::json::Decode(*v, out) : v.error();
    if (err) return decodeFailure(method, err);
    return {};
  }
  // Writes one JSON object and a line feed.
  base::Error write(const base::json::Value& message);
  // Asks the app-server to interrupt a turn; a failure is only logged.
  void interrupt(const base::Context& ctx, const std::string& thread, const std::string& turn);

  // Routes one line (the reader calls it for every line that is not blank).
  void dispatch(std::string_view line);

  // Closes standard input and waits up to grace; SIGTERM to the group and
  // up to grace again; then SIGKILL. Nothing when it has ended.
  // SIGTERM to the group at once and SIGKILL after grace, for an agent
  // that no longer reads its input (a cancel past its interrupt).
  void kill(base::Duration grace);
  void stop(base::Duration grace);
  // How the process ended and the last line of its standard error.
  std::string exitText();
  bool ended();
  base::Chan<int>& done() { return proc_->done(); }
  int pid() const { return proc_->pid(); }

  void setThread(std::string thread);
  std::string thread();
  // The prompt notifications and requests go to; none between prompts.
  void setPrompt(std::shared_ptr<CodexPrompt> prompt);
  void clearPrompt(const CodexPrompt* prompt);
  std::shared_ptr<CodexPrompt> prompt();
  // Calls waiting for an answer and app-server requests running (tests).
  size_t waitingCalls();
  size_t requestsInFlight() const { return proc_->requestsInFlight(); }

 private:
  explicit CodexProc(CodingAgentLaunch launch) : launch_(std::move(launch)) {}
  struct Answer {
    base::json::RawValue result;
    base::json::RawValue error;
  };
  using Mailbox = base::Chan<Answer>;

  base::Error decodeFailure(const std::string& method, const base::Error& err);
  void log(std::string_view level, const std::string& message, const base::Error& err = {}) const;
  void answer(const base::json::RawValue& id, base::json::Value reply);
  void onRequest(const base::json::RawValue& id, const std::string& method, const base::json::RawValue& params);
  base::Result<base::json::Value> turnRequest(const std::string& method, const base::json::RawValue& params);

  CodingAgentLaunch launch_;
  base::Mutex mu_;
  int64_t nextID_ GUARDED_BY(mu_) = 0;
  std::map<int64_t, std::shared_ptr<Mailbox>> waiting_ GUARDED_BY(mu_);
  std::string thread_ GUARDED_BY(mu_);
  std::shared_ptr<CodexPrompt> prompt_ GUARDED_BY(mu_);
  // The process; its tasks call back into this record, which outlives it:
  // declared last, destroyed first.
  std::unique_ptr<AgentProcess> proc_;
};

// A thread rebuilt from history as a rollout file in the Codex home.
struct CodexRollout {
  std::string home;
  std::optional<RunAs> runAs;  // the account codex runs as: it owns what is made
  std::string version;         // the pinned release
  std::string provider;        // the model provider
  std::string cwd, system;
  base::json::Value specs = base::json::Value::array();  // the tool specifications
  base::json::Value items = base::json::Value::array();  // the rollout items
};
// Writes home/sessions/YYYY/MM/DD/rollout-<date>T<time>-<id>.jsonl (folders
// 0700, file 0600; beneath home no link is followed) with a new thread id;
// the id.
base::Result<std::string> writeCodexRollout(const CodexRollout& r);
// The rollout items of a session's history (messages, calls, results).
base::json::Value codexHistory(const std::vector<SessionHistoryEvent>& history);

// A Codex thread as a conversation's record keeps it: the thread id and the
// tool names it was started with, sorted by bytes.
struct CodexThread {
  std::string Thread;
  std::vector<std::string> Tools;
};

class CodexAdapter;

// One conversation: an app-server process holding one Codex thread.
class CodexConv final : public BrainSession {
 public:
  struct Init {
    std::weak_ptr<CodexAdapter> adapter;
    std::string sessionID, ref, cwd, system, model;
    std::vector<BrainTool> tools;
  };
  explicit CodexConv(Init init);

  // ---- BrainSession ----
  base::Error Close(const base::Context& ctx) override;
  base::Error Prompt(const base::Context& ctx, BrainSink& sink, const BrainInput& input) override;
  bool Ready() override;
  std::string Ref() override { return init_.ref; }
  base::Error Steer(const base::Context& ctx, const BrainInput& input) override;
  base::Error Suspend(const base::Context& ctx) override;

  // Refuses tools the thread was not started with.
  base::Error offers(const std::vector<BrainTool>& tools);
  void want(std::string model, std::vector<BrainTool> tools);
  void attach(std::shared_ptr<CodexProc> proc);
  // Starts the thread (from history when there is one) and records it.
  base::Error start(const base::Context& ctx, const std::vector<SessionHistoryEvent>& history);
  // Resumes the recorded thread.
  base::Error resume(const base::Context& ctx, CodexThread thread);
  // Marks the conversation closed and stops its process with grace.
  void stopProcess(base::Duration grace);
  std::shared_ptr<CodexProc> process();
  CodexThread thread();
  // The running prompt's turn id; empty without one (tests).
  std::string runningTurn();
  // The inputs the running prompt holds for later (tests).
  size_t heldInputs();

 private:
  const Init init_;
  base::Mutex mu_;
  std::shared_ptr<CodexProc> proc_ GUARDED_BY(mu_);
  CodexThread thread_ GUARDED_BY(mu_);
  std::string model_ GUARDED_BY(mu_);
  std::vector<BrainTool> tools_ GUARDED_BY(mu_);
  std::shared_ptr<CodexPrompt> prompt_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

class CodexAdapter final : public BrainAdapter, public std::enable_shared_from_this<CodexAdapter> {
 public:
  explicit CodexAdapter(CodexOptions opts = {});
  ~CodexAdapter() override = default;

  base::Result<BrainCapabilities> Start(const base::Context& ctx, const BrainEnv& env) override;
  base::Result<std::shared_ptr<BrainSession>> Open(const base::Context& ctx, const BrainOpen& req) override;
  base::Error Close() override;

  // ---- Within the SDK ----
  struct Limits {
    base::Duration version = std::chrono::seconds(30);
    base::Duration catalog = std::chrono::seconds(60);
    base::Duration initialize = std::chrono::seconds(60);
    size_t maxLine = size_t{64} << 20;
    size_t maxRequests = 64;
  } limits;

  // PATH, HOME, USER, LANG, TMPDIR, then Env; the last entry of a name wins.
  std::vector<std::string> processEnv() const;
  // The app-server's whole argument vector.
  std::vector<std::string> args() const;
  // Starts an app-server and initialises it.
  base::Result<std::shared_ptr<CodexProc>> spawn(const base::Context& ctx);
  // "openai", or the owner's last model_provider setting without quotes.
  std::string modelProvider() const;
  base::Error checkHome() const;
  // Whether the Codex home holds a rollout of the thread.
  bool holdsThread(const std::string& thread) const;
  // Writes a rebuilt thread into the Codex home; its new id.
  base::Result<std::string> writeRollout(const std::string& cwd, const std::string& system,
                                         const base::json::Value& specs, const base::json::Value& items) const;
  // The thread record of a ref: none when there is no file.
  base::Result<std::optional<CodexThread>> loadThread(const std::string& ref) const;
  base::Error saveThread(const std::string& ref, const CodexThread& t) const;
  void deleteThread(const std::string& ref) const;
  // The tool specifications of a thread: the core tools, then tools.
  base::json::Value toolSpecs(const std::vector<BrainTool>& tools) const;

  const BrainEnv& env() const { return env_; }
  const std::string& home() const { return home_; }
  const std::string& catalog() const { return catalog_; }
  const Pin& pin() const { return pin_; }
  const std::map<std::string, std::string>& efforts() const { return efforts_; }
  void log(std::string_view level, const std::string& message, const base::Error& err = {}) const;
  void forget(const CodexConv& conv);
  // The open conversations (tests).
  std::vector<std::shared_ptr<CodexConv>> conversations();
  bool closed();

 private:
  base::Error checkOwner();
  base::Error writeCatalog(const base::Context& ctx);
  base::Result<std::vector<AgentModel>> probe(const base::Context& ctx);
  base::Error checkFile() const;

  const CodexOptions opts_;
  BrainEnv env_;
  Pin pin_;
  std::shared_ptr<ClaudeExecutable> exe_;
  std::string home_;
  std::vector<std::string> owner_;
  std::string catalog_;
  std::map<std::string, std::string> efforts_;

  base::Mutex mu_;
  std::set<std::shared_ptr<CodexConv>> convs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qevexecutor
