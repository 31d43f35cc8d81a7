#include "qev-executor-sdk/codingagents/claude_proc.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/encoding.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/tables.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

constexpr size_t debugLineMax = 2000;  // characters of a line copied into the debug log

bool blankLine(std::string_view s) { return base::TrimSpaceASCII(s).empty(); }

// At most the first max characters (not bytes) of s, as "%.2000s" prints.
std::string_view firstChars(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t count = 0, pos = 0;
  while (pos < s.size() && count < max) {
    pos += std::max<size_t>(1, base::DecodeRune(s, pos).Size);
    ++count;
  }
  return s.substr(0, pos);
}

// A text member: absent and null leave out empty; another type is an error.
base::Error cliText(const json::RawValue* raw, std::string& out) {
  if (!raw || raw->IsNull()) return {};
  if (raw->bytes().empty() || raw->bytes().front() != '"') return base::New("json: want a string");
  auto v = raw->Parse();
  if (!v) return v.error();
  out = v->get<std::string>();
  return {};
}

base::Error cliBool(const json::RawValue* raw, bool& out) {
  if (!raw || raw->IsNull()) return {};
  if (raw->bytes() == "true") {
    out = true;
  } else if (raw->bytes() == "false") {
    out = false;
  } else {
    return base::New("json: want a bool");
  }
  return {};
}

void keepRaw(const json::RawValue* raw, json::RawValue& out) {
  if (raw) out = *raw;
}

json::Value cliDeny(const std::string& message, const std::string& toolUseID) {
  json::Value r = json::Value::object();
  r["behavior"] = "deny";
  r["message"] = message;
  r["toolUseID"] = toolUseID;
  return r;
}

}  // namespace

// ---- Records ----

base::Result<CliMessage> decodeCLIMessage(std::string_view line) {
  auto members = json::SplitObject(line);
  if (!members) return std::unexpected(members.error());
  CliMessage m;
  base::Error err;
  auto text = [&](std::string_view key, std::string& out) {
    if (!err) err = cliText(json::FindMember(*members, key), out);
  };
  text("type", m.type);
  text("subtype", m.subtype);
  text("request_id", m.requestID);
  text("error", m.error);
  text("permissionMode", m.permissionMode);
  text("uuid", m.uuid);
  if (err) return std::unexpected(err);
  keepRaw(json::FindMember(*members, "request"), m.request);
  keepRaw(json::FindMember(*members, "response"), m.response);
  keepRaw(json::FindMember(*members, "event"), m.event);
  keepRaw(json::FindMember(*members, "message"), m.message);
  if (const auto* p = json::FindMember(*members, "parent_tool_use_id"); p && !p->IsNull()) {
    std::string parent;
    if (base::Error e = cliText(p, parent)) return std::unexpected(e);
    m.parentToolUseID = std::move(parent);
  }
  if (const auto* t = json::FindMember(*members, "tools"); t && !t->IsNull()) {
    auto v = t->Parse();
    if (!v) return std::unexpected(v.error());
    if (!v->is_array()) return std::unexpected(base::New("json: tools is not a list"));
    for (const auto& e : *v) {
      if (e.is_null()) {
        m.tools.emplace_back();
        continue;
      }
      if (!e.is_string()) return std::unexpected(base::New("json: a tool name is not a string"));
      m.tools.push_back(e.get<std::string>());
    }
  }
  m.abandoned = json::FindMember(*members, "abandoned_blocks") != nullptr;
  return m;
}

base::Result<CliControlResponse> decodeCLIControlResponse(const json::RawValue& raw) {
  if (raw.empty() || raw.IsNull()) return std::unexpected(base::New("json: no response"));
  auto members = json::SplitObject(raw.bytes());
  if (!members) return std::unexpected(members.error());
  CliControlResponse r;
  base::Error err = cliText(json::FindMember(*members, "subtype"), r.subtype);
  if (!err) err = cliText(json::FindMember(*members, "request_id"), r.requestID);
  if (!err) err = cliText(json::FindMember(*members, "error"), r.error);
  if (err) return std::unexpected(err);
  keepRaw(json::FindMember(*members, "response"), r.response);
  return r;
}

base::Result<CliResult> decodeCLIResult(std::string_view line) {
  auto members = json::SplitObject(line);
  if (!members) return std::unexpected(members.error());
  CliResult r;
  base::Error err = cliText(json::FindMember(*members, "subtype"), r.subtype);
  if (!err) err = cliBool(json::FindMember(*members, "is_error"), r.isError);
  if (!err) err = cliText(json::FindMember(*members, "stop_reason"), r.stopReason);
  if (!err) err = cliText(json::FindMember(*members, "result"), r.result);
  if (err) return std::unexpected(err);
  return r;
}

std::vector<std::string> claudeMCPNames(const std::vector<BrainTool>& turnTools) {
  std::set<std::string> names(coreTools().begin(), coreTools().end());
  for (const auto& t : turnTools) names.insert(t.Name);
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(std::string(claudeMCPPrefix) + n);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- The process ----

CliProc::CliProc(CodingAgentLaunch launch) : launch_(std::move(launch)), tools_(claudeMCPNames(launch_.turnTools)) {}

std::shared_ptr<CliProc> CliProc::detached(CodingAgentLaunch launch) {
  return std::shared_ptr<CliProc>(new CliProc(std::move(launch)));
}

base::Result<std::shared_ptr<CliProc>> CliProc::start(CodingAgentLaunch launch) {
  std::shared_ptr<CliProc> p(new CliProc(std::move(launch)));
  CliProc* raw = p.get();
  const CodingAgentLaunch& l = p->launch_;
  base::Error err = AgentProcess::start(
      {
          .path = l.path,
          .execFd = l.execFd,
          .args = l.args,
          .env = l.env,
          .dir = l.dir,
          .runAs = l.runAs,
          .maxLine = l.maxLine,
          .maxRequests = l.maxRequests,
          .dropGrace = l.killGrace,
          .log = l.log,
          .onLine = [raw](std::string_view line) { raw->onLine(line); },
          .onLongLine =
              [raw](size_t maxLine) {
                raw->log(LogWarn, fmt::format("claude wrote a line over {} MiB; stopping it", maxLine >> 20));
                raw->stop(raw->launch_.killGrace);
              },
          .onExit =
              [raw] {
                // Questions still pending end with the process.
                std::map<std::string, base::CancelFunc> perms;
                {
                  std::lock_guard lk(raw->mu_);
                  perms.swap(raw->perms_);
                }
                for (auto& [id, cancel] : perms) cancel();
                if (raw->launch_.onExit) raw->launch_.onExit();
              },
      },
      p->proc_);
  if (err) return std::unexpected(err);
  return p;
}

CliProc::~CliProc() {
  // The process's tasks and this record's own reach proc_: both are joined
  // while the pointer still holds, and it goes with the record.
  if (proc_) proc_->close();
  tasks_.Wait();
}

void CliProc::log(std::string_view level, const std::string& message, const base::Error& err) const {
  if (launch_.log) launch_.log(level, message, err);
}

base::Error CliProc::write(const json::Value& v) { return write(v, base::Context::Background()); }

base::Error CliProc::write(const json::Value& v, const base::Context& ctx) {
  if (!v.is_object()) return base::New("claude: a line must be a JSON object");
  auto text = json::Encode(v);
  if (!text) return text.error();
  if (!proc_) return base::Errno(EPIPE);
  return proc_->writeLine(std::move(*text), ctx);
}

base::Result<json::RawValue> CliProc::control(const base::Context& ctx, const json::Value& request) {
  auto slot = std::make_shared<AnswerSlot>(1);
  std::string id;
  {
    std::lock_guard lk(mu_);
    id = fmt::format("qev_{}", ++nextID_);
    waiting_[id] = slot;
  }
  base::Cleanup unregister([this, &id] {
    std::lock_guard lk(mu_);
    waiting_.erase(id);
  });
  json::Value line = json::Value::object();
  line["type"] = "control_request";
  line["request_id"] = id;
  line["request"] = request;
  if (base::Error err = write(line, ctx)) return std::unexpected(err);
  std::optional<CliControlResponse> answer;
  std::optional<int> ended;
  auto got = base::WaitAny(ctx, {slot->RecvInto(answer), done().RecvInto(ended)});
  if (!got) return std::unexpected(got.error());
  if (*got == 1 || !answer) return std::unexpected(ErrClaudeExited);
  if (answer->subtype == "success") return answer->response;
  std::string subtype;
  if (const json::Value* s = json::Member(request, "subtype"); s && s->is_string()) subtype = s->get<std::string>();
  return std::unexpected(base::Errorf("control {}: {}", subtype, answer->error));
}

void CliProc::interrupt() {
  const base::Duration grace = launch_.cancelGrace;
  base::Error err = tasks_.Go([this, grace](const base::Context&) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), grace);
    auto r = control(ctx, json::Value{{"subtype", "interrupt"}});
    cancel();
    if (!r) log(LogDebug, "claude interrupt", r.error());
  });
  if (err) log(LogWarn, "claude interrupt: no task could be started", err);
}

std::shared_ptr<base::Chan<CliResult>> CliProc::subscribe(std::shared_ptr<CliPrompt> prompt) {
  auto results = std::make_shared<base::Chan<CliResult>>(1);
  std::lock_guard lk(mu_);
  prompt_ = std::move(prompt);
  results_ = results;
  return results;
}

void CliProc::unsubscribe() {
  std::lock_guard lk(mu_);
  prompt_.reset();
  results_.reset();
}

std::shared_ptr<CliPrompt> CliProc::current() {
  std::lock_guard lk(mu_);
  return prompt_;
}

void CliProc::stop(base::Duration grace) {
  if (proc_) proc_->stop(grace);
}

void CliProc::kill(base::Duration grace) {
  if (proc_) proc_->kill(grace);
}

std::string CliProc::exitText() {
  if (!proc_) return "";
  return proc_->exitStatus() + ": " + lastLine(proc_->stderrTail());
}

bool CliProc::ended() { return proc_ && proc_->ended(); }

size_t CliProc::waitingControls() {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

size_t CliProc::pendingPermissions() {
  std::lock_guard lk(mu_);
  return perms_.size();
}

// ---- Reading ----

void CliProc::onLine(std::string_view line) {
  if (blankLine(line)) return;
  dispatch(line);
}

void CliProc::offerResult(std::string_view line) {
  std::shared_ptr<base::Chan<CliResult>> results;
  std::shared_ptr<CliPrompt> prompt;
  {
    std::lock_guard lk(mu_);
    results = results_;
    prompt = prompt_;
  }
  if (!results) return;
  auto r = decodeCLIResult(line);
  if (!r) return;
  if (prompt && !prompt->settles(*r)) return;
  (void)results->TrySend(std::move(*r));  // a full queue drops it
}

void CliProc::dispatch(std::string_view line) {
  // Kept whole: routes one line by its type, in line order; each branch is short.
  if (launch_.log) log(LogDebug, "claude stdout: " + std::string(firstChars(line, debugLineMax)));
  auto m = decodeCLIMessage(line);
  if (!m) {
    log(LogWarn, "claude wrote a non-JSON line on stdout", m.error());
    return;
  }
  if (m->type == "control_response") {
    auto answer = decodeCLIControlResponse(m->response);
    if (!answer) return;
    std::shared_ptr<AnswerSlot> slot;
    {
      std::lock_guard lk(mu_);
      auto it = waiting_.find(answer->requestID);
      if (it != waiting_.end()) slot = it->second;
    }
    if (slot) (void)slot->TrySend(std::move(*answer));
    return;
  }
  if (m->type == "control_cancel_request") {
    base::CancelFunc cancel;
    {
      std::lock_guard lk(mu_);
      auto it = perms_.find(m->requestID);
      if (it != perms_.end()) cancel = it->second;
    }
    if (cancel) cancel();
    return;
  }
  if (m->type == "control_request") {
    const std::string id = m->requestID;
    json::RawValue request = m->request;
    // Registered here, in line order, so that a cancel read right after the
    // request always finds it, however late the request's task starts.
    auto [withdrawn, withdraw] = base::WithCancel(base::Context::Background());
    {
      std::lock_guard lk(mu_);
      perms_[id] = withdraw;
    }
    if (!proc_) {
      onControl(id, request, withdrawn);
      return;
    }
    base::Error err = proc_->runRequest([this, id, request, withdrawn] { onControl(id, request, withdrawn); });
    if (err) {
      forgetPermission(id);
      answerControl(id, {{"subtype", "error"}, {"request_id", id}, {"error", ErrTooManyRequests.message()}});
    }
    return;
  }
  std::shared_ptr<CliPrompt> prompt = current();
  if (!prompt) return;
  if (m->parentToolUseID && !m->parentToolUseID->empty()) return;  // a sub-agent's line
  if (m->type == "result") {
    offerResult(line);
    return;
  }
  if (prompt->failed()) return;
  if (m->type == "user") {
    prompt->onUser(*m);
  } else if (m->type == "system" && m->subtype == "init") {
    prompt->checkInit(*m);
  } else if (m->type == "system" && m->subtype == "api_retry") {
    prompt->onRetry(line);
  } else if (m->type == "assistant") {
    prompt->onAssistant(*m);
  } else if (m->type == "stream_event") {
    prompt->onStream(*m);
  }
}

// ---- Control requests from claude ----

void CliProc::answerControl(const std::string& id, const json::Value& response) {
  json::Value line = json::Value::object();
  line["type"] = "control_response";
  line["response"] = response;
  if (base::Error err = write(line)) log(LogDebug, "claude control answer " + id, err);
}

void CliProc::forgetPermission(const std::string& id) {
  base::CancelFunc withdraw;
  {
    std::lock_guard lk(mu_);
    auto it = perms_.find(id);
    if (it == perms_.end()) return;
    withdraw = std::move(it->second);
    perms_.erase(it);
  }
  withdraw();
}

void CliProc::onControl(const std::string& id, const json::RawValue& request, const base::Context& withdrawn) {
  // Kept whole: read the question, check it, ask the turn and answer, in order.
  base::Cleanup forget([this, &id] { forgetPermission(id); });
  std::string subtype, toolName, toolUseID;
  json::RawValue input;
  base::Error err;
  auto members = json::SplitObject(request.empty() ? std::string_view("null") : std::string_view(request.bytes()));
  if (!members) {
    err = members.error();
  } else {
    err = cliText(json::FindMember(*members, "subtype"), subtype);
    if (!err) err = cliText(json::FindMember(*members, "tool_name"), toolName);
    if (!err) err = cliText(json::FindMember(*members, "tool_use_id"), toolUseID);
    if (const auto* in = json::FindMember(*members, "input"); !err && in && !in->IsNull()) {
      if (in->bytes().empty() || in->bytes().front() != '{') {
        err = base::New("json: input is not an object");
      } else {
        input = *in;
      }
    }
  }
  if (err || subtype != "can_use_tool") {
    answerControl(id, {{"subtype", "error"}, {"request_id", id}, {"error", "unsupported control request " + subtype}});
    return;
  }
  auto answer = [&](json::Value r) {
    answerControl(id, {{"subtype", "success"}, {"request_id", id}, {"response", std::move(r)}});
  };
  const bool listed = std::binary_search(tools_.begin(), tools_.end(), toolName);
  std::shared_ptr<CliPrompt> prompt = current();
  if (!prompt || prompt->failed()) return answer(cliDeny("No turn of this session is running.", toolUseID));
  if (!listed) {
    log(LogWarn, fmt::format("claude asked to use {}, which is not a platform tool: refused", base::Quote(toolName)));
    return answer(cliDeny("The tool " + toolName + " is not available.", toolUseID));
  }
  BrainCall call{.ID = toolUseID, .Name = toolName.substr(claudeMCPPrefix.size())};
  if (!input.empty()) {
    auto v = input.Parse();
    if (v && v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) call.Input[it.key()] = it.value();
    }
  }
  // Cancelled with the prompt, or when claude withdraws the question (or
  // ends, which withdraws every question).
  auto [ctx, cancel] = base::WithCancel(prompt->context());
  base::Registration link = withdrawn.OnDone([cancel = cancel] { cancel(); });
  if (proc_ && proc_->ended()) cancel();  // nobody would read the answer
  BrainDecision d = prompt->permission(ctx, call);
  (void)link.Stop();
  cancel();
  if (d.Outcome == "allow") {
    json::Value r = json::Value::object();
    r["behavior"] = "allow";
    r["updatedInput"] = input.empty() ? json::Value::object() : json::Raw(input);  // passed back unchanged
    r["toolUseID"] = toolUseID;
    return answer(std::move(r));
  }
  if (d.Outcome == "deny") {
    return answer(cliDeny(d.Message.empty() ? "The user denied this tool call." : d.Message, toolUseID));
  }
  answer(cliDeny("The request was withdrawn before it was answered.", toolUseID));
}

}  // namespace qevexecutor
