#include "qev-executor-sdk/codingagents/claude_tools.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/rpc_codes.h"
#include "qev-executor-sdk/codingagents/claude_cli.h"

namespace qevexecutor {

namespace json = base::json;
namespace hs = base::httpserver;

namespace {

constexpr base::Duration toolHeaderTimeout = std::chrono::seconds(10);
constexpr base::Duration toolBodyTimeout = std::chrono::seconds(30);
constexpr size_t toolMaxConns = 64;

void toolRefuse(hs::ResponseWriter& w, int status, std::string_view text) { (void)hs::Reply(w, status, text); }

}  // namespace

base::Result<std::string> newCLIToken() {
  auto hex = base::crypto::RandomHex(16);
  if (!hex) return std::unexpected(hex.error());
  return "qev-local-" + *hex;
}

base::Result<std::unique_ptr<CliToolServer>> CliToolServer::start(CliToolServerOptions opts) {
  std::unique_ptr<CliToolServer> s(new CliToolServer());
  s->opts_ = std::move(opts);
  auto token = newCLIToken();
  if (!token) return std::unexpected(token.error());
  s->probe_ = std::move(*token);
  CliToolServer* raw = s.get();
  auto server = hs::NewServer({
      .Addr = "127.0.0.1:0",
      .Routes = {{.Path = "/mcp", .Handle = [raw](hs::Request& req, hs::ResponseWriter& w) { raw->serve(req, w); }}},
      .ReadHeaderTimeout = toolHeaderTimeout,
      .MaxBodyBytes = MaxBodyBytes,
      .MaxConns = toolMaxConns,
      .ReadBodyTimeout = toolBodyTimeout,
      .EndOnPeerClose = true,
  });
  if (!server) return std::unexpected(server.error());
  s->server_ = std::move(*server);
  s->url_ = s->server_->URL();
  return s;
}

CliToolServer::~CliToolServer() { close(); }

void CliToolServer::close() {
  if (server_) server_->Close(base::Duration::zero());
}

CliTokenMatch CliToolServer::match(std::string_view authorization) const {
  std::string_view token = authorization;
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  if (token.empty()) return {};
  if (base::crypto::ConstantTimeEqual(token, probe_)) return {.accepted = true};
  auto conv = opts_.Lookup ? opts_.Lookup(token) : nullptr;
  if (!conv) return {};
  return {.accepted = true, .conv = std::move(conv)};
}

namespace {

// A JSON-RPC answer: {"jsonrpc":"2.0","id":id,<member>:value}.
std::string rpcAnswer(const json::RawValue& id, std::string_view member, std::string_view value) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id.bytes();
  out += ",\"";
  out += member;
  out += "\":";
  out += value;
  out += '}';
  return out;
}

std::string rpcError(const json::RawValue& id, int code, const std::string& message) {
  std::string err = fmt::format("{{\"code\":{},\"message\":", code);
  json::AppendString(err, message);
  err += '}';
  return rpcAnswer(id, "error", err);
}

json::Value toolEntry(const std::string& name, const std::string& description, const json::Value& schema) {
  return {{"name", name}, {"description", description}, {"inputSchema", schema}};
}

// The protocol versions answered as asked; any other gets the middle one.
std::string mcpVersion(const json::RawValue& params) {
  auto v = params.empty() ? base::Result<json::Value>(json::Value()) : params.Parse();
  if (v && v->is_object()) {
    const json::Value* p = json::Member(*v, "protocolVersion");
    if (p && p->is_string()) {
      std::string want = p->get<std::string>();
      if (want == "2025-03-26" || want == "2025-06-18" || want == "2025-11-25") return want;
    }
  }
  return "2025-06-18";
}

json::Value callResult(const RouteResult& r) {
  json::Value content = json::Value::array({{{"type", "text"}, {"text", r.Text}}});
  for (const auto& img : r.Images) content.push_back({{"type", "image"}, {"data", img.Data}, {"mimeType", img.MimeType}});
  return {{"content", std::move(content)}, {"isError", r.IsError}};
}

}  // namespace

const std::vector<CoreToolSpec>& coreToolSpecs() {
  static const std::vector<CoreToolSpec> specs = [] {
    auto prop = [](const char* type, const char* description) {
      return json::Value{{"type", type}, {"description", description}};
    };
    auto choice = [](std::vector<std::string> values, const char* description) {
      return json::Value{{"type", "string"}, {"enum", values}, {"description", description}};
    };
    auto schema = [](json::Value props, std::vector<std::string> required) {
      return json::Value{{"type", "object"}, {"properties", std::move(props)}, {"required", required}};
    };
    return std::vector<CoreToolSpec>{
        {"bash",
         "Run a shell command in the working directory. A command that runs longer than the wait is left running; the "
         "call then returns its pid and the file its output goes to.",
         schema({{"command", prop("string", "The command to run.")},
                 {"timeout",
                  prop("integer", "How long to wait for the command, in milliseconds (default 120000, at most 600000).")},
                 {"on_timeout", choice({"background", "kill"},
                                       "At the end of the wait: leave the command running (default) or stop it.")}},
                {"command"})},
        {"read", "Read a file.",
         schema({{"file_path", prop("string", "Path of the file.")},
                 {"offset", prop("integer", "First line to read.")},
                 {"limit", prop("integer", "Number of lines to read.")}},
                {"file_path"})},
        {"write", "Write a file, replacing its content.",
         schema({{"file_path", prop("string", "Path of the file.")}, {"content", prop("string", "The new content.")}},
                {"file_path", "content"})},
        {"edit", "Replace text in a file.",
         schema({{"file_path", prop("string", "Path of the file.")},
                 {"old_string", prop("string", "The text to replace.")},
                 {"new_string", prop("string", "The replacement.")},
                 {"replace_all", prop("boolean", "Replace every occurrence instead of exactly one.")}},
                {"file_path", "old_string", "new_string"})},
        {"glob", "Find files by glob pattern.",
         schema({{"pattern", prop("string", "The glob pattern.")}, {"path", prop("string", "Directory to search in.")}},
                {"pattern"})},
        {"grep", "Search file contents with a regular expression.",
         schema({{"pattern", prop("string", "The regular expression.")},
                 {"path", prop("string", "File or directory to search in.")},
                 {"glob", prop("string", "Only files matching this glob.")},
                 {"output_mode", choice({"content", "files_with_matches", "count"}, "What to return.")},
                 {"case_insensitive", prop("boolean", "Ignore case.")}},
                {"pattern"})},
    };
  }();
  return specs;
}

void CliToolServer::serve(hs::Request& req, hs::ResponseWriter& w) {
  CliTokenMatch who = match(req.Header.Get("Authorization"));
  if (!who.accepted) return toolRefuse(w, 401, "unauthorized");
  if (req.Method != "POST") {
    w.Header().Set("Allow", "POST");
    return toolRefuse(w, 405, "method not allowed");
  }
  auto body = req.ReadBody(MaxBodyBytes);
  if (!body) return toolRefuse(w, 400, body.error().message());
  auto members = json::SplitObject(*body);
  std::string method;
  json::RawValue id, params;
  base::Error err = members ? base::Error() : members.error();
  if (!err) {
    if (const auto* m = json::FindMember(*members, "method"); m && !m->IsNull()) {
      auto v = m->Parse();
      if (v && v->is_string()) {
        method = v->get<std::string>();
      } else {
        err = v ? base::New("json: method is not a string") : v.error();
      }
    }
    if (const auto* i = json::FindMember(*members, "id")) id = *i;
    if (const auto* p = json::FindMember(*members, "params")) params = *p;
  }
  if (err) return toolRefuse(w, 400, err.message());
  if (id.empty()) {  // a notification
    w.Header().Set("Content-Length", "0");
    (void)w.WriteHeader(202);
    return;
  }
  if (method == "tools/call") return toolCall(req, w, who, id, params);
  std::string out;
  if (method == "ping") {
    out = rpcAnswer(id, "result", "{}");
  } else if (method == "initialize") {
    json::Value r = {{"protocolVersion", mcpVersion(params)},
                     {"capabilities", {{"tools", json::Value::object()}}},
                     {"serverInfo", {{"name", "qev-executor-sdk"}, {"version", "0"}}}};
    out = rpcAnswer(id, "result", json::Encode(r).value_or("{}"));
  } else if (method == "tools/list") {
    json::Value tools = json::Value::array();
    for (const auto& t : coreToolSpecs()) tools.push_back(toolEntry(t.Name, t.Description, t.InputSchema));
    if (who.conv) {
      for (const auto& t : who.conv->turnTools()) tools.push_back(toolEntry(t.Name, t.Description, t.Parameters));
    }
    auto text = json::Encode(json::Value{{"tools", std::move(tools)}});
    if (!text) return toolRefuse(w, 500, text.error().message());
    out = rpcAnswer(id, "result", *text);
  } else {
    out = rpcError(id, base::rpc::MethodNotFound, "method not found: " + method);
  }
  (void)hs::Reply(w, 200, out, "application/json");
}

void CliToolServer::toolCall(hs::Request& req, hs::ResponseWriter& w, const CliTokenMatch& who,
                             const json::RawValue& id, const json::RawValue& params) {
  std::string name, callID;
  std::map<std::string, json::Value> input;
  bool ok = false;
  if (auto p = params.empty() ? base::Result<json::Value>(json::Value()) : params.Parse(); p && p->is_object()) {
    const json::Value* n = json::Member(*p, "name");
    const json::Value* a = json::Member(*p, "arguments");
    const json::Value* meta = json::Member(*p, "_meta");
    ok = n && n->is_string() && (!a || a->is_null() || a->is_object()) && (!meta || meta->is_null() || meta->is_object());
    if (n && n->is_string()) name = n->get<std::string>();
    if (ok && a && a->is_object()) {
      for (auto it = a->begin(); it != a->end(); ++it) input[it.key()] = it.value();
    }
    if (ok && meta && meta->is_object()) {
      const json::Value* u = json::Member(*meta, "claudecode/toolUseId");
      if (u && u->is_string()) callID = u->get<std::string>();
    }
  }
  if (ok) {
    ok = std::any_of(coreToolSpecs().begin(), coreToolSpecs().end(), [&](const CoreToolSpec& t) { return t.Name == name; });
    if (!ok && who.conv) {
      for (const auto& t : who.conv->turnTools()) ok = ok || t.Name == name;
    }
  }
  if (!ok) {
    return (void)hs::Reply(w, 200, rpcError(id, base::rpc::InvalidParams, "unknown tool " + name), "application/json");
  }
  // The stream begins before the call runs: claude sees the call accepted
  // however long the tool takes.
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  if (w.WriteHeader(200)) return;
  RouteResult r{.Outcome = "not_forwarded",
                .Code = "stale_turn",
                .Text = "stale_turn: no turn of this session is running",
                .IsError = true};
  std::shared_ptr<CliPromptState> prompt = who.conv ? who.conv->running() : nullptr;
  if (prompt) {
    if (callID.empty()) callID = fmt::format("mcp-{}", ++anon_);
    // Ends when claude drops the request or the prompt ends.
    auto [ctx, cancel] = base::WithCancel(req.Ctx);
    base::Registration link = prompt->context().OnDone([cancel = cancel] { cancel(); });
    BrainCall call{.ID = callID, .Name = name, .Input = std::move(input)};
    // A call id runs once: a replay is refused unasked and unrun (its result
    // was reported once). Only a call claude was allowed through its
    // permission question, with the same tool and input, runs unasked,
    // consuming that allow; any other is asked first, for itself alone.
    const RouteResult duplicate{.Outcome = "not_forwarded",
                                .Code = "duplicate_call",
                                .Text = "duplicate_call: the tool call " + callID + " ran already",
                                .IsError = true};
    bool allowed = false;
    if (prompt->hasRun(callID)) {
      r = duplicate;
    } else if (prompt->takeAllow(call)) {
      allowed = true;
    } else {
      BrainDecision d = prompt->ask(ctx, call);
      allowed = d.Outcome == "allow";
      if (d.Outcome == "deny") {
        r = {.Outcome = "not_forwarded",
             .Code = "permission_denied",
             .Text = d.Message.empty() ? "The user denied this tool call." : d.Message,
             .IsError = true};
      } else if (!allowed) {
        r = {.Outcome = "not_forwarded",
             .Code = "canceled",
             .Text = "The request was withdrawn before it was answered.",
             .IsError = true};
      }
    }
    // Two sends of one id at once: the first to claim it runs.
    if (allowed && !prompt->claimRun(callID)) {
      allowed = false;
      r = duplicate;
    }
    if (allowed) r = prompt->call(ctx, call);
    (void)link.Stop();
    cancel();
    if (r.Code != "duplicate_call") prompt->result(callID, {ContentBlock{.Type = "text", .Text = r.Text}}, r.IsError);
  }
  auto result = json::Encode(callResult(r));
  std::string event = "event: message\ndata: " + rpcAnswer(id, "result", result.value_or("{}")) + "\n\n";
  (void)w.Write(event);
}

}  // namespace qevexecutor
