// The Claude Code adapter: a brain adapter that runs the brain host's turns
// with the Claude Code program `claude`. Start checks the program against
// the pinned releases, starts the loopback tool server and learns the models
// from a short probe conversation; every conversation then runs in a claude
// process of its own, started from the pinned open file, in its own process
// group (as the run-as account), with the tool server as its only tools.
//
//   auto adapter = std::make_shared<qevexecutor::ClaudeCLIAdapter>(opts.ClaudeCLI);
//   auto host = TRY(qevexecutor::NewBrainHost(ctx, adapter, opts));  // calls Start
//   ...
//   host->Close();  // stops every process and the tool server
#pragma once

#include <chrono>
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
#include "base/thread_annotations.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/channel/pins.h"
#include "qev-executor-sdk/codingagents/claude_pins.h"
#include "qev-executor-sdk/codingagents/claude_proc.h"
#include "qev-executor-sdk/codingagents/claude_prompt.h"
#include "qev-executor-sdk/codingagents/claude_tools.h"

namespace qevexecutor {

// Fixed entries of every claude process's environment.
const std::vector<std::string>& claudeCLIEnv();

class ClaudeCLIAdapter;

// One conversation of the adapter (a brain session), known to claude by its
// conversation id and to the tool server by its placeholder token; at most
// one claude process and one running prompt at a time.
class CliConv final : public BrainSession {
 public:
  struct Init {
    std::weak_ptr<ClaudeCLIAdapter> adapter;
    std::string sessionID, ref, uuid, placeholder, cwd, system, model;
    std::vector<BrainTool> tools;
  };
  explicit CliConv(Init init);
  // A record with only a token (the tool server's tests).
  explicit CliConv(std::string placeholder) : CliConv(Init{.placeholder = std::move(placeholder)}) {}

  // ---- BrainSession ----
  base::Error Close(const base::Context& ctx) override;
  base::Error Prompt(const base::Context& ctx, BrainSink& sink, const BrainInput& input) override;
  bool Ready() override;
  std::string Ref() override { return init_.ref; }
  base::Error Steer(const base::Context& ctx, const BrainInput& input) override;
  base::Error Suspend(const base::Context& ctx) override;

  const std::string& placeholder() const { return init_.placeholder; }
  const std::string& uuid() const { return init_.uuid; }
  bool ofAdapter(const ClaudeCLIAdapter* a) const;
  void attach(std::shared_ptr<CliProc> proc);
  // Stops the current process, if any, with grace.
  void stopProcess(base::Duration grace);
  // Marks the conversation closed and stops its process.
  void shut(base::Duration grace);
  // The running prompt, or none.
  std::shared_ptr<CliPromptState> running();
  void setRunning(std::shared_ptr<CliPromptState> prompt);
  std::vector<BrainTool> turnTools();
  void setTurnTools(std::vector<BrainTool> tools);
  // A reused conversation takes the next open's model and tools.
  void want(std::string model, std::vector<BrainTool> tools);
  // Launches claude unless the running process has the wanted model, this
  // effort and the turn tools; a relaunch resumes.
  base::Error ensure(const base::Context& ctx, bool resume, const std::string& effort);
  // The current process (tests).
  std::shared_ptr<CliProc> process();

 private:
  // Writes one user message for the prompt: counted in its waiting inputs
  // first, written outside the prompt's lock.
  base::Error send(CliPromptState& prompt, CliProc& proc, base::json::Value blocks, const std::string& text,
                   const base::Context& ctx);
  base::Error cancel(const base::Context& ctx, const std::shared_ptr<CliPromptState>& prompt, CliProc& proc,
                     base::Chan<CliResult>& results, const base::CancelFunc& cancelPrompt);

  const Init init_;
  base::Mutex mu_;
  std::shared_ptr<CliProc> proc_ GUARDED_BY(mu_);
  std::string model_ GUARDED_BY(mu_);
  std::string effort_ GUARDED_BY(mu_);
  std::vector<BrainTool> tools_ GUARDED_BY(mu_);
  std::shared_ptr<CliPromptState> prompt_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Whether two lists of turn tools are the same for a running claude: each
// equal in every field (parameters compared deeply) but the platform flag.
bool sameTurnTools(const std::vector<BrainTool>& a, const std::vector<BrainTool>& b);
// The outcome of a finished prompt's result.
base::Error claudeResultError(const CliResult& r, const base::Error& failure, const std::string& errText);

// What a launch of claude is for.
struct CliSpawn {
  std::string cwd;     // the working folder
  std::string token;   // the tool server's bearer token
  std::string system;  // system prompt; empty: none
  std::string id;      // conversation id; empty with noSession
  std::string model;   // empty or "default": none
  std::string effort;  // empty: "unset"
  bool resume = false;
  bool noSession = false;
  std::vector<BrainTool> turnTools;
};

class ClaudeCLIAdapter final : public BrainAdapter, public std::enable_shared_from_this<ClaudeCLIAdapter> {
 public:
  explicit ClaudeCLIAdapter(ClaudeCLIOptions opts = {});
  ~ClaudeCLIAdapter() override;

  base::Result<BrainCapabilities> Start(const base::Context& ctx, const BrainEnv& env) override;
  base::Result<std::shared_ptr<BrainSession>> Open(const base::Context& ctx, const BrainOpen& req) override;
  base::Error Close() override;

  // ---- Within the SDK ----
  // Limits, fields so that tests need not wait for them.
  struct Limits {
    base::Duration version = std::chrono::seconds(30);  // the version query
    base::Duration initialize = std::chrono::seconds(60);
    size_t maxLine = size_t{64} << 20;
    size_t maxRequests = 64;
  } limits;

  // PATH, HOME, USER, LANG, TMPDIR, the fixed entries, then Env; the last
  // entry of a name wins.
  std::vector<std::string> processEnv() const;
  // The arguments after the program: Command[1..] and the fixed options;
  // mcpConfig is the path of the tool-server configuration file.
  std::vector<std::string> args(const CliSpawn& s, const std::string& mcpConfig) const;
  // The tool-server configuration for a token.
  std::string mcpConfig(const std::string& token) const;
  // Starts claude for s and performs the initialize handshake.
  base::Result<std::shared_ptr<CliProc>> spawn(const base::Context& ctx, const CliSpawn& s);
  // The models of a short probe conversation.
  base::Result<std::vector<AgentModel>> probe(const base::Context& ctx);

  // The conversation table, keyed by placeholder.
  void registerConv(std::shared_ptr<CliConv> conv);
  void forgetConv(const CliConv& conv);
  std::shared_ptr<CliConv> convByToken(std::string_view token);

  const ClaudeCLIOptions& options() const { return opts_; }
  const Pin& pin() const { return pin_; }
  // The tool server ("" before Start).
  std::string toolServerURL() const { return mcp_ ? mcp_->url() : std::string(); }
  const CliToolServer* toolServer() const { return mcp_.get(); }
  const BrainEnv& env() const { return env_; }
  // claude's configuration folder; whether it holds a conversation's
  // transcript; a conversation rebuilt there from history.
  std::string configDir() const;
  bool holds(const std::string& id) const;
  base::Error writeTranscript(const std::string& cwd, const std::string& id,
                              const std::vector<SessionHistoryEvent>& history) const;
  void log(std::string_view level, const std::string& message, const base::Error& err = {}) const;
  bool closed();

 private:
  // A private folder for one process's tool-server configuration; its name
  // in StateDir.
  base::Result<std::string> writeMCPConfig(const std::string& token);
  void removeStateEntry(const std::string& name) const;
  base::Error checkFile();
  void stopStart();

  const ClaudeCLIOptions opts_;
  BrainEnv env_;
  Pin pin_;
  std::shared_ptr<ClaudeExecutable> exe_;
  std::unique_ptr<CliToolServer> mcp_;

  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<CliConv>> convs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qevexecutor
