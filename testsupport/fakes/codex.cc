// A stand-in for the Codex program as the Codex adapter drives it: answers
// --version, prints a model catalogue for "debug models", and speaks
// JSON-RPC lines (without a protocol-version member) as "app-server"; it
// keeps its threads as rollout files in its home and can be scripted to
// misbehave.
//
//   codex --version                        "codex-cli <version>"
//   codex debug models [-c setting]...     the catalogue
//   codex app-server [options]...          the JSON-RPC link on stdin/stdout
//
// Environment:
//   CODEX_HOME          the home: a file "auth.json" there means signed in;
//                       rollouts live under sessions/YYYY/MM/DD and
//                       archived_sessions
//   CODEX_FAKE_SCRIPT   a JSON file that scripts the behaviour (below)
//   CODEX_FAKE_RECORD   a file each run appends JSON lines to, each with its
//                       "pid": {"version": {argv, env, uid}},
//                       {"catalog": {argv, env, uid, cwd}},
//                       {"start": {argv, env, uid, gid, groups, cwd,
//                       catalogReadable}}, {"in": line} for every line read,
//                       {"resumed": {thread, lines, path}} for a resume
//
// Requests served, each on a task of its own (answers may come out of
// order): "initialize", "account/read", "model/list" (paged by "pageSize",
// default 2), "thread/start" (writes the thread's rollout), "thread/resume"
// (reads the thread's rollout; none readable: error "no rollout found for
// thread id <id>"); any other method gets error -32601.
//
// Script, every member optional:
//   {"version": "0.168.0", "versionOutput": "text", "versionExit": n, "versionHangMs": n,
//    "catalog": "text", "catalogExit": n, "catalogHangMs": n,
//    "models": [...],                      the model/list entries
//    "pageSize": n,
//    "methods": {"<method>": {"error": {"code", "message"}, "noAnswer": true,
//                "stringID": true, "result": {...}, "delayMs": n, "exit": n,
//                "before": [step...], "after": [step...]}},
//                (or a list of such rules: the n-th call of the method takes
//                the n-th, the last one repeating; so turns are scripted:
//                "turn/start" answered with or without {"turn": {"id"}}, its
//                notifications as "raw" steps before or after the answer)
//    "afterInitialized": [step...],        run when "initialized" arrives
//    "ignoreEOF": true, "ignoreTerm": true}
// A step: {"raw": line} | {"write": text} (no line feed added) | {"endless": true} (one endless line) |
//   {"request": {"id", "method", "params"}} (a request of the app-server;
//   the answer is recorded as {"answer": ...}) | {"exit": n} |
//   {"stderr": t} | {"sleepMs": n} |
//   {"waitFor": {"method": m, "count": n}} (until n lines of method m were
//   read) | {"waitFor": {"answer": id}} (until the answer to id was read) |
//   {"waitFile": path} (until the file exists) |
//   {"fork": {"setsid": true, "pidFile": path, "flood": method}} (a child,
//   in a session of its own when asked, that sleeps or writes requests of
//   method (each padded to about 60 KB) without end; see fakes::forkAside).
// Every run ends by itself within 120 s.
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "testsupport/fakes/fake_lines.h"

extern char** environ;

extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

namespace json = base::json;
using json::Value;

using namespace fakes;
Value script = Value::object();
std::string home;
std::atomic<int> threads{0};

// What was read, for waitFor steps.
base::Mutex seenMu;
base::CondVar seenCv;
std::map<std::string, int> methodsSeen GUARDED_BY(seenMu);
std::set<std::string> answersSeen GUARDED_BY(seenMu);
std::map<std::string, int> callsOf GUARDED_BY(seenMu);

void waitFor(const Value& w) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::lock_guard lk(seenMu);
  for (;;) {
    if (member(w, "method").is_string()) {
      int want = member(w, "count").is_number() ? w["count"].get<int>() : 1;
      if (methodsSeen[w["method"].get<std::string>()] >= want) return;
    } else if (!member(w, "answer").is_null()) {
      if (answersSeen.contains(w["answer"].dump())) return;
    } else {
      return;
    }
    if (!seenCv.WaitUntil(seenMu, until)) return;
  }
}

void step(const Value& s) {
  if (member(s, "waitFor").is_object()) waitFor(s["waitFor"]);
  if (member(s, "waitFile").is_string()) {
    struct stat st {};
    for (int i = 0; i < 60000 && ::stat(s["waitFile"].get<std::string>().c_str(), &st) != 0; ++i) ::usleep(1000);
  }
  if (member(s, "raw").is_string()) putRaw(s["raw"].get<std::string>() + "\n");
  if (member(s, "write").is_string()) putRaw(s["write"].get<std::string>());
  if (member(s, "endless").is_boolean()) {
    std::string chunk(1 << 16, 'x');
    putRaw("{\"method\":\"");
    for (;;) putRaw(chunk);
  }
  if (member(s, "request").is_object()) send(s["request"]);
  if (member(s, "fork").is_object()) {
    const Value& f = s["fork"];
    std::string flood;
    if (member(f, "flood").is_string()) {
      // Large requests, several per write: the reader has a request to hand
      // on at every read without spending long on each.
      Value params = {{"pad", std::string(60000, 'x')}};
      std::string one = json::Encode(Value{{"id", 7}, {"method", f["flood"]}, {"params", params}}).value_or("{}") + "\n";
      for (int i = 0; i < 4; ++i) flood += one;
    }
    forkAside(member(f, "setsid").is_boolean() && f["setsid"].get<bool>(), str(f, "pidFile"), flood);
  }
  if (member(s, "stderr").is_string()) {
    std::string t = s["stderr"].get<std::string>() + "\n";
    (void)!::write(2, t.data(), t.size());
  }
  if (member(s, "sleepMs").is_number()) sleepMs(s["sleepMs"].get<int64_t>());
  if (member(s, "exit").is_number()) std::_Exit(s["exit"].get<int>());
}

Value defaultModels() {
  return Value::array({
      {{"id", "gpt-5.5"},
       {"displayName", "GPT-5.5"},
       {"hidden", false},
       {"isDefault", true},
       {"defaultReasoningEffort", "medium"},
       {"supportedReasoningEfforts",
        Value::array({{{"reasoningEffort", "low"}}, {{"reasoningEffort", "medium"}}, {{"reasoningEffort", "high"}}})}},
      {{"id", "gpt-5.5-mini"},
       {"displayName", "GPT-5.5 mini"},
       {"hidden", false},
       {"isDefault", false},
       {"defaultReasoningEffort", "low"},
       {"supportedReasoningEfforts", Value::array({{{"reasoningEffort", "low"}}})}},
  });
}

std::string newThreadID() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "0190%04x-%04x-7000-8000-%012llx", static_cast<unsigned>(::getpid() & 0xffff),
                static_cast<unsigned>(++threads), static_cast<unsigned long long>(ms & 0xffffffffffffULL));
  return buf;
}

// The rollout of a thread: the first match under sessions, then archived.
std::string rolloutOf(const std::string& thread) {
  for (const std::string& pattern : {home + "/sessions/*/*/*/rollout-*-" + thread + ".jsonl",
                                     home + "/archived_sessions/rollout-*-" + thread + ".jsonl"}) {
    glob_t g{};
    std::string found;
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) found = g.gl_pathv[0];
    ::globfree(&g);
    if (!found.empty()) return found;
  }
  return "";
}

Value serve(const std::string& method, const Value& params, bool& answered) {
  answered = true;
  if (method == "initialize") return {{"userAgent", "codex-fake"}};
  if (method == "account/read") {
    struct stat st {};
    if (::stat((home + "/auth.json").c_str(), &st) == 0) {
      return {{"account", {{"type", "chatgpt"}, {"email", "owner@example.com"}}}, {"requiresOpenaiAuth", true}};
    }
    return {{"account", nullptr}, {"requiresOpenaiAuth", true}};
  }
  if (method == "model/list") {
    Value models = member(script, "models").is_array() ? script["models"] : defaultModels();
    size_t size = member(script, "pageSize").is_number() ? script["pageSize"].get<size_t>() : 2;
    size_t from = str(params, "cursor").empty() ? 0 : std::stoul(str(params, "cursor"));
    Value data = Value::array();
    for (size_t i = from; i < models.size() && i < from + size; ++i) data.push_back(models[i]);
    Value r = {{"data", data}};
    r["nextCursor"] = from + size < models.size() ? Value(std::to_string(from + size)) : Value();
    return r;
  }
  if (method == "thread/start") {
    std::string id = newThreadID();
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char day[32], stamp[32];
    std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
    std::string dir = home + "/sessions/" + day;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream(dir + "/rollout-" + stamp + "-" + id + ".jsonl")
        << json::Encode(Value{{"type", "session_meta"}, {"payload", {{"id", id}, {"dynamic_tools", member(params, "dynamicTools")}}}})
               .value_or("{}")
        << "\n";
    return {{"thread", {{"id", id}}}};
  }
  if (method == "thread/resume") {
    std::string id = str(params, "threadId");
    std::string path = rolloutOf(id);
    std::ifstream in(path);
    if (path.empty() || !in) {
      answered = false;
      return {{"code", -32600}, {"message", "no rollout found for thread id " + id}};
    }
    Value lines = Value::array();
    for (std::string l; std::getline(in, l);) {
      auto v = json::Parse(l, 1 << 26);
      lines.push_back(v ? *v : Value(l));
    }
    record({{"resumed", {{"thread", id}, {"lines", lines}, {"path", path}}}});
    return {{"thread", {{"id", id}}}};
  }
  answered = false;
  return {{"code", -32601}, {"message", "method not found: " + method}};
}

const Value& ruleOf(const std::string& method) {
  const Value& rule = member(member(script, "methods"), method.c_str());
  if (!rule.is_array() || rule.empty()) return rule;
  std::lock_guard lk(seenMu);
  size_t n = static_cast<size_t>(callsOf[method]++);
  return rule[std::min(n, rule.size() - 1)];
}

void onRequest(const Value& id, const std::string& method, const Value& params) {
  const Value& rule = ruleOf(method);
  for (const auto& s : member(rule, "before")) step(s);
  if (member(rule, "delayMs").is_number()) sleepMs(rule["delayMs"].get<int64_t>());
  if (member(rule, "exit").is_number()) std::_Exit(rule["exit"].get<int>());
  if (member(rule, "noAnswer").is_boolean()) return;
  Value out = {{"id", member(rule, "stringID").is_boolean() ? Value(id.dump()) : id}};
  if (member(rule, "error").is_object()) {
    out["error"] = rule["error"];
  } else if (!member(rule, "result").is_null()) {
    out["result"] = rule["result"];
  } else {
    bool ok = true;
    Value r = serve(method, params, ok);
    out[ok ? "result" : "error"] = r;
  }
  send(out);
  for (const auto& s : member(rule, "after")) step(s);
}

void onLine(base::TaskGroup& tasks, const std::string& line) {
  record({{"in", line}});
  auto msg = json::Parse(line, 1 << 27);
  if (!msg || !msg->is_object()) return;
  std::string method = str(*msg, "method");
  const Value& id = member(*msg, "id");
  {
    std::lock_guard lk(seenMu);
    if (!method.empty()) ++methodsSeen[method];
    if (method.empty() && !id.is_null()) answersSeen.insert(id.dump());
    seenCv.Broadcast();
  }
  if (method.empty()) {
    if (!id.is_null()) record({{"answer", *msg}});
    return;
  }
  if (id.is_null()) {
    if (method == "initialized") {
      for (const auto& s : member(script, "afterInitialized")) step(s);
    }
    return;
  }
  (void)tasks.Go([id = id, method, params = member(*msg, "params")](const base::Context&) { onRequest(id, method, params); });
}

int versionMode(const std::vector<std::string>& args) {
  record({{"version", {{"argv", args}, {"env", envList()}, {"uid", ::getuid()}}}});
  if (member(script, "versionHangMs").is_number()) sleepMs(script["versionHangMs"].get<int64_t>());
  std::string out = member(script, "versionOutput").is_string()
                        ? script["versionOutput"].get<std::string>()
                        : "codex-cli " + (member(script, "version").is_string() ? script["version"].get<std::string>()
                                                                                 : std::string("0.168.0")) +
                              "\n";
  putRaw(out);
  return member(script, "versionExit").is_number() ? script["versionExit"].get<int>() : 0;
}

int catalogMode(const std::vector<std::string>& args) {
  record({{"catalog",
           {{"argv", args}, {"env", envList()}, {"uid", ::getuid()}, {"cwd", std::filesystem::current_path().string()}}}});
  if (member(script, "catalogHangMs").is_number()) sleepMs(script["catalogHangMs"].get<int64_t>());
  if (member(script, "catalog").is_string()) {
    putRaw(script["catalog"].get<std::string>());
  } else {
    send({{"models",
           Value::array({{{"slug", "gpt-5.5"}, {"tool_mode", "freeform"}, {"context_window", 400000}, {"extra", {{"a", 1}}}},
                         {{"slug", "gpt-5.5-mini"}, {"experimental_supported_tools", Value::array({"x"})}}})},
          {"etag", "abc"}});
  }
  return member(script, "catalogExit").is_number() ? script["catalogExit"].get<int>() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::alarm(120);
  if (const char* r = std::getenv("CODEX_FAKE_RECORD"); r && *r) {
    recordFd = ::open(r, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  }
  if (const char* s = std::getenv("CODEX_FAKE_SCRIPT"); s && *s) {
    if (auto v = json::Parse(readAll(s), 1 << 24); v && v->is_object()) script = *v;
  }
  if (const char* h = std::getenv("CODEX_HOME")) home = h;
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && args[1] == "--version") return versionMode(args);
  if (args.size() > 2 && args[1] == "debug" && args[2] == "models") return catalogMode(args);
  if (args.size() < 2 || args[1] != "app-server") {
    std::string t = "codex: unknown command\n";
    (void)!::write(2, t.data(), t.size());
    return 2;
  }
  // The catalogue, as the account this runs as reads it.
  bool catalogReadable = false;
  for (size_t i = 2; i + 1 < args.size(); ++i) {
    if (args[i] == "-c" && args[i + 1].starts_with("model_catalog_json=")) {
      auto path = json::Parse(args[i + 1].substr(19), 1 << 16);
      if (path && path->is_string()) catalogReadable = static_cast<bool>(std::ifstream(path->get<std::string>()));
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
            {"catalogReadable", catalogReadable}}}});
  if (member(script, "ignoreTerm").is_boolean()) ::signal(SIGTERM, SIG_IGN);

  base::TaskGroup tasks;
  StdinLines in;
  while (in.readOnce([&](const std::string& line) { onLine(tasks, line); })) {
  }
  if (member(script, "ignoreEOF").is_boolean()) {
    for (;;) ::pause();
  }
  std::_Exit(0);
}
