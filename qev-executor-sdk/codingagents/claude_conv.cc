// Conversations of the Claude Code adapter: opening (reuse, resume, a new
// conversation, one rebuilt from history), relaunching, prompts, steering
// input, cancellation and the outcome of a result.
#include <algorithm>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/sync.h"
#include "base/text.h"
#include "qev-executor-sdk/agent/agent.h"
#include "qev-executor-sdk/brain/brain_input.h"
#include "qev-executor-sdk/brain/brain_korvi.h"
#include "qev-executor-sdk/codingagents/claude_cli.h"
#include "qev-executor-sdk/codingagents/claude_transcript.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

base::Error adapterClosed() { return NewAgentError("agent_unavailable", "agent unavailable: the adapter is closed"); }

// A random version 4 UUID, lower case.
base::Result<std::string> newUUIDv4() {
  base::UUID u;
  if (base::Error err = base::crypto::RandomFill(u.Bytes)) return std::unexpected(err);
  u.Bytes[6] = static_cast<uint8_t>((u.Bytes[6] & 0x0F) | 0x40);
  u.Bytes[8] = static_cast<uint8_t>((u.Bytes[8] & 0x3F) | 0x80);
  return u.String();
}

bool authWord(std::string_view w) {
  for (std::string_view a : {"authentication_failed", "oauth_org_not_allowed", "billing_error", "cloud_credential_error",
                             "account_on_hold", "verification_required"}) {
    if (w == a) return true;
  }
  return false;
}

json::Value imageBlocks(const std::vector<BrainImage>& images) {
  json::Value blocks = json::Value::array();
  for (const auto& img : images) {
    blocks.push_back({{"type", "image"},
                      {"source", {{"type", "base64"}, {"media_type", img.MimeType}, {"data", base::Base64Encode(img.Data)}}}});
  }
  return blocks;
}

}  // namespace

bool sameTurnTools(const std::vector<BrainTool>& a, const std::vector<BrainTool>& b) { return sameBrainTools(a, b); }

base::Error claudeResultError(const CliResult& r, const base::Error& failure, const std::string& errText) {
  if (failure) return failure;
  if (r.result.find("Prompt is too long") != std::string::npos) {
    return NewAgentError("context_too_large",
                         "context_too_large: the conversation does not fit the model's context window even after "
                         "compaction");
  }
  if (r.result.find("Stream idle timeout") != std::string::npos) {
    return NewAgentError("model_stream_idle", "model_stream_idle: " + r.result);
  }
  if (errText == "max_output_tokens" || r.stopReason == "max_tokens") {
    return NewAgentError("output_limit_reached", "output_limit_reached: the model reply was cut at its output limit");
  }
  if (!errText.empty()) {
    return NewAgentError(authWord(errText) ? "agent_auth_required" : "agent_error",
                         "claude: " + errText + ": " + r.result);
  }
  if (r.subtype == "success" && !r.isError) return {};
  return NewAgentError("agent_error", "claude: " + r.subtype + ": " + r.result);
}

// ---- The adapter's side ----

std::string ClaudeCLIAdapter::configDir() const { return claudeConfigDir(processEnv()); }

bool ClaudeCLIAdapter::holds(const std::string& id) const { return claudeHolds(configDir(), id); }

base::Error ClaudeCLIAdapter::writeTranscript(const std::string& cwd, const std::string& id,
                                              const std::vector<SessionHistoryEvent>& history) const {
  return writeClaudeTranscript(
      {.configDir = configDir(), .cwd = cwd, .id = id, .version = pin_.Version, .history = history, .runAs = env_.RunAs});
}

base::Result<std::shared_ptr<BrainSession>> ClaudeCLIAdapter::Open(const base::Context& ctx, const BrainOpen& req) {
  if (closed()) return std::unexpected(adapterClosed());
  if (auto cur = std::dynamic_pointer_cast<CliConv>(req.Current); cur && cur->ofAdapter(this) && cur->Ready()) {
    cur->want(req.Model, req.Tools);
    return cur;
  }
  const std::string ref = req.Ref.empty() ? req.New : req.Ref;
  auto id = claudeConversationUUID(req.SessionID, ref);
  if (!id) {
    return std::unexpected(NewAgentError(
        "agent_error", "the local conversation " + ref + " is not this session's (" + req.SessionID + ")"));
  }
  if (!req.Ref.empty() && !holds(*id)) return std::unexpected(base::Wrapf(ErrConversationLost, "claude conversation {}", *id));
  auto token = newCLIToken();
  if (!token) return std::unexpected(NewAgentError("agent_unavailable", "start claude: " + token.error().message(), token.error()));
  auto conv = std::make_shared<CliConv>(CliConv::Init{.adapter = weak_from_this(),
                                                      .sessionID = req.SessionID,
                                                      .ref = ref,
                                                      .uuid = *id,
                                                      .placeholder = *token,
                                                      .cwd = req.Cwd,
                                                      .system = req.SystemPrompt,
                                                      .model = req.Model,
                                                      .tools = req.Tools});
  registerConv(conv);
  bool resume = !req.Ref.empty();
  if (!resume && !req.History.empty()) {
    if (base::Error err = writeTranscript(req.Cwd, *id, req.History)) {
      forgetConv(*conv);
      return std::unexpected(
          NewAgentError("agent_error", "write the claude conversation of the session's history: " + err.message(), err));
    }
    resume = true;
  }
  if (base::Error err = conv->ensure(ctx, resume, req.Effort)) {
    forgetConv(*conv);
    return std::unexpected(err);
  }
  // A Close that ran meanwhile did not see this conversation's process.
  if (closed()) {
    forgetConv(*conv);
    conv->shut(env_.KillGrace);
    return std::unexpected(adapterClosed());
  }
  return conv;
}

// ---- The conversation ----

CliConv::CliConv(Init init) : init_(std::move(init)) {
  model_ = init_.model;
  tools_ = init_.tools;
}

bool CliConv::ofAdapter(const ClaudeCLIAdapter* a) const { return init_.adapter.lock().get() == a; }

void CliConv::attach(std::shared_ptr<CliProc> proc) {
  std::lock_guard lk(mu_);
  proc_ = std::move(proc);
}

std::shared_ptr<CliProc> CliConv::process() {
  std::lock_guard lk(mu_);
  return proc_;
}

void CliConv::stopProcess(base::Duration grace) {
  std::shared_ptr<CliProc> proc = process();
  if (proc) proc->stop(grace);
}

void CliConv::shut(base::Duration grace) {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  stopProcess(grace);
}

std::shared_ptr<CliPromptState> CliConv::running() {
  std::lock_guard lk(mu_);
  return prompt_;
}

void CliConv::setRunning(std::shared_ptr<CliPromptState> prompt) {
  std::lock_guard lk(mu_);
  prompt_ = std::move(prompt);
}

std::vector<BrainTool> CliConv::turnTools() {
  std::lock_guard lk(mu_);
  return tools_;
}

void CliConv::setTurnTools(std::vector<BrainTool> tools) {
  std::lock_guard lk(mu_);
  tools_ = std::move(tools);
}

void CliConv::want(std::string model, std::vector<BrainTool> tools) {
  std::lock_guard lk(mu_);
  model_ = std::move(model);
  tools_ = std::move(tools);
}

bool CliConv::Ready() {
  std::lock_guard lk(mu_);
  return !closed_ && proc_ && !proc_->ended();
}

base::Error CliConv::Suspend(const base::Context& ctx) { return Close(ctx); }

base::Error CliConv::Close(const base::Context&) {
  auto a = init_.adapter.lock();
  shut(a ? a->env().KillGrace : std::chrono::seconds(3));
  if (a) a->forgetConv(*this);
  return {};
}

base::Error CliConv::ensure(const base::Context& ctx, bool resume, const std::string& effort) {
  auto a = init_.adapter.lock();
  if (!a) return adapterClosed();
  std::shared_ptr<CliProc> old;
  std::string model;
  std::vector<BrainTool> tools;
  {
    std::lock_guard lk(mu_);
    if (closed_) return NewAgentError("agent_unavailable", "agent unavailable: the conversation is closed");
    old = proc_;
    model = model_;
    tools = tools_;
  }
  if (old && !old->ended() && old->model() == model && old->effort() == effort && sameTurnTools(old->turnTools(), tools)) {
    return {};
  }
  if (old) old->stop(a->env().KillGrace);
  auto proc = a->spawn(ctx, {.cwd = init_.cwd,
                             .token = init_.placeholder,
                             .system = init_.system,
                             .id = init_.uuid,
                             .model = model,
                             .effort = effort,
                             .resume = resume || old != nullptr,
                             .turnTools = tools});
  if (!proc) return proc.error();
  std::lock_guard lk(mu_);
  if (closed_) {
    base::MutexUnlock unlocked(mu_);
    (*proc)->stop(a->env().KillGrace);
    return NewAgentError("agent_unavailable", "agent unavailable: the conversation is closed");
  }
  proc_ = std::move(*proc);
  effort_ = effort;
  return {};
}

base::Error CliConv::send(CliPromptState& prompt, CliProc& proc, json::Value blocks, const std::string& text,
                          const base::Context& ctx) {
  auto uuid = newUUIDv4();
  if (!uuid) return uuid.error();
  blocks.push_back({{"type", "text"}, {"text", text}});
  json::Value msg = {{"type", "user"},
                     {"message", {{"role", "user"}, {"content", std::move(blocks)}}},
                     {"parent_tool_use_id", nullptr},
                     {"session_id", ""},
                     {"uuid", *uuid}};
  // Counted under the prompt's lock, written outside it: the reader needs
  // that lock for claude's output, which claude may not write on while its
  // input is full.
  if (!prompt.add(*uuid)) return ErrNotSteered;
  base::Error err = proc.write(msg, ctx);
  if (err) prompt.drop(*uuid);
  return err;
}

base::Error CliConv::Steer(const base::Context&, const BrainInput& input) {
  std::shared_ptr<CliPromptState> prompt;
  std::shared_ptr<CliProc> proc;
  {
    std::lock_guard lk(mu_);
    prompt = prompt_;
    proc = proc_;
  }
  if (!prompt || !proc) return ErrNotSteered;
  base::Error err = send(*prompt, *proc, imageBlocks(input.Images), input.Text, prompt->inputContext());
  if (err && !base::Is(err, ErrNotSteered)) {
    return NewAgentError("agent_unavailable", "write to claude: " + err.message(), err);
  }
  return err;
}

base::Error CliConv::Prompt(const base::Context& ctx, BrainSink& sink, const BrainInput& input) {
  auto a = init_.adapter.lock();
  if (!a) return adapterClosed();
  if (base::Error err = ensure(ctx, false, input.Effort)) return err;
  std::shared_ptr<CliProc> proc = process();
  if (!proc) return NewAgentError("agent_unavailable", "agent unavailable: claude is not running");
  // The prompt's own context keeps ctx's values but not its end: a cancelled
  // turn still interrupts claude and waits for it.
  auto [pctx, pcancel] = base::WithCancel(base::WithoutCancel(ctx));
  std::vector<std::string> idleEnv = claudeCLIEnv();
  idleEnv.insert(idleEnv.end(), a->env().Env.begin(), a->env().Env.end());
  auto prompt = std::make_shared<CliPromptState>(pctx, sink, proc, CliPromptOptions{.idle = claudeStreamIdle(idleEnv)});
  setRunning(prompt);
  base::Cleanup finishPrompt([this, &proc = *proc, prompt, cancel = pcancel] {
    {
      std::lock_guard lk(mu_);
      if (prompt_ == prompt) prompt_.reset();
    }
    proc.unsubscribe();
    cancel();
    prompt->close();  // no sink call outlives the prompt
  });

  json::Value blocks = json::Value::array();
  if (!input.Skills.empty()) blocks.push_back(selectedSkillsBlock(input.Skills));
  for (auto& b : imageBlocks(input.Images)) blocks.push_back(std::move(b));
  auto results = proc->subscribe(prompt);
  if (base::Error err = send(*prompt, *proc, std::move(blocks), input.Text, prompt->inputContext())) {
    return NewAgentError("agent_unavailable", "write to claude: " + err.message(), err);
  }
  for (;;) {
    std::optional<CliResult> r;
    std::optional<int> ended;
    auto got = base::WaitAny(ctx, {results->RecvInto(r), proc->done().RecvInto(ended)});
    if (!got) return cancel(ctx, prompt, *proc, *results, pcancel);
    if (*got == 1 || !r) return NewAgentError("agent_unavailable", "claude exited: " + proc->exitText());
    // Only a result that ends the prompt arrives here: a success read before
    // claude echoed a steering input left the prompt running (settles).
    return claudeResultError(*r, prompt->failure(), prompt->errText());
  }
}

base::Error CliConv::cancel(const base::Context& ctx, const std::shared_ptr<CliPromptState>& prompt, CliProc& proc,
                            base::Chan<CliResult>& results, const base::CancelFunc& cancelPrompt) {
  prompt->end();
  auto a = init_.adapter.lock();
  const base::Duration grace = a ? a->env().CancelGrace : std::chrono::seconds(10);
  const base::Duration killGrace = a ? a->env().KillGrace : std::chrono::seconds(3);
  auto [cctx, ccancel] = base::WithTimeout(base::Context::Background(), grace);
  (void)proc.control(cctx, json::Value{{"subtype", "interrupt"}});
  cancelPrompt();  // pending permission questions and tool calls end
  std::optional<CliResult> r;
  std::optional<int> ended;
  auto got = base::WaitAny(cctx, {results.RecvInto(r), proc.done().RecvInto(ended)});
  ccancel();
  if (!got) {
    if (a) a->log(LogWarn, "claude did not end a canceled turn within " + base::FormatDuration(grace) + "; killing it");
    // An agent that ignored the interrupt may read nothing more: closing
    // its input would only cost a grace, so the cancel ends within the
    // cancel grace plus the kill grace.
    proc.kill(killGrace);
  }
  return ctx.Err();
}

}  // namespace qevexecutor
