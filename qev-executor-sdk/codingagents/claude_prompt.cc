#include "qev-executor-sdk/codingagents/claude_prompt.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/text.h"
#include "qev-executor-sdk/agent/agent.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

constexpr std::string_view idleEnv = "CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS=";

bool blank(std::string_view s) { return base::TrimSpaceASCII(s).empty(); }

std::string textOf(const json::Value& v, const char* key) {
  const json::Value* m = json::Member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The text blocks of a tool_result's content: a string is one block; a list
// gives its "text" entries; anything else none.
std::vector<ContentBlock> claudeResultText(const json::Value* content) {
  std::vector<ContentBlock> out;
  if (!content) return out;
  if (content->is_string()) {
    out.push_back({.Type = "text", .Text = content->get<std::string>()});
  } else if (content->is_array()) {
    for (const auto& b : *content) {
      if (b.is_object() && textOf(b, "type") == "text") out.push_back({.Type = "text", .Text = textOf(b, "text")});
    }
  }
  return out;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
  return out;
}

}  // namespace

base::Duration claudeStreamIdle(const std::vector<std::string>& env) {
  std::string value;
  for (const auto& e : env) {
    if (e.starts_with(idleEnv)) value = e.substr(idleEnv.size());
  }
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc() || end != value.data() + value.size() || ms < 0) ms = 0;
  return std::chrono::milliseconds(ms / 10 * 9);
}

CliPromptState::CliPromptState(base::Context ctx, BrainSink& sink, std::weak_ptr<CliProc> proc, CliPromptOptions opts)
    : ctx_(std::move(ctx)),
      sink_(sink),
      proc_(std::move(proc)),
      opts_(opts),
      clock_(opts.clock ? *opts.clock : base::RealClock()) {
  std::tie(inputCtx_, inputCancel_) = base::WithCancel(ctx_);
}

CliPromptState::~CliPromptState() {
  inputCancel_();
  std::lock_guard lk(mu_);
  stopIdleLocked();
}

// ---- The sink gate ----

bool CliPromptState::enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void CliPromptState::leave() {
  std::lock_guard lk(mu_);
  if (--users_ == 0) idleCv_.Broadcast();
}

template <class F>
void CliPromptState::withSink(F&& fn) {
  if (!enter()) return;
  base::Cleanup leaveAfter([this] { leave(); });
  fn(sink_);
}

void CliPromptState::close() {
  inputCancel_();
  std::lock_guard lk(mu_);
  closed_ = true;
  ended_ = true;
  stopIdleLocked();
  while (users_ > 0) idleCv_.Wait(mu_);
}

// ---- Failures ----

bool CliPromptState::failed() {
  std::lock_guard lk(mu_);
  return static_cast<bool>(failure_);
}

base::Error CliPromptState::failure() {
  std::lock_guard lk(mu_);
  return failure_;
}

void CliPromptState::fail(base::Error err) {
  {
    std::lock_guard lk(mu_);
    if (failure_) return;  // the first failure wins
    failure_ = std::move(err);
  }
  if (auto proc = proc_.lock()) proc->interrupt();
}

// ---- Inputs ----

bool CliPromptState::add(const std::string& uuid) {
  std::lock_guard lk(mu_);
  if (ended_) return false;
  waiting_.insert(uuid);
  return true;
}

void CliPromptState::taken(const std::string& uuid) {
  std::lock_guard lk(mu_);
  waiting_.erase(uuid);
}

void CliPromptState::drop(const std::string& uuid) { taken(uuid); }

size_t CliPromptState::waiting() {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

void CliPromptState::end() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  inputCancel_();
}

bool CliPromptState::finish(bool endsAnyway) {
  {
    std::lock_guard lk(mu_);
    if (!endsAnyway && waiting_.size() > 0 && !failure_) return false;
    ended_ = true;
  }
  inputCancel_();
  return true;
}

bool CliPromptState::ended() {
  std::lock_guard lk(mu_);
  return ended_;
}

std::string CliPromptState::errText() {
  std::lock_guard lk(mu_);
  return errText_;
}

bool CliPromptState::streamed() {
  std::lock_guard lk(mu_);
  return streamed_;
}

// ---- Permissions and tool calls ----

BrainDecision CliPromptState::permission(const base::Context& ctx, const BrainCall& call) {
  BrainDecision d{.Outcome = "canceled"};
  withSink([&](BrainSink& s) { d = s.Permission(ctx, call); });
  if (d.Outcome == "allow" && !call.ID.empty()) {
    std::lock_guard lk(mu_);
    allows_[call.ID] = Allow{.name = call.Name, .input = call.Input};
  }
  return d;
}

BrainDecision CliPromptState::ask(const base::Context& ctx, const BrainCall& call) {
  BrainDecision d{.Outcome = "canceled"};
  withSink([&](BrainSink& s) { d = s.Permission(ctx, call); });
  return d;
}

bool CliPromptState::hasRun(const std::string& callID) {
  std::lock_guard lk(mu_);
  return ran_.contains(callID);
}

bool CliPromptState::claimRun(const std::string& callID) {
  std::lock_guard lk(mu_);
  return ran_.insert(callID).second;
}

bool CliPromptState::takeAllow(const BrainCall& call) {
  std::lock_guard lk(mu_);
  auto it = allows_.find(call.ID);
  if (call.ID.empty() || it == allows_.end()) return false;
  if (it->second.name != call.Name || it->second.input != call.Input) return false;
  allows_.erase(it);
  return true;
}

RouteResult CliPromptState::call(const base::Context& ctx, const BrainCall& c) {
  RouteResult r{.Outcome = "not_forwarded",
                .Code = "stale_turn",
                .Text = "stale_turn: no turn of this session is running",
                .IsError = true};
  withSink([&](BrainSink& s) { r = s.Call(ctx, c); });
  return r;
}

void CliPromptState::result(const std::string& callID, const std::vector<ContentBlock>& blocks, bool isError) {
  {
    std::lock_guard lk(mu_);
    if (!reported_.insert(callID).second) return;
  }
  withSink([&](BrainSink& s) { s.ToolResult(callID, blocks, isError); });
}

// ---- Lines ----

void CliPromptState::onUser(const CliMessage& line) {
  taken(line.uuid);
  auto m = line.message.Parse();
  if (!m || !m->is_object()) return;
  const json::Value* content = json::Member(*m, "content");
  if (!content || !content->is_array()) return;
  for (const auto& b : *content) {
    if (!b.is_object() || textOf(b, "type") != "tool_result") continue;
    const json::Value* isError = json::Member(b, "is_error");
    result(textOf(b, "tool_use_id"), claudeResultText(json::Member(b, "content")),
           isError && isError->is_boolean() && isError->get<bool>());
  }
}

void CliPromptState::checkInit(const CliMessage& line) {
  std::vector<std::string> tools = line.tools;
  std::sort(tools.begin(), tools.end());
  std::vector<std::string> want;
  if (auto proc = proc_.lock()) want = proc->tools();
  if (tools != want) {
    fail(NewAgentError("agent_protocol_error",
                       "agent_protocol_error: tool_catalog_violation: claude offers the tools [" + joinNames(tools) +
                           "], not exactly [" + joinNames(want) + "]"));
    return;
  }
  if (line.permissionMode != "default") {
    fail(NewAgentError("agent_protocol_error", "agent_protocol_error: mode_not_default: claude started the turn in the "
                                               "permission mode " +
                                                   base::Quote(line.permissionMode)));
  }
}

void CliPromptState::onRetry(std::string_view line) {
  auto v = json::Parse(line, line.size() + 1);
  if (!v || !v->is_object()) return;
  const json::Value* status = json::Member(*v, "error_status");
  if (!status || !status->is_number()) return;
  const double raw = status->get<double>();
  if (raw < -1e9 || raw > 1e9) return;
  const int64_t s = static_cast<int64_t>(raw);
  const std::string detail = fmt::format("({} {})", s, textOf(*v, "error"));
  if (s == 401 || s == 403) {
    fail(NewAgentError("agent_auth_required",
                       "agent_auth_required: the model API refused the owner's credentials " + detail));
  } else if (s == 413) {
    fail(NewAgentError("context_too_large", "context_too_large: the request is too large for the model " + detail));
  } else if (s >= 400 && s <= 499 && s != 408 && s != 429) {
    fail(NewAgentError("agent_error", "agent_error: the model API refused the request " + detail));
  }
}

void CliPromptState::onAssistant(const CliMessage& line) {
  bool unstreamed;
  {
    std::lock_guard lk(mu_);
    if (!line.error.empty()) errText_ = line.error;
    unstreamed = fallback_ && line.error.empty();
    fallback_ = false;
  }
  if (unstreamed) emitUnstreamed(line.message);
}

void CliPromptState::emitUnstreamed(const json::RawValue& message) {
  auto m = message.Parse();
  if (!m || !m->is_object()) return;
  const std::string id = textOf(*m, "id");
  const json::Value* content = json::Member(*m, "content");
  if (!content || !content->is_array()) return;
  for (size_t i = 0; i < content->size(); ++i) {
    const json::Value& b = (*content)[i];
    if (!b.is_object()) continue;
    const std::string type = textOf(b, "type");
    const std::string itemID = id + ":unstreamed:" + std::to_string(i);
    if (type == "text") {
      std::string text = textOf(b, "text");
      if (!blank(text)) withSink([&](BrainSink& s) { s.Message("message", itemID, text); });
    } else if (type == "thinking") {
      std::string text = textOf(b, "thinking");
      withSink([&](BrainSink& s) { s.Message("thinking", itemID, text); });
    }
  }
}

void CliPromptState::onStream(const CliMessage& line) {
  auto ev = line.event.Parse();
  if (!ev || !ev->is_object()) return;
  const std::string type = textOf(*ev, "type");
  int64_t index = 0;
  if (const json::Value* i = json::Member(*ev, "index"); i && i->is_number_integer()) index = i->get<int64_t>();
  const json::Value* delta = json::Member(*ev, "delta");
  if (delta && !delta->is_object()) delta = nullptr;

  std::string blockKind, itemID, gathered;
  bool found = false, overCap = false;
  {
    std::lock_guard lk(mu_);
    if (type == "message_start") {
      const json::Value* msg = json::Member(*ev, "message");
      message_ = msg ? textOf(*msg, "id") : std::string();
      blocks_.clear();
      streamed_ = false;
      stopIdleLocked();
      return;
    }
    if (type == "content_block_start") {
      const json::Value* cb = json::Member(*ev, "content_block");
      blocks_[index] = Block{.kind = cb ? textOf(*cb, "type") : std::string()};
      return;
    }
    if (type == "message_delta") {
      if (!delta || textOf(*delta, "stop_reason") != "max_tokens") return;
      bool toolUse = std::any_of(blocks_.begin(), blocks_.end(), [](const auto& b) { return b.second.kind == "tool_use"; });
      if (!toolUse) return;
    } else if (type == "message_stop") {
      stopIdleLocked();
      const bool stalled = line.abandoned && streamed_;
      fallback_ = line.abandoned && !streamed_;
      if (!stalled) return;
    } else {
      if (type == "content_block_delta") streamed_ = true;
      if (streamed_) armIdleLocked();
      found = gatherBlockLocked(type, index, delta, blockKind, itemID, gathered, overCap);
    }
  }
  if (overCap) {
    fail(NewAgentError("agent_protocol_error",
                       fmt::format("agent_protocol_error: claude sent more than {} MiB of text in one content block",
                                   claudeMaxBlockText >> 20)));
    return;
  }
  if (type == "message_delta") {
    fail(NewAgentError("output_limit_reached",
                       "output_limit_reached: the model reply was cut at its output limit while writing a tool call"));
    return;
  }
  if (type == "message_stop") {
    fail(NewAgentError("model_stream_idle", "model_stream_idle: the model stream stalled after it sent content"));
    return;
  }
  if (found) forwardBlock(type, delta, blockKind, itemID, gathered);
}

bool CliPromptState::gatherBlockLocked(const std::string& type, int64_t index, const json::Value* delta,
                                       std::string& blockKind, std::string& itemID, std::string& gathered,
                                       bool& overCap) {
  auto it = blocks_.find(index);
  if (it == blocks_.end()) return false;
  blockKind = it->second.kind;
  itemID = message_ + ":" + std::to_string(index);
  if (type == "content_block_delta" && delta) {
    const std::string dt = textOf(*delta, "type");
    std::string more;
    if (dt == "text_delta") more = textOf(*delta, "text");
    if (dt == "thinking_delta") more = textOf(*delta, "thinking");
    if (it->second.text.size() + more.size() > claudeMaxBlockText) {
      // Nothing more is gathered: the caller fails the prompt.
      it->second.text.clear();
      it->second.text.shrink_to_fit();
      overCap = true;
      return false;
    }
    it->second.text += more;
  }
  if (type == "content_block_stop") gathered = it->second.text;
  return true;
}

void CliPromptState::forwardBlock(const std::string& type, const json::Value* delta, const std::string& blockKind,
                                  const std::string& itemID, const std::string& gathered) {
  if (type == "content_block_delta" && delta) {
    const std::string dt = textOf(*delta, "type");
    if (dt == "text_delta") {
      std::string text = textOf(*delta, "text");
      withSink([&](BrainSink& s) { s.Delta("message", itemID, text); });
    } else if (dt == "thinking_delta") {
      std::string text = textOf(*delta, "thinking");
      withSink([&](BrainSink& s) { s.Delta("thinking", itemID, text); });
    }
  } else if (type == "content_block_stop") {
    if (blockKind == "text" && !blank(gathered)) {
      withSink([&](BrainSink& s) { s.Message("message", itemID, gathered); });
    } else if (blockKind == "thinking") {
      withSink([&](BrainSink& s) { s.Message("thinking", itemID, gathered); });
    }
  }
}

// ---- The watchdog ----

void CliPromptState::armIdleLocked() {
  if (opts_.idle <= base::Duration::zero() || closed_) return;
  if (idleTimer_) clock_.Cancel(idleTimer_);
  const uint64_t generation = ++idleGeneration_;
  idleTimer_ = clock_.Schedule(opts_.idle, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->onIdle(generation);
  });
}

void CliPromptState::stopIdleLocked() {
  ++idleGeneration_;  // a firing already under way finds it moved on
  if (idleTimer_) clock_.Cancel(idleTimer_);
  idleTimer_ = 0;
}

void CliPromptState::onIdle(uint64_t generation) {
  {
    std::lock_guard lk(mu_);
    if (generation != idleGeneration_ || !streamed_ || ended_) return;
    idleTimer_ = 0;
  }
  // The interrupt starts a task of the process; the timer task only asks.
  fail(NewAgentError("model_stream_idle", "model_stream_idle: the model stream stalled after it sent content"));
}

}  // namespace qevexecutor
