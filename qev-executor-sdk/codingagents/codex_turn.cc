// Turns of the Codex adapter: a prompt runs as one or more app-server turns
// (held inputs as further turns, one compaction per run, continuations after
// output-limit cuts); the turn's notifications reach the sink, and the
// app-server's tool calls run through the sink's permission and tool route.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/encoding.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "qev-executor-sdk/brain/brain_input.h"
#include "qev-executor-sdk/channel/tables.h"
#include "qev-executor-sdk/codingagents/codex_app.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

constexpr int codexMaxContinuations = 3;
constexpr size_t codexContinuationTail = 400;  // characters of the cut text quoted back

const std::vector<std::string>& codexTurnItemTypes() {
  static const std::vector<std::string> t = {"userMessage", "agentMessage",      "reasoning",
                                             "dynamicToolCall", "contextCompaction", "plan"};
  return t;
}

// The last max characters (not bytes) of s.
std::string codexLastChars(std::string_view s, size_t max) {
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < s.size();) {
    starts.push_back(pos);
    pos += std::max<size_t>(1, base::DecodeRune(s, pos).Size);
  }
  if (starts.size() <= max) return std::string(s);
  return std::string(s.substr(starts[starts.size() - max]));
}

// A string member: false when it is there but no string.
bool codexReadString(const json::Value& v, const char* key, std::string& out) {
  const json::Value* m = json::Member(v, key);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

std::string codexStringOf(const json::Value& v, const char* key) {
  std::string out;
  (void)codexReadString(v, key, out);
  return out;
}

std::string codexJoinTexts(const json::Value* list) {
  std::string out;
  if (!list || !list->is_array()) return out;
  bool first = true;
  for (const auto& t : *list) {
    if (!t.is_string()) continue;
    if (!first) out += "\n\n";
    out += t.get<std::string>();
    first = false;
  }
  return out;
}

json::Value codexTextResult(const std::string& text) {
  return {{"contentItems", json::Value::array({{{"type", "inputText"}, {"text", text}}})}, {"success", false}};
}

std::string codexEndedText(CodexProc& proc) { return "codex exited: " + proc.exitText(); }

}  // namespace

base::Error codexError(const json::Value& info, std::string_view rawMessage) {
  const std::string message(base::TrimSpaceASCII(rawMessage));
  std::string kind;
  if (info.is_string()) {
    kind = info.get<std::string>();
  } else if (info.is_object()) {
    for (auto it = info.begin(); it != info.end(); ++it) {
      const json::Value* code = json::Member(it.value(), "httpStatusCode");
      if (code && code->is_number_integer() && (code->get<int64_t>() == 401 || code->get<int64_t>() == 403)) {
        kind = "unauthorized";
      }
    }
  }
  if (message.find("reason: max_output_tokens") != std::string::npos) {
    return NewAgentError("output_limit_reached", "output_limit_reached: the model reply was cut at its output limit");
  }
  if (message.find("\"context_length_exceeded\"") != std::string::npos) {
    kind = "contextWindowExceeded";
  } else if (message.find("idle timeout waiting for SSE") != std::string::npos) {
    return NewAgentError("model_stream_idle", "model_stream_idle: " + message);
  }
  if (kind == "unauthorized" || kind == "usageLimitExceeded") {
    return NewAgentError("agent_auth_required", "agent_auth_required: codex: " + message);
  }
  if (kind == "contextWindowExceeded") return NewAgentError("context_too_large", "context_too_large: " + message);
  return NewAgentError("agent_error", "agent_error: codex: " + message);
}

json::Value codexInput(const BrainInput& in) {
  json::Value items = json::Value::array();
  for (const auto& img : in.Images) {
    items.push_back({{"type", "image"}, {"url", "data:" + img.MimeType + ";base64," + base::Base64Encode(img.Data)}});
  }
  items.push_back({{"type", "text"}, {"text", in.Text}});
  return items;
}

// ---- The prompt ----

CodexPrompt::CodexPrompt(base::Context ctx, BrainSink& sink, std::set<std::string> tools, std::weak_ptr<CodexProc> proc,
                         base::Duration cancelGrace, BrainLogFunc log)
    : ctx_(std::move(ctx)),
      sink_(sink),
      tools_(std::move(tools)),
      proc_(std::move(proc)),
      cancelGrace_(cancelGrace),
      log_(std::move(log)) {}

CodexPrompt::~CodexPrompt() = default;

void CodexPrompt::log(std::string_view level, const std::string& message, const base::Error& err) const {
  if (log_) log_(level, message, err);
}

bool CodexPrompt::enterSink() {
  std::lock_guard lk(mu_);
  if (sinkClosed_) return false;
  ++sinkUsers_;
  return true;
}

void CodexPrompt::leaveSink() {
  std::lock_guard lk(mu_);
  if (--sinkUsers_ == 0) sinkIdle_.Broadcast();
}

void CodexPrompt::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    sinkClosed_ = true;
    while (sinkUsers_ > 0) sinkIdle_.Wait(mu_);
  }
  tasks_.Wait();
}

base::Error CodexPrompt::failure() const {
  int s = failState_.load();
  while (s == 1) {
    std::this_thread::yield();
    s = failState_.load();
  }
  return s == 2 ? failure_ : base::Error();
}

void CodexPrompt::failTurn(const std::string& code, const std::string& detail) {
  int none = 0;
  if (!failState_.compare_exchange_strong(none, 1)) return;
  failure_ = NewAgentError(code, code + ": " + detail);
  failState_.store(2);
  std::string turn;
  {
    std::lock_guard lk(mu_);
    if (turnID_.empty() || interruptSent_) return;
    interruptSent_ = true;
    turn = turnID_;
  }
  interruptSoon(turn);
}

void CodexPrompt::interruptSoon(const std::string& turn) {
  // Never on the reader: the interrupt waits for the app-server's answer.
  // None after close, which waits for the ones before.
  std::lock_guard lk(mu_);
  if (sinkClosed_) return;
  (void)tasks_.Go([proc = proc_, turn, grace = cancelGrace_](const base::Context& ctx) {
    auto p = proc.lock();
    if (!p) return;
    auto [ictx, cancel] = base::WithTimeout(ctx, grace);
    p->interrupt(ictx, p->thread(), turn);
    cancel();
  });
}

void CodexPrompt::delta(const std::string& kind, const std::string& itemID, const std::string& text) {
  if (text.empty()) return;
  bool over = false;
  {
    std::lock_guard lk(mu_);
    std::string& gathered = text_[{kind, itemID}];
    over = gathered.size() + text.size() > codexMaxItemText;
    if (over) {
      text_.erase({kind, itemID});
    } else {
      gathered += text;
    }
    streamed_ = true;
  }
  if (over) {
    failTurn("agent_protocol_error",
             fmt::format("codex sent more than {} MiB of text for one item", codexMaxItemText >> 20));
    return;
  }
  if (!enterSink()) return;
  sink_.Delta(kind, itemID, text);
  leaveSink();
}

void CodexPrompt::onItemCompleted(const json::Value& item) {
  const std::string type = codexStringOf(item, "type"), id = codexStringOf(item, "id");
  std::string kind, text;
  if (type == "reasoning") {
    kind = "thinking";
    text = codexJoinTexts(json::Member(item, "summary"));
    if (text.empty()) text = codexJoinTexts(json::Member(item, "content"));
    if (text.empty()) {
      std::lock_guard lk(mu_);
      auto it = text_.find({"thinking", id});
      if (it != text_.end()) text = it->second;
    }
  } else if (type == "agentMessage") {
    kind = "message";
    {
      std::lock_guard lk(mu_);
      text_.erase({"message", id});
    }
    text = codexStringOf(item, "text");
  } else {
    return;
  }
  if (base::TrimSpaceASCII(text).empty() || !enterSink()) return;
  sink_.Message(kind, id, text);
  leaveSink();
}

void CodexPrompt::onTurnCompleted(const json::RawValue& params) {
  auto v = params.Parse();
  if (!v || !v->is_object()) return;
  const json::Value* turn = json::Member(*v, "turn");
  if (!turn || !turn->is_object()) return;
  std::string id, status;
  if (!codexReadString(*turn, "id", id) || !codexReadString(*turn, "status", status)) return;
  const json::Value* error = json::Member(*turn, "error");
  bool overEarly = false;
  {
    std::lock_guard lk(mu_);
    if (turnID_.empty()) {
      // Completions of turns not started yet are kept for the start, within
      // bounds: an agent that sends them without end fails the turn.
      overEarly = early_.size() >= codexMaxEarly || earlyBytes_ + params.bytes().size() > codexMaxEarlyBytes;
      if (!overEarly) {
        earlyBytes_ += params.bytes().size();
        early_.push_back(params);
        return;
      }
    }
  }
  if (overEarly) {
    failTurn("agent_protocol_error", fmt::format("codex completed more than {} turns (or {} KiB of them) before the "
                                                 "turn started",
                                                 codexMaxEarly, codexMaxEarlyBytes >> 10));
    return;
  }
  std::lock_guard lk(mu_);
  if (id != turnID_ || !done_) return;
  (void)done_->TrySend(CodexTurnEnd{.status = status, .error = error ? *error : json::Value()});
}

void CodexPrompt::onNotification(CodexProc&, const std::string& method, const json::RawValue& params) {
  if (method == "turn/started") {
    auto v = params.Parse();
    const json::Value* turn = v && v->is_object() ? json::Member(*v, "turn") : nullptr;
    std::string id;
    if (!turn || !turn->is_object() || !codexReadString(*turn, "id", id) || id.empty()) return;
    std::lock_guard lk(mu_);
    if (turnID_.empty() && started_) (void)started_->TrySend(id);
    return;
  }
  if (method == "turn/completed") return onTurnCompleted(params);
  auto v = params.Parse();
  if (!v || !v->is_object()) return;
  std::string turnID, itemID, piece;
  if (!codexReadString(*v, "turnId", turnID) || !codexReadString(*v, "itemId", itemID) || !codexReadString(*v, "delta", piece)) return;
  const json::Value* willRetry = json::Member(*v, "willRetry");
  if (willRetry && !willRetry->is_null() && !willRetry->is_boolean()) return;
  {
    std::lock_guard lk(mu_);
    if (!turnID_.empty() && !turnID.empty() && turnID != turnID_) return;
  }
  if (failed()) return;
  if (method == "error") return onError(*v, willRetry);
  if (method == "item/started") {
    const json::Value* item = json::Member(*v, "item");
    std::string type = item ? codexStringOf(*item, "type") : std::string();
    const auto& known = codexTurnItemTypes();
    if (std::find(known.begin(), known.end(), type) == known.end()) {
      failTurn("agent_protocol_error", "tool_catalog_violation: codex started a built-in " + type + ", not a platform tool");
    }
    return;
  }
  if (method == "item/completed") {
    const json::Value* item = json::Member(*v, "item");
    if (item && item->is_object()) onItemCompleted(*item);
    return;
  }
  if (method == "item/agentMessage/delta") return delta("message", itemID, piece);
  if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    return delta("thinking", itemID, piece);
  }
}

void CodexPrompt::onError(const json::Value& v, const json::Value* willRetry) {
  const json::Value* error = json::Member(v, "error");
  if (!error || !error->is_object()) return;
  std::string message, details;
  if (!codexReadString(*error, "message", message) || !codexReadString(*error, "additionalDetails", details)) return;
  const json::Value* info = json::Member(*error, "codexErrorInfo");
  const std::string text = message + " " + details;
  const bool retry = willRetry && willRetry->is_boolean() && willRetry->get<bool>();
  if (!retry) return;  // the turn's end reports it
  if (text.find("idle timeout waiting for SSE") != std::string::npos) {
    bool again = false;
    {
      std::lock_guard lk(mu_);
      again = streamed_ || idleRetried_;
      streamed_ = false;
      idleRetried_ = true;
    }
    if (again) failTurn("model_stream_idle", "the model stream stalled: " + details);
    return;
  }
  base::Error mapped = codexError(info ? *info : json::Value(), text);
  const auto* ae = base::As<AgentError>(mapped);
  if (ae && ae->Code == "agent_auth_required") {
    std::string m = mapped.message();
    const std::string prefix = "agent_auth_required: ";
    if (m.starts_with(prefix)) m.erase(0, prefix.size());
    failTurn("agent_auth_required", m);
  }
}

base::Result<json::Value> CodexPrompt::onToolCall(CodexProc& proc, const json::RawValue& params) {
  auto v = params.Parse();
  json::Value p = v && v->is_object() ? *v : json::Value::object();
  std::string callID, tool;
  (void)codexReadString(p, "callId", callID);
  (void)codexReadString(p, "tool", tool);
  const json::Value* ns = json::Member(p, "namespace");
  const json::Value* args = json::Member(p, "arguments");
  if (failed()) return codexTextResult("No turn of this session is running.");
  if ((ns && !ns->is_null()) || !tools_.contains(tool)) {
    log(LogWarn, fmt::format("codex called {}, which is not a tool of this turn: refused", base::Quote(tool)));
    return codexTextResult("The tool " + tool + " is not available.");
  }
  // Arguments that are no object cannot be a tool's input: refused to the
  // model rather than run with an input the model did not write.
  if (args && !args->is_null() && !args->is_object()) {
    log(LogWarn, fmt::format("codex called {} with arguments that are not an object: refused", base::Quote(tool)));
    return codexTextResult("The arguments of " + tool + " are not a JSON object.");
  }
  if (!enterSink()) return codexTextResult("No turn of this session is running.");
  {
    std::lock_guard lk(mu_);
    ++calls_;
  }
  auto [cctx, cancel] = base::WithCancel(ctx_);
  BrainCall call{.ID = callID, .Name = tool};
  if (args && args->is_object()) {
    for (auto it = args->begin(); it != args->end(); ++it) call.Input[it.key()] = it.value();
  }
  steerHeld(cctx, proc);
  BrainDecision d = sink_.Permission(cctx, call);
  RouteResult r;
  if (d.Outcome == "allow") {
    r = sink_.Call(cctx, call);
  } else if (d.Outcome == "deny") {
    r = {.Outcome = "not_forwarded", .Code = "permission_denied",
         .Text = d.Message.empty() ? "The user denied this tool call." : d.Message, .IsError = true};
  } else {
    r = {.Outcome = "not_forwarded", .Code = "canceled", .Text = "The request was withdrawn before it was answered.",
         .IsError = true};
  }
  sink_.ToolResult(callID, {ContentBlock{.Type = "text", .Text = r.Text}}, r.IsError);
  json::Value items = json::Value::array({{{"type", "inputText"}, {"text", r.Text}}});
  for (const auto& img : r.Images) {
    items.push_back({{"type", "inputImage"}, {"imageUrl", "data:" + img.MimeType + ";base64," + img.Data}});
  }
  cancel();
  {
    std::lock_guard lk(mu_);
    --calls_;
  }
  leaveSink();
  return json::Value{{"contentItems", std::move(items)}, {"success", !r.IsError}};
}

base::Result<json::Value> CodexProc::turnRequest(const std::string& method, const json::RawValue& params) {
  std::shared_ptr<CodexPrompt> p = prompt();
  if (method != "item/tool/call") {
    if (p) {
      p->failTurn("agent_protocol_error",
                  "tool_catalog_violation: codex asked " + method + ", which only a built-in tool asks");
    }
    return std::unexpected(NewCodexRPCError(base::rpc::MethodNotFound, "not supported by this client: " + method));
  }
  if (!p) return codexTextResult("No turn of this session is running.");
  return p->onToolCall(*this, params);
}

// ---- The turn loop ----

base::Result<std::string> CodexPrompt::startTurn(const base::Context& ctx, CodexProc& proc, const std::string& method,
                                                 const json::Value& params) {
  auto started = std::make_shared<base::Chan<std::string>>(1);
  {
    std::lock_guard lk(mu_);
    turnID_.clear();
    early_.clear();
    earlyBytes_ = 0;
    started_ = started;
    done_ = std::make_shared<base::Chan<CodexTurnEnd>>(1);
  }
  auto r = proc.call(ctx, method, params);
  if (!r) return std::unexpected(ctx.Err() ? ctx.Err() : r.error());
  std::string id;
  if (auto v = r->Parse(); v && v->is_object()) {
    if (const json::Value* turn = json::Member(*v, "turn"); turn && turn->is_object()) (void)codexReadString(*turn, "id", id);
  }
  if (id.empty()) {
    std::optional<std::string> got;
    std::optional<int> ended;
    auto which = base::WaitAny(ctx, {started->RecvInto(got), proc.done().RecvInto(ended)});
    if (!which) return std::unexpected(which.error());
    if (*which == 1 || !got) return std::unexpected(NewAgentError("agent_unavailable", codexEndedText(proc)));
    id = *got;
  }
  std::vector<json::RawValue> early;
  bool interruptNow = false;
  {
    std::lock_guard lk(mu_);
    turnID_ = id;
    early.swap(early_);
    earlyBytes_ = 0;
    started_.reset();
    // A failure set while the id was unknown interrupted nothing: interrupt
    // the turn now, as failTurn would have.
    if (failed() && !interruptSent_) interruptSent_ = interruptNow = true;
  }
  if (interruptNow) interruptSoon(id);
  for (const auto& e : early) onTurnCompleted(e);
  return id;
}

base::Result<CodexTurnEnd> CodexPrompt::wait(const base::Context& ctx, CodexProc& proc, const std::string& turn,
                                             base::Duration killGrace) {
  std::shared_ptr<base::Chan<CodexTurnEnd>> done;
  {
    std::lock_guard lk(mu_);
    done = done_;
  }
  std::optional<CodexTurnEnd> end;
  std::optional<int> ended;
  auto got = base::WaitAny(ctx, {done->RecvInto(end), proc.done().RecvInto(ended)});
  if (got && *got == 0 && end) return *end;
  if (got) {
    if (base::Error f = failure()) return std::unexpected(f);
    return std::unexpected(NewAgentError("agent_unavailable", codexEndedText(proc)));
  }
  auto [cctx, cancel] = base::WithTimeout(base::Context::Background(), cancelGrace_);
  proc.interrupt(cctx, proc.thread(), turn);
  auto after = base::WaitAny(cctx, {done->RecvInto(end), proc.done().RecvInto(ended)});
  cancel();
  if (!after) {
    log(LogWarn, "codex did not end a canceled turn within " + base::FormatDuration(cancelGrace_) + "; killing it");
    // An agent that ignored the interrupt may read nothing more: closing
    // its input would only cost a grace, so the cancel ends within the
    // cancel grace plus the kill grace.
    proc.kill(killGrace);
  }
  return std::unexpected(ctx.Err());
}

std::string CodexPrompt::turn() {
  std::lock_guard lk(mu_);
  return turnID_;
}

std::string CodexConv::runningTurn() {
  std::shared_ptr<CodexPrompt> p;
  {
    std::lock_guard lk(mu_);
    p = prompt_;
  }
  return p ? p->turn() : std::string();
}

size_t CodexConv::heldInputs() {
  std::shared_ptr<CodexPrompt> p;
  {
    std::lock_guard lk(mu_);
    p = prompt_;
  }
  return p ? p->heldCount() : 0;
}

void CodexPrompt::setSteerable(std::string turn) {
  std::lock_guard lk(mu_);
  steerable_ = std::move(turn);
}

json::Value CodexPrompt::continuation() {
  std::string cut, itemID;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, text] : text_) {
      if (key.first == "message") {
        itemID = key.second;
        cut = text;
        break;
      }
    }
    text_.clear();
    streamed_ = false;
  }
  if (!base::TrimSpaceASCII(cut).empty() && enterSink()) {
    sink_.Message("message", itemID, cut);
    leaveSink();
  }
  std::string text;
  if (!base::TrimSpaceASCII(cut).empty()) {
    text = "Output token limit hit. Resume directly from where you stopped, without an apology or a recap of what you "
           "were doing; pick up mid-sentence if that is where the cut happened. Break the remaining work into smaller "
           "pieces.\nYour reply ended with:\n" +
           codexLastChars(cut, codexContinuationTail);
  } else {
    text = "Output token limit hit while you were writing a tool call: the call was cut off, discarded, and did not "
           "run. Do not repeat it as one call. Break the work into smaller pieces: write a large file in several "
           "chunks (create it, then append to it), or split a long script or command into several calls. Resume "
           "directly, without an apology or a recap.";
  }
  return json::Value::array({{{"type", "text"}, {"text", text}}});
}

std::optional<json::Value> CodexPrompt::next() {
  std::lock_guard lk(mu_);
  if (held_.empty()) {
    closed_ = true;
    return std::nullopt;
  }
  json::Value items = json::Value::array();
  for (const auto& in : held_) {
    for (auto& item : codexInput(in)) items.push_back(std::move(item));
  }
  held_.clear();
  return items;
}

bool CodexPrompt::hold(const BrainInput& in, int& calls) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  held_.push_back(in);
  calls = calls_;
  return true;
}

size_t CodexPrompt::heldCount() {
  std::lock_guard lk(mu_);
  return held_.size();
}

void CodexPrompt::steerHeld(const base::Context& ctx, CodexProc& proc) {
  std::deque<BrainInput> taken;
  std::string turn;
  {
    std::lock_guard lk(mu_);
    if (steerable_.empty()) return;
    turn = steerable_;
    taken.swap(held_);
  }
  const std::string thread = proc.thread();
  while (!taken.empty()) {
    const BrainInput& in = taken.front();
    auto r = proc.call(ctx, "turn/steer",
                       {{"threadId", thread},
                        {"expectedTurnId", turn},
                        {"input", codexInput(in)},
                        {"clientUserMessageId", in.InputID}});
    if (!r) {
      log(LogDebug, "codex refused turn/steer; the input runs as the prompt's next turn", r.error());
      std::lock_guard lk(mu_);
      held_.insert(held_.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
      return;
    }
    taken.pop_front();
  }
}

// ---- The conversation's prompt ----

namespace {

base::Error codexRunTurn(const base::Context& ctx, CodexPrompt& p, CodexProc& proc, const json::Value& params,
                    base::Duration killGrace) {
  auto turnEnd = [&](const CodexTurnEnd& end) -> base::Error {
    if (base::Error f = p.failure()) return f;
    if (end.status == "completed") return {};
    if (end.status == "interrupted") return NewAgentError("agent_error", "agent_error: codex interrupted the turn");
    if (end.error.is_object()) {
      const json::Value* info = json::Member(end.error, "codexErrorInfo");
      return codexError(info ? *info : json::Value(),
                        codexStringOf(end.error, "message") + " " + codexStringOf(end.error, "additionalDetails"));
    }
    return NewAgentError("agent_error", "agent_error: codex ended the turn " + end.status);
  };
  bool compacted = false;
  for (;;) {
    auto id = p.startTurn(ctx, proc, "turn/start", params);
    if (!id) return id.error();
    p.setSteerable(*id);
    auto end = p.wait(ctx, proc, *id, killGrace);
    p.setSteerable("");
    if (!end) return end.error();
    if (!compacted && !p.failed() && end->error.is_object()) {
      const json::Value* info = json::Member(end->error, "codexErrorInfo");
      base::Error mapped = codexError(info ? *info : json::Value(), codexStringOf(end->error, "message") + " " +
                                                                        codexStringOf(end->error, "additionalDetails"));
      const auto* ae = base::As<AgentError>(mapped);
      if (ae && ae->Code == "context_too_large") {
        compacted = true;
        auto cid = p.startTurn(ctx, proc, "thread/compact/start", {{"threadId", proc.thread()}});
        if (!cid) return cid.error();
        auto cend = p.wait(ctx, proc, *cid, killGrace);
        if (!cend) return cend.error();
        if (cend->status == "completed") continue;
        return turnEnd(*cend);
      }
    }
    return turnEnd(*end);
  }
}

// The turn/start parameters of one input: the selected skills first, then
// the input; the model unless it is the default, and the effort asked for
// or the model's own.
json::Value codexTurnParams(const BrainInput& input, const std::string& thread, const std::string& model,
                            const std::map<std::string, std::string>& efforts) {
  json::Value items = json::Value::array();
  if (!input.Skills.empty()) items.push_back(selectedSkillsBlock(input.Skills));
  for (auto& item : codexInput(input)) items.push_back(std::move(item));
  json::Value params = {{"threadId", thread}, {"input", std::move(items)}};
  const bool omitted = model.empty() || model == "default";
  if (!omitted) params["model"] = model;
  std::string effort = input.Effort;
  if (effort.empty()) {
    auto it = efforts.find(omitted ? std::string() : model);
    if (it != efforts.end()) effort = it->second;
  }
  if (!effort.empty()) params["effort"] = effort;

  return params;
}

// Runs the turn, then one for every input steered in meanwhile; a turn cut
// at its output limit goes on with a continuation, a few times at most.
base::Error codexRunTurns(const base::Context& ctx, CodexPrompt& prompt, CodexProc& proc, json::Value params,
                          base::Duration killGrace) {
  int continuations = 0;
  for (;;) {
    base::Error err = codexRunTurn(ctx, prompt, proc, params, killGrace);
    if (err) {
      const auto* ae = base::As<AgentError>(err);
      if (ae && ae->Code == "output_limit_reached" && !prompt.failed() && continuations < codexMaxContinuations) {
        ++continuations;
        params["input"] = prompt.continuation();
        continue;
      }
      return err;
    }
    auto more = prompt.next();
    if (!more) return {};
    params["input"] = std::move(*more);
  }
}

}  // namespace

base::Error CodexConv::Prompt(const base::Context& ctx, BrainSink& sink, const BrainInput& input) {
  auto a = init_.adapter.lock();
  if (!a) return NewAgentError("agent_unavailable", "agent unavailable: the adapter is closed");
  std::shared_ptr<CodexProc> proc;
  std::string model;
  std::vector<BrainTool> tools;
  {
    std::lock_guard lk(mu_);
    proc = proc_;
    model = model_;
    tools = tools_;
  }
  if (!proc) return NewAgentError("agent_unavailable", "codex exited: not started");
  if (proc->ended()) return NewAgentError("agent_unavailable", "codex exited: " + proc->exitText());
  std::set<std::string> names(coreTools().begin(), coreTools().end());
  for (const auto& t : tools) names.insert(t.Name);
  const base::Duration grace =
      a->env().CancelGrace > base::Duration::zero() ? a->env().CancelGrace : std::chrono::seconds(10);
  const base::Duration killGrace =
      a->env().KillGrace > base::Duration::zero() ? a->env().KillGrace : std::chrono::seconds(3);
  auto [pctx, pcancel] = base::WithCancel(ctx);
  auto prompt = std::make_shared<CodexPrompt>(pctx, sink, std::move(names), proc, grace, a->env().Log);
  proc->setPrompt(prompt);
  {
    std::lock_guard lk(mu_);
    prompt_ = prompt;
  }
  base::Cleanup endPrompt([this, &proc = *proc, prompt, cancel = pcancel] {
    {
      std::lock_guard lk(mu_);
      if (prompt_ == prompt) prompt_.reset();
    }
    proc.clearPrompt(prompt.get());
    cancel();         // tool calls still waiting end
    prompt->close();  // no sink call outlives the prompt
  });

  json::Value params = codexTurnParams(input, proc->thread(), model, a->efforts());
  return codexRunTurns(ctx, *prompt, *proc, std::move(params), killGrace);
}

base::Error CodexConv::Steer(const base::Context& ctx, const BrainInput& input) {
  std::shared_ptr<CodexPrompt> prompt;
  std::shared_ptr<CodexProc> proc;
  {
    std::lock_guard lk(mu_);
    prompt = prompt_;
    proc = proc_;
  }
  if (!prompt || !proc) return ErrNotSteered;
  int calls = 0;
  if (!prompt->hold(input, calls)) return ErrNotSteered;
  if (calls > 0) prompt->steerHeld(ctx, *proc);
  return {};
}

}  // namespace qevexecutor
