// Recycling session folders nobody needs any more: moved into ".recycle"
// below the root, marked in the database, then deleted.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "internal/files/sessions.h"
#include "internal/obs/redact.h"

namespace ostrel::files {

namespace {

bool zero(base::TimePoint t) { return t == base::TimePoint{}; }

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

base::TimePoint fromTimespec(const struct timespec& ts) {
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                               std::chrono::nanoseconds(ts.tv_nsec)));
}

bool notExist(const base::Error& err) { return base::Is(err, base::Errno(ENOENT)); }

// One entry met by a walk: its path below the walked folder and, for a
// regular file, its size and modification time. dir is the handle of the
// folder holding it.
struct walkEntry {
  const base::fs::ConfinedDir* dir = nullptr;
  std::string_view name;
  const std::string* rel = nullptr;
  mode_t type = 0;
  bool factsOK = false;
  struct stat st {};
};

// Folders deeper than this are not entered: every path below them is longer
// than the 512 bytes an output may have, and the walk's stack stays bounded.
constexpr int maxWalkDepth = 257;

// Walks dir depth first in name order without following links: folders are
// entered through no-follow handles below their parent's. Entries that cannot
// be read are passed over. visit returns false to end the walk.
void walk(const base::fs::ConfinedDir& dir, const std::string& prefix,
          const std::function<bool(const walkEntry&)>& visit, bool& stop, int depth = 1) {
  auto entries = dir.ReadDirSorted(".");
  if (!entries) return;
  for (const auto& e : *entries) {
    if (stop) return;
    std::string rel = prefix.empty() ? e.Name : prefix + "/" + e.Name;
    walkEntry w{.dir = &dir, .name = e.Name, .rel = &rel, .type = e.Type};
    // One name below an open folder, not followed: it cannot lead elsewhere.
    w.factsOK = ::fstatat(dir.fd(), e.Name.c_str(), &w.st, AT_SYMLINK_NOFOLLOW) == 0;
    if (w.factsOK) w.type = w.st.st_mode & S_IFMT;
    if (!visit(w)) {
      stop = true;
      return;
    }
    if (S_ISDIR(w.type) && depth < maxWalkDepth) {
      auto sub = dir.OpenDir(e.Name);
      if (sub) walk(*sub, rel, visit, stop, depth + 1);
    }
  }
}

}  // namespace

bool Sessions::isFolder(const std::string& id) {
  auto info = base::fs::Lstat(root_ + "/" + id);
  return info && info->IsDir();
}

base::TimePoint Sessions::latest(const std::string& id, base::TimePoint stored) {
  std::lock_guard lk(mu_);
  if (auto it = states_.find(id); it != states_.end() && it->second.lastActive > stored) return it->second.lastActive;
  return stored;
}

void Sessions::dropDigests(const std::string& id) {
  std::lock_guard lk(digestMu_);
  digests_.erase(id);
}

void Sessions::logRecycle(obs::Level l, const std::string& id, std::string_view result, std::string_view reason,
                          int64_t files, int64_t bytes, base::TimePoint start) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock().Now() - start).count();
  log_.Log(l, "session recycle",
           {{"event", "session_recycle"},
            {"session", id},
            {"result", result},
            {"reason", reason},
            {"files", files},
            {"bytes", bytes},
            {"ms", ms}});
}

void Sessions::recycleOnce(const base::Context& ctx) {
  if (root_.empty()) return;
  auto rows = o_.Store->SessionDirs(ctx);
  if (!rows) {
    log_.Warn("session list not read", {{"event", "session_recycle"}, {"err_kind", obs::ErrKind(rows.error())}});
    return;
  }
  std::map<std::string, base::TimePoint> known;
  // Every folder this system made has a row (Enter stores it first); an
  // id-like folder without one is someone else's and is never judged.
  std::set<std::string> ours;
  for (const auto& r : *rows) {
    ours.insert(r.ID);
    if (zero(r.RecycledAt) || r.RecycledAt == base::ZeroTime) known[r.ID] = r.LastActiveAt;
  }

  std::vector<base::fs::ConfinedDir::DirEntry> entries;
  base::fs::ConfinedDir root;
  if (auto opened = base::fs::ConfinedDir::OpenNoSymlinks(root_)) {
    root = std::move(*opened);
    auto list = root.ReadDirSorted(".");
    if (!list) {
      log_.Warn("session files root not read",
                {{"event", "session_recycle"}, {"err_kind", obs::ErrKind(list.error())}});
      return;
    }
    entries = std::move(*list);
  } else if (!notExist(opened.error())) {
    log_.Warn("session files root not read",
              {{"event", "session_recycle"}, {"err_kind", obs::ErrKind(opened.error())}});
    return;
  }

  std::set<std::string> seen;
  for (const auto& e : entries) {
    if (ctx.Done()) return;
    if (e.Name == RecycleDir || !usableSessionID(e.Name)) continue;
    seen.insert(e.Name);
    if (auto it = known.find(e.Name); it != known.end()) {
      recycleSession(ctx, e.Name, it->second);
      continue;
    }
    if (!ours.contains(e.Name)) continue;
    auto info = root.Lstat(e.Name);
    if (!info) continue;
    recycleSession(ctx, e.Name, fromTimespec(info->MTime));
  }

  for (const auto& [id, last] : known) {
    if (ctx.Done()) return;
    if (seen.contains(id)) continue;
    if (o_.Processes && o_.Processes->Running(id) != 0) continue;
    if (clock().Now() - latest(id, last) >= RecycleIdle) markGone(ctx, id);
  }
}

void Sessions::recycleSession(const base::Context& ctx, const std::string& id, base::TimePoint stored) {
  const base::TimePoint start = clock().Now();
  std::string moved;
  Decision d;
  int64_t files = 0, bytes = 0;
  {
    std::lock_guard seg(segment(id));
    if (!isFolder(id)) return;
    d = decide(ctx, id, latest(id, stored));
    if (!d.recycle) {
      logRecycle(obs::Level::Debug, id, "kept", d.reason, 0, 0, start);
      return;
    }
    std::tie(files, bytes) = dirStats(id);
    if (o_.Cleaner) {
      if (auto err = o_.Cleaner->CleanSession(ctx, id)) {
        logRecycle(obs::Level::Warn, id, "kept", "clean_failed", files, bytes, start);
        return;
      }
    }
    auto name = moveAway(id);
    if (!name) {
      logRecycle(obs::Level::Warn, id, "kept", "rename_failed", files, bytes, start);
      return;
    }
    moved = std::move(*name);
    {
      std::lock_guard lk(mu_);
      states_[id].recycledAt = clock().Now();
    }
    dropDigests(id);
    if (!o_.Store->MarkSessionDirRecycled(ctx, id, clock().Now())) (void)o_.Store->DeleteOutputUploads(ctx, id);
  }
  if (!moved.empty()) removeRecycled(moved);
  logRecycle(obs::Level::Info, id, "deleted", d.reason, files, bytes, start);
}

Sessions::Decision Sessions::decide(const base::Context& ctx, const std::string& id, base::TimePoint last) {
  if (o_.Processes && o_.Processes->Running(id) > 0) return {false, "running"};
  const auto idle = clock().Now() - last;
  if (idle >= RecycleCap) return {true, "cap"};
  if (idle < RecycleIdle) return {false, "active"};
  if (settled(ctx, id)) return {true, "settled"};
  return {false, "unsettled"};
}

bool Sessions::settled(const base::Context& ctx, const std::string& id) {
  auto root = base::fs::ConfinedDir::OpenNoSymlinks(root_);
  if (!root) return false;
  auto outputs = root->OpenDir(id + "/outputs");
  if (!outputs) return notExist(outputs.error());
  auto ledger = o_.Store->OutputUploads(ctx, id);
  if (!ledger) return false;

  bool ok = true;
  int count = 0;
  bool stop = false;
  walk(*outputs, "", [&](const walkEntry& e) {
    if (!S_ISREG(e.type)) return true;
    if (++count > SettledMaxFiles) {
      ok = false;
      return false;
    }
    if (!e.factsOK) return true;
    if (e.st.st_size == 0 || e.st.st_size > SettledMaxFileBytes || e.rel->size() > SettledMaxPathBytes) return true;
    auto want = ledger->find(pathKey(*e.rel));
    if (want == ledger->end()) {
      ok = false;
      return false;
    }
    auto got = fileDigest(*e.dir, e.name, id, *e.rel, FileFacts{e.st.st_size, e.st.st_mtim});
    if (!got || *got != want->second) {
      ok = false;
      return false;
    }
    return true;
  }, stop);
  return ok;
}

base::Result<std::string> Sessions::fileDigest(const base::fs::ConfinedDir& dir, std::string_view name,
                                               const std::string& id, const std::string& rel,
                                               const FileFacts& facts) {
  {
    std::lock_guard lk(digestMu_);
    if (auto s = digests_.find(id); s != digests_.end()) {
      if (auto f = s->second.find(rel);
          f != s->second.end() && f->second.size == facts.size && sameTime(f->second.mtime, facts.mtime))
        return f->second.digest;
    }
  }
  auto f = TRY(dir.OpenFile(name, O_RDONLY | O_NONBLOCK));
  auto info = TRY(f.Stat());
  if (!info.IsRegular()) return base::PathError("open", f.path(), base::fs::ErrNotRegular);
  base::crypto::Sha256Hasher h;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", f.path(), base::LastErrno());
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  auto d = h.Final();
  std::string digest =
      "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  std::lock_guard lk(digestMu_);
  digests_[id][rel] = CachedDigest{facts.size, facts.mtime, digest};
  return digest;
}

base::Result<std::string> Sessions::moveAway(const std::string& id) {
  auto root = base::fs::ConfinedDir::OpenNoSymlinks(root_);
  if (!root) {
    if (notExist(root.error())) return std::string();
    return root.error();
  }
  if (auto info = root->Lstat(id); !info) {
    if (notExist(info.error())) return std::string();
    return info.error();
  }
  if (auto err = root->Mkdir(RecycleDir, 0700); err && !base::Is(err, base::Errno(EEXIST))) return err;
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(clock().Now().time_since_epoch()).count();
  for (int n = 0; n < 100; ++n) {
    const std::string name = std::string(RecycleDir) + "/" + id + "-" + std::to_string(secs + n);
    auto taken = root->Lstat(name);
    if (taken || !notExist(taken.error())) continue;
    auto err = root->Rename(id, name, RENAME_NOREPLACE);
    if (!err) return name;
    // Taken between the look and the rename: the next name.
    if (base::Is(err, base::Errno(EEXIST))) continue;
    return err;
  }
  return ErrNoRecycleName;
}

void Sessions::removeRecycled(const std::string& name) {
  std::lock_guard lk(removeMu_);
  auto root = base::fs::ConfinedDir::OpenNoSymlinks(root_);
  if (!root) return;
  if (auto err = root->RemoveAll(name)) {
    log_.Warn("recycled session not fully deleted", {{"event", "session_recycle"}, {"err_kind", obs::ErrKind(err)}});
  }
}

void Sessions::recoverRecycled(const base::Context& ctx) {
  if (root_.empty()) return;
  auto root = base::fs::ConfinedDir::OpenNoSymlinks(root_);
  if (!root) return;
  auto entries = root->ReadDirSorted(RecycleDir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (ctx.Done()) return;
    removeRecycled(std::string(RecycleDir) + "/" + e.Name);
    std::string id = e.Name;
    if (auto dash = id.rfind('-'); dash != std::string::npos && dash > 0) id = id.substr(0, dash);
    if (usableSessionID(id)) markGone(ctx, id);
  }
}

void Sessions::markGone(const base::Context& ctx, const std::string& id) {
  std::lock_guard seg(segment(id));
  if (isFolder(id)) return;
  if (o_.Store->MarkSessionDirRecycled(ctx, id, clock().Now())) return;
  (void)o_.Store->DeleteOutputUploads(ctx, id);
  dropDigests(id);
}

std::pair<int64_t, int64_t> Sessions::dirStats(const std::string& id) {
  int64_t files = 0, bytes = 0;
  auto root = base::fs::ConfinedDir::OpenNoSymlinks(root_);
  if (!root) return {0, 0};
  auto dir = root->OpenDir(id);
  if (!dir) return {0, 0};
  int entries = 0;
  bool stop = false;
  walk(*dir, "", [&](const walkEntry& e) {
    if (++entries > StatsMaxEntries) return false;
    if (S_ISREG(e.type)) {
      ++files;
      if (e.factsOK) bytes += e.st.st_size;
    }
    return true;
  }, stop);
  return {files, bytes};
}

}  // namespace ostrel::files
