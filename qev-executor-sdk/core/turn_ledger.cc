#include "qev-executor-sdk/core/turn_ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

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
base::Result<base::fs::File> openTurnsDir(const std::string& dir, bool create, const AcpLedgerLog& log,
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

}  // namespace

// ---- The lock ----

class LedgerLock {
 public:
  LedgerLock(base::fs::File fd, std::string ledgerPath, std::string lockPath, std::string sessionID)
      : ledgerPath(std::move(ledgerPath)),
        lockPath(std::move(lockPath)),
        sessionID(std::move(sessionID)),
        fd_(std::move(fd)) {}

  const std::string ledgerPath, lockPath, sessionID;
  // Held across every write of the path and across its drop, so that no
  // write lands after the drop removed the file.
  base::Mutex mu;
  bool dropped GUARDED_BY(mu) = false;

 private:
  base::fs::File fd_;  // holds the flock; closing it lets go
};

namespace {

// The locks this process holds, by ledger path. A forked child holds none of
// its parent's: the table is emptied when the process id changes.
struct LockTable {
  base::Mutex mu;
  pid_t pid GUARDED_BY(mu) = 0;
  std::map<std::string, std::weak_ptr<LedgerLock>> byPath GUARDED_BY(mu);

  void ownLocked() REQUIRES(mu) {
    if (pid == ::getpid()) return;
    pid = ::getpid();
    byPath.clear();
  }
};

LockTable& lockTable() {
  static auto* t = new LockTable;  // never destroyed: ledgers may outlive static destruction
  return *t;
}

std::string lockNameOf(const std::string& name) {
  constexpr std::string_view ext = ".json";
  if (name.ends_with(ext)) return name.substr(0, name.size() - ext.size()) + ".lock";
  return name + ".lock";
}

// The path's lock: this process's own when it holds it already, else taken
// now on `<name>.lock` in the checked folder (made when missing), without
// waiting: another process holding it is errLedgerInUse.
base::Result<std::shared_ptr<LedgerLock>> lockLedger(const std::string& path, const std::string& sessionID,
                                                     const AcpLedgerLog& log) {
  auto& table = lockTable();
  // Held across the open, so two caches of this process cannot both take it.
  std::lock_guard lk(table.mu);
  table.ownLocked();
  if (auto it = table.byPath.find(path); it != table.byPath.end()) {
    if (auto held = it->second.lock()) return held;
  }
  auto [dir, name] = base::fs::SplitPath(path);
  auto dfd = TRY(openTurnsDir(dir, true, log, sessionID));
  const std::string lockName = lockNameOf(name);
  const std::string lockPath = dir + "/" + lockName;
  // A holder that dropped the ledger removes the lock file: a lock taken on
  // a file no longer at its name is taken again on the new one.
  for (int attempt = 0; attempt < 3; attempt++) {
    const int opened =
        ::openat(dfd.fd(), lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (opened < 0) return sysErr("open", lockPath);
    base::fs::File f(opened, lockPath);
    struct stat st {};
    if (::fstat(f.fd(), &st) != 0) return sysErr("stat", lockPath);
    if (!S_ISREG(st.st_mode)) return base::PathError("open", lockPath, base::New("it is not a regular file"));
    int rc;
    do {
      rc = ::flock(f.fd(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK)
        return base::Wrap(errLedgerInUse, "the turn ledger of session " + sessionID + " (" + path + ")");
      return sysErr("flock", lockPath);
    }
    struct stat now {};
    if (::fstatat(dfd.fd(), lockName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return sysErr("stat", lockPath);
    }
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
    auto held = std::make_shared<LedgerLock>(std::move(f), path, lockPath, sessionID);
    table.byPath[path] = held;
    return held;
  }
  return base::PathError("flock", lockPath, base::New("the lock file keeps being replaced"));
}

// Takes every lock of the session out of the table: a later open takes the
// path's lock afresh.
std::vector<std::shared_ptr<LedgerLock>> unregisterLocks(const std::string& sessionID) {
  auto& table = lockTable();
  std::lock_guard lk(table.mu);
  table.ownLocked();
  std::vector<std::shared_ptr<LedgerLock>> out;
  for (auto it = table.byPath.begin(); it != table.byPath.end();) {
    auto held = it->second.lock();
    if (!held || held->sessionID == sessionID) {
      if (held) out.push_back(std::move(held));
      it = table.byPath.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// ---- Encoding ----

json::Value callJSON(const AcpCallState& c) {
  json::Value v = json::Value::object();
  if (!c.decision.empty()) v["decision"] = c.decision;
  if (!c.interactionID.empty()) v["interaction_id"] = c.interactionID;
  if (!c.toolName.empty()) v["tool_name"] = c.toolName;
  if (!c.inputHash.empty()) v["input_hash"] = c.inputHash;
  if (!c.phase.empty()) v["phase"] = c.phase;
  if (!c.text.empty()) v["text"] = c.text;
  if (c.isError) v["is_error"] = true;
  if (!c.outcome.empty()) v["outcome"] = c.outcome;
  if (!c.code.empty()) v["code"] = c.code;
  if (c.reported) v["reported"] = true;
  if (!c.toolUseID.empty()) v["tool_use_id"] = c.toolUseID;
  if (c.input && c.input->is_object() && !c.input->empty()) v["input"] = *c.input;
  if (c.seq != 0) v["seq"] = c.seq;
  if (!c.permission.empty()) v["permission"] = c.permission;
  if (c.useReported) v["use_reported"] = true;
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

base::Error decodeCall(const json::Value& v, AcpCallState& c) {
  if (!v.is_object()) return base::New("json: a call record is not an object");
  TRY(getString(v, "decision", c.decision));
  TRY(getString(v, "interaction_id", c.interactionID));
  TRY(getString(v, "tool_name", c.toolName));
  TRY(getString(v, "input_hash", c.inputHash));
  TRY(getString(v, "phase", c.phase));
  TRY(getString(v, "text", c.text));
  TRY(getBool(v, "is_error", c.isError));
  TRY(getString(v, "outcome", c.outcome));
  TRY(getString(v, "code", c.code));
  TRY(getBool(v, "reported", c.reported));
  TRY(getString(v, "tool_use_id", c.toolUseID));
  if (auto it = v.find("input"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return wrongType("input", "object");
    c.input = *it;
  }
  if (auto it = v.find("seq"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return wrongType("seq", "integer");
    c.seq = it->get<int64_t>();
  }
  TRY(getString(v, "permission", c.permission));
  TRY(getBool(v, "use_reported", c.useReported));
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

std::string encodeLedgerState(const AcpLedgerState& s) {
  json::Value v = json::Value::object();
  v["session_id"] = s.sessionID;
  v["turn_id"] = s.turnID;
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
  if (s.browserExistingProfile) v["browser_existing_profile"] = true;
  auto text = json::Encode(v);
  return text ? *text : std::string();
}

base::Error decodeLedgerState(std::string_view text, AcpLedgerState& out) {
  auto v = TRY(json::Parse(text, acpLedgerMaxBytes));
  if (!v.is_object()) return base::New("json: the turn state is not an object");
  AcpLedgerState s;
  TRY(getString(v, "session_id", s.sessionID));
  TRY(getString(v, "turn_id", s.turnID));
  TRY(getSet(v, "inputs", s.inputs));
  TRY(getSet(v, "begun", s.begun));
  if (auto it = v.find("calls"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return wrongType("calls", "object");
    for (const auto& [id, c] : it->items())
      if (auto err = decodeCall(c, s.calls[id])) return base::Wrap(err, "call " + base::Quote(id));
  }
  TRY(getBool(v, "browser_existing_profile", s.browserExistingProfile));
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

AcpLedger::AcpLedger(std::string path, std::string sessionID) : path_(std::move(path)) {
  std::lock_guard lk(mu_);
  state_.sessionID = std::move(sessionID);
}

base::Error AcpLedger::persist(uint64_t change) {
  std::lock_guard wlk(writeMu_);
  if (written_ >= change) return {};  // a later write carried it
  std::string data, sessionID;
  AcpLedgerLog log;
  uint64_t upTo;
  bool whole;
  const bool journalOK = journal_.valid() && journalInPlace();
  {
    std::lock_guard lk(mu_);
    whole = whole_ || !journalOK;
    if (!whole) {
      data = encodeChangesLocked();
      // Past the file's size the journal is folded into a whole write, so
      // the bytes written per change stay bounded by a constant factor.
      whole = journalBytes_ + data.size() + 1 > std::max<size_t>(fileBytes_, size_t{64} << 10);
    }
    if (whole) data = encodeLocked();
    changedCalls_.clear();
    changedInputs_.clear();
    changedBegun_.clear();
    whole_ = false;
    upTo = changes_;
    log = log_;
    sessionID = state_.sessionID;
  }
  base::Error err;
  if (lock_) {
    std::lock_guard dlk(lock_->mu);
    if (lock_->dropped) return errLedgerDropped;
    err = whole ? writeWhole(data, log, sessionID) : appendJournal(data);
  } else {
    err = whole ? writeWhole(data, log, sessionID) : appendJournal(data);
  }
  if (!err) {
    written_ = upTo;
  } else {
    // What this write carried is no longer told apart: the next one
    // rewrites the file.
    journal_ = base::fs::File();
    std::lock_guard lk(mu_);
    whole_ = true;
  }
  return err;
}

base::Error AcpLedger::writeWhole(const std::string& data, const AcpLedgerLog& log, const std::string& sessionID) {
  journal_ = base::fs::File();
  auto [dir, name] = base::fs::SplitPath(path_);
  auto fd = TRY(openTurnsDir(dir, true, log, sessionID));
  TRY(base::fs::WriteFileAtomicAt(fd, name, data));
  fileBytes_ = data.size();
  // A journal left from the file before names that file: once this one is
  // in place it is never applied, so truncating it is safe at any point.
  const std::string jname = base::fs::SplitPath(detail::ledgerJournalPath(path_)).second;
  const std::string jpath = dir + "/" + jname;
  const int opened =
      ::openat(fd.fd(), jname.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (opened < 0) return sysErr("open", jpath);
  base::fs::File j(opened, jpath);
  const std::string header = "{\"base\":\"" + hexOf(base::crypto::Sha256(data), 32) + "\"}\n";
  TRY(j.WriteAll(header));
  TRY(j.Sync());
  if (::fsync(fd.fd()) != 0) return sysErr("sync dir", dir);
  struct stat ds {}, js {};
  if (::fstat(fd.fd(), &ds) != 0) return sysErr("stat", dir);
  if (::fstat(j.fd(), &js) != 0) return sysErr("stat", jpath);
  dirDev_ = ds.st_dev;
  dirIno_ = ds.st_ino;
  journalDev_ = js.st_dev;
  journalIno_ = js.st_ino;
  journal_ = std::move(j);
  journalDir_ = std::move(fd);
  journalBytes_ = header.size();
  return {};
}

bool AcpLedger::journalInPlace() {
  struct stat st {};
  if (::lstat(journalDir_.path().c_str(), &st) != 0 || st.st_dev != dirDev_ || st.st_ino != dirIno_) return false;
  const std::string jname = base::fs::SplitPath(journal_.path()).second;
  return ::fstatat(journalDir_.fd(), jname.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == journalDev_ &&
         st.st_ino == journalIno_;
}

base::Error AcpLedger::appendJournal(const std::string& line) {
  std::string out = line;
  out += '\n';
  TRY(journal_.WriteAll(out));
  if (::fdatasync(journal_.fd()) != 0) return sysErr("sync", journal_.path());
  journalBytes_ += out.size();
  return {};
}

std::string AcpLedger::encodeLocked() {
  auto enc = [](const json::Value& v) { return json::Encode(v).value_or("null"); };
  auto set = [&](const std::map<std::string, bool>& m) {
    json::Value o = json::Value::object();
    for (const auto& [k, on] : m)
      if (on) o[k] = true;
    return enc(o);
  };
  std::string out = "{\"session_id\":" + enc(state_.sessionID) + ",\"turn_id\":" + enc(state_.turnID);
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
  if (state_.browserExistingProfile) out += ",\"browser_existing_profile\":true";
  out += "}";
  return out;
}

std::string AcpLedger::encodeChangesLocked() {
  auto enc = [](const json::Value& v) { return json::Encode(v).value_or("null"); };
  auto set = [&](const std::set<std::string>& ids) {
    json::Value o = json::Value::object();
    for (const auto& k : ids) o[k] = true;
    return enc(o);
  };
  std::string out = "{\"session_id\":" + enc(state_.sessionID) + ",\"turn_id\":" + enc(state_.turnID);
  if (!changedInputs_.empty()) out += ",\"inputs\":" + set(changedInputs_);
  if (!changedBegun_.empty()) out += ",\"begun\":" + set(changedBegun_);
  bool first = true;
  for (const auto& id : changedCalls_) {
    auto c = state_.calls.find(id);
    if (c == state_.calls.end()) continue;
    auto it = encoded_.find(id);
    if (it == encoded_.end()) it = encoded_.emplace(id, enc(callJSON(c->second))).first;
    out += first ? ",\"calls\":{" : ",";
    first = false;
    out += enc(json::Value(id));
    out += ":";
    out += it->second;
  }
  if (!first) out += "}";
  if (state_.browserExistingProfile) out += ",\"browser_existing_profile\":true";
  out += "}";
  return out;
}

AcpCallState& AcpLedger::recordLocked(const std::string& callID) {
  // Every caller changes the record: its cached encoding goes.
  encoded_.erase(callID);
  changedCalls_.insert(callID);
  auto it = state_.calls.find(callID);
  if (it != state_.calls.end()) return it->second;
  AcpCallState c;
  c.seq = static_cast<int64_t>(state_.calls.size()) + 1;
  return state_.calls.emplace(callID, std::move(c)).first->second;
}

base::Result<bool> AcpLedger::begin(const std::string& turnID, bool requireExistingProfile) {
  AcpLedgerState saved;
  bool existingProfile;
  uint64_t change;
  {
    std::lock_guard lk(mu_);
    saved = state_;
    if (turnID != state_.turnID) {
      AcpLedgerState fresh;
      fresh.sessionID = state_.sessionID;
      fresh.turnID = turnID;
      state_ = std::move(fresh);
      encoded_.clear();
      whole_ = true;
    } else if (!state_.browserExistingProfile) {
      if (requireExistingProfile) return errTurnBrowserModeConflict();
      return false;
    }
    state_.browserExistingProfile = state_.browserExistingProfile || requireExistingProfile;
    existingProfile = state_.browserExistingProfile;
    change = changedLocked();
  }
  if (auto err = persist(change)) {
    // Back to the old turn, unless the mode was chosen (it stays, in memory)
    // or a later change already builds on the new turn.
    std::lock_guard lk(mu_);
    if (!existingProfile && changes_ == change) {
      state_ = std::move(saved);
      encoded_.clear();
      whole_ = true;
    }
    return err;
  }
  return existingProfile;
}

base::Error AcpLedger::update(const std::string& turnID, const std::string& callID,
                              const std::function<void(AcpCallState&)>& change) {
  uint64_t n;
  {
    std::lock_guard lk(mu_);
    if (turnID != state_.turnID) return errACPStaleTurn;
    change(recordLocked(callID));
    n = changedLocked();
  }
  return persist(n);
}

AcpCallState AcpLedger::call(const std::string& callID) {
  std::lock_guard lk(mu_);
  auto it = state_.calls.find(callID);
  return it == state_.calls.end() ? AcpCallState{} : it->second;
}

std::string AcpLedger::sessionID() {
  std::lock_guard lk(mu_);
  return state_.sessionID;
}

std::string AcpLedger::turnID() {
  std::lock_guard lk(mu_);
  return state_.turnID;
}

base::Error AcpLedger::decide(const std::string& turnID, const std::string& callID, const std::string& decision,
                              const std::string& interactionID, const std::string& toolName,
                              const std::map<std::string, json::Value>& input) {
  uint64_t change;
  {
    std::lock_guard lk(mu_);
    if (turnID != state_.turnID) return errACPStaleTurn;
    AcpCallState& c = recordLocked(callID);
    bool differs = (!c.toolName.empty() && c.toolName != toolName) ||
                   (!c.toolUseID.empty() &&
                    !matchesACPInputHash(input, acpInputHash(c.input ? *c.input : json::Value::object()))) ||
                   (!c.inputHash.empty() && !matchesACPInputHash(input, c.inputHash));
    if (differs) return base::New("the approval is for different tool input");
    if (!c.decision.empty()) {
      if (c.decision == decision && c.interactionID == interactionID) return {};
      return base::New("this tool call already has a different approval");
    }
    c.decision = decision;
    c.interactionID = interactionID;
    c.toolName = toolName;
    c.inputHash = acpInputHash(input);
    change = changedLocked();
  }
  return persist(change);
}

AcpLedger::BrowserModeAnswer AcpLedger::browserMode(const std::string& turnID, bool selectExistingProfile) {
  uint64_t change;
  {
    std::lock_guard lk(mu_);
    if (turnID != state_.turnID) return {};
    if (!selectExistingProfile || state_.browserExistingProfile)
      return {.selected = state_.browserExistingProfile, .current = true};
    state_.browserExistingProfile = true;
    change = changedLocked();
  }
  return {.selected = true, .current = true, .err = persist(change)};
}

AcpLedger::Settled AcpLedger::settleLocked(const RouteCall& call, uint64_t* change) {
  auto it = state_.calls.find(call.ID);
  if (it == state_.calls.end() || it->second.phase.empty()) return {};
  AcpCallState& c = it->second;
  if ((!c.toolName.empty() && c.toolName != call.Name) ||
      (!c.inputHash.empty() && !matchesACPInputHash(call.Input, c.inputHash)))
    return {.result = acpRefusal("invalid_tool_input", "the tool call ID already belongs to different input")};
  if (c.phase == "done")
    return {.result = RouteResult{.Outcome = c.outcome.empty() ? "executed" : c.outcome,
                                  .Code = c.code,
                                  .Text = c.text,
                                  .IsError = c.isError,
                                  .Replayed = true}};
  if (c.running)
    return {.result = RouteResult{.Outcome = "unknown",
                                  .Code = "outcome_unknown",
                                  .Text = "The original tool call is still running; this duplicate was not run.",
                                  .IsError = true}};
  encoded_.erase(call.ID);
  changedCalls_.insert(call.ID);
  c.phase = "done";
  c.outcome = "unknown";
  c.code = "outcome_unknown";
  c.isError = true;
  c.text =
      "outcome_unknown: the tool call was started before the executor restarted; whether it took effect is unknown, "
      "so it was not run again.";
  *change = changedLocked();
  return {.result = RouteResult{.Outcome = c.outcome, .Code = c.code, .Text = c.text, .IsError = true}};
}

AcpLedger::Settled AcpLedger::savedCall(const std::string& turnID, const RouteCall& call) {
  Settled s;
  uint64_t change = 0;
  {
    std::lock_guard lk(mu_);
    if (turnID != state_.turnID) return {.result = staleRefusal()};
    s = settleLocked(call, &change);
  }
  if (change) s.err = persist(change);
  return s;
}

AcpLedger::Settled AcpLedger::startCall(const std::string& turnID, const RouteCall& call, bool browserFallback) {
  Settled settled;
  uint64_t change = 0;
  bool starting = false;
  {
    std::lock_guard lk(mu_);
    if (turnID != state_.turnID) return {.result = staleRefusal()};
    if (state_.browserExistingProfile && browserFallback)
      return {.result = acpRefusal("browser_existing_profile_only",
                                   "Use browser prepare with mode existing_profile and the requested site, then use "
                                   "only the approved Chrome tab. If it is unavailable, tell the user.")};
    settled = settleLocked(call, &change);
    if (!settled.result) {
      AcpCallState& c = recordLocked(call.ID);
      c.toolName = call.Name;
      c.inputHash = acpInputHash(call.Input);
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

AcpLedger::Settled AcpLedger::rememberRefusal(const std::string& turnID, const RouteCall& call,
                                              const RouteResult& refusal) {
  Settled settled;
  uint64_t change = 0;
  {
    std::lock_guard lk(mu_);
    if (turnID != state_.turnID) return {.result = staleRefusal()};
    settled = settleLocked(call, &change);
    if (!settled.result) {
      AcpCallState& c = recordLocked(call.ID);
      c.toolName = call.Name;
      c.inputHash = acpInputHash(call.Input);
      c.phase = "done";
      c.text = refusal.Text;
      c.outcome = refusal.Outcome;
      c.code = refusal.Code;
      c.isError = refusal.IsError;
      change = changedLocked();
      settled.result = refusal;
    }
  }
  if (change) settled.err = persist(change);
  return settled;
}

bool AcpLedger::inputDone(const std::string& inputID) {
  std::lock_guard lk(mu_);
  return state_.inputs.contains(inputID);
}

bool AcpLedger::inputBegun(const std::string& inputID) {
  std::lock_guard lk(mu_);
  return state_.begun.contains(inputID);
}

base::Error AcpLedger::markInputDone(const std::string& inputID) {
  uint64_t change;
  {
    std::lock_guard lk(mu_);
    state_.inputs[inputID] = true;
    changedInputs_.insert(inputID);
    change = changedLocked();
  }
  return persist(change);
}

base::Error AcpLedger::markInputBegun(const std::string& inputID) {
  uint64_t change;
  {
    std::lock_guard lk(mu_);
    if (state_.begun.contains(inputID)) return {};
    state_.begun[inputID] = true;
    changedBegun_.insert(inputID);
    change = changedLocked();
  }
  return persist(change);
}

std::vector<AcpPendingCall> AcpLedger::unreported() {
  std::lock_guard lk(mu_);
  std::vector<AcpPendingCall> out;
  for (const auto& [id, c] : state_.calls)
    if (!c.toolUseID.empty() && !c.reported) out.push_back({id, c});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.call.seq < b.call.seq; });
  return out;
}

std::function<std::string(std::string_view)> acpLedgerApprovals(std::shared_ptr<AcpLedger> ledger) {
  return [ledger = std::move(ledger)](std::string_view callID) -> std::string {
    if (!ledger) return "";
    auto c = ledger->call(std::string(callID));
    return c.decision == "allow" ? c.interactionID : std::string();
  };
}

// ---- The cache ----

void LocalState::setLog(AcpLedgerLog log) {
  std::lock_guard lk(mu_);
  log_ = std::move(log);
}

namespace {

// Applies the journal's complete lines in order onto the state read from
// text, when the journal builds on that text; stops at the first line that
// does not decode (a write the crash cut short). A journal that cannot be
// read or names another file adds nothing: the first write rewrites both.
void applyJournal(int dirfd, const std::string& path, std::string_view text, AcpLedgerState& s) {
  const std::string jname = base::fs::SplitPath(detail::ledgerJournalPath(path)).second;
  base::fs::File j(::openat(dirfd, jname.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), jname);
  if (!j.valid()) return;
  struct stat st {};
  if (::fstat(j.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto data = j.ReadAll(acpLedgerMaxBytes);
  if (!data) return;
  std::string_view rest = *data;
  auto nextLine = [&]() -> std::optional<std::string_view> {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return line;
  };
  auto header = nextLine();
  if (!header) return;
  auto h = json::Parse(*header, 1024);
  if (!h || !h->is_object() || !h->contains("base") || !(*h)["base"].is_string() ||
      (*h)["base"].get<std::string>() != hexOf(base::crypto::Sha256(text), 32))
    return;
  while (auto line = nextLine()) {
    AcpLedgerState d;
    if (decodeLedgerState(*line, d) || d.sessionID != s.sessionID || d.turnID != s.turnID) return;
    for (const auto& [k, on] : d.inputs)
      if (on) s.inputs[k] = true;
    for (const auto& [k, on] : d.begun)
      if (on) s.begun[k] = true;
    for (auto& [id, c] : d.calls) s.calls[id] = std::move(c);
    s.browserExistingProfile = s.browserExistingProfile || d.browserExistingProfile;
  }
}

// The state in the ledger file (with its journal), or none when there is no
// usable one. An unreadable file (or a folder failing its checks) is set
// aside.
base::Result<std::optional<AcpLedgerState>> loadLedger(const std::string& path, const std::string& sessionID,
                                                       const AcpLedgerLog& log) {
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
    AcpLedgerState s;
    if (auto err = decodeLedgerState(text, s)) {
      unreadable = err;
    } else if (!s.sessionID.empty() && s.sessionID != sessionID) {
      unreadable = base::New("it belongs to another session");
    } else {
      if (s.sessionID.empty()) s.sessionID = sessionID;
      applyJournal(fd.fd(), path, text, s);
      return std::optional<AcpLedgerState>(std::move(s));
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

base::Result<std::shared_ptr<AcpLedger>> LocalState::ledger(const std::string& path, const std::string& sessionID) {
  {
    std::lock_guard lk(mu_);
    if (auto it = ledgers_.find(path); it != ledgers_.end()) return it->second;
  }
  // The file is read under the file lock only: finding the ledgers already
  // open does not wait for it.
  std::lock_guard flk(fileMu_);
  AcpLedgerLog log;
  {
    std::lock_guard lk(mu_);
    if (auto it = ledgers_.find(path); it != ledgers_.end()) return it->second;  // loaded meanwhile
    log = log_;
  }
  // Locked before it is read, so that no other process writes it meanwhile.
  auto lock = TRY(lockLedger(path, sessionID, log));
  auto loaded = TRY(loadLedger(path, sessionID, log));
  auto l = std::make_shared<AcpLedger>(path, sessionID);
  l->lock_ = std::move(lock);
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

void LocalState::forgetLedgers(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  std::erase_if(ledgers_, [&](const auto& e) { return e.second->sessionID() == sessionID; });
}

void LocalState::dropLedgers(const std::string& sessionID) {
  std::set<std::string> paths;
  std::lock_guard flk(fileMu_);
  {
    std::lock_guard lk(mu_);
    for (auto it = ledgers_.begin(); it != ledgers_.end();) {
      if (it->second->sessionID() == sessionID) {
        paths.insert(it->first);
        it = ledgers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Every ledger object of the session, cached or not (a task may still hold
  // one the cache forgot), refuses writes from here on; its file goes once
  // no write is under way.
  for (const auto& held : unregisterLocks(sessionID)) {
    std::lock_guard dlk(held->mu);
    held->dropped = true;
    (void)detail::removeLedgerFile(held->ledgerPath);
    (void)detail::removeTurnsFile(held->lockPath);
    paths.erase(held->ledgerPath);
  }
  for (const auto& p : paths) (void)detail::removeLedgerFile(p);
}

namespace detail {
std::string ledgerJournalPath(const std::string& path) {
  constexpr std::string_view ext = ".json";
  if (path.ends_with(ext)) return path.substr(0, path.size() - ext.size()) + ".journal";
  return path + ".journal";
}

base::Error removeLedgerFile(const std::string& path) {
  auto err = removeTurnsFile(path);
  auto jerr = removeTurnsFile(ledgerJournalPath(path));
  // The lock file goes too while nobody holds it (a holder, this process's
  // own included, keeps it).
  auto [dir, name] = base::fs::SplitPath(path);
  if (auto fd = openTurnsDir(dir, false, nullptr, ""); fd && fd->valid()) {
    const std::string lockName = lockNameOf(name);
    base::fs::File l(::openat(fd->fd(), lockName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
                     lockName);
    if (l.valid() && ::flock(l.fd(), LOCK_EX | LOCK_NB) == 0) (void)::unlinkat(fd->fd(), lockName.c_str(), 0);
  }
  return err ? err : jerr;
}

base::Error removeTurnsFile(const std::string& path) {
  auto [dir, name] = base::fs::SplitPath(path);
  auto fd = TRY(openTurnsDir(dir, false, nullptr, ""));
  if (!fd.valid()) return {};
  if (::unlinkat(fd.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return sysErr("remove", path);
  return {};
}
}  // namespace detail

}  // namespace qevexecutor
