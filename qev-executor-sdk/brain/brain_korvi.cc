#include "qev-executor-sdk/brain/brain_korvi.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/rpc_codes.h"
#include "qev-executor-sdk/channel/tables.h"
#include "qev-executor-sdk/core/core.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

// The catalogue a conversation must expose: the core tools and its custom tools, sorted.
std::vector<std::string> wantCatalog(const std::vector<BrainTool>& tools) {
  std::vector<std::string> want = coreTools();
  for (const auto& t : korviCustomTools(tools)) want.push_back(t.Name);
  std::sort(want.begin(), want.end());
  return want;
}

// A metadata value that is a whole number above zero.
std::optional<int64_t> positiveInt(const std::map<std::string, std::string>& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end()) return std::nullopt;
  std::string_view s = it->second;
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || n <= 0) return std::nullopt;
  return n;
}

base::Error decodeParams(const json::RawValue& raw, json::Value& out) {
  auto v = raw.Parse(size_t{64} << 20);
  if (!v) return v.error();
  if (!v->is_object()) return base::Errorf("json: cannot decode {} into an object", json::TypeName(*v));
  out = std::move(*v);
  return {};
}

std::map<std::string, json::Value> objectMembers(const json::Value* v) {
  std::map<std::string, json::Value> out;
  if (v && v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

const int64_t* acpCode(const base::Error& err) {
  const auto* ae = base::As<AcpError>(err);
  return ae ? &ae->Code : nullptr;
}

// The refusal of a conversation another session holds.
base::Error conversationClash(const std::string& ref) {
  return NewAgentError("agent_error",
                       fmt::format("the local conversation {} is held by another session; refused", ref));
}

// The params of session/new, or of session/load when load is set: the model
// goes through the local proxy under the conversation's placeholder key.
json::Value convOpenParams(const BrainOpen& req, const std::string& id, const std::string& placeholder,
                           const std::string& proxyURL, bool load) {
  json::Value model = {{"baseUrl", proxyURL + "/v1"}, {"token", placeholder}, {"model", req.Model}};
  if (auto n = positiveInt(req.Metadata, "model_context_window")) model["contextWindow"] = *n;
  if (auto n = positiveInt(req.Metadata, "model_max_output_tokens")) model["maxOutputTokens"] = *n;
  json::Value meta = {{"sessionId", id}, {"systemPrompt", req.SystemPrompt}, {"model", std::move(model)}};
  if (auto custom = korviCustomTools(req.Tools); !custom.empty()) {
    json::Value list = json::Value::array();
    for (const auto& t : custom) list.push_back(ToJSON(t));
    meta["customTools"] = std::move(list);
  }
  if (!load && !req.History.empty()) {
    json::Value hist = json::Value::array();
    for (const auto& e : req.History) hist.push_back(ToJSON(e));
    meta["history"] = std::move(hist);
  }
  json::Value params = json::Value::object();
  if (load) params["sessionId"] = id;
  params["cwd"] = req.Cwd;
  params["mcpServers"] = json::Value::array();
  params["_meta"] = {{"qev", std::move(meta)}};
  return params;
}

// The tool catalogue an answer to session/new or session/load reports.
std::vector<std::string> toolCatalogOf(const json::RawValue& raw) {
  std::vector<std::string> catalog;
  if (auto v = raw.Parse(size_t{64} << 20); v && v->is_object()) {
    const json::Value* m = json::Member(*v, "_meta");
    const json::Value* q = m ? json::Member(*m, "qev") : nullptr;
    const json::Value* c = q ? json::Member(*q, "toolCatalog") : nullptr;
    if (c && c->is_array()) {
      for (const auto& n : *c) catalog.push_back(n.is_string() ? n.get<std::string>() : json::Encode(n).value_or(""));
    }
  }
  return catalog;
}

// The request being answered on this task, so that the cancel of an ended
// turn can follow its answer (the answer is written after onRequest returns,
// on the same task).
struct pendingCancel {
  AcpProcess* proc = nullptr;
  std::string sessionID;
  base::Context turn;
};
thread_local pendingCancel answering;

}  // namespace

const std::vector<std::string>& acpPlatformTools() {
  static const std::vector<std::string> tools = {"bash", "edit", "glob", "grep", "read", "write"};
  return tools;
}

std::string korviWireID(std::string_view ref) {
  std::string id(ref);
  if (auto at = id.find('@'); at != std::string::npos) id[at] = ':';
  return id;
}

base::Result<std::string> newKorviPlaceholder() {
  auto hex = base::crypto::RandomHex(16);
  if (!hex) return std::unexpected(hex.error());
  return "qev-local-" + *hex;
}

bool sameBrainTools(const std::vector<BrainTool>& a, const std::vector<BrainTool>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const BrainTool &x = a[i], &y = b[i];
    if (x.Name != y.Name || x.Description != y.Description || x.ReadOnly != y.ReadOnly || x.Kind != y.Kind ||
        x.Permission != y.Permission || x.Custom != y.Custom || x.Parameters != y.Parameters) {
      return false;
    }
  }
  return true;
}

std::vector<BrainTool> korviCustomTools(const std::vector<BrainTool>& tools) {
  std::vector<BrainTool> out;
  for (const auto& t : tools) {
    if (t.Custom) out.push_back(t);
  }
  return out;
}

std::vector<BrainTool> korviHostTools(const std::vector<BrainTool>& tools) {
  std::vector<BrainTool> out;
  for (const auto& t : tools) {
    if (!t.Custom) out.push_back(t);
  }
  return out;
}

// ---- The per-process handler ----

// Forwards a process's messages to the adapter until the adapter goes away;
// the adapter detaches it (waiting for calls under way) before it is freed.
class KorviAdapter::Handler final : public AcpHandler {
 public:
  explicit Handler(KorviAdapter* a) : a_(a) {}

  // Each call holds the gate as a reader, so detach waits for calls under way.
  void onNotification(AcpProcess& proc, const std::string& method, const json::RawValue& params) override {
    std::shared_lock lk(gate_);
    if (a_) a_->onNotification(proc, method, params);
  }
  base::Result<json::Value> onRequest(const base::Context& ctx, AcpProcess& proc, const std::string& method,
                                      const json::RawValue& params) override {
    std::shared_lock lk(gate_);
    if (!a_) return std::unexpected(NewRPCError(base::rpc::InternalError, "agent is closed"));
    return a_->onRequest(ctx, proc, method, params);
  }
  void onAnswered(AcpProcess& proc, const std::string&, const json::RawValue&) override {
    std::shared_lock lk(gate_);
    if (a_) a_->onAnswered(proc);
  }
  void detach() {
    std::lock_guard lk(gate_);
    a_ = nullptr;
  }

 private:
  base::SharedMutex gate_ ACQUIRED_BEFORE(KorviAdapter::mu_);
  KorviAdapter* a_ GUARDED_BY(gate_);
};

// ---- The adapter ----

KorviAdapter::KorviAdapter() { std::tie(life_, endLife_) = base::WithCancel(base::Context::Background()); }

KorviAdapter::~KorviAdapter() {
  (void)Close();
  std::shared_ptr<AcpProcess> proc;
  std::vector<std::shared_ptr<Handler>> handlers;
  std::map<std::string, std::shared_ptr<KorviConv>> convs;
  {
    std::lock_guard lk(mu_);
    proc = std::move(proc_);
    handlers = std::move(handlers_);
    convs = std::move(convs_);
  }
  for (auto& h : handlers) h->detach();
  tasks_.Wait();
  proxy_.reset();
}

void KorviAdapter::log(std::string_view level, const std::string& message, const base::Error& err) const {
  if (env_.Log) env_.Log(level, message, err);
}

std::shared_ptr<AcpProcess> KorviAdapter::currentProcess() {
  std::lock_guard lk(mu_);
  return proc_;
}

base::Result<BrainCapabilities> KorviAdapter::Start(const base::Context& ctx, const BrainEnv& env) {
  if (env.Upstream.BaseURL.empty() && !env.PlatformModel) {
    return std::unexpected(
        base::New("qevexecutor: ACPAgentOptions.Upstream.BaseURL is required unless PlatformModel is set"));
  }
  env_ = env;
  std::weak_ptr<KorviAdapter> weak = weak_from_this();
  auto proxy = startACPModelProxy({
      .Lookup = [weak](std::string_view key) -> AcpProxyLookup {
        auto a = weak.lock();
        return a ? a->routeFor(key) : AcpProxyLookup{};
      },
      .Log = env.Log,
      .Proxy = env.ModelProxy,
  });
  if (!proxy) return std::unexpected(proxy.error());
  proxy_ = std::move(*proxy);
  auto proc = ensureProcess(ctx);
  if (!proc) {
    proxy_->close();
    return std::unexpected(proc.error());
  }
  const AcpInitializeResponse& init = (*proc)->init();
  BrainCapabilities caps;
  caps.Harness.ID = env.HarnessID.empty() ? "korvi" : env.HarnessID;
  caps.Harness.Version = init.agentInfo.version + "+korvi" + init.qev.korvi;
  caps.Harness.Protocol = "acp/1";
  caps.Harness.AgentName = init.agentInfo.name;
  caps.Harness.AgentVersion = init.agentInfo.version;
  caps.Harness.Streaming = init.qev.streaming;
  caps.Harness.PermissionRelay = init.qev.permissionRelay;
  caps.Harness.SessionLoad = init.agentCapabilities.loadSession;
  caps.Harness.ImageInputs = init.agentCapabilities.promptCapabilities.image;
  caps.ModelCredentials = "platform";
  caps.ModelChoice = true;
  caps.ThinkingLevels = init.qev.reasoningEfforts;
  caps.ImageInputs = init.agentCapabilities.promptCapabilities.image;
  caps.HostTools = caps.CustomTools = caps.InputSkills = true;
  caps.Steering = init.qev.steering;
  caps.HistoryRebuild = init.qev.historyRebuild;
  return caps;
}

base::Result<std::shared_ptr<AcpProcess>> KorviAdapter::ensureProcess(const base::Context& ctx) {
  // Kept whole: the start and its race against Close and another start read in order.
  {
    std::lock_guard lk(mu_);
    if (closed_) return std::unexpected(base::New("agent is closed"));
    if (proc_ && !proc_->ended()) return proc_;
    ++starting_;
  }
  auto leave = [this] {
    {
      std::lock_guard lk(mu_);
      --starting_;
    }
    cv_.Broadcast();
  };
  // Close ends a start under way, so that it cannot hand over a process late.
  auto [sctx, cancel] = base::WithCancel(ctx);
  base::Registration reg = life_.OnDone(cancel);
  auto h = std::make_shared<Handler>(this);
  AcpLaunch launch{.env = env_, .extraEnv = {"QEV_KORVI_ACP_HOME=" + env_.StateDir}};
  auto started = startACPProcess(sctx, h, std::move(launch));
  reg.Stop();
  cancel();
  if (!started) {
    leave();
    return std::unexpected(started.error());
  }
  std::shared_ptr<AcpProcess> proc = std::move(*started);
  std::string violation = acpToolsViolation(acpPlatformTools(), proc->init().qev.tools);
  if (!violation.empty()) {
    proc->kill(env_.KillGrace);
    h->detach();
    proc.reset();
    leave();
    return std::unexpected(base::New(violation));
  }
  std::shared_ptr<AcpProcess> winner, replaced;
  bool closed;
  {
    std::lock_guard lk(mu_);
    closed = closed_;
    if (!closed) {
      handlers_.push_back(h);
      if (proc_ && !proc_->ended()) {
        winner = proc_;
      } else {
        replaced = std::move(proc_);
        proc_ = proc;
        winner = proc;
        --starting_;
      }
    }
  }
  if (closed) {
    // Killed before the close can count this start as done.
    proc->kill(env_.KillGrace);
    h->detach();
    proc.reset();
    leave();
    return std::unexpected(base::New("agent is closed"));
  }
  if (winner != proc) {
    // Another start won the race: its process serves, this one goes.
    if (tasks_.Go([proc, grace = env_.KillGrace](const base::Context&) { proc->kill(grace); })) proc->kill(env_.KillGrace);
    leave();
  } else {
    cv_.Broadcast();
  }
  replaced.reset();
  return winner;
}

base::Error KorviAdapter::Close() {
  std::shared_ptr<AcpProcess> proc;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  endLife_();
  {
    std::lock_guard lk(mu_);
    while (starting_ > 0) cv_.Wait(mu_);
    proc = proc_;
  }
  if (proc) proc->kill(env_.KillGrace);
  if (proxy_) proxy_->close();
  return {};
}

AcpProxyLookup KorviAdapter::routeFor(std::string_view placeholder) {
  AcpProxyLookup out;
  std::lock_guard lk(mu_);
  // Every conversation is compared, in constant time, whatever matched
  // before: the time taken says nothing about how close a guess came.
  const KorviConv* match = nullptr;
  for (const auto& [id, conv] : convs_) {
    bool eq = base::crypto::ConstantTimeEqual(conv->placeholder_, placeholder);
    if (eq && !match) match = conv.get();
  }
  if (!match || placeholder.empty()) return out;
  out.known = true;
  out.sessionID = match->sessionID_;
  if (const auto& p = match->prompt_) {
    out.running = true;
    out.route = p->route;
    out.tools = p->tools;
  }
  return out;
}

void KorviAdapter::remove(const KorviConv& conv) {
  std::shared_ptr<KorviConv> gone;  // freed outside the lock
  std::lock_guard lk(mu_);
  auto it = convs_.find(conv.id_);
  if (it != convs_.end() && it->second.get() == &conv) {
    gone = std::move(it->second);
    convs_.erase(it);
  }
}

base::Result<std::shared_ptr<BrainSession>> KorviAdapter::Open(const base::Context& ctx, const BrainOpen& req) {
  auto proc = ensureProcess(ctx);
  if (!proc) {
    return std::unexpected(
        NewAgentError("agent_unavailable", "agent unavailable: " + proc.error().message(), proc.error()));
  }
  const std::string ref = req.Ref.empty() ? req.New : req.Ref;
  if (ref != req.SessionID && !ref.starts_with(req.SessionID + "@")) {
    return std::unexpected(NewAgentError(
        "agent_error", fmt::format("the local conversation {} is not this session's ({})", ref, req.SessionID)));
  }
  auto conv = openConv(ctx, req, *proc);
  if (!conv) return std::unexpected(conv.error());
  return std::shared_ptr<BrainSession>(std::move(*conv));
}

base::Result<std::shared_ptr<KorviConv>> KorviAdapter::openConv(const base::Context& ctx, const BrainOpen& req,
                                                               const std::shared_ptr<AcpProcess>& proc) {
  std::string ref = req.Ref.empty() ? req.New : req.Ref;
  std::string loadRef = req.Ref;
  auto cur = std::dynamic_pointer_cast<KorviConv>(req.Current);
  std::shared_ptr<KorviConv> conv = TRY(reuseConv(ctx, req, proc, cur, ref, loadRef));
  if (!conv) conv = TRY(newConv(ctx, req, proc, cur, ref, loadRef));
  TRY(applyTurnSettings(ctx, *conv, req, *proc));
  return conv;
}

base::Result<std::shared_ptr<KorviConv>> KorviAdapter::reuseConv(const base::Context& ctx, const BrainOpen& req,
                                                                const std::shared_ptr<AcpProcess>& proc,
                                                                const std::shared_ptr<KorviConv>& cur,
                                                                std::string& ref, std::string& loadRef) {
  if (!cur) return std::shared_ptr<KorviConv>();
  bool held;
  std::vector<BrainTool> curTools;
  {
    std::lock_guard lk(mu_);
    held = cur->proc_ == proc;
    curTools = cur->tools_;
  }
  if (!held) return std::shared_ptr<KorviConv>();
  if (sameBrainTools(korviCustomTools(curTools), korviCustomTools(req.Tools))) return cur;
  // The agent learns new custom tools only by loading the conversation again.
  if (base::Error err = cur->suspend(ctx)) return std::unexpected(acpOpenError(*proc, "agent session/close", err));
  ref = loadRef = cur->ref_;
  std::lock_guard lk(mu_);
  cur->proc_.reset();
  return std::shared_ptr<KorviConv>();
}

base::Result<std::shared_ptr<KorviConv>> KorviAdapter::newConv(const base::Context& ctx, const BrainOpen& req,
                                                              const std::shared_ptr<AcpProcess>& proc,
                                                              const std::shared_ptr<KorviConv>& cur,
                                                              const std::string& ref, const std::string& loadRef) {
  const std::string id = korviWireID(ref);
  std::string placeholder;
  if (cur) {
    placeholder = cur->placeholder_;
  } else {
    auto p = newKorviPlaceholder();
    if (!p) return std::unexpected(NewAgentError("agent_error", "agent session: " + p.error().message(), p.error()));
    placeholder = std::move(*p);
  }
  {
    std::lock_guard lk(mu_);
    if (heldByOther(id, req.SessionID)) return std::unexpected(conversationClash(ref));
  }
  const bool load = !loadRef.empty();
  json::Value params = convOpenParams(req, id, placeholder, proxyURL(), load);
  auto raw = proc->callRaw(ctx, load ? "session/load" : "session/new", params);
  if (!raw) {
    const int64_t* code = acpCode(raw.error());
    if (load && code && *code == base::rpc::acp::ResourceNotFound) {
      return std::unexpected(base::Wrap(ErrConversationLost, "agent conversation " + ref));
    }
    return std::unexpected(acpOpenError(*proc, "agent session", raw.error()));
  }
  if (std::string v = acpToolsViolation(wantCatalog(req.Tools), toolCatalogOf(*raw)); !v.empty()) {
    return std::unexpected(NewAgentError("agent_protocol_error", v));
  }
  auto conv = std::make_shared<KorviConv>(weak_from_this(), id, ref, req.SessionID, placeholder);
  std::shared_ptr<KorviConv> replaced;  // freed outside the lock
  {
    std::lock_guard lk(mu_);
    if (heldByOther(id, req.SessionID)) return std::unexpected(conversationClash(ref));
    conv->proc_ = proc;
    conv->mode_ = "default";
    auto& slot = convs_[id];
    replaced = std::move(slot);
    slot = conv;
  }
  return conv;
}

base::Error KorviAdapter::applyTurnSettings(const base::Context& ctx, KorviConv& conv, const BrainOpen& req,
                                            AcpProcess& proc) {
  std::string mode;
  {
    std::lock_guard lk(mu_);
    conv.tools_ = req.Tools;
    mode = conv.mode_;
  }
  if (mode == req.Mode) return {};
  if (base::Error err = proc.call(ctx, "session/set_mode", {{"sessionId", conv.id_}, {"modeId", req.Mode}})) {
    return acpOpenError(proc, "agent set_mode", err);
  }
  std::lock_guard lk(mu_);
  conv.mode_ = req.Mode;
  return {};
}

bool KorviAdapter::heldByOther(const std::string& id, const std::string& sessionID) {
  auto it = convs_.find(id);
  return it != convs_.end() && it->second->sessionID_ != sessionID;
}

std::shared_ptr<KorviPrompt> KorviAdapter::acquire(AcpProcess& proc, const std::string& sid) {
  std::lock_guard lk(mu_);
  auto it = convs_.find(sid);
  if (it == convs_.end() || it->second->proc_.get() != &proc || !it->second->prompt_) return nullptr;
  auto p = it->second->prompt_;
  ++p->users;
  return p;
}

void KorviAdapter::release(const std::shared_ptr<KorviPrompt>& p) {
  if (!p) return;
  {
    std::lock_guard lk(mu_);
    --p->users;
  }
  cv_.Broadcast();
}

void KorviAdapter::onNotification(AcpProcess& proc, const std::string& method, const json::RawValue& params) {
  if (method != "session/update" && method != "_qev/message") return;
  json::Value v;
  if (decodeParams(params, v)) return;
  std::string sid;
  if (const json::Value* s = json::Member(v, "sessionId"); s && s->is_string()) sid = s->get<std::string>();
  auto p = acquire(proc, sid);
  if (!p) return;
  BrainSink& sink = *p->sink;
  if (method == "_qev/message") {
    std::string messageID, kind, text;
    json::Fields f(v);
    f.Get("messageId", messageID).Get("kind", kind).Get("text", text);
    if (!f.Err()) sink.Message(kind == "thinking" ? "thinking" : "message", messageID, text);
  } else if (const json::Value* u = json::Member(v, "update")) {
    AcpUpdate upd;
    if (!DecodeJSON(*u, upd)) {
      if (upd.sessionUpdate == "tool_call") {
        std::string name = upd.qevName.empty() ? upd.title : upd.qevName;
        sink.ToolUse(BrainCall{.ID = upd.toolCallId, .Name = name, .Input = upd.rawInput},
                     upd.qevPermission.empty() ? "ask" : upd.qevPermission);
      } else if (upd.sessionUpdate == "tool_call_update") {
        auto r = upd.toolResult();
        if (r.done) sink.ToolResult(upd.toolCallId, r.blocks, r.isError);
      } else if (upd.sessionUpdate == "agent_message_chunk" || upd.sessionUpdate == "agent_thought_chunk") {
        if (auto text = upd.chunkText()) {
          sink.Delta(upd.sessionUpdate == "agent_message_chunk" ? "message" : "thinking", upd.messageId, *text);
        }
      }
    }
  }
  release(p);
}

base::Result<json::Value> KorviAdapter::onRequest(const base::Context& ctx, AcpProcess& proc,
                                                  const std::string& method, const json::RawValue& params) {
  if (method != "_qev/tools/call" && method != "session/request_permission") {
    return std::unexpected(NewRPCError(base::rpc::MethodNotFound, "method not found: " + method));
  }
  json::Value v;
  if (base::Error err = decodeParams(params, v))
    return std::unexpected(NewRPCError(base::rpc::InvalidParams, err.message()));
  std::string sid;
  if (const json::Value* s = json::Member(v, "sessionId"); s && s->is_string()) sid = s->get<std::string>();

  if (method == "_qev/tools/call") {
    std::string callID, name;
    json::Value input = json::Value::object();
    json::Fields f(v);
    f.Get("toolCallId", callID).Get("name", name).Get("input", input);
    base::Error err = f.Err();
    if (!err && !input.is_object() && !input.is_null()) err = base::New("json: input is not an object");
    if (err) return std::unexpected(NewRPCError(base::rpc::InvalidParams, err.message()));
    auto p = acquire(proc, sid);
    if (!p) {
      return json::Value{{"text", "stale_turn: no turn of this session is running in this agent process"},
                         {"isError", true},
                         {"outcome", "not_forwarded"},
                         {"errorCode", "stale_turn"}};
    }
    answering = {&proc, sid, p->ctx};
    auto [nctx, ncancel] = base::WithCancel(ctx);
    base::Registration reg = p->scope.OnDone(ncancel);
    RouteResult r = p->sink->Call(nctx, BrainCall{.ID = callID, .Name = name, .Input = objectMembers(&input)});
    reg.Stop();
    ncancel();
    release(p);
    json::Value out = {{"text", r.Text}, {"isError", r.IsError}, {"outcome", r.Outcome}, {"errorCode", r.Code}};
    if (!r.Images.empty()) {
      json::Value imgs = json::Value::array();
      for (const auto& img : r.Images) imgs.push_back({{"mimeType", img.MimeType}, {"data", img.Data}});
      out["images"] = std::move(imgs);
    }
    return out;
  }

  // session/request_permission
  struct option {
    std::string id, kind;
  };
  std::string callID, title;
  json::Value toolCall = json::Value::object(), rawInput = json::Value::object(), opts = json::Value::array();
  std::vector<option> options;
  {
    json::Fields f(v);
    f.Get("toolCall", toolCall).Get("options", opts);
    base::Error err = f.Err();
    if (!err && !toolCall.is_object() && !toolCall.is_null()) err = base::New("json: toolCall is not an object");
    if (!err && toolCall.is_object()) {
      json::Fields t(toolCall);
      t.Get("toolCallId", callID).Get("title", title).Get("rawInput", rawInput);
      err = t.Err();
    }
    if (!err && !rawInput.is_object() && !rawInput.is_null()) err = base::New("json: rawInput is not an object");
    if (!err && !opts.is_array() && !opts.is_null()) err = base::New("json: options is not a list");
    if (!err && opts.is_array()) {
      for (const auto& o : opts) {
        option op;
        json::Fields of(o);
        of.Get("optionId", op.id).Get("kind", op.kind);
        if ((err = of.Err())) break;
        options.push_back(std::move(op));
      }
    }
    if (err) return std::unexpected(NewRPCError(base::rpc::InvalidParams, err.message()));
  }
  const json::Value cancelled = {{"outcome", {{"outcome", "cancelled"}}}};
  auto p = acquire(proc, sid);
  if (!p) return cancelled;
  answering = {&proc, sid, p->ctx};
  auto [nctx, ncancel] = base::WithCancel(ctx);
  base::Registration reg = p->scope.OnDone(ncancel);
  BrainDecision d = p->sink->Permission(nctx, BrainCall{.ID = callID, .Name = title, .Input = objectMembers(&rawInput)});
  reg.Stop();
  ncancel();
  release(p);
  std::string want = d.Outcome == "allow" ? "allow_once" : d.Outcome == "deny" ? "reject_once" : "";
  if (!want.empty()) {
    for (const auto& o : options) {
      if (o.kind == want) return json::Value{{"outcome", {{"outcome", "selected"}, {"optionId", o.id}}}};
    }
  }
  return cancelled;
}

void KorviAdapter::onAnswered(AcpProcess& proc) {
  pendingCancel pending = std::exchange(answering, pendingCancel{});
  if (pending.proc != &proc || !pending.turn.Done()) return;
  // The turn ended while the agent waited for this answer: say so again,
  // so that it does not go on with what the answer allowed.
  if (base::Error err = proc.write({{"jsonrpc", "2.0"}, {"method", "session/cancel"},
                                    {"params", {{"sessionId", pending.sessionID}}}})) {
    log(LogDebug, "acp session/cancel", err);
  }
}

// ---- Conversations ----

std::shared_ptr<AcpProcess> KorviConv::process() {
  auto a = a_.lock();
  if (!a) return nullptr;
  std::lock_guard lk(a->mu_);
  return proc_;
}

bool KorviConv::Ready() {
  auto p = process();
  return p && !p->ended();
}

base::Error KorviConv::Prompt(const base::Context& ctx, BrainSink& sink, const BrainInput& input) {
  if (!input.Model || (input.Model->baseURL.empty() && !input.Model->platform)) {
    return base::New(
        "the platform handed no model credential for this turn (turn.start metadata model_base_url, model_token)");
  }
  auto a = a_.lock();
  if (!a) return base::New("agent is closed");
  auto p = std::make_shared<KorviPrompt>();
  p->ctx = ctx;
  std::tie(p->scope, p->endScope) = base::WithCancel(ctx);
  p->sink = &sink;
  p->route = input.Model;
  for (const auto& t : coreTools()) p->tools.insert(t);
  std::shared_ptr<AcpProcess> proc;
  json::Value meta = {{"inputId", input.InputID}};
  {
    std::lock_guard lk(a->mu_);
    for (const auto& t : tools_) p->tools.insert(t.Name);
    proc = proc_;
    if (!input.ToolPolicy.empty()) {
      json::Value pol = json::Value::object();
      for (const auto& [k, v] : input.ToolPolicy) pol[k] = v;
      meta["toolPolicy"] = std::move(pol);
    }
    if (!input.Effort.empty()) meta["reasoningEffort"] = input.Effort;
    if (auto host = korviHostTools(tools_); !host.empty()) {
      json::Value list = json::Value::array();
      for (const auto& t : host) list.push_back(ToJSON(t));
      meta["hostTools"] = std::move(list);
    }
    if (!input.Skills.empty()) {
      json::Value list = json::Value::array();
      for (const auto& s : input.Skills) list.push_back(ToJSON(s));
      meta["inputSkills"] = std::move(list);
    }
    if (proc) prompt_ = p;
  }
  if (!proc) {
    p->endScope();
    return base::New("agent unavailable: the conversation has no agent process");
  }
  json::Value params = {{"sessionId", id_}, {"prompt", acpPromptBlocks(input)}, {"_meta", {{"qev", std::move(meta)}}}};
  base::Error err = promptACP(ctx, *proc, params, a->env_.CancelGrace, a->env_.KillGrace);
  {
    std::lock_guard lk(a->mu_);
    if (prompt_ == p) prompt_.reset();
  }
  // The sink belongs to the caller: no call may reach it after this returns.
  p->endScope();
  {
    std::lock_guard lk(a->mu_);
    while (p->users > 0) a->cv_.Wait(a->mu_);
  }
  return err;
}

base::Error KorviConv::Steer(const base::Context& ctx, const BrainInput& input) {
  auto a = a_.lock();
  if (!a) return ErrNotSteered;
  std::shared_ptr<AcpProcess> proc;
  bool running;
  {
    std::lock_guard lk(a->mu_);
    proc = proc_;
    running = prompt_ != nullptr;
  }
  if (!running || !input.Images.empty() || !proc || !proc->init().qev.steering) return ErrNotSteered;
  json::Value blocks = json::Value::array();
  blocks.push_back({{"type", "text"}, {"text", input.Text}});
  json::Value params = {{"sessionId", id_}, {"inputId", input.InputID}, {"prompt", std::move(blocks)}};
  base::Error err = proc->call(ctx, "_qev/session/steer", params);
  if (err) {
    if (const auto* ae = base::As<AcpError>(err); ae && ae->Code == base::rpc::InvalidRequest) {
      return base::Mask(ErrNotSteered, ErrNotSteered.message() + ": " + ae->Message);
    }
  }
  return err;
}

base::Error KorviConv::suspend(const base::Context& ctx) {
  auto proc = process();
  if (proc && !proc->ended()) {
    base::Error err = proc->call(ctx, "session/close", {{"sessionId", id_}});
    if (err) {
      const int64_t* code = acpCode(err);
      if (!(code && *code == base::rpc::acp::ResourceNotFound) && !proc->ended()) return err;
    }
  }
  if (auto a = a_.lock()) a->remove(*this);
  return {};
}

base::Error KorviConv::Suspend(const base::Context& ctx) {
  if (base::Error err = suspend(ctx)) return base::Wrap(err, "agent session/close");
  return {};
}

base::Error KorviConv::Close(const base::Context& ctx) {
  auto a = a_.lock();
  if (a) a->remove(*this);
  auto proc = process();
  if (!proc || proc->ended()) return {};
  return proc->call(ctx, "session/close", {{"sessionId", id_}});
}

}  // namespace qevexecutor
