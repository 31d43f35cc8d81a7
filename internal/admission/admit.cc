// Admission decisions: the metadata test, the grant of a session (cache,
// segment lock, session context, verification, bind), the folder, the
// confirmation of a restricted folder, escalations and the decision log.
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "base/net/http.h"
#include "internal/admission/admitter.h"
#include "internal/admission/refusals.h"
#include "internal/confirm/gate.h"
#include "internal/obs/redact.h"
#include "internal/store/db.h"
#include "qev-executor-sdk/channel/daemon.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::admission {

namespace {

bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$
bool validSessionID(std::string_view s) {
  if (s.empty() || s.size() > 128 || !idChar(s[0])) return false;
  for (char c : s.substr(1))
    if (!idChar(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// What of a request's process id may reach the log: ids of the platform's
// form (letters, digits, "_", ".", ":", "-", at most 256 bytes), else
// "invalid"; an empty id stays empty.
std::string loggedProcess(std::string_view p) {
  if (p.empty()) return {};
  if (p.size() > 256 || !idChar(p[0])) return "invalid";
  for (char c : p)
    if (!idChar(c) && c != '_' && c != '.' && c != ':' && c != '-') return "invalid";
  return std::string(p);
}

std::string kindWord(const base::Error& err) { return std::string(obs::ErrKind(err)); }

// FNV-1a, 32 bits.
uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// A failed workspace lookup worth one more try.
bool retrySessionLookup(const base::Error& err) {
  if (const auto* d = base::As<qevexecutor::DaemonHTTPError>(err)) return d->StatusCode == 408 || d->StatusCode >= 500;
  return base::IsTimeout(err);
}

}  // namespace

Admitter::Admitter(Options o)
    : o_(std::move(o)),
      verifier_(o_.Keys, o_.Local, o_.Clock ? o_.Clock : &base::RealClock()),
      clock_(o_.Clock ? o_.Clock : &base::RealClock()),
      log_(o_.Log ? *o_.Log : obs::Logger()),
      haveLog_(o_.Log != nullptr),
      foldCase_(foldCaseFor(o_.Platform)) {}

Admitter::~Admitter() = default;

base::Result<std::unique_ptr<Admitter>> Admitter::New(Options o) {
  if (!o.Contexts || !o.Keys || !o.Local || !o.Store) return ErrOptions;
  return std::unique_ptr<Admitter>(new Admitter(std::move(o)));
}

base::Mutex& Admitter::segFor(std::string_view id) { return seg_[fnv1a(id) % segments]; }

// ---- The grant cache ----

bool Admitter::cached(std::string_view id, Grant& out) {
  std::lock_guard lk(cmu_);
  auto it = cache_.find(std::string(id));
  if (it == cache_.end()) return false;
  const Grant& g = it->second->grant;
  PairedIDs p = o_.Local->Paired();
  if (clock_->Now() < g.Expiry && p.Paired && p.OwnerUserID == g.Subject && p.MachineID == g.Machine) {
    lru_.splice(lru_.begin(), lru_, it->second);
    out = g;
    return true;
  }
  lru_.erase(it->second);
  cache_.erase(it);
  return false;
}

void Admitter::remember(std::string_view id, const Grant& g) {
  std::lock_guard lk(cmu_);
  std::string key(id);
  if (auto it = cache_.find(key); it != cache_.end()) {
    it->second->grant = g;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.push_front(CacheEntry{key, g});
  cache_[key] = lru_.begin();
  while (lru_.size() > cacheMax) {
    cache_.erase(lru_.back().id);
    lru_.pop_back();
  }
}

// ---- Session contexts ----

base::Result<qevexecutor::SessionContext> Admitter::lookupOnce(const base::Context& ctx, std::string_view id,
                                                               int attempt, bool logAlways, base::Duration limit,
                                                               bool& retry) {
  auto trace = std::make_shared<base::http::Trace>();
  auto [lctx, cancel] = base::WithTimeout(base::http::WithTrace(ctx, trace), limit, *clock_);
  auto began = clock_->Now();
  auto sc = o_.Contexts->SessionContextByID(lctx, id);
  cancel();
  base::Error err = sc ? base::Error() : sc.error();
  retry = err && retrySessionLookup(err);
  if (haveLog_ && (logAlways || retry)) {
    auto ms = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - began).count());
    log_.Info("workspace session lookup", {{"event", "workspace_session_lookup"},
                                           {"attempt", attempt},
                                           {"http_phase", base::http::PhaseWord(trace->Current())},
                                           {"elapsed_ms", static_cast<int64_t>(ms)},
                                           {"ok", !err},
                                           {"cause", err ? kindWord(err) : std::string("other")}});
  }
  return sc;
}

base::Result<qevexecutor::SessionContext> Admitter::sessionContext(const base::Context& ctx, Kind kind,
                                                                   const ProcessContext& pc, std::string_view id) {
  if (kind == KindCommand) {
    auto [lctx, cancel] = base::WithTimeout(ctx, contextTimeout, *clock_);
    auto sc = o_.Contexts->SessionContext(lctx, pc.ProcessID);
    cancel();
    return sc;
  }
  if (kind == KindWorkspaceFile) {
    bool retry = false;
    auto sc = lookupOnce(ctx, id, 1, false, contextTimeout, retry);
    if (sc || ctx.Done() || !retry) return sc;
    return lookupOnce(ctx, id, 2, true, workspaceContextRetryTimeout, retry);
  }
  auto [lctx, cancel] = base::WithTimeout(ctx, contextTimeout, *clock_);
  auto sc = o_.Contexts->SessionContextByID(lctx, id);
  cancel();
  return sc;
}

// ---- The grant of a session ----

base::Result<Grant> Admitter::grantFor(const base::Context& ctx, Kind kind, const ProcessContext& pc,
                                       std::string_view id, Record& rec, bool refresh) {
  auto refuse = [&](std::string_view cause) {
    rec.cause = std::string(cause);
    return refuseCause(cause);
  };
  auto revoked = o_.Store->SessionRevoked(ctx, id);
  if (!revoked) return std::unexpected(revoked.error());
  if (*revoked) return refuse(CauseSessionRevoked);

  Grant g;
  auto hit = [&] {
    rec.ownerMatch = true;
    rec.machineMatch = true;
  };
  if (!refresh && cached(id, g)) {
    hit();
    return g;
  }
  std::lock_guard seg(segFor(id));
  if (!refresh && cached(id, g)) {
    hit();
    return g;
  }

  auto sc = sessionContext(ctx, kind, pc, id);
  if (!sc) {
    if (base::Is(sc.error(), qevexecutor::ErrSessionContextNotFound)) return refuse(CauseNoSessionContext);
    rec.cause = "context_" + kindWord(sc.error());
    return NewTransient("session context", sc.error());
  }
  if (sc->ID != id) return refuse(CauseNoSessionContext);

  PairedIDs p = o_.Local->Paired();
  if (p.Paired) {
    bool match = !sc->EnvironmentID.empty() && sc->EnvironmentID == p.MachineID;
    rec.envMatch = match;
    if (!match) return refuse(CauseEnvMismatch);
  }

  Metadata md(sc->Metadata.begin(), sc->Metadata.end());
  std::string_view token;
  if (auto it = md.find(MetaGrant); it != md.end()) token = it->second;
  base::Result<Grant> v = [&] {
    auto [vctx, cancel] = base::WithTimeout(ctx, contextTimeout, *clock_);
    auto r = verifier_.Verify(vctx, token);
    cancel();
    return r;
  }();
  if (!v) {
    std::string cause = GrantCause(v.error());
    if (cause.empty()) {
      rec.cause = "keys_" + kindWord(v.error());
      return NewTransient("grant keys", v.error());
    }
    if (cause == CauseOwnerMismatch) rec.ownerMatch = false;
    if (cause == CauseMachineMismatch) {
      rec.ownerMatch = true;
      rec.machineMatch = false;
    }
    return refuse(cause);
  }
  g = std::move(*v);
  rec.ownerMatch = true;
  rec.machineMatch = true;
  rec.kid = g.KeyID;
  rec.jti = g.JTI;
  rec.ref = g.Ref;

  if (ResolveSpace(g, md)) return refuse(CauseSpaceMismatch);

  base::Error err = [&] {
    auto [sctx, cancel] = base::WithTimeout(ctx, storeTimeout, *clock_);
    auto e = o_.Store->BindGrantInSpace(sctx, g.JTI, id, g.Ref, g.Space.ID, g.Expiry);
    cancel();
    return e;
  }();
  if (err) {
    if (base::Is(err, store::ErrConflict)) return refuse(CauseGrantReused);
    rec.cause = "store_" + kindWord(err);
    return NewTransient("state database", err);
  }
  remember(id, g);
  return g;
}

// ---- The folder ----

base::Result<Session> Admitter::openFolder(const base::Context& ctx, Kind kind, const ProcessContext& pc,
                                           std::string_view id, const Grant& g, Record& rec) {
  auto unavailable = [&](std::string_view cause) {
    rec.cause = std::string(cause);
    return workspaceUnavailable(g.Ref);
  };
  base::Result<store::Folder> row = [&] {
    auto [sctx, cancel] = base::WithTimeout(ctx, storeTimeout, *clock_);
    auto r = o_.Store->FolderByRef(sctx, g.Ref);
    cancel();
    return r;
  }();
  if (!row) {
    if (!base::Is(row.error(), store::ErrNotFound)) {
      rec.cause = "store_" + kindWord(row.error());
      return NewTransient("state database", row.error());
    }
    row = taskFolder(ctx, rec, g);
    if (!row) return std::unexpected(row.error());
  }
  PairedIDs p = o_.Local->Paired();
  if (p.OwnerUserID.empty() || p.OwnerUserID != row->OwnerUserID) return unavailable("folder_owner");
  if (row->SpaceID != g.Space.ID) return unavailable("folder_space");
  if (row->State != store::FolderActive) return unavailable("folder_removed");
  if (row->Trust != store::FolderTrusted && row->Trust != store::FolderRestricted) return unavailable("folder_revoked");

  std::string root = row->Scope == store::ScopeTask ? openTaskDir(*row) : locateFolder(ctx, rec, *row);
  if (root.empty() || root[0] != '/') return unavailable(root.empty() ? "folder_unavailable" : root);

  Session s;
  s.AgentSessionID = std::string(id);
  s.ProcessID = pc.ProcessID;
  s.Grant = g;
  s.Folder = Folder{g.Ref, root, row->Mode, row->Trust};
  if (g.Mode == "full") {
    if (!o_.FullAccessAllowed || !o_.FullAccessAllowed()) {
      rec.cause = std::string(CauseFullAccessNotAllowed);
      return refuseCause(CauseFullAccessNotAllowed);
    }
    s.Writable = true;
    s.FullAccess = true;
  } else {
    s.Writable = g.Mode == "rw" && row->Mode == "rw";
  }

  if (row->Trust == store::FolderRestricted && runsCommand(kind)) {
    rec.cause = std::string(CauseFolderNotTrusted);
    if (!o_.LocalConfirmation || !o_.Confirm) return refuseCause(CauseFolderNotTrusted);
    confirm::Request req{.AgentSessionID = std::string(id),
                         .ProcessID = pc.ProcessID,
                         .Kind = std::string(confirm::KindFolderTrust),
                         .Op = std::string(confirm::OpRun),
                         .Target = g.Ref,
                         .FolderRef = g.Ref,
                         .Cause = std::string(CauseFolderNotTrusted)};
    auto [gctx, cancel] = base::WithTimeout(ctx, storeTimeout, *clock_);
    auto res = o_.Confirm->Check(gctx, req);
    cancel();
    if (res.Err) {
      rec.cause = "store_" + kindWord(res.Err);
      return NewTransient("state database", res.Err);
    }
    rec.cause = "folder_not_trusted_" + std::string(confirm::String(res.Outcome));
    if (res.Outcome != confirm::Outcome::Allowed) return confirmRefused(res.Outcome, "Running commands in this folder");
    s.Folder.Trust = std::string(store::FolderTrusted);
  }

  if (s.FullAccess && runsCommand(kind))
    log_.Info("full access", {{"event", "admission"},
                              {"full_access", true},
                              {"session", s.AgentSessionID},
                              {"session_id", s.AgentSessionID},
                              {"jti", g.JTI},
                              {"grant.jti_hash", obs::JTIHash(g.JTI)}});
  return s;
}

// ---- Entry points ----

base::Result<Session> Admitter::admitCloud(const base::Context& ctx, Kind kind, const ProcessContext& pc,
                                           bool refresh) {
  auto start = clock_->Now();
  Record rec;
  base::Result<Session> res = [&]() -> base::Result<Session> {
    auto refuse = [&](std::string_view cause) {
      rec.cause = std::string(cause);
      return refuseCause(cause);
    };
    if (pc.Meta.contains("initiator")) return refuse(CausePlatformProcess);
    std::string id = pc.AgentSessionID;
    if (auto it = pc.Meta.find("agent_session_id"); it != pc.Meta.end()) {
      if (id.empty()) id = it->second;
      else if (id != it->second) return refuse(CauseNoAgentSession);
    }
    if (!validSessionID(id)) return refuse(CauseNoAgentSession);
    auto g = grantFor(ctx, kind, pc, id, rec, refresh);
    if (!g) return std::unexpected(g.error());
    rec.kid = g->KeyID;
    rec.jti = g->JTI;
    rec.ref = g->Ref;
    return openFolder(ctx, kind, pc, id, *g, rec);
  }();
  logResult(kind, pc, rec, res ? base::Error() : res.error(), start);
  return res;
}

base::Result<Session> Admitter::admitLocal(const base::Context& ctx, Kind kind, const ProcessContext& pc) {
  auto start = clock_->Now();
  Record rec;
  rec.local = true;
  base::Result<Session> res = [&]() -> base::Result<Session> {
    std::string id = pc.AgentSessionID.empty() ? pc.SessionID : pc.AgentSessionID;
    if (!validSessionID(id) || (kind == KindBrain && pc.ProcessID.empty())) {
      rec.cause = std::string(CauseNoAgentSession);
      return refuseCause(CauseNoAgentSession);
    }
    auto g = grantFor(ctx, kind, pc, id, rec, false);
    if (!g) return std::unexpected(g.error());
    rec.kid = g->KeyID;
    rec.jti = g->JTI;
    rec.ref = g->Ref;
    return openFolder(ctx, kind, pc, id, *g, rec);
  }();
  if (!res || (kind != KindBrainFile && kind != KindComputerUse))
    logResult(kind, pc, rec, res ? base::Error() : res.error(), start);
  return res;
}

base::Result<Session> Admitter::Admit(const base::Context& ctx, Kind kind, const ProcessContext& pc) {
  return admitCloud(ctx, kind, pc, false);
}

base::Result<Session> Admitter::RecheckCommand(const base::Context& ctx, const ProcessContext& pc) {
  return admitCloud(ctx, KindCommand, pc, true);
}

base::Result<Session> Admitter::AdmitTurn(const base::Context& ctx, std::string_view sessionID) {
  ProcessContext pc{.SessionID = std::string(sessionID), .AgentSessionID = std::string(sessionID)};
  return admitLocal(ctx, KindTurn, pc);
}

base::Result<Session> Admitter::AdmitBrain(const base::Context& ctx, const ProcessContext& pc) {
  return admitLocal(ctx, KindBrain, pc);
}

base::Result<Session> Admitter::AdmitBrainFile(const base::Context& ctx, std::string_view agentSessionID) {
  ProcessContext pc{.SessionID = std::string(agentSessionID), .AgentSessionID = std::string(agentSessionID)};
  return admitLocal(ctx, KindBrainFile, pc);
}

base::Result<Session> Admitter::AdmitComputerUse(const base::Context& ctx, std::string_view sessionID) {
  ProcessContext pc{.SessionID = std::string(sessionID), .AgentSessionID = std::string(sessionID)};
  return admitLocal(ctx, KindComputerUse, pc);
}

base::Result<MCPScope> Admitter::VerifyMCP(const base::Context& ctx, std::string_view sessionID,
                                           const Metadata& md) {
  return verifier_.VerifyMCP(ctx, sessionID, md);
}

base::Result<MCPScope> VerifyMCP(Admitter* a, const base::Context& ctx, std::string_view sessionID,
                                 const Metadata& md) {
  if (!a) return NewGrantError(CauseGrantInvalid);
  return a->VerifyMCP(ctx, sessionID, md);
}

// ---- Escalation ----

base::Error Admitter::Escalate(const base::Context& ctx, const Session* s, const Escalation& e) {
  bool validCause = e.Cause == "outside_folder" || e.Cause == "protected_path" || e.Cause == "additional_permissions";
  if (!o_.LocalConfirmation || !o_.Confirm || !s || e.Target.empty() || !validCause ||
      (e.Op != confirm::OpRead && e.Op != confirm::OpWrite))
    return workspaceBoundary("The request leaves the session folder");
  confirm::Request req{.AgentSessionID = s->AgentSessionID,
                       .ProcessID = s->ProcessID,
                       .Kind = std::string(confirm::KindPathAccess),
                       .Op = e.Op,
                       .Target = e.Target,
                       .FolderRef = s->Folder.Ref,
                       .Cause = e.Cause};
  auto [gctx, cancel] = base::WithTimeout(ctx, storeTimeout, *clock_);
  auto res = o_.Confirm->Check(gctx, req);
  cancel();
  if (res.Err) {
    log_.Warn("escalation", {{"event", "escalate"},
                             {"session", s->AgentSessionID},
                             {"result", "transient"},
                             {"cause", kindWord(res.Err)}});
    return NewTransient("state database", res.Err);
  }
  log_.Info("escalation", {{"event", "escalate"},
                           {"session", s->AgentSessionID},
                           {"op", e.Op},
                           {"cause", e.Cause},
                           {"result", confirm::String(res.Outcome)}});
  if (res.Outcome == confirm::Outcome::Allowed) return {};
  return confirmRefused(res.Outcome, "This step");
}

// ---- The decision log ----

void Admitter::logResult(Kind kind, const ProcessContext& pc, const Record& rec, const base::Error& err,
                         base::TimePoint start) {
  std::string session = validSessionID(pc.AgentSessionID) ? pc.AgentSessionID : "invalid";
  std::string result = "ok";
  if (err) {
    result = reasonOf(err);
    if (result.empty()) result = "transient";
  }
  std::vector<obs::Attr> a{{"event", "admission"},
                           {"kind", KindWord(kind)},
                           {"session", session},
                           {"session_id", session},
                           {"process", loggedProcess(pc.ProcessID)},
                           {"result", result}};
  if (!rec.cause.empty()) a.push_back({"cause", rec.cause});
  if (!rec.ref.empty()) a.push_back({"ref", rec.ref});
  if (!rec.kid.empty()) a.push_back({"kid", rec.kid});
  if (!rec.jti.empty()) {
    a.push_back({"grant", obs::Ref(rec.jti)});
    a.push_back({"grant.jti_hash", obs::JTIHash(rec.jti)});
  }
  if (rec.ownerMatch) a.push_back({"owner_match", *rec.ownerMatch});
  if (rec.machineMatch) a.push_back({"machine_match", *rec.machineMatch});
  if (rec.envMatch) a.push_back({"env_match", *rec.envMatch});
  if (rec.folderMoved) a.push_back({"folder_moved", true});
  if (rec.local) a.push_back({"local", true});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - start).count();
  a.push_back({"ms", static_cast<int64_t>(ms)});
  log_.Log(err ? obs::Level::Warn : obs::Level::Info, "admission", std::move(a));
}

}  // namespace ostrel::admission
