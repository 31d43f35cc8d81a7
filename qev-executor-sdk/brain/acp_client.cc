#include "qev-executor-sdk/brain/acp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/rpc_codes.h"
#include "base/text.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

// Reads a string or bool member that may be absent or null. Unlike
// json::Fields, a value that is not an object has no members here.
template <class T>
base::Error acpMember(const json::Value& obj, std::string_view key, T& out) {
  const json::Value* m = json::Member(obj, key);
  if (!m) return {};
  if (base::Error err = json::Decode(*m, out)) return json::detail::prefixField(std::move(err), key);
  return {};
}

// The object member key, or nullptr when absent or null; an error when it
// is something else.
base::Result<const json::Value*> acpObject(const json::Value& obj, std::string_view key) {
  const json::Value* m = json::Member(obj, key);
  if (!m || m->is_null()) return nullptr;
  if (!m->is_object()) return std::unexpected(json::detail::prefixField(json::detail::wrongType("object", *m), key));
  return m;
}

// The "qev" object of a value's "_meta", or nullptr.
base::Result<const json::Value*> QevMeta(const json::Value& v) {
  auto meta = acpObject(v, "_meta");
  if (!meta) return meta;
  if (!*meta) return nullptr;
  return acpObject(**meta, "qev");
}

}  // namespace

// ---- Wire records ----

base::Result<AcpWire> decodeACPWire(std::string_view line) {
  auto members = json::SplitObject(line);
  if (!members) return std::unexpected(members.error());
  AcpWire w;
  if (const auto* id = json::FindMember(*members, "id")) w.id = *id;
  if (const auto* m = json::FindMember(*members, "method")) {
    if (!m->IsNull()) {
      auto v = m->Parse();
      if (!v) return std::unexpected(v.error());
      if (!v->is_string()) return std::unexpected(json::detail::wrongType("string", *v));
      w.method = v->get<std::string>();
    }
  }
  if (const auto* p = json::FindMember(*members, "params")) w.params = *p;
  if (const auto* r = json::FindMember(*members, "result")) w.result = *r;
  if (const auto* e = json::FindMember(*members, "error"); e && !e->IsNull()) {
    auto parts = json::SplitObject(e->bytes());
    if (!parts) return std::unexpected(parts.error());
    AcpWire::WireError we;
    if (const auto* c = json::FindMember(*parts, "code")) {
      auto v = c->Parse();
      if (!v) return std::unexpected(v.error());
      if (!v->is_null()) {
        if (!v->is_number_integer()) return std::unexpected(json::detail::wrongType("number", *v));
        we.code = v->get<int64_t>();
      }
    }
    if (const auto* m = json::FindMember(*parts, "message")) {
      auto v = m->Parse();
      if (!v) return std::unexpected(v.error());
      if (!v->is_null()) {
        if (!v->is_string()) return std::unexpected(json::detail::wrongType("string", *v));
        we.message = v->get<std::string>();
      }
    }
    if (const auto* d = json::FindMember(*parts, "data")) we.data = *d;
    w.error = std::move(we);
  }
  return w;
}

std::string AcpError::Error() const {
  if (Data.empty() || Data.IsNull()) return fmt::format("acp error {}: {}", Code, Message);
  std::string data = Data.bytes();
  // Cut at 500 characters, never inside one.
  size_t count = 0, pos = 0;
  while (pos < data.size() && count < 500) {
    pos += std::max<size_t>(1, base::DecodeRune(data, pos).Size);
    ++count;
  }
  if (pos < data.size()) data.resize(pos);
  return fmt::format("acp error {}: {}: {}", Code, Message, data);
}

base::Error newACPError(int64_t code, std::string message, json::RawValue data) {
  auto d = std::make_shared<AcpError>();
  d->Code = code;
  d->Message = std::move(message);
  d->Data = std::move(data);
  std::string text = d->Error();
  return base::WithDetail(std::move(d), std::move(text));
}

base::Error DecodeJSON(const json::Value& v, AcpInitializeResponse& out) {
  if (!v.is_object()) return json::detail::wrongType("object", v);
  if (const json::Value* pv = json::Member(v, "protocolVersion"); pv && !pv->is_null()) {
    if (!pv->is_number_integer()) return json::detail::prefixField(json::detail::wrongType("number", *pv), "protocolVersion");
    out.protocolVersion = pv->get<int64_t>();
  }
  auto caps = acpObject(v, "agentCapabilities");
  if (!caps) return caps.error();
  if (*caps) {
    if (base::Error err = acpMember(**caps, "loadSession", out.agentCapabilities.loadSession)) return err;
    auto pc = acpObject(**caps, "promptCapabilities");
    if (!pc) return pc.error();
    if (*pc) {
      if (base::Error err = acpMember(**pc, "image", out.agentCapabilities.promptCapabilities.image)) return err;
    }
  }
  auto info = acpObject(v, "agentInfo");
  if (!info) return info.error();
  if (*info) {
    if (base::Error err = acpMember(**info, "name", out.agentInfo.name)) return err;
    if (base::Error err = acpMember(**info, "version", out.agentInfo.version)) return err;
  }
  auto qev = QevMeta(v);
  if (!qev) return qev.error();
  if (*qev) {
    json::Fields f(**qev);
    f.Get("korvi", out.qev.korvi)
        .Get("tools", out.qev.tools)
        .Get("streaming", out.qev.streaming)
        .Get("permissionRelay", out.qev.permissionRelay)
        .Get("reasoningEfforts", out.qev.reasoningEfforts)
        .Get("steering", out.qev.steering)
        .Get("historyRebuild", out.qev.historyRebuild);
    if (base::Error err = f.Err()) return err;
  }
  return {};
}

base::Error DecodeJSON(const json::Value& v, AcpPromptResponse& out) {
  if (!v.is_object()) return json::detail::wrongType("object", v);
  if (base::Error err = acpMember(v, "stopReason", out.stopReason)) return err;
  auto qev = QevMeta(v);
  if (!qev) return qev.error();
  if (*qev) {
    if (base::Error err = acpMember(**qev, "stopCode", out.stopCode)) return err;
    if (base::Error err = acpMember(**qev, "detail", out.detail)) return err;
  }
  return {};
}

base::Error DecodeJSON(const json::Value& v, AcpUpdate& out) {
  if (!v.is_object()) return json::detail::wrongType("object", v);
  json::Fields f(v);
  f.Get("sessionUpdate", out.sessionUpdate)
      .Get("messageId", out.messageId)
      .Get("toolCallId", out.toolCallId)
      .Get("title", out.title)
      .Get("status", out.status)
      .Get("rawInput", out.rawInput);
  if (base::Error err = f.Err()) return err;
  if (const json::Value* c = json::Member(v, "content")) out.content = *c;
  auto qev = QevMeta(v);
  if (!qev) return qev.error();
  if (*qev) {
    if (base::Error err = acpMember(**qev, "name", out.qevName)) return err;
    if (base::Error err = acpMember(**qev, "permission", out.qevPermission)) return err;
  }
  return {};
}

std::optional<std::string> AcpUpdate::chunkText() const {
  if (!content.is_object()) return std::nullopt;
  std::string type, text;
  if (acpMember(content, "type", type) || acpMember(content, "text", text)) return std::nullopt;
  if (type != "text") return std::nullopt;
  return text;
}

AcpUpdate::ToolOutcome AcpUpdate::toolResult() const {
  ToolOutcome out;
  if (status != "completed" && status != "failed") return out;
  out.done = true;
  out.isError = status == "failed";
  if (!content.is_array()) return out;
  std::vector<ContentBlock> blocks;
  for (const auto& item : content) {
    if (!item.is_object()) return out;  // unreadable content: no blocks
    auto inner = acpObject(item, "content");
    if (!inner) return out;
    if (!*inner) continue;
    std::string type, text;
    if (acpMember(**inner, "type", type) || acpMember(**inner, "text", text)) return out;
    if (type != "text") continue;
    blocks.push_back(ContentBlock{.Type = "text", .Text = std::move(text)});
  }
  out.blocks = std::move(blocks);
  return out;
}

// ---- The process ----

void AcpProcess::log(std::string_view level, const std::string& message, const base::Error& err) const {
  if (env_.Log) env_.Log(level, message, err);
}

base::Error AcpProcess::decodeResult(const std::string& method, const json::RawValue& raw,
                                     const std::function<base::Error(const json::Value&)>& decode) {
  if (raw.empty()) return base::New(fmt::format("acp answer to {}: no result", method));
  auto v = raw.Parse();
  if (!v) return base::Wrap(v.error(), fmt::format("acp answer to {}", method));
  if (base::Error err = decode(*v)) return base::Wrap(err, fmt::format("acp answer to {}", method));
  return {};
}

base::Error AcpProcess::write(const json::Value& message) {
  auto text = json::Encode(message);
  if (!text) return text.error();
  return writeLine(std::move(*text));
}

base::Result<json::RawValue> AcpProcess::callRaw(const base::Context& ctx, const std::string& method,
                                                 const json::Value& params) {
  auto s = std::make_shared<Slot>(1);
  int64_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (!ended_) {
      id = ++nextID_;
      waiting_[id] = s;
    }
  }
  if (id == 0) return std::unexpected(exited());
  json::Value req = json::Value::object();
  req["jsonrpc"] = "2.0";
  req["id"] = id;
  req["method"] = method;
  req["params"] = params;
  auto unregister = [&] {
    std::lock_guard lk(mu_);
    waiting_.erase(id);
  };
  if (base::Error err = write(req)) {
    unregister();
    return std::unexpected(base::Wrap(err, "write to agent"));
  }
  auto answer = s->Recv(ctx);
  if (!answer) {
    if (base::Is(answer.error(), base::ErrClosed)) return std::unexpected(exited());
    unregister();
    return std::unexpected(answer.error());
  }
  if (answer->error) return std::unexpected(newACPError(answer->error->code, answer->error->message, answer->error->data));
  return std::move(answer->result);
}

base::Error AcpProcess::exited() {
  return base::New(fmt::format("the agent process exited ({}): {}", proc_->exitStatus(), lastLine(proc_->stderrTail())));
}

bool AcpProcess::ended() {
  std::lock_guard lk(mu_);
  return ended_;
}

void AcpProcess::kill(base::Duration grace) {
  if (!proc_ || ended()) return;
  proc_->kill(grace);
}

void AcpProcess::answer(const json::RawValue& id, const base::Result<json::Value>& res) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
  line += id.bytes();
  if (res) {
    line += ",\"result\":";
    if (base::Error err = json::AppendEncoded(line, *res)) {
      // A result that cannot be encoded is answered as an internal error.
      line.resize(line.size() - std::string_view(",\"result\":").size());
      line += fmt::format(",\"error\":{{\"code\":{},\"message\":", base::rpc::InternalError);
      json::AppendString(line, err.message());
      line += "}";
    }
  } else {
    int64_t code = base::rpc::InternalError;
    std::string message = res.error().message();
    if (const auto* rpc = base::As<RPCError>(res.error())) {
      code = rpc->Code;
      message = rpc->Message;
    }
    line += fmt::format(",\"error\":{{\"code\":{},\"message\":", code);
    json::AppendString(line, message);
    line += "}";
  }
  line += "}";
  (void)writeLine(std::move(line));  // lost when the agent is gone
}

void AcpProcess::startRequest(AcpWire w) {
  if (ended()) return;  // no one is left to answer
  if (proc_->requestsInFlight() >= std::min<size_t>(maxRequests_, 64)) {
    answer(w.id, std::unexpected(NewRPCError(base::rpc::InternalError, "too many requests in flight")));
    return;
  }
  static std::atomic<uint64_t> serials{0};
  const uint64_t serial = ++serials;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const std::string key = w.id.bytes();
  {
    std::lock_guard lk(mu_);
    if (ended_) {
      cancel();
    } else {
      inflight_[key] = {serial, cancel};
    }
  }
  auto forget = [this, key, serial] {
    std::lock_guard lk(mu_);
    auto it = inflight_.find(key);
    if (it != inflight_.end() && it->second.serial == serial) inflight_.erase(it);
  };
  const json::RawValue id = w.id;
  base::Error err = proc_->runRequest([this, w = std::move(w), ctx, cancel, forget] {
    auto res = handler_->onRequest(ctx, *this, w.method, w.params);
    answer(w.id, res);
    handler_->onAnswered(*this, w.method, w.params);
    forget();
    cancel();
  });
  if (err) {
    forget();
    cancel();
    answer(id, std::unexpected(err));
  }
}

void AcpProcess::handleLine(std::string_view line) {
  line = base::TrimSpaceASCII(line);
  if (line.empty()) return;
  auto w = decodeACPWire(line);
  if (!w) {
    log(LogWarn, "acp agent wrote a non-JSON line on stdout", w.error());
    return;
  }
  if (!w->method.empty() && !w->id.empty()) {
    startRequest(std::move(*w));
    return;
  }
  if (w->method == "$/cancel_request") {
    auto members = json::SplitObject(w->params.bytes());
    if (!members) return;
    const auto* rid = json::FindMember(*members, "requestId");
    if (!rid) return;
    base::CancelFunc cancel;
    {
      std::lock_guard lk(mu_);
      auto it = inflight_.find(rid->bytes());
      if (it != inflight_.end()) cancel = it->second.cancel;
    }
    if (cancel) cancel();
    return;
  }
  if (!w->method.empty()) {
    handler_->onNotification(*this, w->method, w->params);
    return;
  }
  const std::string& idText = w->id.bytes();
  int64_t id = 0;
  auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
  if (ec != std::errc() || end != idText.data() + idText.size()) return;
  std::shared_ptr<Slot> s;
  {
    std::lock_guard lk(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    s = std::move(it->second);
    waiting_.erase(it);
  }
  (void)s->TrySend(std::move(*w));
}

void AcpProcess::onExit() {
  std::map<int64_t, std::shared_ptr<Slot>> waiting;
  std::map<std::string, InflightEntry> inflight;
  {
    std::lock_guard lk(mu_);
    waiting.swap(waiting_);
    inflight.swap(inflight_);
    ended_ = true;
  }
  // The tables were taken under the lock, and a request registered later
  // sees ended_ and is cancelled at once; cancelling outside the lock keeps
  // a context's OnDone hooks from running under it.
  for (auto& [key, e] : inflight) e.cancel();
  for (auto& [id, s] : waiting) s->Close();
  log(LogInfo, "acp agent exited",
      base::New(fmt::format("{}; stderr tail: {}", proc_->exitStatus(), proc_->stderrTail())));
}

AcpProcess::~AcpProcess() {
  if (proc_) {
    proc_->kill(env_.KillGrace > base::Duration::zero() ? env_.KillGrace : std::chrono::seconds(3));
    // The exit hook reads proc_; it may still be running once the kill
    // returns, and reset() clears the pointer before the process is gone.
    (void)proc_->done().Recv(base::Context::Background());
  }
  tasks_.Wait();
  proc_.reset();
}

base::Result<std::shared_ptr<AcpProcess>> startACPProcess(const base::Context& ctx, std::shared_ptr<AcpHandler> handler,
                                                         AcpLaunch launch) {
  if (launch.env.Command.empty()) return std::unexpected(base::New("start agent: no command"));
  std::shared_ptr<AcpProcess> p(new AcpProcess());
  p->handler_ = std::move(handler);
  p->env_ = launch.env;
  p->maxRequests_ = launch.maxRequests;

  // The environment, a later entry of a name replacing an earlier one.
  std::vector<std::string> env;
  for (const auto& e : launch.extraEnv) putEnvEntry(env, e);
  for (auto& e : baseAgentEnv(launch.env.RunAs)) putEnvEntry(env, std::move(e));
  for (const auto& e : launch.env.Env) putEnvEntry(env, e);

  AcpProcess* raw = p.get();
  base::Error started = AgentProcess::start({
      .path = launch.env.Command[0],
      .args = launch.env.Command,
      .env = std::move(env),
      .dir = launch.env.StateDir,
      .runAs = launch.env.RunAs,
      .maxLine = launch.maxLine,
      .maxRequests = launch.maxRequests,
      .dropGrace = p->env_.KillGrace,
      .log = p->env_.Log,
      .onLine = [raw](std::string_view line) { raw->handleLine(line); },
      .onLongLine =
          [raw](size_t maxLine) {
            raw->log(LogWarn, fmt::format("acp agent wrote a line over {} MiB; stopping it", maxLine >> 20));
            raw->kill(raw->env_.KillGrace);
          },
      .onExit = [raw] { raw->onExit(); },
  }, p->proc_);
  if (started) return std::unexpected(base::Wrap(started, "start agent"));

  json::Value params = {{"protocolVersion", 1},
                        {"clientCapabilities", json::Value::object()},
                        {"clientInfo", {{"name", "qev-executor-sdk"}, {"version", "0"}}}};
  auto [ictx, cancel] = base::WithTimeout(ctx, launch.initTimeout);
  AcpInitializeResponse init;
  base::Error err = p->call(ictx, "initialize", params, &init);
  cancel();
  if (err) {
    p->kill(p->env_.KillGrace);
    return std::unexpected(
        base::Mask(err, fmt::format("agent initialize: {} (stderr: {})", err.message(), p->stderrTail())));
  }
  if (init.protocolVersion != 1) {
    p->kill(p->env_.KillGrace);
    return std::unexpected(base::New(fmt::format("agent speaks ACP protocol {}, not 1", init.protocolVersion)));
  }
  p->init_ = std::move(init);
  return p;
}

// ---- Prompts and their outcome ----

base::Error promptACP(const base::Context& ctx, AcpProcess& proc, const json::Value& params, base::Duration grace,
                      base::Duration killGrace) {
  struct Outcome {
    AcpPromptResponse resp;
    base::Error err;
  };
  auto out = std::make_shared<base::Chan<Outcome>>(1);
  base::Error goErr = proc.tasks_.Go([&proc, params, out](const base::Context&) {
    Outcome o;
    o.err = proc.call(base::Context::Background(), "session/prompt", params, &o.resp);
    (void)out->TrySend(std::move(o));
  });
  if (goErr) return goErr;
  auto r = out->Recv(ctx);
  if (r) return acpStop(ctx, r->resp, r->err);

  json::Value sessionID = "";
  if (params.is_object() && params.contains("sessionId")) sessionID = params["sessionId"];
  json::Value cancelNote = json::Value::object();
  cancelNote["jsonrpc"] = "2.0";
  cancelNote["method"] = "session/cancel";
  cancelNote["params"] = {{"sessionId", sessionID}};
  if (base::Error err = proc.write(cancelNote)) proc.log(LogDebug, "acp session/cancel", err);
  auto [gctx, cancel] = base::WithTimeout(base::Context::Background(), grace);
  auto late = out->Recv(gctx);
  cancel();
  if (!late) {
    proc.log(LogWarn, "acp agent did not end a canceled turn within " + base::FormatDuration(grace) + "; killing it");
    proc.kill(killGrace);
  }
  return ctx.Err();
}

base::Error acpStop(const base::Context& ctx, const AcpPromptResponse& resp, const base::Error& err) {
  if (err) {
    if (const auto* ae = base::As<AcpError>(err)) {
      if (!ae->Data.empty() && !ae->Data.IsNull()) {
        if (auto v = ae->Data.Parse(); v && v->is_object()) {
          auto qev = acpObject(*v, "qev");
          std::string code, detail;
          if (qev && *qev && !acpMember(**qev, "stopCode", code) && !acpMember(**qev, "detail", detail) &&
              !code.empty()) {
            return NewAgentError(code, code + ": " + detail);
          }
        }
      }
      return base::New(ae->Message);
    }
    return err;
  }
  if (resp.stopReason == "end_turn") return {};
  if (resp.stopReason == "cancelled") {
    if (ctx.Done()) return ctx.Err();
    return base::New("the agent cancelled the turn");
  }
  if (resp.stopReason == "max_tokens") {
    return NewAgentError("output_limit_reached",
                         "output_limit_reached: " +
                             (resp.detail.empty() ? std::string("the model reply was cut at its output limit")
                                                  : resp.detail));
  }
  return base::New("agent stopped: " + resp.stopReason);
}

base::Error acpOpenError(AcpProcess& proc, std::string_view what, const base::Error& err) {
  std::string message = std::string(what) + ": " + err.message();
  std::string code = "agent_error";
  const auto* ae = base::As<AcpError>(err);
  if (proc.ended()) {
    code = "agent_unavailable";
  } else if (ae && ae->Code == base::rpc::acp::AuthRequired) {
    code = "agent_auth_required";
  } else if (ae && (ae->Code == base::rpc::InvalidParams || ae->Code == base::rpc::MethodNotFound)) {
    code = "agent_protocol_error";
  }
  return NewAgentError(code, message, err);
}

std::vector<json::Value> acpPromptBlocks(const BrainInput& input) {
  std::vector<json::Value> blocks;
  if (input.Images.empty() || !input.Text.empty()) {
    blocks.push_back({{"type", "text"}, {"text", input.Text}});
  }
  for (const auto& img : input.Images) {
    blocks.push_back({{"type", "image"}, {"data", base::Base64Encode(img.Data)}, {"mimeType", img.MimeType}});
  }
  return blocks;
}

}  // namespace qevexecutor
