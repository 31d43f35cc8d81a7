#include "qev-executor-sdk/codingagents/codex_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/cleanup.h"
#include "base/confined_dir.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/process.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/tables.h"
#include "qev-executor-sdk/codingagents/claude_harness.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

constexpr size_t codexDebugLineMax = 2000;  // characters of a line copied into the debug log
constexpr std::string_view catalogName = "codex-model-catalog.json";
constexpr size_t catalogMax = size_t{64} << 20;

// At most the first max characters (not bytes) of s.
std::string_view codexFirstChars(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t count = 0, pos = 0;
  while (pos < s.size() && count < max) {
    pos += std::max<size_t>(1, base::DecodeRune(s, pos).Size);
    ++count;
  }
  return s.substr(0, pos);
}

const std::vector<std::string>& ownerPrefixes() {
  static const std::vector<std::string> p = {"model_provider=", "model_providers."};
  return p;
}

// Whether a setting's key would carry a credential: a dotted part that
// names a token, secret or password, ends in "key" (but env_key, which
// names a variable) or is http_headers (env_http_headers names variables).
bool credentialKey(std::string_view key) {
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    std::string part = base::ToLowerASCII(key.substr(start, dot == std::string_view::npos ? key.npos : dot - start));
    // A quoted part ("my.provider") is named by its content.
    if (part.size() >= 2 && (part.front() == '"' || part.front() == '\'')) part = part.substr(1, part.size() - 2);
    if (part.find("token") != std::string::npos || part.find("secret") != std::string::npos ||
        part.find("password") != std::string::npos || (part.ends_with("key") && part != "env_key") ||
        part == "http_headers") {
      return true;
    }
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// The end of the quoted text that starts at v[i] (basic, literal or
// multi-line); the end of v when it is not closed.
size_t skipQuoted(std::string_view v, size_t i) {
  const char q = v[i];
  const bool multi = v.substr(i, 3) == std::string(3, q);
  size_t pos = i + (multi ? 3 : 1);
  while (pos < v.size()) {
    if (q == '"' && v[pos] == '\\') {
      pos += 2;
      continue;
    }
    if (multi ? v.substr(pos, 3) == std::string(3, q) : v[pos] == q) return pos + (multi ? 3 : 1);
    ++pos;
  }
  return v.size();
}

// Every key a setting names: its own (before the first '=' outside
// quotes), then the key of each entry of an inline table anywhere in its
// value (in arrays too), each joined to the path of the tables around it.
// Blanks between the parts of a dotted key are dropped.
std::vector<std::string> settingKeys(std::string_view setting) {
  std::vector<std::string> keys;
  struct Open {
    std::string key;  // empty for a table that is an element of an array
    bool array = false;
  };
  std::vector<Open> path;
  std::string key;
  bool inKey = true;  // the setting's own key comes first
  std::string lastKey;
  for (size_t i = 0; i < setting.size();) {
    const char c = setting[i];
    if (c == '"' || c == '\'') {
      size_t end = skipQuoted(setting, i);
      if (inKey) key.append(setting.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '#' && !path.empty()) {  // a comment, to the end of its line
      size_t nl = setting.find('\n', i);
      i = nl == std::string_view::npos ? setting.size() : nl;
      continue;
    }
    if (inKey) {
      if (c == '=') {
        std::string full;
        for (const auto& p : path) {
          if (!p.key.empty()) full += p.key + ".";
        }
        full += key;
        keys.push_back(full);
        lastKey = key;
        inKey = false;
        key.clear();
      } else if (c == '}' && !path.empty()) {  // an empty table
        path.pop_back();
        inKey = false;
      } else if (!base::IsSpaceASCII(c)) {
        key.push_back(c);
      }
      ++i;
      continue;
    }
    if (c == '{' || c == '[') {
      path.push_back({lastKey, c == '['});
      lastKey.clear();
      inKey = c == '{';
    } else if ((c == '}' || c == ']') && !path.empty()) {
      path.pop_back();
    } else if (c == ',' && !path.empty() && !path.back().array) {
      inKey = true;
    }
    ++i;
  }
  return keys;
}


base::Error fchownRetry(int fd, const RunAs& who, const std::string& path) {
  for (;;) {
    if (::fchown(fd, who.UID, who.GID) == 0) return {};
    if (errno == EINTR) continue;
    return base::PathError("chown", path, base::LastErrno());
  }
}

base::Error noModels() { return base::New("codex debug models reported no models: refused (fail-closed)"); }

}  // namespace

base::Error NewCodexRPCError(int64_t code, std::string message) {
  auto d = std::make_shared<CodexRPCError>();
  d->Code = code;
  d->Message = std::move(message);
  std::string text = fmt::format("codex: {} ({})", d->Message, code);
  return base::WithDetail(std::move(d), std::move(text));
}

const std::vector<std::string>& codexDisabledFeatures() {
  static const std::vector<std::string> f = {
      "shell_tool",   "unified_exec",   "view_image",       "multi_agent",    "multi_agent_v2",
      "goals",        "apps",           "plugins",          "hooks",          "memories",
      "browser_use",  "computer_use",   "image_generation", "in_app_browser", "tool_suggest",
      "skill_mcp_dependency_install", "remote_plugin", "sleep_tool", "code_mode_host", "skill_search",
      "workspace_dependencies"};
  return f;
}

const std::vector<std::string>& codexSettings() {
  static const std::vector<std::string> s = {"web_search=\"disabled\"",
                                             "agents.enabled=false",
                                             "tools.experimental_request_user_input.enabled=false",
                                             "skills.include_instructions=false",
                                             "include_permissions_instructions=false",
                                             "include_apps_instructions=false",
                                             "include_collaboration_mode_instructions=false",
                                             "include_environment_context=false",
                                             "check_for_update_on_startup=false"};
  return s;
}

const std::vector<std::string>& codexHomeFiles() {
  static const std::vector<std::string> f = {"config.toml", "AGENTS.md", "AGENTS.override.md", "hooks.json"};
  return f;
}

// ---- The app-server link ----

base::Result<std::shared_ptr<CodexProc>> CodexProc::start(CodingAgentLaunch launch) {
  std::shared_ptr<CodexProc> p(new CodexProc(std::move(launch)));
  CodexProc* raw = p.get();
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
          .onLine =
              [raw](std::string_view line) {
                if (!base::TrimSpaceASCII(line).empty()) raw->dispatch(line);
              },
          .onLongLine =
              [raw](size_t maxLine) {
                raw->log(LogWarn, fmt::format("codex wrote a line over {} MiB; stopping it", maxLine >> 20));
                raw->stop(raw->launch_.killGrace);
              },
      },
      p->proc_);
  if (err) return std::unexpected(err);
  return p;
}

CodexProc::~CodexProc() {
  // The process's tasks reach this record through proc_: they are joined
  // while the pointer still holds, and it goes with the record.
  if (proc_) proc_->close();
}

void CodexProc::log(std::string_view level, const std::string& message, const base::Error& err) const {
  if (launch_.log) launch_.log(level, message, err);
}

base::Error CodexProc::decodeFailure(const std::string& method, const base::Error& err) {
  return NewAgentError("agent_protocol_error", "agent_protocol_error: codex " + method + " result: " + err.message(),
                       err);
}

base::Error CodexProc::write(const json::Value& message) {
  if (!message.is_object()) return base::New("codex: a line must be a JSON object");
  auto text = json::Encode(message);
  if (!text) return text.error();
  return proc_->writeLine(std::move(*text));
}

base::Result<json::RawValue> CodexProc::call(const base::Context& ctx, const std::string& method,
                                             const json::Value& params) {
  auto box = std::make_shared<Mailbox>(1);
  int64_t id = 0;
  {
    std::lock_guard lk(mu_);
    id = ++nextID_;
    waiting_[id] = box;
  }
  base::Cleanup unregister([this, id] {
    std::lock_guard lk(mu_);
    waiting_.erase(id);
  });
  json::Value line = json::Value::object();
  line["id"] = id;
  line["method"] = method;
  line["params"] = params;
  auto text = json::Encode(line);
  if (!text) return std::unexpected(text.error());
  if (base::Error err = proc_->writeLine(std::move(*text), ctx)) {
    if (ctx.Err()) return std::unexpected(ctx.Err());
    return std::unexpected(NewAgentError("agent_unavailable", "write to codex: " + err.message(), err));
  }
  std::optional<Answer> answer;
  std::optional<int> ended;
  auto got = base::WaitAny(ctx, {box->RecvInto(answer), done().RecvInto(ended)});
  if (!got) return std::unexpected(got.error());
  if (*got == 1 || !answer) return std::unexpected(NewAgentError("agent_unavailable", "codex exited: " + exitText()));
  if (!answer->error.empty() && !answer->error.IsNull()) {
    int64_t code = 0;
    std::string message;
    auto v = answer->error.Parse();
    if (v && v->is_object()) {
      json::Fields f(*v);
      f.Get("code", code).Get("message", message);
    }
    return std::unexpected(NewCodexRPCError(code, std::move(message)));
  }
  return answer->result.empty() ? *json::RawValue::From("null") : answer->result;
}

void CodexProc::interrupt(const base::Context& ctx, const std::string& thread, const std::string& turn) {
  if (turn.empty()) return;
  auto r = call(ctx, "turn/interrupt", {{"threadId", thread}, {"turnId", turn}});
  if (!r) log(LogDebug, "codex turn/interrupt", r.error());
}

void CodexProc::answer(const json::RawValue& id, json::Value reply) {
  reply["id"] = json::Raw(id);  // copied as it came
  if (base::Error err = write(reply)) log(LogDebug, "codex answer to " + id.bytes(), err);
}

void CodexProc::onRequest(const json::RawValue& id, const std::string& method, const json::RawValue& params) {
  base::Result<json::Value> r = std::unexpected(NewCodexRPCError(base::rpc::MethodNotFound, "unsupported request " + method));
  if (launch_.turns) {
    r = turnRequest(method, params);
  } else if (launch_.onRequest) {
    r = launch_.onRequest(method, params);
  }
  if (r) return answer(id, {{"result", std::move(*r)}});
  int64_t code = base::rpc::InternalError;
  std::string message = r.error().message();
  if (const auto* e = base::As<CodexRPCError>(r.error())) {
    code = e->Code;
    message = e->Message;
  }
  answer(id, {{"error", {{"code", code}, {"message", message}}}});
}

void CodexProc::dispatch(std::string_view line) {
  if (launch_.log) log(LogDebug, "codex stdout: " + std::string(codexFirstChars(line, codexDebugLineMax)));
  auto members = json::SplitObject(line);
  if (!members) {
    log(LogWarn, "codex wrote a non-JSON line on stdout", members.error());
    return;
  }
  const json::RawValue* id = json::FindMember(*members, "id");
  const json::RawValue* methodRaw = json::FindMember(*members, "method");
  std::string method;
  if (methodRaw && !methodRaw->IsNull()) {
    auto v = methodRaw->Parse();
    if (!v || !v->is_string()) {
      log(LogWarn, "codex wrote a non-JSON line on stdout", base::New("json: method is not a string"));
      return;
    }
    method = v->get<std::string>();
  }
  const json::RawValue* params = json::FindMember(*members, "params");
  const json::RawValue none;
  const bool hasID = id && !id->IsNull();
  if (hasID && method.empty()) {
    auto v = id->Parse();
    if (!v || !v->is_number_integer()) return;  // not one of ours
    std::shared_ptr<Mailbox> box;
    {
      std::lock_guard lk(mu_);
      auto it = waiting_.find(v->get<int64_t>());
      if (it != waiting_.end()) box = it->second;
    }
    if (!box) return;
    Answer a;
    if (const auto* r = json::FindMember(*members, "result")) a.result = *r;
    if (const auto* e = json::FindMember(*members, "error")) a.error = *e;
    (void)box->TrySend(std::move(a));  // one place: a second answer is dropped
    return;
  }
  if (hasID) {
    json::RawValue rid = *id;
    json::RawValue rparams = params ? *params : none;
    base::Error err = proc_->runRequest([this, rid, method, rparams] { onRequest(rid, method, rparams); });
    if (err) answer(rid, {{"error", {{"code", base::rpc::InternalError}, {"message", ErrTooManyRequests.message()}}}});
    return;
  }
  if (method.empty()) return;
  if (launch_.turns) {
    if (auto p = prompt()) p->onNotification(*this, method, params ? *params : none);
    return;
  }
  if (launch_.onNotification) launch_.onNotification(method, params ? *params : none);
}

void CodexProc::stop(base::Duration grace) { proc_->stop(grace); }

void CodexProc::kill(base::Duration grace) { proc_->kill(grace); }

std::string CodexProc::exitText() {
  std::string status = proc_->exitStatus();
  if (status.empty()) status = "still running";
  else if (status == "exit status 0") status = "exited cleanly (exit status 0)";
  return status + ": " + lastLine(proc_->stderrTail());
}

bool CodexProc::ended() { return proc_->ended(); }

void CodexProc::setThread(std::string thread) {
  std::lock_guard lk(mu_);
  thread_ = std::move(thread);
}

std::string CodexProc::thread() {
  std::lock_guard lk(mu_);
  return thread_;
}

void CodexProc::setPrompt(std::shared_ptr<CodexPrompt> prompt) {
  std::lock_guard lk(mu_);
  prompt_ = std::move(prompt);
}

void CodexProc::clearPrompt(const CodexPrompt* prompt) {
  std::lock_guard lk(mu_);
  if (prompt_.get() == prompt) prompt_.reset();
}

std::shared_ptr<CodexPrompt> CodexProc::prompt() {
  std::lock_guard lk(mu_);
  return prompt_;
}

size_t CodexProc::waitingCalls() {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

// ---- The adapter ----

CodexAdapter::CodexAdapter(CodexOptions opts) : opts_(std::move(opts)) {}

void CodexAdapter::log(std::string_view level, const std::string& message, const base::Error& err) const {
  if (env_.Log) env_.Log(level, message, err);
}

std::vector<std::string> CodexAdapter::processEnv() const {
  std::vector<std::string> env;
  for (auto& e : baseAgentEnv(env_.RunAs)) putEnvEntry(env, std::move(e));
  for (const auto& e : env_.Env) putEnvEntry(env, e);
  return env;
}

std::vector<std::string> CodexAdapter::args() const {
  std::vector<std::string> a = {env_.Command.empty() ? std::string() : env_.Command[0], "app-server"};
  a.insert(a.end(), owner_.begin(), owner_.end());
  for (const auto& f : codexDisabledFeatures()) a.insert(a.end(), {"--disable", f});
  for (const auto& s : codexSettings()) a.insert(a.end(), {"-c", s});
  std::string path;
  json::AppendString(path, catalog_, false);
  a.insert(a.end(), {"-c", "model_catalog_json=" + path});
  return a;
}

std::string CodexAdapter::modelProvider() const {
  std::string out = "openai";
  for (size_t i = 1; i < owner_.size(); i += 2) {
    if (owner_[i].starts_with("model_provider=")) out = owner_[i].substr(15);
  }
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!out.empty() && quote(out.front())) out.erase(0, 1);
  while (!out.empty() && quote(out.back())) out.pop_back();
  return out;
}

base::Error CodexAdapter::checkOwner() {
  const std::vector<std::string> rest(env_.Command.begin() + 1, env_.Command.end());
  std::string prefixes;
  for (const auto& p : ownerPrefixes()) prefixes += (prefixes.empty() ? "" : ", ") + p;
  // Messages name positions and keys only: a value may be a credential.
  for (size_t i = 0; i < rest.size(); i += 2) {
    const bool pair = rest[i] == "-c" && i + 1 < rest.size() &&
                      std::any_of(ownerPrefixes().begin(), ownerPrefixes().end(),
                                  [&](const std::string& p) { return rest[i + 1].starts_with(p); });
    if (!pair) {
      std::string what = fmt::format("argument {}", i + 1);
      if (rest[i] == "-c" && i + 1 < rest.size()) {
        what = fmt::format("the setting {} at argument {}", base::Quote(settingKeys(rest[i + 1]).empty()
                                                                             ? std::string()
                                                                             : settingKeys(rest[i + 1]).front()),
                           i + 2);
      }
      return base::Errorf("qevexecutor: the codex command takes only -c settings of the model provider ({}), got {}",
                          prefixes, what);
    }
    // Every local user reads a process's command line: a credential there
    // would be out in the open, also inside an inline table or an array.
    const std::string& setting = rest[i + 1];
    for (const std::string& key : settingKeys(setting)) {
      if (!credentialKey(key)) continue;
      return base::Errorf(
          "qevexecutor: the codex setting {} would put a credential on the command line, where every local user can "
          "read it; name an environment variable for it (env_key, env_http_headers) and pass it in Env: refused "
          "(fail-closed)",
          base::Quote(key));
    }
    owner_.insert(owner_.end(), {rest[i], setting});
  }
  return {};
}

base::Error CodexAdapter::checkHome() const {
  for (const auto& name : codexHomeFiles()) {
    auto st = base::fs::Lstat(home_ + "/" + name);
    if (!st && base::Is(st.error(), base::Errno(ENOENT))) continue;
    return base::Errorf(
        "the Codex home {} has {}, which would configure the codex CLI beyond the platform's settings: refused "
        "(fail-closed); the QEV Codex home must hold only the owner's login",
        home_, name);
  }
  return {};
}

base::Error CodexAdapter::checkFile() const {
  if (!exe_) return base::New("codex is not started");
  return checkPinnedFile(*exe_, pin_, "codex");
}

base::Error CodexAdapter::writeCatalog(const base::Context& ctx) {
  std::vector<std::string> argv = {env_.Command[0], "debug", "models"};
  argv.insert(argv.end(), owner_.begin(), owner_.end());
  argv.insert(argv.end(), {"-c", "check_for_update_on_startup=false"});
  base::SpawnOptions so{.Path = env_.Command[0], .Args = std::move(argv), .Env = processEnv(), .Dir = env_.StateDir,
                        .ExecFd = exe_->fd()};
  if (env_.RunAs) so.Cred = base::Credential{.UID = env_.RunAs->UID, .GID = env_.RunAs->GID, .Groups = env_.RunAs->Groups};
  auto failed = [](const base::Error& err) { return base::Wrap(err, "codex debug models"); };
  if (base::Error err = checkFile()) return failed(err);
  auto [cctx, cancel] = base::WithTimeout(ctx, limits.catalog);
  auto r = base::RunCapture(cctx, std::move(so), {.MaxStdout = catalogMax});
  cancel();
  if (!r) return failed(r.error());
  if (!r->Status.Success()) return failed(base::New(r->Status.String()));
  if (r->Stdout.Truncated) return failed(base::Errorf("the catalogue is over {} MiB", catalogMax >> 20));
  auto v = json::Parse(r->Stdout.Data, catalogMax);
  if (!v) return failed(v.error());
  if (!v->is_object()) return failed(base::New("the output is not one JSON object"));
  auto models = v->find("models");
  if (models == v->end() || !models->is_array() || models->empty()) return noModels();
  const json::Value& tools = StartupTables().CodexModelTools;
  for (auto& m : *models) {
    if (!m.is_object()) return base::New("codex debug models: a model is not an object: refused (fail-closed)");
    for (auto it = tools.begin(); it != tools.end(); ++it) m[it.key()] = it.value();
  }
  auto text = json::Encode(*v);
  if (!text) return text.error();
  auto state = base::fs::ConfinedDir::Open(env_.StateDir);
  if (!state) return state.error();
  auto hex = base::crypto::RandomHex(8);
  if (!hex) return hex.error();
  const std::string temp = "." + std::string(catalogName) + ".tmp-" + *hex;
  auto file = state->OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return file.error();
  base::Error err = file->Chmod(0600);
  if (!err && env_.RunAs) err = fchownRetry(file->fd(), *env_.RunAs, env_.StateDir + "/" + std::string(catalogName));
  if (!err) err = file->WriteAll(*text);
  if (!err) err = file->Close();
  if (!err) err = state->Rename(temp, catalogName);
  if (err) {
    (void)state->Remove(temp);
    return err;
  }
  catalog_ = env_.StateDir + "/" + std::string(catalogName);
  return {};
}

base::Result<std::shared_ptr<CodexProc>> CodexAdapter::spawn(const base::Context& ctx) {
  auto startFailed = [](const base::Error& err) {
    return std::unexpected(NewAgentError("agent_unavailable", "start codex: " + err.message(), err));
  };
  // The file runs only while it is still the one whose digest matched.
  if (base::Error err = checkFile()) return startFailed(err);
  auto proc = CodexProc::start({
      .path = env_.Command[0],
      .execFd = exe_->fd(),
      .args = args(),
      .env = processEnv(),
      .dir = env_.StateDir,
      .runAs = env_.RunAs,
      .log = env_.Log,
      .killGrace = env_.KillGrace,
      .maxLine = limits.maxLine,
      .maxRequests = limits.maxRequests,
      .turns = true,
  });
  if (!proc) return startFailed(proc.error());
  auto [ictx, cancel] = base::WithTimeout(ctx, limits.initialize);
  auto init = (*proc)->call(ictx, "initialize",
                            {{"clientInfo", {{"name", "qev-executor-sdk"}, {"version", pin_.Version}}},
                             {"capabilities", {{"experimentalApi", true}}}});
  cancel();
  if (!init) {
    (*proc)->stop(env_.KillGrace);
    return std::unexpected(NewAgentError(
        "agent_unavailable", "codex initialize: " + init.error().message() + ": " + (*proc)->exitText(), init.error()));
  }
  if (base::Error err = (*proc)->write({{"method", "initialized"}, {"params", json::Value::object()}})) {
    (*proc)->stop(env_.KillGrace);
    return std::unexpected(NewAgentError("agent_unavailable", "codex initialized: " + err.message(), err));
  }
  return *proc;
}

base::Result<std::vector<AgentModel>> CodexAdapter::probe(const base::Context& ctx) {
  auto proc = spawn(ctx);
  if (!proc) return std::unexpected(proc.error());
  base::Cleanup stop([&p = **proc, grace = env_.KillGrace] { p.stop(grace); });
  json::Value account;
  if (base::Error err = (*proc)->call(ctx, "account/read", json::Value::object(), account)) {
    return std::unexpected(err);
  }
  if (const json::Value* a = json::Member(account, "account"); (!a || a->is_null()) &&
                                                                 account.value("requiresOpenaiAuth", false)) {
    return std::unexpected(NewAgentError("agent_auth_required",
                                         "agent_auth_required: codex is not signed in to the QEV Codex home " + home_ +
                                             " (CODEX_HOME=" + home_ + " codex login)"));
  }
  efforts_.clear();
  const auto& known = reasoningEfforts();
  std::vector<AgentModel> out;
  json::Value params = json::Value::object();
  for (;;) {
    json::Value page;
    if (base::Error err = (*proc)->call(ctx, "model/list", params, page)) return std::unexpected(err);
    json::Value data = json::Value::array();
    std::string cursor;
    json::Fields pf(page);
    pf.Get("data", data).Get("nextCursor", cursor);
    if (pf.Err() || !data.is_array()) {
      return std::unexpected(NewAgentError("agent_protocol_error",
                                           "agent_protocol_error: codex model/list result: " +
                                               (pf.Err() ? pf.Err().message() : std::string("data is not a list"))));
    }
    for (const auto& m : data) {
      std::string id, name, effort;
      bool hidden = false, isDefault = false;
      json::Value supported = json::Value::array();
      json::Fields f(m);
      f.Get("id", id).Get("displayName", name).Get("hidden", hidden).Get("isDefault", isDefault).Get(
          "defaultReasoningEffort", effort).Get("supportedReasoningEfforts", supported);
      if (f.Err()) {
        return std::unexpected(NewAgentError("agent_protocol_error",
                                             "agent_protocol_error: codex model/list result: " + f.Err().message()));
      }
      if (hidden) continue;
      if (isDefault) efforts_[""] = effort;
      efforts_[id] = effort;
      AgentModel am{.ID = id, .DisplayName = name};
      if (supported.is_array()) {
        for (const auto& s : supported) {
          std::string e = s.is_object() ? s.value("reasoningEffort", "") : "";
          if (std::find(known.begin(), known.end(), e) != known.end()) am.ThinkingLevels.push_back(e);
        }
      }
      out.push_back(std::move(am));
    }
    if (cursor.empty()) break;
    params = {{"cursor", cursor}};
  }
  if (out.empty()) return std::unexpected(base::New("codex model/list reported no models: refused (fail-closed)"));
  return out;
}

base::Result<BrainCapabilities> CodexAdapter::Start(const base::Context& ctx, const BrainEnv& env) {
  if (env.PlatformModel) {
    return std::unexpected(base::New(
        "qevexecutor: the codex CLI uses the node owner's own credentials; PlatformModel (harness_model) is not "
        "allowed"));
  }
  if (!env.Models.empty()) {
    return std::unexpected(
        base::New("qevexecutor: ACPAgentOptions.Models: the codex CLI reports the models its owner's account may use"));
  }
  if (env.Command.empty()) return std::unexpected(base::New("qevexecutor: the codex CLI needs a command"));
  env_ = env;
  {
    std::lock_guard lk(mu_);
    convs_.clear();
  }
  std::string home;
  for (const auto& e : env_.Env) {
    if (e.starts_with("CODEX_HOME=")) home = e.substr(11);
  }
  if (home.empty() || !home.starts_with("/")) {
    return std::unexpected(base::Errorf(
        "qevexecutor: ACPAgentOptions.Env must set CODEX_HOME to the absolute path of the QEV Codex home, got {}",
        base::Quote(home)));
  }
  home_ = home;
  if (base::Error err = checkOwner()) return std::unexpected(err);
  if (base::Error err = checkHome()) return std::unexpected(err);
  const std::vector<Pin>& pins = opts_.Pins.empty() ? StartupTables().CodexPins : opts_.Pins;
  auto pinned = checkClaudePin(ctx, {.command = {env_.Command[0]},
                                     .pins = &pins,
                                     .platform = std::string(claudePlatformKey()),
                                     .env = processEnv(),
                                     .runAs = env_.RunAs,
                                     .versionTimeout = limits.version,
                                     .name = "codex",
                                     .versionOf = [](std::string_view out) {
                                       std::string_view v = base::TrimSpaceASCII(out);
                                       if (v.starts_with("codex-cli ")) v.remove_prefix(10);
                                       return std::string(v);
                                     }});
  if (!pinned) return std::unexpected(pinned.error());
  pin_ = std::move(pinned->pin);
  exe_ = std::move(pinned->file);
  if (base::Error err = writeCatalog(ctx)) return std::unexpected(err);
  auto models = probe(ctx);
  if (!models) return std::unexpected(models.error());
  return codingAgentCapabilities(env_.HarnessID.empty() ? "codex" : env_.HarnessID, pin_.Version,
                                 "codex-app-server/json-rpc", "codex", std::move(*models));
}

base::Error CodexAdapter::Close() {
  std::vector<std::shared_ptr<CodexConv>> convs;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    convs.assign(convs_.begin(), convs_.end());
  }
  for (auto& conv : convs) conv->stopProcess(env_.KillGrace);
  return {};
}

bool CodexAdapter::closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

std::vector<std::shared_ptr<CodexConv>> CodexAdapter::conversations() {
  std::lock_guard lk(mu_);
  return {convs_.begin(), convs_.end()};
}

void CodexAdapter::forget(const CodexConv& conv) {
  std::lock_guard lk(mu_);
  for (auto it = convs_.begin(); it != convs_.end(); ++it) {
    if (it->get() == &conv) {
      convs_.erase(it);
      return;
    }
  }
}

}  // namespace qevexecutor
