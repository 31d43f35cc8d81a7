#include "qev-executor-sdk/core/turn_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/messages.h"
#include "qev-executor-sdk/channel/options.h"

namespace qevexecutor {

namespace json = base::json;

base::Error errTurnBrowserModeConflict() {
  return NewRPCError(base::rpc::executor::Conflict, "this turn already started without a required browser mode");
}

namespace {

constexpr std::string_view turnsFolder = "executor-turns";
constexpr std::string_view asideSuffix = ".unreadable";

std::string hexOf(const base::crypto::Sha256Digest& d, size_t n) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), n));
}

json::Value inputObject(const std::map<std::string, json::Value>& input) {
  json::Value v = json::Value::object();
  for (const auto& [k, x] : input) v[k] = x;
  return v;
}

base::Error sysErr(const std::string& op, const std::string& path) {
  return base::PathError(op, path, base::Errno(errno));
}

// Moves name (inside dirfd) to name + ".unreadable", replacing an earlier
// one; when that one cannot be replaced, a fresh name with the same ending.
base::Error setAside(int dirfd, const std::string& dirPath, const std::string& name) {
  std::string aside = name + std::string(asideSuffix);
  if (::renameat(dirfd, name.c_str(), dirfd, aside.c_str()) == 0) return {};
  if (errno == ENOENT) return {};
  if (::unlinkat(dirfd, aside.c_str(), 0) != 0) (void)::unlinkat(dirfd, aside.c_str(), AT_REMOVEDIR);
  if (::renameat(dirfd, name.c_str(), dirfd, aside.c_str()) == 0) return {};
  auto rnd = base::crypto::RandomBytes(6);
  if (!rnd) return rnd.error();
  aside = name + "." + base::HexEncode(std::string_view(reinterpret_cast<const char*>(rnd->data()), rnd->size())) +
          std::string(asideSuffix);
  if (::renameat(dirfd, name.c_str(), dirfd, aside.c_str()) == 0) return {};
  return sysErr("rename", dirPath + "/" + name);
}

// The checked turns folder: not valid when it is missing and not to be
// created.
base::Result<base::fs::File> openTurnsDir(const std::string& dir, bool create, const acpLedgerLog& log,
                                          const std::string& sessionID) {
  auto [parent, base] = base::fs::SplitPath(dir);
  if (create) {
    if (auto err = base::fs::MkdirAll(parent, 0700)) return err;
  }
  const int parentFd = ::open(parent.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (parentFd < 0) {
    if (errno == ENOENT && !create) return base::fs::File();
    return sysErr("open", parent);
  }
  base::fs::File pfd(parentFd, parent);
  for (int attempt = 0; attempt < 2; attempt++) {
    bool made = false;
    if (create) {
      if (::mkdirat(pfd.fd(), base.c_str(), 0700) == 0)
        made = true;
      else if (errno != EEXIST)
        return sysErr("mkdir", dir);
    }
    const int opened = ::openat(pfd.fd(), base.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
    const int openErr = errno;
    base::fs::File fd(opened, dir);
    std::string reason;
    if (!fd.valid()) {
      if (openErr == ENOENT && !create) return base::fs::File();
      if (openErr != ELOOP && openErr != ENOTDIR) return base::PathError("open", dir, base::Errno(openErr));
      reason = "it is not a folder";
    } else {
      if (made && ::fchmod(fd.fd(), 0700) != 0) return sysErr("chmod", dir);
      struct stat st {};
      if (::fstat(fd.fd(), &st) != 0) return sysErr("stat", dir);
      if (st.st_uid != ::geteuid())
        reason = "it is owned by another user";
      else if ((st.st_mode & 07777) != 0700)
        reason = "its mode is not 0700";
      else
        return fd;
    }
    auto why = base::New(reason);
    if (log)
      log(LogError, "the turn state folder " + dir + " failed its checks and was set aside (session " + sessionID + ")",
          why);
    if (auto err = setAside(pfd.fd(), parent, base)) return base::Wrap(err, "turn state folder " + dir);
    if (!create) return base::fs::File();
  }
  return base::PathError("open", dir, base::New("the folder fails its checks"));
}

// Writes the ledger file through the checked folder.
base::Error writeLedgerFile(const std::string& path, std::string_view data, const acpLedgerLog& log,
                            const std::string& sessionID) {
  auto [dir, name] = base::fs::SplitPath(path);
  auto fd = TRY(openTurnsDir(dir, true, log, sessionID));
  return base::fs::WriteFileAtomicAt(fd, name, data);
}

// ---- Encoding ----

json::Value callJSON(const acpCallState& c) {
  json::Value v = json::Value::object();
  if (!c.decision.empty()) v["decision"] = c.decision;
  if (!c.interaction_id.empty()) v["interaction_id"] = c.interaction_id;
  if (!c.tool_name.empty()) v["tool_name"] = c.tool_name;
  if (!c.input_hash.empty()) v["input_hash"] = c.input_hash;
  if (!c.phase.empty()) v["phase"] = c.phase;
  if (!c.text.empty()) v["text"] = c.text;
  if (c.is_error) v["is_error"] = true;
  if (!c.outcome.empty()) v["outcome"] = c.outcome;
  if (!c.code.empty()) v["code"] = c.code;
  if (c.reported) v["reported"] = true;
  if (!c.tool_use_id.empty()) v["tool_use_id"] = c.tool_use_id;
  if (c.input && c.input->is_object() && !c.input->empty()) v["input"] = *c.input;
  if (c.seq != 0) v["seq"] = c.seq;
  if (!c.permission.empty()) v["permission"] = c.permission;
  if (c.use_reported) v["use_reported"] = true;
  return v;
}

base::Error wrongType(const std::string& key, const char* want) {
  return base::New("json: wrong type for field " + base::Quote(key) + ": want " + want);
}

base::Error getString(const json::Value& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return wrongType(key, "string");
  out = it->get<std::string>();
  return {};
}
base::Error getBool(const json::Value& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_boolean()) return wrongType(key, "boolean");
  out = it->get<bool>();
  return {};
}
base::Error getSet(const json::Value& o, const char* key, std::map<std::string, bool>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_object()) return wrongType(key, "object");
  for (const auto& [k, x] : it->items()) {
    if (!x.is_boolean()) return wrongType(std::string(key) + "." + k, "boolean");
    if (x.get<bool>()) out[k] = true;
  }
  return {};
}

base::Error decodeCall(const json::Value& v, acpCallState& c) {
  if (!v.is_object()) return base::New("json: a call record is not an object");
  TRY(getString(v, "decision", c.decision));
  TRY(getString(v, "interaction_id", c.interaction_id));
  TRY(getString(v, "tool_name", c.tool_name));
  TRY(getString(v, "input_hash", c.input_hash));
  TRY(getString(v, "phase", c.phase));
  TRY(getString(v, "text", c.text));
  TRY(getBool(v, "is_error", c.is_error));
  TRY(getString(v, "outcome", c.outcome));
  TRY(getString(v, "code", c.code));
  TRY(getBool(v, "reported", c.reported));
  TRY(getString(v, "tool_use_id", c.tool_use_id));
  if (auto it = v.find("input"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return wrongType("input", "object");
    c.input = *it;
  }
  if (auto it = v.find("seq"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return wrongType("seq", "integer");
    c.seq = it->get<int64_t>();
  }
  TRY(getString(v, "permission", c.permission));
  TRY(getBool(v, "use_reported", c.use_reported));
  return {};
}

}  // namespace

namespace {
// Every number as the double it is, so a large integer hashes the way the
// agent's side, which knows only doubles, writes it.
json::Value asDoubles(const json::Value& v) {
  if (v.is_number_integer()) return json::Value(v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                                                        : static_cast<double>(v.get<int64_t>()));
  if (v.is_object()) {
    json::Value o = json::Value::object();
    for (const auto& [k, x] : v.items()) o[k] = asDoubles(x);
    return o;
  }
  if (v.is_array()) {
    json::Value a = json::Value::array();
    for (const auto& x : v) a.push_back(asDoubles(x));
    return a;
  }
  return v;
}
}  // namespace

std::string acpInputHash(const json::Value& input) {
  auto text = json::Encode(asDoubles(input), {.EscapeHTML = true, .SortKeys = true});
  // Values decoded from JSON always encode; an unencodable one hashes as null.
  auto d = base::crypto::Sha256(text ? *text : std::string("null"));
  return hexOf(d, d.size());
}

std::string acpInputHash(const std::map<std::string, json::Value>& input) {
  return acpInputHash(inputObject(input));
}

bool matchesACPInputHash(const std::map<std::string, json::Value>& input, const std::string& hash) {
  if (acpInputHash(input) == hash) return true;
  if (!input.empty()) return false;
  static const std::string nullHash = acpInputHash(json::Value());
  static const std::string emptyHash = acpInputHash(json::Value::object());
  return hash == nullHash || hash == emptyHash;
}

std::string ledgerPath(const std::string& stateDir, const std::string& sessionID) {
  auto d = base::crypto::Sha256(sessionID);
  return stateDir + "/" + std::string(turnsFolder) + "/" + hexOf(d, 16) + ".json";
}

std::string encodeLedgerState(const acpLedgerState& s) {
  json::Value v = json::Value::object();
  v["session_id"] = s.session_id;
  v["turn_id"] = s.turn_id;
  auto set = [](const std::map<std::string, bool>& m) {
    json::Value o = json::Value::object();
    for (const auto& [k, on] : m)
      if (on) o[k] = true;
    return o;
  };
  if (!s.inputs.empty()) v["inputs"] = set(s.inputs);
  if (!s.begun.empty()) v["begun"] = set(s.begun);
  if (!s.calls.empty()) {
    json::Value calls = json::Value::object();
    for (const auto& [id, c] : s.calls) calls[id] = callJSON(c);
    v["calls"] = std::move(calls);
  }
  if (s.browser_existing_profile) v["browser_existing_profile"] = true;
  auto text = json::Encode(v);
  return text ? *text : std::string();
}

base::Error decodeLedgerState(std::string_view text, acpLedgerState& out) {
  auto v = TRY(json::Parse(text, acpLedgerMaxBytes));
  if (!v.is_object()) return base::New("json: the turn state is not an object");
  acpLedgerState s;
  TRY(getString(v, "session_id", s.session_id));
  TRY(getString(v, "turn_id", s.turn_id));
  TRY(getSet(v, "inputs", s.inputs));
  TRY(getSet(v, "begun", s.begun));
  if (auto it = v.find("calls"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return wrongType("calls", "object");
    for (const auto& [id, c] : it->items())
      if (auto err = decodeCall(c, s.calls[id])) return base::Wrap(err, "call " + base::Quote(id));
  }
  TRY(getBool(v, "browser_existing_profile", s.browser_existing_profile));
  out = std::move(s);
  return {};
}

RouteResult acpRefusal(const std::string& code, const std::string& detail) {
  return RouteResult{.Outcome = "not_forwarded", .Code = code, .Text = code + ": " + detail, .IsError = true};
}

namespace {
RouteResult staleRefusal() { return acpRefusal("stale_turn", "the turn this tool call belongs to is over"); }
}  // namespace

// ---- The ledger ----

acpLedger::acpLedger(std::string path, std::string sessionID) : path_(std::move(path)) {
  std::lock_guard lk(mu_);
  state_.session_id = std::move(sessionID);
}

base::Error acpLedger::persist(uint64_t change) {
  std::lock_guard wlk(writeMu_);
  if (written_ >= change) return {};  // a later write carried it
  std::string data, sessionID;
  acpLedgerLog log;
  uint64_t upTo;
  {
    std::lock_guard lk(mu_);
    data = encodeLocked();
    upTo = changes_;
    log = log_;
    sessionID = state_.session_id;
  }
  base::Error err = writeLedgerFile(path_, data, log, sessionID);
  if (!err) written_ = upTo;
  return err;
}

std::string acpLedger::encodeLocked() {
  auto enc = [](const json::Value& v) { return json::Encode(v).value_or("null"); };
  auto set = [&](const std::map<std::string, bool>& m) {
    json::Value o = json::Value::object();
    for (const auto& [k, on] : m)
      if (on) o[k] = true;
    return enc(o);
  };
  std::string out = "{\"session_id\":" + enc(state_.session_id) + ",\"turn_id\":" + enc(state_.turn_id);
  if (!state_.inputs.empty()) out += ",\"inputs\":" + set(state_.inputs);
  if (!state_.begun.empty()) out += ",\"begun\":" + set(state_.begun);
  if (!state_.calls.empty()) {
    out += ",\"calls\":{";
    bool first = true;
    for (const auto& [id, c] : state_.calls) {
      auto it = encoded_.find(id);
      if (it == encoded_.end()) it = encoded_.emplace(id, enc(callJSON(c))).first;
      if (!first) out += ",";
      first = false;
      out += enc(json::Value(id));
      out += ":";
      out += it->second;
    }
    out += "}";
  }
  if (state_.browser_existing_profile) out += ",\"browser_existing_profile\":true";
  out += "}";
  return out;
}

acpCallState& acpLedger::recordLocked(const std::string& callID) {
  // Every caller changes the record: its cached encoding goes.
  encoded_.erase(callID);
  auto it = state_.calls.find(callID);
  if (it != state_.calls.end()) return it->second;
  acpCallState c;
  c.seq = static_cast<int64_t>(state_.calls.size()) + 1;
  return state_.calls.emplace(callID, std::move(c)).first->second;
}

base::Result<bool> acpLedger::begin(const std::string& turnID, bool requireExistingProfile) {
  acpLedgerState saved;
  bool existingProfile;
  uint64_t change;
  {
    std::lock_guard lk(mu_);
    saved = state_;
    if (turnID != state_.turn_id) {
      acpLedgerState fresh;
      fresh.session_id = state_.session_id;
      fresh.turn_id = turnID;
      state_ = std::move(fresh);
      encoded_.clear();
    } else if (!state_.browser_existing_profile) {
      if (requireExistingProfile) return errTurnBrowserModeConflict();
      return false;
    }
    state_.browser_existing_profile = state_.browser_existing_profile || requireExistingProfile;
    existingProfile = state_.browser_existing_profile;
    change = changedLocked();
  }
  if (auto err = persist(change)) {
    // Back to the old turn, unless the mode was chosen (it stays, in memory)
    // or a later change already builds on the new turn.
    std::lock_guard lk(mu_);
    if (!existingProfile && changes_ == change) {
      state_ = std::move(saved);
      encoded_.clear();
    }
    return err;
  }
  return existingProfile;
}

base::Error acpLedger::update(const std::string& turnID, const std::string& callID,
                              const std::function<void(acpCallState&)>& change) {
  uint64_t n;
  {
    std::lock_guard lk(mu_);
    if (turnID != state_.turn_id) return errACPStaleTurn;
    change(recordLocked(callID));
    n = changedLocked();
  }
  return persist(n);
}

acpCallState acpLedger::call(const std::string& callID) {
  std::lock_guard lk(mu_);
  auto it = state_.calls.find(callID);
  return it == state_.calls.end() ? acpCallState{} : it->second;
}

std::string acpLedger::sessionID() {
  std::lock_guard lk(mu_);
  return state_.session_id;
}

std::string acpLedger::turnID() {
  std::lock_guard lk(mu_);
  return state_.turn_id;
}

base::Error acpLedger::decide(const std::string& turnID, const std::string& callID, const std::string& decision,
                              const std::string& interactionID, const std::string& toolName,
                              const std::map<std::string, json::Value>& input) {
  uint64_t change;
  {
    std::lock_guard lk(mu_);
    if (turnID != state_.turn_id) return errACPStaleTurn;
    acpCallState& c = recordLocked(callID);
    bool differs = (!c.tool_name.empty() && c.tool_name != toolName) ||
                   (!c.tool_use_id.empty() &&
                    !matchesACPInputHash(input, acpInputHash(c.input ? *c.input : json::Value::object()))) ||
                   (!c.input_hash.empty() && !matchesACPInputHash(input, c.input_hash));
    if (differs) return base::New("the approval is for different tool input");
    if (!c.decision.empty()) {
      if (c.decision == decision && c.interaction_id == interactionID) return {};
      return base::New("this tool call already has a different approval");
    }
    c.decision = decision;
    c.interaction_id = interactionID;
    c.tool_name = toolName;
    c.input_hash = acpInputHash(input);
    change = changedLocked();
  }
  return persist(change);
}

acpLedger::BrowserModeAnswer acpLedger::browserMode(const std::string& turnID, bool selectExistingProfile) {
  uint64_t change;
  {
    std::lock_guard lk(mu_);
    if (turnID != state_.turn_id) return {};
    if (!selectExistingProfile || state_.browser_existing_profile)
      return {.selected = state_.browser_existing_profile, .current = true};
    state_.browser_existing_profile = true;
    change = changedLocked();
  }
  return {.selected = true, .current = true, .err = persist(change)};
}

acpLedger::Settled acpLedger::settleLocked(const RouteCall& call, uint64_t* change) {
  auto it = state_.calls.find(call.ID);
  if (it == state_.calls.end() || it->second.phase.empty()) return {};
  acpCallState& c = it->second;
  if ((!c.tool_name.empty() && c.tool_name != call.Name) ||
      (!c.input_hash.empty() && !matchesACPInputHash(call.Input, c.input_hash)))
    return {.result = acpRefusal("invalid_tool_input", "the tool call ID already belongs to different input")};
  if (c.phase == "done")
    return {.result = RouteResult{.Outcome = c.outcome.empty() ? "executed" : c.outcome,
                                  .Code = c.code,
                                  .Text = c.text,
                                  .IsError = c.is_error,
                                  .Replayed = true}};
  if (c.running)
    return {.result = RouteResult{.Outcome = "unknown",
                                  .Code = "outcome_unknown",
                                  .Text = "The original tool call is still running; this duplicate was not run.",
                                  .IsError = true}};
  encoded_.erase(call.ID);
  c.phase = "done";
  c.outcome = "unknown";
  c.code = "outcome_unknown";
  c.is_error = true;
  c.text =
      "outcome_unknown: the tool call was started before the executor restarted; whether it took effect is unknown, "
      "so it was not run again.";
  *change = changedLocked();
  return {.result = RouteResult{.Outcome = c.outcome, .Code = c.code, .Text = c.text, .IsError = true}};
}

acpLedger::Settled acpLedger::savedCall(const std::string& turnID, const RouteCall& call) {
  Settled s;
  uint64_t change = 0;
  {
    std::lock_guard lk(mu_);
    if (turnID != state_.turn_id) return {.result = staleRefusal()};
    s = settleLocked(call, &change);
  }
  if (change) s.err = persist(change);
  return s;
}

acpLedger::Settled acpLedger::startCall(const std::string& turnID, const RouteCall& call, bool browserFallback) {
  Settled settled;
  uint64_t change = 0;
  bool starting = false;
  {
    std::lock_guard lk(mu_);
    if (turnID != state_.turn_id) return {.result = staleRefusal()};
    if (state_.browser_existing_profile && browserFallback)
      return {.result = acpRefusal("browser_existing_profile_only",
                                   "Use browser prepare with mode existing_profile and the requested site, then use "
                                   "only the approved Chrome tab. If it is unavailable, tell the user.")};
    settled = settleLocked(call, &change);
    if (!settled.result) {
      acpCallState& c = recordLocked(call.ID);
      c.tool_name = call.Name;
      c.input_hash = acpInputHash(call.Input);
      c.phase = "started";
      // Running from here on: a duplicate that comes while the file is
      // written is told the call runs, not settled as one a restart cut off.
      c.running = true;
      change = changedLocked();
      starting = true;
    }
  }
  if (change) settled.err = persist(change);
  if (starting && settled.err) {
    // Not recorded, so not run.
    std::lock_guard lk(mu_);
    if (auto it = state_.calls.find(call.ID); it != state_.calls.end()) it->second.running = false;
  }
  return settled;
}

acpLedger::Settled acpLedger::rememberRefusal(const std::string& turnID, const RouteCall& call,
                                              const RouteResult& refusal) {
  Settled settled;
  uint64_t change = 0;
  {
    std::lock_guard lk(mu_);
    if (turnID != state_.turn_id) return {.result = staleRefusal()};
    settled = settleLocked(call, &change);
    if (!settled.result) {
      acpCallState& c = recordLocked(call.ID);
      c.tool_name = call.Name;
      c.input_hash = acpInputHash(call.Input);
      c.phase = "done";
      c.text = refusal.Text;
      c.outcome = refusal.Outcome;
      c.code = refusal.Code;
      c.is_error = refusal.IsError;
      change = changedLocked();
      settled.result = refusal;
    }
  }
  if (change) settled.err = persist(change);
  return settled;
}

bool acpLedger::inputDone(const std::string& inputID) {
  std::lock_guard lk(mu_);
  return state_.inputs.contains(inputID);
}

bool acpLedger::inputBegun(const std::string& inputID) {
  std::lock_guard lk(mu_);
  return state_.begun.contains(inputID);
}

base::Error acpLedger::markInputDone(const std::string& inputID) {
  uint64_t change;
  {
    std::lock_guard lk(mu_);
    state_.inputs[inputID] = true;
    change = changedLocked();
  }
  return persist(change);
}

base::Error acpLedger::markInputBegun(const std::string& inputID) {
  uint64_t change;
  {
    std::lock_guard lk(mu_);
    if (state_.begun.contains(inputID)) return {};
    state_.begun[inputID] = true;
    change = changedLocked();
  }
  return persist(change);
}

std::vector<acpPendingCall> acpLedger::unreported() {
  std::lock_guard lk(mu_);
  std::vector<acpPendingCall> out;
  for (const auto& [id, c] : state_.calls)
    if (!c.tool_use_id.empty() && !c.reported) out.push_back({id, c});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.call.seq < b.call.seq; });
  return out;
}

std::function<std::string(std::string_view)> acpLedgerApprovals(std::shared_ptr<acpLedger> ledger) {
  return [ledger = std::move(ledger)](std::string_view callID) -> std::string {
    if (!ledger) return "";
    auto c = ledger->call(std::string(callID));
    return c.decision == "allow" ? c.interaction_id : std::string();
  };
}

// ---- The cache ----

void localState::setLog(acpLedgerLog log) {
  std::lock_guard lk(mu_);
  log_ = std::move(log);
}

namespace {

// The state in the ledger file, or none when there is no usable one. An
// unreadable file (or a folder failing its checks) is set aside.
base::Result<std::optional<acpLedgerState>> loadLedger(const std::string& path, const std::string& sessionID,
                                                       const acpLedgerLog& log) {
  auto [dir, name] = base::fs::SplitPath(path);
  auto fd = TRY(openTurnsDir(dir, false, log, sessionID));
  if (!fd.valid()) return std::nullopt;
  const int opened = ::openat(fd.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int openErr = errno;
  base::fs::File f(opened, path);
  base::Error unreadable;
  std::string text;
  bool missing = false;
  if (!f.valid()) {
    if (openErr == ENOENT)
      missing = true;
    else if (openErr == ELOOP || openErr == ENXIO)
      unreadable = base::New("it is not a regular file");
    else
      return base::PathError("open", path, base::Errno(openErr));
  } else {
    struct stat st {};
    if (::fstat(f.fd(), &st) != 0) return sysErr("stat", path);
    if (!S_ISREG(st.st_mode)) {
      unreadable = base::New("it is not a regular file");
    } else if (static_cast<uint64_t>(st.st_size) > acpLedgerMaxBytes) {
      unreadable = base::New("it is larger than 64 MiB");
    } else {
      auto data = f.ReadAll(acpLedgerMaxBytes);
      if (!data) {
        if (!base::Is(data.error(), base::fs::ErrTooLarge)) return data.error();
        unreadable = data.error();
      } else {
        text = std::move(*data);
      }
    }
  }
  if (!unreadable && !missing) {
    acpLedgerState s;
    if (auto err = decodeLedgerState(text, s)) {
      unreadable = err;
    } else if (!s.session_id.empty() && s.session_id != sessionID) {
      unreadable = base::New("it belongs to another session");
    } else {
      if (s.session_id.empty()) s.session_id = sessionID;
      return std::optional<acpLedgerState>(std::move(s));
    }
  }
  if (unreadable) {
    if (log)
      log(LogError, "the turn state of session " + sessionID + " is unreadable and was set aside: " + path,
          unreadable);
    if (auto err = setAside(fd.fd(), dir, name))
      return base::Wrap(err, "the turn state of session " + sessionID + " is unreadable: " + path);
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::shared_ptr<acpLedger>> localState::ledger(const std::string& path, const std::string& sessionID) {
  {
    std::lock_guard lk(mu_);
    if (auto it = ledgers_.find(path); it != ledgers_.end()) return it->second;
  }
  // The file is read under the file lock only: finding the ledgers already
  // open does not wait for it.
  std::lock_guard flk(fileMu_);
  acpLedgerLog log;
  {
    std::lock_guard lk(mu_);
    if (auto it = ledgers_.find(path); it != ledgers_.end()) return it->second;  // loaded meanwhile
    log = log_;
  }
  auto loaded = TRY(loadLedger(path, sessionID, log));
  auto l = std::make_shared<acpLedger>(path, sessionID);
  {
    std::lock_guard llk(l->mu_);
    l->log_ = log;
    if (loaded) l->state_ = std::move(*loaded);
  }
  std::lock_guard lk(mu_);
  // Ledgers are added under the file lock only, so none came meanwhile.
  ledgers_[path] = l;
  return l;
}

void localState::forgetLedgers(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  std::erase_if(ledgers_, [&](const auto& e) { return e.second->sessionID() == sessionID; });
}

void localState::dropLedgers(const std::string& sessionID) {
  std::vector<std::string> paths;
  std::lock_guard flk(fileMu_);
  {
    std::lock_guard lk(mu_);
    for (auto it = ledgers_.begin(); it != ledgers_.end();) {
      if (it->second->sessionID() == sessionID) {
        paths.push_back(it->first);
        it = ledgers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& p : paths) (void)detail::removeLedgerFile(p);
}

namespace detail {
base::Error removeLedgerFile(const std::string& path) {
  auto [dir, name] = base::fs::SplitPath(path);
  auto fd = TRY(openTurnsDir(dir, false, nullptr, ""));
  if (!fd.valid()) return {};
  if (::unlinkat(fd.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return sysErr("remove", path);
  return {};
}
}  // namespace detail

}  // namespace qevexecutor
