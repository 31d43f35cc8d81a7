// A local agent program for the ACP client and adapter tests: speaks the
// Agent Client Protocol, version 1, over its standard streams, with the
// system's "_qev/" extensions, and can be scripted to misbehave.
//
//   acp_agent            (no arguments)
//
// Environment:
//   QEV_KORVI_ACP_HOME   folder of the conversation files (one per wire id),
//                        so that session/load after a restart finds them;
//                        the working folder when unset
//   ACP_AGENT_SCRIPT     a JSON file that scripts the behaviour (below)
//   ACP_AGENT_RECORD     a file to which every received line is appended
//
// Methods served: initialize (with _meta.qev: korvi, tools, streaming,
// permissionRelay, reasoningEfforts, steering, historyRebuild),
// session/new and session/load (-32002 when unknown; _meta.qev.toolCatalog
// is the six core tools plus the open's custom tools), session/prompt,
// session/set_mode, session/close, _qev/session/steer (-32600 without a
// running prompt) and the notification session/cancel. "_fake/whoami"
// answers {uid, gid, groups, pid, pgid, cwd, env}; "_fake/echo" answers its
// params. Any other request: -32601.
//
// Script, every member optional:
//   {"ignoreTerm": true,                  SIGTERM ignored
//    "stayAfterEOF": true,                keeps running when standard input ends
//    "noSteering": true,                  initialize reports no steering
//    "stderr": "text", "stderrBytes": n,  written to standard error at start
//    "grandchild": "/path",               a child in the same group that sleeps,
//                                         its pid written to /path
//    "methods": {"<method>": rule},       per method
//    "prompts": {"<text>" | "*": [step...]}}  per prompt text (first text block)
// A rule: {"error": {code, message, data}, "delayMs": n, "noAnswer": true,
//   "idString": true, "idUnknown": true, "before": ["raw line", ...],
//   "deep": n (a line nested n deep first), "endless": true (one endless
//   line instead of an answer), "exit": code (exit instead of answering),
//   "protocolVersion": n, "tools": [...], "toolCatalog": [...],
//   "result": {...} (replaces the answer)}.
// A prompt step: {"chunk": text} | {"thought": text} |
//   {"message": {"kind", "text"}} | {"toolCall": {"id", "name", "title",
//   "input", "permission"}} | {"toolResult": {"id", "status", "text",
//   "fromCall"}} ("fromCall": the text and error of the last toolsCall answer) |
//   {"permission": {"id", "title", "input", "options"}} |
//   {"toolsCall": {"id", "name", "input"}} | {"toolsCallLoop": n} |
//   {"waitFile": path} (until the file exists) | {"steers": true} (a
//   message chunk "steered: <text>" per steering input taken so far) |
//   {"request": {"id", "method",
//   "params", "wait"}} | {"cancelRequest": id} | {"sleepMs": n} |
//   {"waitCancel": true} (until session/cancel, then stop "cancelled") |
//   {"hang": true} (ignores session/cancel) | {"exit": code} |
//   {"stderr": text} | {"raw": line} | {"stop": reason, "detail": text} |
//   {"error": {code, message, data}} |
//   {"model": {"model", "tools": [...], "token", "text"}} (one chat-completions
//   call to the model address of the conversation's open meta, with its
//   placeholder unless "token" replaces the whole Authorization value; each
//   streamed event's delta content, or the event itself, becomes a message
//   chunk; an answer other than 200 becomes the chunk
//   "model status <status> retry-after <value>: <body>").
// Without a prompt script a prompt streams a thought "thinking about
// <text>" and a message "echo: <text>" (and "steered: <text>" for each
// steering input taken), then stops with "end_turn".
// Every run ends by itself within 120 s.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net/http.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/text.h"
#include "testsupport/fakes/fake_lines.h"

extern char** environ;

// Leak checking at exit costs sanitizer builds time and says nothing here.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

namespace json = base::json;
using json::Value;

using namespace fakes;
Value script = Value::object();
std::string home;

// Shares the standard-output lock, so a record line is never torn.
void record(const std::string& line) {
  if (recordFd < 0) return;
  std::string l = line + "\n";
  std::lock_guard lk(outMu);
  (void)!::write(recordFd, l.data(), l.size());
}

void sleepMs(int64_t ms) {
  if (ms > 0) ::usleep(static_cast<useconds_t>(std::min<int64_t>(ms, 100000)) * 1000);
}

const std::vector<std::string> coreTools = {"bash", "read", "write", "edit", "glob", "grep"};

// ---- Requests from the agent to the client ----

base::Mutex reqMu;
std::map<std::string, std::shared_ptr<base::Chan<Value>>> pending GUARDED_BY(reqMu);  // by encoded id
std::atomic<int64_t> nextReqID{0};

std::string idKey(const Value& id) {
  auto t = json::Encode(id);
  return t ? *t : std::string();
}

// Sends a request; when wait, returns its answer (null when none comes).
Value request(const Value& id, const std::string& method, const Value& params, bool wait) {
  auto ch = std::make_shared<base::Chan<Value>>(1);
  if (wait) {
    std::lock_guard lk(reqMu);
    pending[idKey(id)] = ch;
  }
  send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  if (!wait) return Value();
  auto r = ch->Recv(base::Context::Background());  // the alarm bounds the wait
  return r ? *r : Value();
}

// ---- Conversations ----

struct Prompt {
  std::atomic<bool> canceled{false};
  base::Mutex mu;
  std::vector<std::string> steers GUARDED_BY(mu);
};

base::Mutex convMu;
std::map<std::string, std::shared_ptr<Prompt>> running GUARDED_BY(convMu);  // by session id
std::map<std::string, std::string> modes GUARDED_BY(convMu);

std::string convPath(const std::string& id) {
  std::string safe;
  for (char c : id) safe += (base::IsAlnumASCII(c) || c == '-' || c == '_') ? c : '_';
  return home + "/conv-" + safe + ".json";
}

bool convExists(const std::string& id) {
  struct stat st;
  return ::stat(convPath(id).c_str(), &st) == 0;
}

void convSave(const std::string& id, const Value& conv) {
  auto text = json::Encode(conv);
  if (!text) return;
  std::string tmp = convPath(id) + ".tmp";
  std::ofstream(tmp) << *text;
  ::rename(tmp.c_str(), convPath(id).c_str());
}

Value convLoad(const std::string& id) {
  std::ifstream in(convPath(id));
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::Parse(ss.str(), 1 << 20);
  return v ? *v : Value::object();
}

// ---- Answers ----

void answerResult(const Value& id, const Value& result) { send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}); }

void answerError(const Value& id, const Value& error) { send({{"jsonrpc", "2.0"}, {"id", id}, {"error", error}}); }

void endlessLine() {
  putRaw("{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":\"");
  std::string chunk(1 << 20, 'a');
  for (;;) putRaw(chunk);
}

std::string deepLine(int64_t depth) { return std::string(depth, '[') + std::string(depth, ']') + "\n"; }

// Applies a method rule around the normal answer; returns false when the
// rule already took care of the answer (or withholds it).
bool applyRule(const Value& rule, Value id, const Value& result) {
  if (!rule.is_object()) {
    answerResult(id, result);
    return true;
  }
  for (const auto& line : member(rule, "before")) {
    if (line.is_string()) putRaw(line.get<std::string>() + "\n");
  }
  if (member(rule, "deep").is_number()) putRaw(deepLine(member(rule, "deep").get<int64_t>()));
  if (member(rule, "delayMs").is_number()) sleepMs(member(rule, "delayMs").get<int64_t>());
  if (member(rule, "exit").is_number()) std::_Exit(member(rule, "exit").get<int>());
  if (member(rule, "endless").is_boolean()) endlessLine();
  if (member(rule, "noAnswer").is_boolean()) return false;
  if (member(rule, "idString").is_boolean()) id = idKey(id);
  if (member(rule, "idUnknown").is_boolean()) id = 999999;
  if (!member(rule, "error").is_null()) {
    answerError(id, member(rule, "error"));
    return false;
  }
  Value res = member(rule, "result").is_null() ? result : member(rule, "result");
  answerResult(id, res);
  return true;
}

const Value& ruleFor(const std::string& method) { return member(member(script, "methods"), method.c_str()); }

Value initializeResult() {
  const Value& rule = ruleFor("initialize");
  Value tools = Value::array();
  for (const auto& t : coreTools) tools.push_back(t);
  if (member(rule, "tools").is_array()) tools = member(rule, "tools");
  int64_t version = member(rule, "protocolVersion").is_number() ? member(rule, "protocolVersion").get<int64_t>() : 1;
  return {{"protocolVersion", version},
          {"agentCapabilities", {{"loadSession", true}, {"promptCapabilities", {{"image", true}}}}},
          {"agentInfo", {{"name", "fake-acp"}, {"version", "1.0"}}},
          {"_meta",
           {{"qev",
             {{"korvi", "7"},
              {"tools", tools},
              {"streaming", "chunks"},
              {"permissionRelay", "acp"},
              {"reasoningEfforts", {"low", "medium", "high"}},
              {"steering", !member(script, "noSteering").is_boolean()},
              {"historyRebuild", true}}}}}};
}

Value catalogFor(const Value& params, const std::string& method) {
  Value names = Value::array();
  for (const auto& t : coreTools) names.push_back(t);
  const Value& custom = member(member(member(params, "_meta"), "qev"), "customTools");
  if (custom.is_array()) {
    for (const auto& t : custom) {
      if (!str(t, "name").empty()) names.push_back(str(t, "name"));
    }
  }
  const Value& rule = ruleFor(method);
  if (member(rule, "toolCatalog").is_array()) names = member(rule, "toolCatalog");
  return names;
}

std::atomic<int> convCounter{0};

// session/load of an unknown conversation.
void notFound(const Value& id) { answerError(id, {{"code", -32002}, {"message", "conversation not found"}}); }

void sessionOpen(const Value& id, const std::string& method, const Value& params) {
  std::string sid;
  if (method == "session/load") {
    sid = str(params, "sessionId");
    if (!convExists(sid)) {
      if (member(ruleFor(method), "error").is_null()) {
        notFound(id);
      } else {
        (void)applyRule(ruleFor(method), id, Value());
      }
      return;
    }
  } else {
    sid = str(member(member(params, "_meta"), "qev"), "sessionId");
    if (sid.empty()) sid = "conv-" + std::to_string(++convCounter);
  }
  Value conv = method == "session/load" ? convLoad(sid) : Value{{"prompts", Value::array()}};
  conv["cwd"] = member(params, "cwd");
  conv["meta"] = member(member(params, "_meta"), "qev");
  convSave(sid, conv);
  Value result = {{"sessionId", sid}, {"_meta", {{"qev", {{"toolCatalog", catalogFor(params, method)}}}}}};
  applyRule(ruleFor(method), id, result);
}

void update(const std::string& sid, const Value& upd) {
  send({{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", sid}, {"update", upd}}}});
}

void chunk(const std::string& sid, const std::string& kind, const std::string& text) {
  update(sid, {{"sessionUpdate", kind}, {"messageId", "m1"}, {"content", {{"type", "text"}, {"text", text}}}});
}

// One model call through the address of the conversation's open meta.
void modelCall(const std::string& sid, const Value& step) {
  Value conv = convLoad(sid);
  const Value& model = member(member(conv, "meta"), "model");
  std::string base = str(model, "baseUrl"), token = str(model, "token");
  auto t = base::http::NewCurlTransport();
  if (!t) {
    chunk(sid, "agent_message_chunk", "model transport: " + t.error().message());
    return;
  }
  Value body = {{"model", member(step, "model").is_string() ? step["model"] : member(model, "model")},
                {"messages", {{{"role", "user"}, {"content", str(step, "text")}}}},
                {"stream", true}};
  if (member(step, "tools").is_array()) body["tools"] = step["tools"];
  base::http::Request req;
  req.Method = "POST";
  req.URL = base + "/chat/completions";
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Accept", "text/event-stream");
  req.Header.Set("Authorization", member(step, "token").is_string() ? str(step, "token") : "Bearer " + token);
  req.Header.Set("X-Agent-Only", "kept here");
  req.SetBody(json::Encode(body).value_or("{}"));
  auto resp = (*t)->Do(base::Context::Background(), std::move(req));
  if (!resp) {
    chunk(sid, "agent_message_chunk", "model unreachable: " + resp.error().message());
    return;
  }
  if (resp->Status != 200) {
    auto text = base::http::ReadAll(*resp->Body, 1 << 20);
    chunk(sid, "agent_message_chunk",
          "model status " + std::to_string(resp->Status) + " retry-after " + resp->Header.Get("Retry-After") + ": " +
              text.value_or(""));
    return;
  }
  std::string pending;
  char buf[16384];
  for (;;) {
    auto n = resp->Body->Read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    pending.append(buf, *n);
    size_t end;
    while ((end = pending.find("\n\n")) != std::string::npos) {
      std::string event = pending.substr(0, end);
      pending.erase(0, end + 2);
      if (!event.starts_with("data: ")) continue;
      std::string data = event.substr(6);
      std::string text = data;
      if (auto v = json::Parse(data, 1 << 20); v && v->is_object()) {
        const Value& choices = member(*v, "choices");
        if (choices.is_array() && !choices.empty()) {
          const Value& content = member(member(choices[0], "delta"), "content");
          if (content.is_string()) text = content.get<std::string>();
        }
      }
      chunk(sid, "agent_message_chunk", text);
    }
  }
}

// Runs one prompt; answers it.
void runPrompt(const Value& id, const Value& params, const std::shared_ptr<Prompt>& p) {
  std::string sid = str(params, "sessionId");
  std::string text;
  for (const auto& b : member(params, "prompt")) {
    if (str(b, "type") == "text") {
      text = str(b, "text");
      break;
    }
  }
  auto finish = [&](const Value& stop) {
    {
      std::lock_guard lk(convMu);
      if (running[sid] == p) running.erase(sid);
    }
    if (!convExists(sid)) {
    } else {
      Value conv = convLoad(sid);
      conv["prompts"].push_back(text);
      convSave(sid, conv);
    }
    if (member(stop, "error").is_null()) {
      Value result = {{"stopReason", member(stop, "stop").is_string() ? member(stop, "stop") : Value("end_turn")}};
      if (member(stop, "detail").is_string() || member(stop, "stopCode").is_string()) {
        result["_meta"] = {{"qev", {{"stopCode", str(stop, "stopCode")}, {"detail", str(stop, "detail")}}}};
      }
      answerResult(id, result);
    } else {
      answerError(id, member(stop, "error"));
    }
  };
  const Value& prompts = member(script, "prompts");
  const Value* steps = nullptr;
  if (prompts.is_object()) {
    if (prompts.contains(text)) {
      steps = &prompts[text];
    } else if (prompts.contains("*")) {
      steps = &prompts["*"];
    }
  }
  if (!steps) {
    chunk(sid, "agent_thought_chunk", "thinking about " + text);
    chunk(sid, "agent_message_chunk", "echo: " + text);
    std::vector<std::string> steers;
    {
      std::lock_guard lk(p->mu);
      steers = p->steers;
    }
    for (const auto& s : steers) chunk(sid, "agent_message_chunk", "steered: " + s);
    finish(Value::object());
    return;
  }
  Value lastCall = Value::object();  // the result of the last toolsCall
  for (const auto& step : *steps) {
    if (step.contains("chunk")) chunk(sid, "agent_message_chunk", str(step, "chunk"));
    if (step.contains("thought")) chunk(sid, "agent_thought_chunk", str(step, "thought"));
    if (step.contains("message")) {
      const Value& m = step["message"];
      send({{"jsonrpc", "2.0"},
            {"method", "_qev/message"},
            {"params", {{"sessionId", sid}, {"messageId", "m2"}, {"kind", str(m, "kind")}, {"text", str(m, "text")}}}});
    }
    if (step.contains("toolCall")) {
      const Value& c = step["toolCall"];
      Value upd = {{"sessionUpdate", "tool_call"},
                   {"toolCallId", str(c, "id")},
                   {"title", str(c, "title")},
                   {"status", "pending"},
                   {"rawInput", member(c, "input").is_object() ? member(c, "input") : Value::object()}};
      if (!str(c, "name").empty() || !str(c, "permission").empty()) {
        upd["_meta"] = {{"qev", {{"name", str(c, "name")}, {"permission", str(c, "permission")}}}};
      }
      update(sid, upd);
    }
    if (step.contains("toolResult")) {
      const Value& r = step["toolResult"];
      bool fromCall = member(r, "fromCall").is_boolean();
      bool failed = fromCall && member(lastCall, "isError").is_boolean() && lastCall["isError"].get<bool>();
      std::string status = fromCall ? (failed ? "failed" : "completed") : str(r, "status");
      std::string text = fromCall ? str(lastCall, "text") : str(r, "text");
      update(sid, {{"sessionUpdate", "tool_call_update"},
                   {"toolCallId", str(r, "id")},
                   {"status", status},
                   {"content", {{{"type", "content"}, {"content", {{"type", "text"}, {"text", text}}}}}}});
    }
    if (step.contains("permission")) {
      const Value& q = step["permission"];
      Value options = member(q, "options").is_array()
                          ? member(q, "options")
                          : Value{{{"optionId", "allow"}, {"kind", "allow_once"}}, {{"optionId", "reject"}, {"kind", "reject_once"}}};
      Value ans = request(member(q, "rid").is_null() ? Value(++nextReqID) : member(q, "rid"), "session/request_permission",
                          {{"sessionId", sid},
                           {"toolCall",
                            {{"toolCallId", str(q, "id")},
                             {"title", str(q, "title")},
                             {"rawInput", member(q, "input").is_object() ? member(q, "input") : Value::object()}}},
                           {"options", options}},
                          true);
      const Value& outcome = member(member(ans, "result"), "outcome");
      std::string said = str(outcome, "outcome") == "selected" ? str(outcome, "optionId") : str(outcome, "outcome");
      if (!member(ans, "error").is_null()) said = "error " + std::to_string(member(member(ans, "error"), "code").get<int64_t>());
      chunk(sid, "agent_message_chunk", "permission: " + said);
    }
    if (step.contains("toolsCall")) {
      const Value& c = step["toolsCall"];
      Value ans = request(member(c, "rid").is_null() ? Value(++nextReqID) : member(c, "rid"), "_qev/tools/call",
                          {{"sessionId", sid},
                           {"toolCallId", str(c, "id")},
                           {"name", str(c, "name")},
                           {"input", member(c, "input").is_object() ? member(c, "input") : Value::object()}},
                          true);
      const Value& res = member(ans, "result");
      lastCall = res.is_object() ? res : Value::object();
      std::string said = member(ans, "error").is_null() ? str(res, "text") : "error " + str(member(ans, "error"), "message");
      if (member(res, "isError").is_boolean() && res["isError"].get<bool>()) said += " (error)";
      chunk(sid, "agent_message_chunk", "tool: " + said);
    }
    if (step.contains("toolsCallLoop")) {
      // n tool calls one after the other, each waiting for its answer.
      int64_t n = step["toolsCallLoop"].get<int64_t>(), failed = 0;
      for (int64_t i = 0; i < n; ++i) {
        Value ans = request(++nextReqID, "_qev/tools/call",
                            {{"sessionId", sid}, {"toolCallId", "c" + std::to_string(i)}, {"name", "read"},
                             {"input", {{"path", "a"}}}},
                            true);
        if (member(ans, "result").is_null()) ++failed;
      }
      chunk(sid, "agent_message_chunk", "calls failed: " + std::to_string(failed));
    }
    if (step.contains("request")) {
      const Value& r = step["request"];
      Value rid = member(r, "id").is_null() ? Value(++nextReqID) : member(r, "id");
      bool wait = member(r, "wait").is_boolean() && r["wait"].get<bool>();
      Value ans = request(rid, str(r, "method"), member(r, "params"), wait);
      if (wait) {
        auto text = json::Encode(ans);
        chunk(sid, "agent_message_chunk", "answer: " + (text ? *text : std::string()));
      }
    }
    if (step.contains("cancelRequest")) {
      send({{"jsonrpc", "2.0"}, {"method", "$/cancel_request"}, {"params", {{"requestId", step["cancelRequest"]}}}});
    }
    if (step.contains("model")) modelCall(sid, step["model"]);
    if (step.contains("sleepMs")) sleepMs(step["sleepMs"].get<int64_t>());
    if (step.contains("waitFile")) {
      struct stat st;
      while (::stat(str(step, "waitFile").c_str(), &st) != 0) sleepMs(5);
    }
    if (step.contains("steers")) {
      std::vector<std::string> steers;
      {
        std::lock_guard lk(p->mu);
        steers = p->steers;
      }
      for (const auto& s : steers) chunk(sid, "agent_message_chunk", "steered: " + s);
    }
    if (step.contains("stderr")) {
      std::string e = str(step, "stderr");
      (void)!::write(2, e.data(), e.size());
    }
    if (step.contains("raw")) putRaw(str(step, "raw") + "\n");
    if (step.contains("exit")) std::_Exit(step["exit"].get<int>());
    if (step.contains("hang")) {
      for (;;) ::pause();
    }
    if (step.contains("waitCancel")) {
      while (!p->canceled.load()) sleepMs(5);
      finish({{"stop", "cancelled"}});
      return;
    }
    if (step.contains("stop") || step.contains("error")) {
      finish(step);
      return;
    }
  }
  finish(Value::object());
}

void handleRequest(base::TaskGroup& tasks, const Value& id, const std::string& method, const Value& params) {
  if (method == "initialize") {
    applyRule(ruleFor(method), id, initializeResult());
  } else if (method == "session/new" || method == "session/load") {
    sessionOpen(id, method, params);
  } else if (method == "session/prompt") {
    const Value& rule = ruleFor(method);
    if (rule.is_object()) {
      (void)applyRule(rule, id, {{"stopReason", "end_turn"}});
      return;
    }
    // Running from the moment it is read, so a cancel on the next line finds it.
    auto p = std::make_shared<Prompt>();
    {
      std::lock_guard lk(convMu);
      running[str(params, "sessionId")] = p;
    }
    (void)tasks.Go([id, params, p](const base::Context&) { runPrompt(id, params, p); });
  } else if (method == "session/set_mode") {
    {
      std::lock_guard lk(convMu);
      modes[str(params, "sessionId")] = str(params, "modeId");
    }
    applyRule(ruleFor(method), id, Value::object());
  } else if (method == "session/close") {
    applyRule(ruleFor(method), id, Value::object());
  } else if (method == "_qev/session/steer") {
    std::shared_ptr<Prompt> p;
    {
      std::lock_guard lk(convMu);
      auto it = running.find(str(params, "sessionId"));
      if (it != running.end()) p = it->second;
    }
    if (!p) {
      answerError(id, {{"code", -32600}, {"message", "no prompt is running"}});
      return;
    }
    for (const auto& b : member(params, "prompt")) {
      std::lock_guard lk(p->mu);
      p->steers.push_back(str(b, "text"));
    }
    applyRule(ruleFor(method), id, Value::object());
  } else if (method == "_fake/whoami") {
    Value env = Value::array();
    for (char** e = environ; *e; ++e) env.push_back(*e);
    Value groups = Value::array();
    gid_t gs[64];
    int n = ::getgroups(64, gs);
    for (int i = 0; i < n; ++i) groups.push_back(gs[i]);
    char cwd[4096];
    answerResult(id, {{"uid", ::getuid()},
                      {"gid", ::getgid()},
                      {"groups", groups},
                      {"pid", ::getpid()},
                      {"pgid", ::getpgrp()},
                      {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
                      {"env", env}});
  } else if (method == "_fake/echo") {
    const Value& rule = ruleFor(method);
    if (rule.is_object()) {
      (void)tasks.Go([id, params, rule](const base::Context&) { applyRule(rule, id, params); });
      return;
    }
    answerResult(id, params);
  } else {
    answerError(id, {{"code", -32601}, {"message", "method not found: " + method}});
  }
}

}  // namespace

int main() {
  ::alarm(120);
  if (const char* h = std::getenv("QEV_KORVI_ACP_HOME"); h && *h) {
    home = h;
  } else {
    char cwd[4096];
    home = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
  }
  if (const char* r = std::getenv("ACP_AGENT_RECORD"); r && *r) {
    recordFd = ::open(r, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  }
  if (const char* s = std::getenv("ACP_AGENT_SCRIPT"); s && *s) {
    std::ifstream in(s);
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto v = json::Parse(ss.str(), 1 << 24); v && v->is_object()) script = *v;
  }
  if (member(script, "ignoreTerm").is_boolean()) ::signal(SIGTERM, SIG_IGN);
  if (member(script, "stderr").is_string()) {
    std::string e = script["stderr"].get<std::string>();
    (void)!::write(2, e.data(), e.size());
  }
  if (member(script, "stderrBytes").is_number()) {
    std::string e(script["stderrBytes"].get<size_t>(), 'e');
    e.back() = '\n';
    (void)!::write(2, e.data(), e.size());
  }
  if (member(script, "grandchild").is_string()) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGTERM, SIG_IGN);
      ::alarm(120);
      for (;;) ::pause();
    }
    std::ofstream(script["grandchild"].get<std::string>()) << pid;
  }

  base::TaskGroup tasks;
  std::string pendingLine;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pendingLine.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pendingLine.find('\n')) != std::string::npos) {
      std::string line = pendingLine.substr(0, nl);
      pendingLine.erase(0, nl + 1);
      record(line);
      auto msg = json::Parse(line, 1 << 26);
      if (!msg || !msg->is_object()) continue;
      std::string method = str(*msg, "method");
      bool hasID = msg->contains("id");
      if (!method.empty() && hasID) {
        handleRequest(tasks, (*msg)["id"], method, member(*msg, "params"));
      } else if (method == "session/cancel") {
        std::lock_guard lk(convMu);
        auto it = running.find(str(member(*msg, "params"), "sessionId"));
        if (it != running.end()) it->second->canceled = true;
      } else if (method.empty() && hasID) {
        std::shared_ptr<base::Chan<Value>> ch;
        {
          std::lock_guard lk(reqMu);
          auto it = pending.find(idKey((*msg)["id"]));
          if (it != pending.end()) {
            ch = it->second;
            pending.erase(it);
          }
        }
        if (ch) (void)ch->TrySend(*msg);
      }
    }
  }
  // Standard input ended: the client is gone or stopping us.
  if (member(script, "stayAfterEOF").is_boolean()) {
    for (;;) ::pause();
  }
  std::_Exit(0);
}
