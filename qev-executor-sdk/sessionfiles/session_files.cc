#include "qev-executor-sdk/sessionfiles/session_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/sync.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/daemon.h"
#include "qev-executor-sdk/channel/tables.h"
#include "qev-executor-sdk/core/mounts.h"

namespace qevexecutor {

namespace {

bool safeSessionID(const std::string& id) { return RE2::FullMatch(id, *StartupTables().SessionIDPattern); }

}  // namespace

base::Result<std::unique_ptr<SessionFiles>> NewSessionFiles(SessionFilesOptions opts) {
  return SessionFiles::New(std::move(opts));
}

SessionFiles::SessionFiles(SessionFilesOptions opts) : opts_(std::move(opts)) {}
SessionFiles::~SessionFiles() = default;

base::Result<std::unique_ptr<SessionFiles>> SessionFiles::New(SessionFilesOptions opts) {
  if (opts.Root.empty() || opts.Root.front() != '/') {
    return base::New("qevexecutor: SessionFilesOptions.Root must be an absolute, expanded path, got " +
                     base::Quote(opts.Root));
  }
  std::unique_ptr<SessionFiles> m(new SessionFiles(std::move(opts)));
  m->root_ = base::fs::CleanPath(m->opts_.Root);  // absolute (checked above)
  if (m->opts_.MaxOutputBytes >= 1 && m->opts_.MaxOutputBytes <= maxSessionFileBytes)
    m->maxOutputBytes_ = m->opts_.MaxOutputBytes;
  if (auto err = base::fs::MkdirAll(m->root_, 0700))
    return base::Wrap(err, "qevexecutor: create session files root");
  return m;
}

std::pair<std::string, std::string> SessionFiles::Dirs(std::string_view sessionID) const {
  std::string dir = root_ + "/" + std::string(sessionID);
  return {dir + "/uploads", dir + "/outputs"};
}

std::string SessionFiles::MemoryDir(std::string_view sessionID) const {
  return root_ + "/" + std::string(sessionID) + "/memory";
}

void SessionFiles::log(std::string_view level, std::string message, const base::Error& err) const {
  if (opts_.OnLog) opts_.OnLog(LogEvent{.Level = std::string(level), .Message = std::move(message), .Err = err});
}

// ---- The session table ----

std::shared_ptr<SessionFiles::FileSession> SessionFiles::session(const std::string& id) {
  std::lock_guard lk(mu_);
  auto& slot = sessions_[id];
  if (slot) {
    // A record judged idle stays in the table until the release removes it;
    // it is never handed out again. try_lock cannot wait: the judge holds
    // the session lock only briefly, and a holder that is not the judge
    // means the record is in use, so not released.
    bool released = false;
    if (slot->mu.try_lock()) {
      released = slot->released;
      slot->mu.unlock();
    }
    if (!released) return slot;
  }
  slot = std::make_shared<FileSession>(id);
  return slot;
}

std::shared_ptr<SessionFiles::FileSession> SessionFiles::lookup(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<SessionFiles::FileSession> SessionFiles::lockSession(const std::string& id) {
  for (;;) {
    auto s = session(id);
    s->mu.lock();
    if (!s->released) return s;
    s->mu.unlock();
  }
}

bool SessionFiles::Holds(const std::string& sessionID) const { return lookup(sessionID) != nullptr; }

int SessionFiles::Running(const std::string& sessionID) const {
  std::lock_guard lk(mu_);
  auto it = running_.find(sessionID);
  return it == running_.end() ? 0 : it->second;
}

size_t SessionFiles::VerifiedUploads(const std::string& sessionID) const {
  auto s = lookup(sessionID);
  if (!s) return 0;
  std::lock_guard lk(s->mu);
  return s->mounts.size();
}

void SessionFiles::ProcessStarted(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  ++running_[sessionID];
}

void SessionFiles::ProcessEnded(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  auto it = running_.find(sessionID);
  if (it == running_.end()) return;
  if (--it->second < 1) running_.erase(it);
}

// ---- Loading ----

base::Error SessionFiles::Prepare(const base::Context& ctx, std::shared_ptr<Client> client,
                                  const std::string& sessionID, const std::string& processID) {
  {
    std::lock_guard lk(startedMu_);
    if (started_.contains(processID)) return {};
  }
  if (!safeSessionID(sessionID))
    return base::New(fmt::format("agent session id {} is not a safe directory name", base::Quote(sessionID)));
  if (auto err = load(ctx, std::move(client), sessionID, processID, /*sync=*/false)) return err;
  std::lock_guard lk(startedMu_);
  started_.insert(processID);
  return {};
}

base::Error SessionFiles::SyncSession(const base::Context& ctx, std::shared_ptr<Client> client,
                                      const std::string& sessionID, const std::string& downloadToken) {
  if (!safeSessionID(sessionID))
    return base::New(fmt::format("agent session id {} is not a safe directory name", base::Quote(sessionID)));
  if (downloadToken.empty()) return base::New("session_files.sync needs a download_token");
  return load(ctx, std::move(client), sessionID, downloadToken, /*sync=*/true);
}

base::Result<SessionFilesManifest> SessionFiles::loadManifest(const base::Context& ctx, Client& client,
                                                              const std::string& anchor) const {
  SessionFilesManifest m;
  const std::string route = "/processes/" + EscapePathSegment(anchor) + "/session-files";
  if (auto err = client.daemon().JSON(ctx, route, maxSessionManifestBytes, m))
    return base::Wrap(err, "load session files");
  return m;
}

base::Error SessionFiles::load(const base::Context& parent, std::shared_ptr<Client> client,
                               const std::string& sessionID, const std::string& anchor, bool sync) {
  if (!client) return base::New("qevexecutor: session files need a client");
  auto [ctx, cancel] = base::WithTimeout(parent, sessionFilesLoadTimeout, clock());
  auto s = lockSession(sessionID);
  s->mu.AssertHeld();
  std::lock_guard lk(s->mu, std::adopt_lock);
  if (!sync) setAnchor(*s, client, anchor, clock().Now());
  s->lastActive = clock().Now();
  if (auto err = unparkMemoryLocked(*s)) log(LogWarn, "parked memory bases of " + sessionID + " not read", err);
  // Changes of earlier processes reach the platform before the mirror is
  // refreshed, under the anchor this call was given.
  (void)writeBackMemoryLocked(ctx, *s, client, anchor, /*force=*/true);

  auto m = loadManifest(ctx, *client, anchor);
  if (!m) return m.error();
  if (m->SessionID != sessionID)
    return base::New(fmt::format("session files belong to {}, not {}", base::Quote(m->SessionID),
                                 base::Quote(sessionID)));
  if (sync) setAnchor(*s, client, anchor, clock().Now());

  if (opts_.Mounter) {
    if (sync && s->mountedAt != base::TimePoint{}) return mountLocked(ctx, *s, *m, /*memoryOnly=*/true);
    if (auto err = sessionDirs(*s)) return err;
    if (auto err = mountLocked(ctx, *s, *m, /*memoryOnly=*/false)) return err;
    if (s->mountedAt == base::TimePoint{}) s->mountedAt = clock().Now();
    s->mounted = true;
    return {};
  }
  if (auto err = sessionDirs(*s)) return err;
  if (auto err = syncLocked(ctx, *s, m->Files)) return err;
  auto owner = memoryOwner(sessionID);
  if (!owner) return owner.error();
  if (auto err = syncMemoryLocked(ctx, *s, client, anchor, *m, *owner)) return sync ? err : base::Wrap(err, "memory");
  return {};
}

void SessionFiles::setAnchor(FileSession& s, std::shared_ptr<Client> client, const std::string& anchor,
                             base::TimePoint at) {
  std::lock_guard alk(s.anchorMu);
  s.client = std::move(client);
  s.anchor = anchor;
  s.anchoredAt = at;
  s.anchorExpired = false;
  s.renewBackoff.Reset();
  s.renewAfter = {};
}

base::Result<std::optional<RunAs>> SessionFiles::memoryOwner(const std::string& sessionID) const {
  if (!opts_.RunAs) return std::optional<RunAs>();
  return opts_.RunAs(sessionID);
}

// ---- Folders ----

base::Result<base::fs::ConfinedDir> SessionFiles::openSessionChild(const std::string& sessionID,
                                                                   std::string_view name) const {
  auto root = TRY(openRootDir(root_));
  auto dir = TRY(openChildRoot(root, sessionID));
  return openChildRoot(dir, name);
}

base::Error SessionFiles::sessionDirs(FileSession& s) {
  // Every step is opened without following a link and re-checked by device
  // and inode, with or without a run-as account: a folder swapped for a link
  // would let the prune delete, and the scan upload, files elsewhere.
  if (auto err = base::fs::MkdirAll(root_, 0700)) return err;
  auto root = TRY(openRootDir(root_));
  auto mk = [](const base::fs::ConfinedDir& d, const std::string& name) -> base::Error {
    if (auto err = d.Mkdir(name, 0755); err && !base::Is(err, base::Errno(EEXIST))) return err;
    return {};
  };
  if (auto err = mk(root, s.id)) return err;
  auto dir = openChildRoot(root, s.id);
  if (!dir) return base::Wrap(dir.error(), "session files");
  for (const char* name : {"uploads", "outputs"}) {
    if (auto err = mk(*dir, name)) return err;
  }
  auto uploads = openChildRoot(*dir, "uploads");
  if (!uploads) return base::Wrap(uploads.error(), "session files");
  auto outputs = openChildRoot(*dir, "outputs");
  if (!outputs) return base::Wrap(outputs.error(), "session files");

  if (!opts_.RunAs) return {};
  auto account = opts_.RunAs(s.id);
  if (!account) return account.error();
  if (!*account) return {};
  if (auto err = dir->Chown(".", ::geteuid(), (*account)->GID))
    return base::Wrap(err, "session files: hand the session directory to the session's group");
  if (auto err = dir->Chmod(".", 0750))
    return base::Wrap(err, "session files: hand the session directory to the session's group");
  if (auto err = outputs->Chown(".", (*account)->UID, (*account)->GID))
    return base::Wrap(err, "session files: hand outputs to the session's user");
  if (auto err = outputs->Chmod(".", 0700)) return base::Wrap(err, "session files: hand outputs to the session's user");
  return {};
}

// ---- Activity and release ----

std::vector<std::shared_ptr<SessionFiles::FileSession>> SessionFiles::active(const base::Context& ctx,
                                                                             base::TimePoint cutoff) {
  // Judged on a snapshot: no session lock is ever waited for under the
  // manager lock, and a session whose lock is held (a load, scan or
  // write-back running) is in use and kept.
  std::vector<std::pair<std::string, std::shared_ptr<FileSession>>> snapshot;
  std::map<std::string, int> running;
  {
    std::lock_guard lk(mu_);
    snapshot.assign(sessions_.begin(), sessions_.end());
    running = running_;
  }
  const auto now = clock().Now();
  std::vector<std::shared_ptr<FileSession>> kept, idle;
  for (auto& [id, s] : snapshot) {
    if (!s->mu.try_lock()) {
      kept.push_back(s);
      continue;
    }
    std::lock_guard lk(s->mu, std::adopt_lock);
    if (s->released) continue;
    const auto last = s->lastActive;
    bool busy = running.contains(id);
    if (!busy && s->client) {
      auto ids = s->client->ActiveSessions();
      busy = std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    const bool mounted = s->mountedAt != base::TimePoint{};
    if (busy && mounted) s->lastActive = now;
    if (last < cutoff && !(busy && mounted)) {
      s->released = true;
      idle.push_back(s);
    } else {
      kept.push_back(s);
    }
  }
  if (!idle.empty()) {
    std::lock_guard lk(mu_);
    for (auto& s : idle) {
      auto it = sessions_.find(s->id);
      if (it != sessions_.end() && it->second == s) sessions_.erase(it);
    }
  }
  for (auto& s : idle) finalFlush(ctx, *s, /*park=*/true);
  return kept;
}

void SessionFiles::finalFlush(const base::Context& parent, FileSession& s, bool park) {
  auto [ctx, cancel] = park ? base::WithTimeout(base::WithoutCancel(parent), sessionFilesFlushTimeout, clock())
                            : base::WithCancel(parent);
  // The waits for a lock a load holds end with ctx.
  (void)scan(ctx, s, /*force=*/true, &ctx);
  if (s.mu.Lock(ctx)) {
    std::lock_guard lk(s.mu, std::adopt_lock);
    (void)writeBackMemory(ctx, s, /*force=*/true);
  }
  unmount(s);
  if (park) {
    std::lock_guard lk(s.mu);
    if (auto err = parkMemoryLocked(s)) log(LogWarn, "memory bases of " + s.id + " not parked", err);
  }
}

void SessionFiles::Tick(const base::Context& ctx) {
  auto sessions = active(ctx, clock().Now() - sessionFilesIdle);
  for (auto& s : sessions) {
    if (ctx.Done()) break;
    // A session whose lock a slow load holds is passed over this tick.
    (void)scan(ctx, *s, /*force=*/false, /*wait=*/nullptr);
    if (s->mu.try_lock()) {
      std::lock_guard lk(s->mu, std::adopt_lock);
      (void)writeBackMemory(ctx, *s, /*force=*/false);
    }
  }
  if (opts_.Mounter) renewAnchors(ctx, sessions);
}

void SessionFiles::Run(const base::Context& ctx) {
  base::Timer ticker(sessionFilesTick, clock());
  for (;;) {
    auto w = base::WaitAny(ctx, {base::Case(ticker)});
    if (!w) break;
    Tick(ctx);
    ticker.Reset(sessionFilesTick);
  }
  auto [stopCtx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), sessionFilesStopTimeout, clock());
  for (auto& s : active(stopCtx, base::TimePoint::min())) finalFlush(stopCtx, *s, /*park=*/false);
  ticker.Stop();
}

}  // namespace qevexecutor
