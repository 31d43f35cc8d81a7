// One running prompt of a Claude Code conversation: the state the line
// router, the tool server and the conversation share while claude works on
// an input. It turns claude's lines into the brain host's output (streamed
// deltas, whole messages, tool results reported once each), checks the tools
// and permission mode claude runs with, watches for stalled model streams
// and records the prompt's first failure, interrupting claude once for it.
//
//   auto p = std::make_shared<qevexecutor::CliPromptState>(ctx, sink, proc, opts);
//   auto results = proc->subscribe(p);   // the router now hands it lines
//   ...
//   p->close();                          // waits out every sink call under way
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/brain/brain_host.h"
#include "qev-executor-sdk/codingagents/claude_proc.h"

namespace qevexecutor {

// The most text one content block gathers; past it the prompt fails with
// agent_protocol_error.
inline constexpr size_t claudeMaxBlockText = size_t{16} << 20;

// The stream watchdog's duration for a process environment's entries: nine
// tenths of the last CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS (milliseconds; not a
// whole number or negative: 0, no watchdog), divided by 10, then times 9.
base::Duration claudeStreamIdle(const std::vector<std::string>& env);

struct CliPromptOptions {
  base::Duration idle{0};        // the watchdog; zero: none
  base::Clock* clock = nullptr;  // the real clock when none
};

class CliPromptState final : public CliPrompt, public std::enable_shared_from_this<CliPromptState> {
 public:
  // ctx is the prompt's own context; proc the process it runs on (may be
  // empty in tests: failures then interrupt nothing).
  CliPromptState(base::Context ctx, BrainSink& sink, std::weak_ptr<CliProc> proc, CliPromptOptions opts = {});
  ~CliPromptState() override;

  // ---- CliPrompt ----
  const base::Context& context() const override { return ctx_; }
  BrainSink& sink() override { return sink_; }
  bool failed() override;
  void onUser(const CliMessage& line) override;
  void checkInit(const CliMessage& line) override;
  void onRetry(std::string_view line) override;
  void onAssistant(const CliMessage& line) override;
  void onStream(const CliMessage& line) override;
  bool settles(const CliResult& r) override { return finish(r.isError || r.subtype != "success"); }
  // Asks the sink (claude's own question); an "allow" is recorded for the
  // tool server, which consumes it at that call.
  BrainDecision permission(const base::Context& ctx, const BrainCall& call) override;

  // ---- The tool server ----
  // Takes (once) the recorded allow of a call with this id, name and an
  // equal input.
  bool takeAllow(const BrainCall& call);
  // Asks the sink for the tool server itself: the answer is for this call
  // alone, so nothing is recorded.
  BrainDecision ask(const base::Context& ctx, const BrainCall& call);
  // Whether a call of this id ran (or runs).
  bool hasRun(const std::string& callID);
  // Marks the call id as run; false when a call of that id ran (or runs)
  // already, which is then refused.
  bool claimRun(const std::string& callID);
  // Runs the sink's Call; an ended prompt answers without running it.
  RouteResult call(const base::Context& ctx, const BrainCall& call);
  // Reports a call's result to the sink unless it was reported already.
  void result(const std::string& callID, const std::vector<ContentBlock>& blocks, bool isError);

  // ---- The conversation ----
  // Records the failure unless one is recorded; interrupts claude for the first.
  void fail(base::Error err);
  base::Error failure();
  // The steering input uuid was written / echoed back.
  bool add(const std::string& uuid);  // false once ended
  void taken(const std::string& uuid);
  void drop(const std::string& uuid);
  size_t waiting();
  // Marks the prompt ended: no input joins it any more, and an input write
  // still waiting for claude to read gives up.
  void end();
  // Decides on a result: the prompt ends when endsAnyway, when no written
  // input waits for its echo, or when a failure is recorded.
  bool finish(bool endsAnyway);
  // Bounds the writes of this prompt's inputs: ends with the prompt.
  const base::Context& inputContext() const { return inputCtx_; }
  bool ended();
  // The error word of the last "assistant" line that carried one.
  std::string errText();
  // Ends the prompt for good: stops the watchdog, refuses new sink calls and
  // waits until none is under way.
  void close();

  // Tests.
  bool streamed();

 private:
  struct Block {
    std::string kind;
    std::string text;
  };
  // Runs fn with the sink unless the prompt is closed; close waits for it.
  template <class F>
  void withSink(F&& fn);
  bool enter();
  void leave();
  // The streamed content block at index: its kind, item id and (at its end)
  // its whole text, with a delta's text added; false when none was started.
  bool gatherBlockLocked(const std::string& type, int64_t index, const base::json::Value* delta,
                         std::string& blockKind, std::string& itemID, std::string& gathered, bool& overCap) REQUIRES(mu_);
  // Hands a block's delta, or its whole text at its end, to the sink.
  void forwardBlock(const std::string& type, const base::json::Value* delta, const std::string& blockKind,
                    const std::string& itemID, const std::string& gathered);
  void armIdleLocked() REQUIRES(mu_);
  void stopIdleLocked() REQUIRES(mu_);
  void onIdle(uint64_t generation);
  void emitUnstreamed(const base::json::RawValue& message);

  const base::Context ctx_;
  base::Context inputCtx_;
  base::CancelFunc inputCancel_;
  BrainSink& sink_;
  const std::weak_ptr<CliProc> proc_;
  const CliPromptOptions opts_;
  base::Clock& clock_;

  base::Mutex mu_;
  base::CondVar idleCv_;
  std::map<int64_t, Block> blocks_ GUARDED_BY(mu_);
  std::string message_ GUARDED_BY(mu_);
  base::Error failure_ GUARDED_BY(mu_);
  std::string errText_ GUARDED_BY(mu_);
  std::set<std::string> reported_ GUARDED_BY(mu_);
  std::set<std::string> ran_ GUARDED_BY(mu_);
  bool streamed_ GUARDED_BY(mu_) = false;
  bool fallback_ GUARDED_BY(mu_) = false;
  uint64_t idleTimer_ GUARDED_BY(mu_) = 0;
  uint64_t idleGeneration_ GUARDED_BY(mu_) = 0;
  std::set<std::string> waiting_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  struct Allow {
    std::string name;
    std::map<std::string, base::json::Value> input;
  };
  std::map<std::string, Allow> allows_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  int users_ GUARDED_BY(mu_) = 0;
};

}  // namespace qevexecutor
