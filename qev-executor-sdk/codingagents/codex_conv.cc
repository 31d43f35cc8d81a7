// Conversations of the Codex adapter: opening (reuse, resume of a recorded
// thread, a new thread, one rebuilt from history as a rollout in the Codex
// home), the thread records that tie a conversation ref to a Codex thread,
// and stopping.
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/confined_dir.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "qev-executor-sdk/channel/tables.h"
#include "qev-executor-sdk/codingagents/claude_tools.h"
#include "qev-executor-sdk/codingagents/claude_transcript.h"
#include "qev-executor-sdk/codingagents/codex_app.h"

namespace qevexecutor {

namespace json = base::json;

namespace {

constexpr std::string_view threadsDir = "codex-threads";
constexpr size_t threadRecordMax = size_t{1} << 20;

base::Error codexAdapterClosed() { return NewAgentError("agent_unavailable", "agent unavailable: the adapter is closed"); }

std::string threadFile(const std::string& ref) {
  auto d = base::crypto::Sha256(ref);
  return base::HexEncode(base::ByteSpan(d.data(), 16)) + ".json";
}

bool anyMatch(const std::string& pattern) {
  glob_t g{};
  const bool found = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

// A history item as a rollout item; null for a kind codex does not keep.
json::Value rolloutItem(const HistoryItem& item) {
  if (item.Kind == "user") {
    return {{"type", "message"}, {"role", "user"}, {"content", json::Value::array({{{"type", "input_text"}, {"text", item.Text}}})}};
  }
  if (item.Kind == "assistant") {
    return {{"type", "message"},
            {"role", "assistant"},
            {"content", json::Value::array({{{"type", "output_text"}, {"text", item.Text}}})}};
  }
  if (item.Kind == "call") {
    auto args = json::Encode(item.Input);
    return {{"type", "function_call"}, {"name", item.Name}, {"arguments", args ? *args : "{}"}, {"call_id", item.CallID}};
  }
  if (item.Kind == "result") return {{"type", "function_call_output"}, {"call_id", item.CallID}, {"output", item.Text}};
  return nullptr;
}

std::vector<std::string> specNames(const json::Value& specs) {
  std::vector<std::string> names;
  for (const auto& s : specs) names.push_back(s.value("name", ""));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

json::Value codexHistory(const std::vector<SessionHistoryEvent>& history) {
  json::Value items = json::Value::array();
  for (const auto& item : historyItems(history)) {
    json::Value r = rolloutItem(item);
    if (!r.is_null()) items.push_back(std::move(r));
  }
  return items;
}

// ---- The adapter's side ----

json::Value CodexAdapter::toolSpecs(const std::vector<BrainTool>& tools) const {
  json::Value specs = json::Value::array();
  for (const auto& t : coreToolSpecs()) {
    specs.push_back({{"type", "function"}, {"name", t.Name}, {"description", t.Description}, {"inputSchema", t.InputSchema}});
  }
  for (const auto& t : tools) {
    specs.push_back({{"type", "function"}, {"name", t.Name}, {"description", t.Description}, {"inputSchema", t.Parameters}});
  }
  return specs;
}

bool CodexAdapter::holdsThread(const std::string& thread) const {
  // The id comes from a record file: one that could act as a pattern is no
  // thread codex made.
  if (thread.empty() || thread.find_first_of("/*?[\\") != std::string::npos) return false;
  return anyMatch(home_ + "/sessions/*/*/*/rollout-*-" + thread + ".jsonl") ||
         anyMatch(home_ + "/archived_sessions/rollout-*-" + thread + ".jsonl");
}

base::Result<std::string> CodexAdapter::writeRollout(const std::string& cwd, const std::string& system,
                                                     const json::Value& specs, const json::Value& items) const {
  return writeCodexRollout({.home = home_, .runAs = env_.RunAs, .version = pin_.Version, .provider = modelProvider(),
                            .cwd = cwd, .system = system, .specs = specs, .items = items});
}

base::Result<std::string> writeCodexRollout(const CodexRollout& r) {
  // Kept whole: the lines, then the folders and the file, in order, all from the values built at the top.
  const std::string& cwd = r.cwd;
  const std::string& system = r.system;
  const json::Value& specs = r.specs;
  const json::Value& items = r.items;
  auto id = newUUIDv7();
  if (!id) return std::unexpected(id.error());
  const base::TimePoint now = base::RealClock().Now();
  const std::string stamp = utcMillis(now);
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(now.time_since_epoch())));
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  const std::string year = fmt::format("{:04}", tm.tm_year + 1900), month = fmt::format("{:02}", tm.tm_mon + 1),
                    day = fmt::format("{:02}", tm.tm_mday);
  const std::string name = fmt::format("rollout-{}-{}-{}T{:02}-{:02}-{:02}-{}.jsonl", year, month, day, tm.tm_hour,
                                       tm.tm_min, tm.tm_sec, *id);
  std::string out;
  auto add = [&](const char* type, json::Value payload) -> base::Error {
    auto line = json::Encode(json::Value{{"timestamp", stamp}, {"type", type}, {"payload", std::move(payload)}});
    if (!line) return line.error();
    out += *line;
    out += '\n';
    return {};
  };
  if (base::Error err = add("session_meta", {{"id", *id},
                                             {"session_id", *id},
                                             {"timestamp", stamp},
                                             {"cwd", cwd},
                                             {"originator", "qev-executor-sdk"},
                                             {"cli_version", r.version},
                                             {"model_provider", r.provider},
                                             {"base_instructions", {{"text", system}}},
                                             {"dynamic_tools", specs}})) {
    return std::unexpected(err);
  }
  for (const auto& item : items) {
    if (base::Error err = add("response_item", item)) return std::unexpected(err);
  }
  // The home is the owner's; beneath it nothing is followed, and with a
  // run-as account every folder made and the file are that account's, so
  // that codex reads the thread and writes its own rollouts beside it.
  auto root = base::fs::ConfinedDir::Open(r.home);
  if (!root) return std::unexpected(root.error());
  auto sessions = ownedDir(*root, "sessions", r.runAs);
  if (!sessions) return std::unexpected(sessions.error());
  auto y = ownedDir(*sessions, year, r.runAs);
  if (!y) return std::unexpected(y.error());
  auto m = ownedDir(*y, month, r.runAs);
  if (!m) return std::unexpected(m.error());
  auto d = ownedDir(*m, day, r.runAs);
  if (!d) return std::unexpected(d.error());
  auto file = d->OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return std::unexpected(file.error());
  base::Error err = file->Chmod(0600);
  if (!err && r.runAs) {
    for (;;) {
      if (::fchown(file->fd(), r.runAs->UID, r.runAs->GID) == 0) break;
      if (errno == EINTR) continue;
      err = base::PathError("chown", d->path() + "/" + name, base::LastErrno());
      break;
    }
  }
  if (!err) err = file->WriteAll(out);
  if (!err) err = file->Close();
  if (err) {
    (void)d->Remove(name);
    return std::unexpected(err);
  }
  return *id;
}

base::Result<std::optional<CodexThread>> CodexAdapter::loadThread(const std::string& ref) const {
  auto state = base::fs::ConfinedDir::Open(env_.StateDir);
  if (!state) return std::unexpected(state.error());
  auto text = state->ReadFile(std::string(threadsDir) + "/" + threadFile(ref), threadRecordMax);
  if (!text) {
    if (base::Is(text.error(), base::Errno(ENOENT))) return std::optional<CodexThread>();
    return std::unexpected(text.error());
  }
  auto v = json::Parse(*text, threadRecordMax);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(base::New("json: the record is not an object"));
  CodexThread t;
  json::Fields f(*v);
  f.Get("thread", t.Thread).Get("tools", t.Tools);
  if (f.Err()) return std::unexpected(f.Err());
  if (t.Thread.empty()) return std::unexpected(base::New("the record names no thread"));
  return std::optional<CodexThread>(std::move(t));
}

base::Error CodexAdapter::saveThread(const std::string& ref, const CodexThread& t) const {
  auto state = base::fs::ConfinedDir::Open(env_.StateDir);
  if (!state) return state.error();
  base::Error err = state->Mkdir(threadsDir, 0700);
  if (err && !base::Is(err, base::Errno(EEXIST))) return err;
  auto dir = state->OpenDir(threadsDir);
  if (!dir) return dir.error();
  if (base::Error e = state->Chmod(threadsDir, 0700)) return e;
  auto text = json::Encode(json::Value{{"thread", t.Thread}, {"tools", t.Tools}});
  if (!text) return text.error();
  const std::string name = threadFile(ref), temp = name + ".tmp";
  (void)dir->Remove(temp);
  auto file = dir->OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return file.error();
  err = file->Chmod(0600);
  if (!err) err = file->WriteAll(*text);
  if (!err) err = file->Close();
  if (!err) err = dir->Rename(temp, name);
  if (err) (void)dir->Remove(temp);
  return err;
}

void CodexAdapter::deleteThread(const std::string& ref) const {
  auto state = base::fs::ConfinedDir::Open(env_.StateDir);
  if (state) (void)state->Remove(std::string(threadsDir) + "/" + threadFile(ref));
}

base::Result<std::shared_ptr<BrainSession>> CodexAdapter::Open(const base::Context& ctx, const BrainOpen& req) {
  if (closed()) return std::unexpected(codexAdapterClosed());
  const std::string ref = req.Ref.empty() ? req.New : req.Ref;
  if (ref != req.SessionID && !ref.starts_with(req.SessionID + "@")) {
    return std::unexpected(NewAgentError(
        "agent_error", "the local conversation " + ref + " is not this session's (" + req.SessionID + ")"));
  }
  if (auto cur = std::dynamic_pointer_cast<CodexConv>(req.Current); cur && cur->Ready()) {
    if (base::Error err = cur->offers(req.Tools)) return std::unexpected(err);
    cur->want(req.Model, req.Tools);
    return cur;
  }
  if (base::Error err = checkHome()) return std::unexpected(NewAgentError("agent_unavailable", err.message(), err));
  auto record = loadThread(ref);
  if (!record) {
    return std::unexpected(NewAgentError(
        "agent_error", fmt::format("codex thread record of {} is unreadable: {}", ref, record.error().message()),
        record.error()));
  }
  if (!req.Ref.empty() && (!*record || !holdsThread((*record)->Thread))) {
    return std::unexpected(base::Wrapf(ErrConversationLost, "codex conversation {}", req.Ref));
  }
  auto conv = std::make_shared<CodexConv>(CodexConv::Init{.adapter = weak_from_this(),
                                                          .sessionID = req.SessionID,
                                                          .ref = ref,
                                                          .cwd = req.Cwd,
                                                          .system = req.SystemPrompt,
                                                          .model = req.Model,
                                                          .tools = req.Tools});
  auto proc = spawn(ctx);
  if (!proc) return std::unexpected(proc.error());
  conv->attach(*proc);
  base::Error err;
  if (*record) {
    err = conv->resume(ctx, **record);
  } else {
    err = conv->start(ctx, req.History);
  }
  if (err) {
    conv->stopProcess(env_.KillGrace);
    return std::unexpected(err);
  }
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      convs_.insert(conv);
      return conv;
    }
  }
  // A Close that ran meanwhile did not see this conversation's process.
  conv->stopProcess(env_.KillGrace);
  return std::unexpected(codexAdapterClosed());
}

// ---- The conversation ----

CodexConv::CodexConv(Init init) : init_(std::move(init)) {
  model_ = init_.model;
  tools_ = init_.tools;
}

void CodexConv::attach(std::shared_ptr<CodexProc> proc) {
  std::lock_guard lk(mu_);
  proc_ = std::move(proc);
}

std::shared_ptr<CodexProc> CodexConv::process() {
  std::lock_guard lk(mu_);
  return proc_;
}

CodexThread CodexConv::thread() {
  std::lock_guard lk(mu_);
  return thread_;
}

void CodexConv::want(std::string model, std::vector<BrainTool> tools) {
  std::lock_guard lk(mu_);
  model_ = std::move(model);
  tools_ = std::move(tools);
}

bool CodexConv::Ready() {
  std::lock_guard lk(mu_);
  return !closed_ && proc_ && !proc_->ended();
}

base::Error CodexConv::offers(const std::vector<BrainTool>& tools) {
  std::vector<std::string> have;
  {
    std::lock_guard lk(mu_);
    have = thread_.Tools;
  }
  std::vector<std::string> names(coreTools().begin(), coreTools().end());
  for (const auto& t : tools) names.push_back(t.Name);
  for (const auto& n : names) {
    if (!std::binary_search(have.begin(), have.end(), n)) {
      return NewAgentError("agent_error", "agent_error: the codex conversation of " + init_.sessionID +
                                              " was started without the tool " + n +
                                              " and codex fixes a conversation's tools when it starts; start a new "
                                              "session to use it");
    }
  }
  return {};
}

base::Error CodexConv::resume(const base::Context& ctx, CodexThread thread) {
  {
    std::lock_guard lk(mu_);
    thread_ = thread;
  }
  if (base::Error err = offers(init_.tools)) return err;
  std::shared_ptr<CodexProc> proc = process();
  auto r = proc->call(ctx, "thread/resume",
                      {{"cwd", init_.cwd},
                       {"baseInstructions", init_.system},
                       {"approvalPolicy", "untrusted"},
                       {"sandbox", "read-only"},
                       {"threadId", thread.Thread}});
  if (!r) {
    const auto* e = base::As<CodexRPCError>(r.error());
    if (e && e->Message.find("no rollout found") != std::string::npos) {
      return base::Wrapf(ErrConversationLost, "codex thread {} of conversation {}", thread.Thread, init_.ref);
    }
    return r.error();
  }
  proc->setThread(thread.Thread);
  return {};
}

base::Error CodexConv::start(const base::Context& ctx, const std::vector<SessionHistoryEvent>& history) {
  auto a = init_.adapter.lock();
  if (!a) return codexAdapterClosed();
  const json::Value specs = a->toolSpecs(init_.tools);
  CodexThread t{.Tools = specNames(specs)};
  if (!history.empty()) {
    auto id = a->writeRollout(init_.cwd, init_.system, specs, codexHistory(history));
    if (!id) {
      return NewAgentError("agent_error", "write the codex thread of the session's history: " + id.error().message(),
                           id.error());
    }
    t.Thread = *id;
    if (base::Error err = resume(ctx, t)) return err;
  } else {
    std::shared_ptr<CodexProc> proc = process();
    json::Value result;
    if (base::Error err = proc->call(ctx, "thread/start",
                                     {{"cwd", init_.cwd},
                                      {"baseInstructions", init_.system},
                                      {"approvalPolicy", "untrusted"},
                                      {"sandbox", "read-only"},
                                      {"dynamicTools", specs}},
                                     result)) {
      return err;
    }
    const json::Value* th = json::Member(result, "thread");
    const json::Value* id = th ? json::Member(*th, "id") : nullptr;
    if (!id || !id->is_string() || id->get<std::string>().empty()) {
      return NewAgentError("agent_protocol_error", "agent_protocol_error: codex thread/start result: no thread id");
    }
    t.Thread = id->get<std::string>();
    proc->setThread(t.Thread);
    std::lock_guard lk(mu_);
    thread_ = t;
  }
  if (base::Error err = a->saveThread(init_.ref, t)) {
    return NewAgentError("agent_error", "record the codex thread: " + err.message(), err);
  }
  return {};
}

void CodexConv::stopProcess(base::Duration grace) {
  std::shared_ptr<CodexProc> proc;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    proc = proc_;
  }
  if (proc) proc->stop(grace);
}

base::Error CodexConv::Suspend(const base::Context&) {
  auto a = init_.adapter.lock();
  stopProcess(a ? a->env().KillGrace : std::chrono::seconds(3));
  if (a) a->forget(*this);
  return {};
}

base::Error CodexConv::Close(const base::Context& ctx) {
  (void)Suspend(ctx);
  if (auto a = init_.adapter.lock()) a->deleteThread(init_.ref);
  return {};
}

}  // namespace qevexecutor
