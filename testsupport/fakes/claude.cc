// A stand-in for the Claude Code program as the Claude Code adapter drives
// it: answers --version, speaks stream-json with the control protocol on its
// standard streams, reaches the adapter's tool server over MCP with the
// bearer token of its --mcp-config file, keeps transcripts, and can be
// scripted to misbehave.
//
//   claude [configured arguments...] --version
//   claude [configured arguments...] -p --input-format stream-json --output-format stream-json
//          --verbose --include-partial-messages --replay-user-messages --permission-prompt-tool stdio
//          --permission-mode <mode> --tools "" --mcp-config <file> --strict-mcp-config
//          --setting-sources "" (--no-session-persistence | --resume <id> | --session-id <id>)
//          [--system-prompt <text>] [--model <model>]
//
// An unknown option or a missing value ends it with status 1. A token of the
// --mcp-config file found on the command line ends it with status 3 (it must
// come through the file only). "--resume" of a conversation without a
// transcript says "No conversation found with session ID: <id>" on standard
// error and exits 1.
//
// Environment:
//   CLAUDE_FAKE_SCRIPT  a JSON file that scripts the behaviour (below)
//   CLAUDE_FAKE_RECORD  a file each run appends JSON lines to, each with its
//                       "pid": {"version": {argv, env, uid}} for --version,
//                       {"start": {argv, env, uid, gid, groups, cwd, cwdOwner,
//                       mcpConfig, mcpMode, mcpDirMode}}, {"in": line} for
//                       every line read, {"mcp": {method, status, body}} for
//                       every call to the tool server
//   CLAUDE_CONFIG_DIR   the folder of the transcripts; else $HOME/.claude
//
// Lines read: "control_request" ("initialize", "interrupt"; any other
// subtype gets an error answer; each is served on a task of its own, so
// answers may come out of order), "control_response" (answers to its own
// questions), "user" (a prompt, echoed back with its uuid; a prompt that
// arrives while one runs is taken in by the running one). A turn writes
// "system"/"init" (its tools: the tool server's tools/list under mcp__qev__,
// else the six core tools), runs the steps scripted for its text (else one
// text "echo: <text>"), and ends with a "result".
//
// Script, every member optional:
//   {"version": "2.1.318",         the version of --version: "<v> (Claude Code)"
//    "versionOutput": "text",      printed by --version instead, as is
//    "versionExit": n, "versionHangMs": n,
//    "models": [...],              the initialize answer's models
//    "initialize": {"noAnswer": true, "error": "text", "delayMs": n, "exit": n},
//    "interrupt": {"error": "text"},
//    "initTools": [...], "initMode": "text",  what "system"/"init" says
//    "before": [step...],          run before any input is read
//    "floodOnFirstLine": n,        n bytes of output written before the first
//                                  line is read, with the input left unread
//    "ignoreEOF": true, "ignoreTerm": true,
//    "turns": {"<text>" | "*": [step...]}}
// A step: {"text": t} (streamed, then the whole assistant message) |
//   {"thinking": t} | {"raw": line} | {"endless": true} (one endless line) |
//   {"sleepMs": n} | {"stall": true} (nothing more, until the end of input)
//   | {"exit": n} | {"stderr": t} |
//   {"ask": {"tool", "input", "id", "cancel"}} (a can_use_tool question; the
//   answer becomes the text "permission: <json>"; "cancel" withdraws it) |
//   {"asks": [ask...]} (questions sent at once; "permissions: [<json>...]") |
//   {"control": {...}} (a control request; the answer as text) |
//   {"retry": {"status", "error"}} (system/api_retry) |
//   {"subagent": t} (a text line of a sub-agent) |
//   {"tool": {"name", "input", "id"}} (tools/call on the tool server; the
//   answer echoed as a user tool_result) |
//   {"result": {...}} (the result line's members instead of the default) |
//   {"untilInterrupt": true} (waits for an interrupt) |
//   {"waitInput": true} (waits until another user line came in) |
//   {"flood": n} (a text block streamed in deltas of 1 KiB, n bytes in all,
//   while no input is read).
// "echoAfterResult": true holds the echo of a user line that comes in while a
// turn runs until that turn's result is out; the line then gets a turn of its
// own instead of joining the running one.
// Every run ends by itself within 120 s.
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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
std::string sessionID;
std::string permissionMode = "default";
std::string mcpURL, mcpAuth;
std::string transcript;  // the transcript file, or "" without persistence
int64_t resumedLines = 0;
std::atomic<bool> interrupted{false};
std::atomic<bool> readingPaused{false};
std::atomic<int64_t> inputsSeen{0};
std::atomic<int64_t> turnInputs{0};  // inputsSeen when the running turn began

[[noreturn]] void fail(int status, const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(2, line.data(), line.size());
  std::_Exit(status);
}

// ---- Transcripts ----

// The project folder name of a working folder.
std::string projectName(const std::string& path) {
  std::string out;
  std::vector<uint16_t> units;
  for (size_t i = 0; i < path.size();) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < path.size()) {
      len = 4;
      cp = ((c & 0x07u) << 18) | ((path[i + 1] & 0x3Fu) << 12) | ((path[i + 2] & 0x3Fu) << 6) | (path[i + 3] & 0x3Fu);
    } else if (c >= 0xE0 && i + 2 < path.size()) {
      len = 3;
      cp = ((c & 0x0Fu) << 12) | ((path[i + 1] & 0x3Fu) << 6) | (path[i + 2] & 0x3Fu);
    } else if (c >= 0xC0 && i + 1 < path.size()) {
      len = 2;
      cp = ((c & 0x1Fu) << 6) | (path[i + 1] & 0x3Fu);
    }
    i += len;
    if (cp < 0x80 && base::IsAlnumASCII(static_cast<char>(cp))) {
      out += static_cast<char>(cp);
    } else {
      out += cp >= 0x10000 ? "--" : "-";
    }
    if (cp >= 0x10000) {
      uint32_t v = cp - 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (v >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
  }
  if (out.size() <= 200) return out;
  int32_t h = 0;
  for (uint16_t u : units) h = static_cast<int32_t>(static_cast<uint32_t>(h) * 31u + u);
  uint64_t a = h < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(h)) : static_cast<uint64_t>(h);
  std::string b36;
  do {
    b36.insert(b36.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[a % 36]);
    a /= 36;
  } while (a);
  return out.substr(0, 200) + "-" + b36;
}

std::string configDir() {
  const char* c = std::getenv("CLAUDE_CONFIG_DIR");
  if (c && *c) return c;
  const char* h = std::getenv("HOME");
  return std::string(h ? h : "") + "/.claude";
}

bool transcriptExists(const std::string& id) {
  glob_t g{};
  std::string pattern = configDir() + "/projects/*/" + id + ".jsonl";
  bool found = ::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

void keep(const Value& entry) {
  if (transcript.empty()) return;
  auto text = json::Encode(entry);
  if (!text) return;
  std::ofstream(transcript, std::ios::app) << *text << "\n";
}

// ---- The tool server ----

std::shared_ptr<base::http::Transport> transport() {
  static std::shared_ptr<base::http::Transport> t = [] {
    auto r = base::http::NewCurlTransport();
    return r ? *r : nullptr;
  }();
  return t;
}

// One JSON-RPC call; the result or error object, null when the call failed.
Value mcpCall(const std::string& method, const Value& params) {
  static std::atomic<int64_t> ids{0};
  auto t = transport();
  if (mcpURL.empty() || !t) return Value();
  base::http::Request req{.Method = "POST", .URL = mcpURL};
  req.Header.Set("Authorization", mcpAuth);
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Accept", "application/json, text/event-stream");
  Value msg = {{"jsonrpc", "2.0"}, {"id", ++ids}, {"method", method}, {"params", params}};
  req.SetBody(json::Encode(msg).value_or("{}"));
  req.Timeout = std::chrono::seconds(100);
  auto resp = t->Do(base::Context::Background(), std::move(req));
  Value rec = {{"method", method}};
  if (!resp) {
    rec["error"] = resp.error().message();
    record({{"mcp", rec}});
    return Value();
  }
  std::string body = base::http::ReadAll(*resp->Body, 64 << 20).value_or("");
  rec["status"] = resp->Status;
  rec["body"] = body;
  record({{"mcp", rec}});
  if (resp->Status != 200) return Value();
  // A JSON body, or the data of an event stream.
  if (resp->Header.Get("Content-Type").starts_with("text/event-stream")) {
    size_t at = body.find("data: ");
    if (at == std::string::npos) return Value();
    size_t end = body.find('\n', at);
    body = body.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
  }
  auto v = json::Parse(body, 64 << 20);
  return v ? *v : Value();
}

// ---- Control requests to the adapter ----

base::Mutex askMu;
std::map<std::string, std::shared_ptr<base::Chan<Value>>> asked GUARDED_BY(askMu);
std::atomic<int64_t> nextAsk{0};

// Sends the requests at once and waits for every answer, in order.
Value controls(const std::vector<Value>& requests, bool cancelAtOnce = false) {
  std::vector<std::shared_ptr<base::Chan<Value>>> chans;
  for (const auto& request : requests) {
    std::string id = "req_" + std::to_string(++nextAsk);
    auto ch = std::make_shared<base::Chan<Value>>(1);
    {
      std::lock_guard lk(askMu);
      asked[id] = ch;
    }
    chans.push_back(ch);
    send({{"type", "control_request"}, {"request_id", id}, {"request", request}});
    if (cancelAtOnce) send({{"type", "control_cancel_request"}, {"request_id", id}});
  }
  Value answers = Value::array();
  for (auto& ch : chans) {
    auto r = ch->Recv(base::Context::Background());  // the alarm bounds the wait
    answers.push_back(r ? *r : Value());
  }
  return answers;
}

Value control(const Value& request, bool cancelAtOnce = false) { return controls({request}, cancelAtOnce)[0]; }

Value askRequest(const Value& a) {
  return {{"subtype", "can_use_tool"},
          {"tool_name", str(a, "tool")},
          {"input", member(a, "input").is_null() ? Value::object() : a["input"]},
          {"tool_use_id", str(a, "id")}};
}

// ---- Turns ----

int64_t messageCount = 0;

Value envelope(const std::string& type) {
  return {{"type", type}, {"session_id", sessionID}, {"parent_tool_use_id", nullptr}};
}

void streamEvent(const Value& event) {
  Value line = envelope("stream_event");
  line["event"] = event;
  send(line);
}

// A streamed block of kind "text" or "thinking", then the whole message.
void streamed(const std::string& kind, const std::string& text) {
  std::string id = "msg_" + std::to_string(++messageCount);
  const std::string field = kind == "text" ? "text" : "thinking";
  streamEvent({{"type", "message_start"}, {"message", {{"id", id}, {"type", "message"}, {"role", "assistant"}}}});
  streamEvent({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", kind}, {field, ""}}}});
  size_t half = text.size() / 2;
  for (std::string piece : {text.substr(0, half), text.substr(half)}) {
    if (piece.empty()) continue;
    streamEvent({{"type", "content_block_delta"},
                 {"index", 0},
                 {"delta", {{"type", kind == "text" ? "text_delta" : "thinking_delta"}, {field, piece}}}});
  }
  streamEvent({{"type", "content_block_stop"}, {"index", 0}});
  streamEvent({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}});
  streamEvent({{"type", "message_stop"}});
  Value msg = envelope("assistant");
  msg["message"] = {{"id", id},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"content", Value::array({{{"type", kind}, {field, text}}})}};
  send(msg);
  keep({{"type", "assistant"}, {"sessionId", sessionID}, {"message", msg["message"]}});
}

Value initTools() {
  if (member(script, "initTools").is_array()) return script["initTools"];
  Value tools = Value::array();
  Value listed = mcpCall("tools/list", Value::object());
  for (const auto& t : member(member(listed, "result"), "tools")) tools.push_back("mcp__qev__" + str(t, "name"));
  if (tools.empty()) {
    for (const char* n : {"bash", "edit", "glob", "grep", "read", "write"}) tools.push_back(std::string("mcp__qev__") + n);
  }
  return tools;
}

// Runs one step; false when the turn ends here.
bool step(const Value& s, std::string& last, bool& resultSent) {
  // A stalled claude ignores interrupts, also one that came just before.
  if (member(s, "stall").is_boolean()) {
    for (;;) ::pause();
  }
  if (interrupted) return false;
  if (member(s, "text").is_string()) {
    last = s["text"].get<std::string>();
    streamed("text", last);
  } else if (member(s, "thinking").is_string()) {
    streamed("thinking", s["thinking"].get<std::string>());
  } else if (member(s, "raw").is_string()) {
    putRaw(s["raw"].get<std::string>() + "\n");
  } else if (member(s, "endless").is_boolean()) {
    std::lock_guard lk(outMu);
    std::string chunk(1 << 16, 'x');
    for (;;) {
      if (::write(1, chunk.data(), chunk.size()) <= 0) std::_Exit(3);
    }
  } else if (member(s, "sleepMs").is_number()) {
    sleepMs(s["sleepMs"].get<int64_t>());
  } else if (member(s, "untilInterrupt").is_boolean()) {
    while (!interrupted) sleepMs(5);
  } else if (member(s, "waitInput").is_boolean()) {
    while (inputsSeen <= turnInputs) sleepMs(5);
  } else if (member(s, "flood").is_number()) {
    readingPaused = true;
    std::string id = "msg_" + std::to_string(++messageCount);
    streamEvent({{"type", "message_start"}, {"message", {{"id", id}, {"type", "message"}, {"role", "assistant"}}}});
    streamEvent({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    const std::string piece(1024, 'f');
    for (int64_t left = s["flood"].get<int64_t>(); left > 0; left -= 1024) {
      streamEvent({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
    }
    streamEvent({{"type", "content_block_stop"}, {"index", 0}});
    streamEvent({{"type", "message_stop"}});
    readingPaused = false;
  } else if (member(s, "exit").is_number()) {
    std::_Exit(s["exit"].get<int>());
  } else if (member(s, "stderr").is_string()) {
    std::string e = s["stderr"].get<std::string>();
    (void)!::write(2, e.data(), e.size());
  } else if (member(s, "ask").is_object()) {
    const Value& a = s["ask"];
    Value answer = control(askRequest(a), member(a, "cancel").is_boolean());
    last = "permission: " + json::Encode(answer).value_or("null");
    streamed("text", last);
  } else if (member(s, "asks").is_array()) {
    std::vector<Value> requests;
    for (const auto& a : s["asks"]) requests.push_back(askRequest(a));
    last = "permissions: " + json::Encode(controls(requests)).value_or("null");
    streamed("text", last);
  } else if (member(s, "control").is_object()) {
    last = "control: " + json::Encode(control(s["control"])).value_or("null");
    streamed("text", last);
  } else if (member(s, "retry").is_object()) {
    Value line = envelope("system");
    line["subtype"] = "api_retry";
    line["error_status"] = member(s["retry"], "status");
    line["error"] = str(s["retry"], "error");
    send(line);
  } else if (member(s, "subagent").is_string()) {
    Value line = envelope("assistant");
    line["parent_tool_use_id"] = "toolu_parent";
    line["message"] = {{"id", "msg_sub"},
                       {"role", "assistant"},
                       {"content", Value::array({{{"type", "text"}, {"text", s["subagent"]}}})}};
    send(line);
  } else if (member(s, "tool").is_object()) {
    const Value& t = s["tool"];
    std::string id = str(t, "id");
    Value params = {{"name", str(t, "name")},
                    {"arguments", member(t, "input").is_null() ? Value::object() : t["input"]},
                    {"_meta", {{"claudecode/toolUseId", id}}}};
    Value answer = mcpCall("tools/call", params);
    Value user = envelope("user");
    user["message"] = {{"role", "user"},
                       {"content", Value::array({{{"type", "tool_result"},
                                                  {"tool_use_id", id},
                                                  {"is_error", member(member(answer, "result"), "isError")},
                                                  {"content", member(member(answer, "result"), "content")}}})}};
    send(user);
  } else if (member(s, "result").is_object()) {
    Value line = envelope("result");
    for (auto it = s["result"].begin(); it != s["result"].end(); ++it) line[it.key()] = it.value();
    send(line);
    resultSent = true;
  }
  return true;
}

base::Mutex turnMu;
std::deque<Value> queued GUARDED_BY(turnMu);  // user lines not yet taken
bool running GUARDED_BY(turnMu) = false;
std::vector<Value> heldEchoes GUARDED_BY(turnMu);  // with echoAfterResult

bool echoAfterResult() { return member(script, "echoAfterResult").is_boolean(); }

void echoUser(const Value& msg) {
  Value echo = msg;
  echo["session_id"] = sessionID;
  send(echo);
}

// One turn for the first queued user line; prompts that arrive meanwhile
// are taken in and answered by the same turn.
void runTurn() {
  Value user;
  {
    std::lock_guard lk(turnMu);
    user = queued.front();
    queued.pop_front();
  }
  interrupted = false;
  turnInputs = inputsSeen.load();
  std::string text;
  for (const auto& b : member(member(user, "message"), "content")) {
    if (str(b, "type") == "text") text = str(b, "text");
  }
  Value init = envelope("system");
  init["subtype"] = "init";
  init["cwd"] = std::filesystem::current_path().string();
  init["tools"] = initTools();
  init["permissionMode"] = member(script, "initMode").is_string() ? script["initMode"] : Value(permissionMode);
  init["mcp_servers"] = Value::array({{{"name", "qev"}, {"status", "connected"}}});
  init["model"] = "fake";
  send(init);
  const Value& turns = member(script, "turns");
  const Value* steps = nullptr;
  if (turns.is_object() && turns.contains(text)) {
    steps = &turns[text];
  } else if (turns.is_object() && turns.contains("*")) {
    steps = &turns["*"];
  }
  std::string last;
  bool resultSent = false;
  if (steps) {
    for (const auto& s : *steps) {
      if (!step(s, last, resultSent)) break;
    }
  } else {
    last = "echo: " + text;
    streamed("text", last);
  }
  // Prompts that came in meanwhile join this turn.
  for (;;) {
    if (echoAfterResult()) break;
    Value more;
    {
      std::lock_guard lk(turnMu);
      if (queued.empty() || interrupted) break;
      more = queued.front();
      queued.pop_front();
    }
    for (const auto& b : member(member(more, "message"), "content")) {
      if (str(b, "type") == "text") last = "steered: " + str(b, "text");
    }
    streamed("text", last);
  }
  if (!resultSent) {
    Value result = envelope("result");
    if (interrupted) {
      result["subtype"] = "error_during_execution";
      result["is_error"] = true;
      result["result"] = "";
    } else {
      result["subtype"] = "success";
      result["is_error"] = false;
      result["stop_reason"] = "end_turn";
      result["result"] = last;
    }
    send(result);
  }
  std::vector<Value> held;
  {
    std::lock_guard lk(turnMu);
    held.swap(heldEchoes);
  }
  for (const auto& h : held) echoUser(h);
}

void turnLoop() {
  for (;;) {
    {
      std::lock_guard lk(turnMu);
      if (queued.empty()) {
        running = false;
        return;
      }
    }
    runTurn();
  }
}

// ---- Lines from the adapter ----

Value defaultModels() {
  return Value::array({
      {{"value", "default"}, {"displayName", "Default (recommended)"}, {"supportsEffort", true},
       {"supportedEffortLevels", {"low", "medium", "high"}}},
      {{"value", "opus"}, {"displayName", "Opus"}, {"supportsEffort", true},
       {"supportedEffortLevels", {"low", "medium", "high", "max"}}},
      {{"value", "haiku"}, {"displayName", "Haiku"}, {"supportsEffort", false}},
  });
}

void answer(const std::string& id, const Value& response) {
  send({{"type", "control_response"},
        {"response", {{"subtype", "success"}, {"request_id", id}, {"response", response}}}});
}

void answerError(const std::string& id, const std::string& error) {
  send({{"type", "control_response"}, {"response", {{"subtype", "error"}, {"request_id", id}, {"error", error}}}});
}

void onControlRequest(const std::string& id, const Value& request) {
  std::string subtype = str(request, "subtype");
  if (subtype == "initialize") {
    const Value& rule = member(script, "initialize");
    // The tool server is reached at start, as the program connects to its
    // MCP servers.
    mcpCall("initialize", {{"protocolVersion", "2025-06-18"},
                           {"capabilities", Value::object()},
                           {"clientInfo", {{"name", "claude-code"}, {"version", "fake"}}}});
    if (member(rule, "delayMs").is_number()) sleepMs(rule["delayMs"].get<int64_t>());
    if (member(rule, "exit").is_number()) std::_Exit(rule["exit"].get<int>());
    if (member(rule, "noAnswer").is_boolean()) return;
    if (member(rule, "error").is_string()) return answerError(id, rule["error"].get<std::string>());
    Value models = member(script, "models").is_null() ? defaultModels() : script["models"];
    answer(id, {{"commands", Value::array()}, {"output_style", "default"}, {"models", models}});
  } else if (subtype == "interrupt") {
    const Value& rule = member(script, "interrupt");
    if (member(rule, "error").is_string()) return answerError(id, rule["error"].get<std::string>());
    interrupted = true;
    answer(id, Value::object());
  } else {
    answerError(id, "unsupported control request subtype: " + subtype);
  }
}

void onLine(base::TaskGroup& tasks, const std::string& line) {
  record({{"in", line}});
  auto msg = json::Parse(line, 1 << 27);
  if (!msg || !msg->is_object()) return;
  std::string type = str(*msg, "type");
  if (type == "control_request") {
    // Each on a task of its own: a slow answer does not hold the next.
    (void)tasks.Go([id = str(*msg, "request_id"), request = member(*msg, "request")](const base::Context&) {
      onControlRequest(id, request);
    });
  } else if (type == "control_response") {
    const Value& r = member(*msg, "response");
    std::shared_ptr<base::Chan<Value>> ch;
    {
      std::lock_guard lk(askMu);
      auto it = asked.find(str(r, "request_id"));
      if (it != asked.end()) {
        ch = it->second;
        asked.erase(it);
      }
    }
    if (ch) (void)ch->TrySend(r);
  } else if (type == "user") {
    bool hold = false;
    {
      std::lock_guard lk(turnMu);
      hold = echoAfterResult() && running;
      if (hold) heldEchoes.push_back(*msg);
    }
    if (!hold) echoUser(*msg);
    ++inputsSeen;
    keep({{"type", "user"}, {"sessionId", sessionID}, {"uuid", str(*msg, "uuid")}, {"message", member(*msg, "message")}});
    bool start = false;
    {
      std::lock_guard lk(turnMu);
      queued.push_back(*msg);
      if (!running) running = start = true;
    }
    if (start) (void)tasks.Go([](const base::Context&) { turnLoop(); });
  }
}

// ---- Start ----

int versionMode(const std::vector<std::string>& args) {
  record({{"version", {{"argv", args}, {"env", envList()}, {"uid", ::getuid()}}}});
  if (member(script, "versionHangMs").is_number()) sleepMs(script["versionHangMs"].get<int64_t>());
  std::string out = member(script, "versionOutput").is_string()
                        ? script["versionOutput"].get<std::string>()
                        : (member(script, "version").is_string() ? script["version"].get<std::string>() : "2.1.318") +
                              " (Claude Code)\n";
  putRaw(out);
  return member(script, "versionExit").is_number() ? script["versionExit"].get<int>() : 0;
}

std::string modeText(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  ::alarm(120);
  if (const char* r = std::getenv("CLAUDE_FAKE_RECORD"); r && *r) {
    recordFd = ::open(r, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  }
  if (const char* s = std::getenv("CLAUDE_FAKE_SCRIPT"); s && *s) {
    if (auto v = json::Parse(readAll(s), 1 << 24); v && v->is_object()) script = *v;
  }
  std::vector<std::string> args(argv, argv + argc);
  if (std::find(args.begin(), args.end(), "--version") != args.end()) return versionMode(args);

  // The options, as the adapter passes them.
  static const std::vector<std::string> flags = {"-p", "--verbose", "--include-partial-messages",
                                                 "--replay-user-messages", "--strict-mcp-config",
                                                 "--no-session-persistence"};
  static const std::vector<std::string> valued = {"--input-format", "--output-format", "--permission-prompt-tool",
                                                  "--permission-mode", "--tools", "--mcp-config",
                                                  "--setting-sources", "--resume", "--session-id",
                                                  "--system-prompt", "--model"};
  std::map<std::string, std::string> opt;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
      opt[a] = "";
    } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
      if (i + 1 >= args.size()) fail(1, "error: option '" + a + "' argument missing");
      opt[a] = args[++i];
    } else if (a.starts_with("-")) {
      fail(1, "error: unknown option '" + a + "'");
    }
  }
  if (opt["--input-format"] != "stream-json" || opt["--output-format"] != "stream-json") {
    fail(1, "error: this program speaks stream-json only");
  }
  if (opt.contains("--permission-mode")) permissionMode = opt["--permission-mode"];

  // The tool server: its configuration comes through the file alone.
  std::string configPath = opt["--mcp-config"];
  std::string config = readAll(configPath);
  auto cfg = json::Parse(config, 1 << 20);
  if (!cfg || !cfg->is_object()) fail(1, "Invalid MCP configuration: " + configPath);
  const Value& qev = member(member(*cfg, "mcpServers"), "qev");
  mcpURL = str(qev, "url");
  mcpAuth = str(member(qev, "headers"), "Authorization");
  std::string token = mcpAuth.starts_with("Bearer ") ? mcpAuth.substr(7) : mcpAuth;
  for (const auto& a : args) {
    if (!token.empty() && a.find(token) != std::string::npos) fail(3, "claude: the tool server's token is on the command line");
  }

  if (opt.contains("--resume")) {
    sessionID = opt["--resume"];
    if (!transcriptExists(sessionID)) fail(1, "No conversation found with session ID: " + sessionID);
  } else if (opt.contains("--session-id")) {
    sessionID = opt["--session-id"];
  } else {
    sessionID = "00000000-0000-4000-8000-" + std::to_string(100000000000 + ::getpid());
  }
  if (!opt.contains("--no-session-persistence")) {
    std::string project = configDir() + "/projects/" + projectName(std::filesystem::current_path().string());
    std::error_code ec;
    std::filesystem::create_directories(project, ec);
    if (opt.contains("--resume")) {
      glob_t g{};
      std::string pattern = configDir() + "/projects/*/" + sessionID + ".jsonl";
      if (::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) transcript = g.gl_pathv[0];
      ::globfree(&g);
      // The conversation is read back: one this account cannot read is not found.
      std::ifstream in(transcript);
      if (!in) fail(1, "No conversation found with session ID: " + sessionID);
      for (std::string l; std::getline(in, l);) ++resumedLines;
    } else {
      transcript = project + "/" + sessionID + ".jsonl";
    }
  }

  Value groups = Value::array();
  {
    gid_t gs[64];
    int n = ::getgroups(64, gs);
    for (int i = 0; i < n; ++i) groups.push_back(gs[i]);
  }
  record({{"start",
           {{"argv", args},
            {"env", envList()},
            {"uid", ::getuid()},
            {"gid", ::getgid()},
            {"groups", groups},
            {"cwd", std::filesystem::current_path().string()},
            {"cwdOwner", [] {
               struct stat st {};
               return ::stat(".", &st) == 0 ? static_cast<int64_t>(st.st_uid) : int64_t{-1};
             }()},
            {"mcpConfig", config},
            {"resumedLines", resumedLines},
            {"mcpMode", modeText(configPath)},
            {"mcpDirMode", modeText(std::filesystem::path(configPath).parent_path().string())}}}});

  if (member(script, "ignoreTerm").is_boolean()) ::signal(SIGTERM, SIG_IGN);
  std::string last;
  bool resultSent = false;
  for (const auto& s : member(script, "before")) step(s, last, resultSent);

  base::TaskGroup tasks;
  StdinLines in;
  bool first = true;
  for (;;) {
    if (first && member(script, "floodOnFirstLine").is_number()) {
      // Output written while the input is left unread.
      size_t left = script["floodOnFirstLine"].get<size_t>();
      std::string line = json::Encode(envelope("stream_event")).value_or("{}") + "\n";
      while (left > 0) {
        putRaw(line);
        left -= std::min(left, line.size());
      }
    }
    first = false;
    while (readingPaused) sleepMs(1);
    if (!in.readOnce([&](const std::string& line) { onLine(tasks, line); })) break;
  }
  // Standard input ended: the adapter is gone or stopping us.
  if (member(script, "ignoreEOF").is_boolean()) {
    for (;;) ::pause();
  }
  std::_Exit(0);
}
