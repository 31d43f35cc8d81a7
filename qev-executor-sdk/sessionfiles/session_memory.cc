// The memory mirror: a session's materialized memory stores, one folder per
// store under <root>/<id>/memory, downloaded by digest and vouched for by
// the marker file, which is written last.
#include "qev-executor-sdk/sessionfiles/session_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/daemon.h"
#include "qev-executor-sdk/core/core.h"
#include "qev-executor-sdk/core/memory_marker.h"
#include "qev-executor-sdk/core/mounts.h"

namespace qevexecutor {

namespace fs = base::fs;

namespace {

bool isNotExist(const base::Error& err) { return base::Is(err, base::Errno(ENOENT)); }

// A name for a temporary file that no other writer in the folder picks.
std::string tempName(std::string_view prefix) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::string(prefix) + std::to_string(ns);
}

class memoryView final : public SessionFilesView {
 public:
  explicit memoryView(std::shared_ptr<SessionFiles> files) : files_(std::move(files)) {}
  bool mirrorsMemory(std::string_view sessionID) override { return files_->MirrorsMemory(std::string(sessionID)); }
  std::string MemoryDir(std::string_view sessionID) override { return files_->MemoryDir(sessionID); }

 private:
  std::shared_ptr<SessionFiles> files_;
};

}  // namespace

// ---- Records ----

base::Error DecodeJSON(const base::json::Value& v, SessionMemoryFile& out) {
  base::json::Fields f(v);
  f.Get("memory_id", out.MemoryID).Get("path", out.Path).Get("size_bytes", out.SizeBytes).Get("digest", out.Digest);
  return f.Err();
}

base::Error DecodeJSON(const base::json::Value& v, SessionMemoryStore& out) {
  base::json::Fields f(v);
  f.Get("memory_store_id", out.MemoryStoreID)
      .Get("slug", out.Slug)
      .Get("access", out.Access)
      .Get("mount_path", out.MountPath)
      .Get("materialized", out.Materialized)
      .Get("files", out.Files);
  return f.Err();
}

base::Result<std::vector<SessionMemoryStore>> memoryStoresOf(const SessionFilesManifest& m) {
  std::vector<SessionMemoryStore> out;
  if (m.MemoryStores.is_null()) return out;
  if (auto err = base::json::Decode(m.MemoryStores, out)) return base::Wrap(err, "decode memory stores");
  return out;
}

base::json::Value ToJSON(const SessionMemoryReport& r) {
  base::json::Value v = base::json::Value::object();
  v["memory_store_id"] = r.MemoryStoreID;
  v["path"] = r.Path;
  v["outcome"] = r.Outcome;
  v["message"] = r.Message;
  return v;
}

std::shared_ptr<SessionFilesView> MemoryViewOf(std::shared_ptr<SessionFiles> files) {
  return std::make_shared<memoryView>(std::move(files));
}

// ---- Planning ----

bool validMemorySlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 128 || slug.front() == '-') return false;
  return std::all_of(slug.begin(), slug.end(),
                     [](char c) { return base::IsLowerASCII(c) || base::IsDigitASCII(c) || c == '-'; });
}

base::Result<std::string> memoryRel(std::string_view path) {
  auto refuse = [&] {
    return base::New(fmt::format("memory path {} is not a clean absolute path", base::Quote(path)));
  };
  if (!path.starts_with('/')) return refuse();
  std::string_view rest = path.substr(1);
  if (rest.empty() || rest.find('\0') != std::string_view::npos || rest.find('\\') != std::string_view::npos)
    return refuse();
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    auto e = rest.substr(i, j - i);
    if (e.empty() || e == "." || e == "..") return refuse();
    i = j + 1;
  }
  return std::string(rest);
}

bool longSegment(std::string_view rel) {
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j - i >= memoryNameMaxBytes) return true;
    i = j + 1;
  }
  return false;
}

base::Result<MemoryPlanned> memoryPlan(const std::vector<SessionMemoryStore>& stores) {
  MemoryPlanned out;
  std::set<std::string> slugs, ids;
  int files = 0;
  int64_t bytes = 0;
  for (const auto& st : stores) {
    if (!validMemorySlug(st.Slug) || st.MemoryStoreID.empty() || slugs.contains(st.Slug) ||
        ids.contains(st.MemoryStoreID))
      return base::New(fmt::format("memory store {} has an invalid description", base::Quote(st.Slug)));
    slugs.insert(st.Slug);
    ids.insert(st.MemoryStoreID);
    auto& wanted = out.wanted[st.MemoryStoreID];
    if (!st.Materialized) continue;
    std::set<std::string> lower;
    for (const auto& f : st.Files) {
      auto rel = TRY(memoryRel(f.Path));
      if (!ValidDigest(f.Digest) || f.SizeBytes < 0)
        return base::New(fmt::format("memory {} has an invalid description", f.Path));
      ++files;
      if (files > maxMemoryFiles || f.SizeBytes > maxMemoryBytes - bytes)
        return base::New(fmt::format("memory stores exceed {} files or {} bytes", maxMemoryFiles, maxMemoryBytes));
      bytes += f.SizeBytes;
      std::string folded = base::ToLowerASCII(rel);
      if (longSegment(rel) || lower.contains(folded)) {
        out.skipped.push_back(st.Slug + f.Path);
        continue;
      }
      lower.insert(std::move(folded));
      wanted.emplace(std::move(rel), f);
    }
  }
  return out;
}

base::Result<std::pair<int64_t, std::string>> memoryContentExpect(const base::http::Headers& h) {
  const std::string digest = h.Get(memoryDigestHeader);
  const std::string length = h.Get("Content-Length");
  int64_t n = -1;
  if (!length.empty()) {
    auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec != std::errc() || p != length.data() + length.size()) n = -1;
  }
  if (!ValidDigest(digest) || n < 0 || n > maxMemoryBytes)
    return base::New("memory content without a valid X-QEV-File-Digest and Content-Length");
  return std::pair<int64_t, std::string>(n, digest);
}

// ---- The marker and folder helpers ----

std::map<std::string, std::string> readMemoryMarker(const fs::ConfinedDir& memoryDir) {
  std::map<std::string, std::string> out;
  for (auto& s : readMemoryMarkerStores(memoryDir)) out[s.slug] = s.memoryStoreID;
  return out;
}

base::Error writeMemoryMarker(const fs::ConfinedDir& memoryDir, const std::vector<SessionMemoryStore>& stores) {
  base::json::Value list = base::json::Value::array();
  for (const auto& s : stores) {
    if (!s.Materialized) continue;
    base::json::Value e = base::json::Value::object();
    e["slug"] = s.Slug;
    e["memory_store_id"] = s.MemoryStoreID;
    e["access"] = s.Access;
    list.push_back(std::move(e));
  }
  base::json::Value marker = base::json::Value::object();
  marker["stores"] = std::move(list);
  const std::string bytes = TRY(base::json::Encode(marker));
  // ReadFile takes only a regular file, never a link.
  if (auto old = memoryDir.ReadFile(memoryMarkerName, memoryMarkerMaxBytes); old && *old == bytes) return {};
  const std::string tmp = tempName(".qev-marker-");
  auto f = memoryDir.OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0444);
  if (!f) return f.error();
  base::Error err = f->WriteAll(bytes);
  if (!err) err = f->Chmod(0444);
  if (auto cerr = f->Close(); !err) err = cerr;
  if (!err) err = memoryDir.Rename(tmp, memoryMarkerName);
  if (err) (void)memoryDir.Remove(tmp);
  return err;
}

base::Error removeTreeInRoot(const fs::ConfinedDir& dir, std::string_view name) {
  auto info = dir.Lstat(name);
  if (!info) return isNotExist(info.error()) ? base::Error() : info.error();
  if (info->IsDir()) {
    auto child = openChildRoot(dir, name);
    if (!child) return child.error();
    if (auto err = PruneRoot(*child, [](const std::string&) { return false; }, nullptr)) return err;
  }
  return dir.Remove(name);
}

base::Error ownInRoot(const fs::ConfinedDir& dir, const std::string& rel, const std::optional<RunAs>& owner) {
  if (!owner) return {};
  std::string p = rel;
  while (!p.empty() && p != ".") {
    if (auto err = dir.Chown(p, owner->UID, owner->GID))
      return base::Wrapf(err, "memory: hand {} to the session's user", p);
    auto slash = p.rfind('/');
    p = slash == std::string::npos ? "" : p.substr(0, slash);
  }
  return {};
}

// ---- Mirroring ----

bool SessionFiles::MirrorsMemory(const std::string& sessionID) const {
  auto s = lookup(sessionID);
  return s && s->hasMemory.load();
}

base::Error SessionFiles::syncMemoryLocked(const base::Context& ctx, FileSession& s, std::shared_ptr<Client> client,
                                           const std::string& anchor, const SessionFilesManifest& m,
                                           const std::optional<RunAs>& owner) {
  s.memoryClient = client;
  s.memoryAnchor = anchor;
  auto stores = TRY(memoryStoresOf(m));
  if (stores.empty() && s.memory.empty()) {
    struct stat st;
    if (::lstat(MemoryDir(s.id).c_str(), &st) != 0 && errno == ENOENT) return {};
  }
  auto plan = TRY(memoryPlan(stores));
  for (const auto& name : plan.skipped)
    log(LogWarn, "memory " + name + " of " + s.id + " not mirrored: the file system cannot hold its name");

  if (auto err = fs::MkdirAll(root_, 0700)) return err;
  auto root = TRY(openRootDir(root_));
  if (auto err = root.Mkdir(s.id, 0755); err && !base::Is(err, base::Errno(EEXIST))) return err;
  auto sess = TRY(openChildRoot(root, s.id));
  if (auto info = sess.Lstat("memory"); info && !info->IsDir()) {
    if (auto err = sess.Remove("memory")) return err;
  }
  if (auto err = sess.Mkdir("memory", 0755); err && !base::Is(err, base::Errno(EEXIST))) return err;
  auto mem = TRY(openChildRoot(sess, "memory"));

  const auto vouched = readMemoryMarker(mem);
  auto vouches = [&](const std::string& slug, const std::string& id) {
    auto it = vouched.find(slug);
    return it != vouched.end() && it->second == id;
  };
  std::map<std::string, std::string> materialized;  // slug -> id
  for (const auto& st : stores)
    if (st.Materialized) materialized[st.Slug] = st.MemoryStoreID;

  auto entries = TRY(mem.ReadDirSorted("."));
  for (const auto& e : entries) {
    if (e.Name == memoryMarkerName) continue;
    if (auto it = materialized.find(e.Name); e.IsDir() && it != materialized.end() && vouches(e.Name, it->second))
      continue;
    if (auto err = removeTreeInRoot(mem, e.Name)) return base::Wrapf(err, "remove {}", e.Name);
  }

  std::map<std::string, std::shared_ptr<MemoryMirror>> next;
  for (const auto& st : stores) {
    if (!st.Materialized) continue;
    std::shared_ptr<MemoryMirror> mirror;
    if (auto it = s.memory.find(st.MemoryStoreID); it != s.memory.end() && vouches(st.Slug, st.MemoryStoreID))
      mirror = it->second;
    else
      mirror = std::make_shared<MemoryMirror>();
    mirror->slug = st.Slug;
    mirror->access = st.Access;
    mirror->owner = mirror->writable() ? owner : std::nullopt;
    // What the write-back left unsettled is judged before its state is reset.
    MemoryUnsettled unsettled;
    if (auto dir = openChildRoot(mem, st.Slug); dir && mirror->write) unsettled = unsettledMemory(*dir, *mirror);
    if (mirror->write) {
      mirror->write->refused = false;
      mirror->write->reset = false;
      mirror->write->absent.clear();
      mirror->write->deleteRefused.clear();
    }
    if (auto err = mirrorStore(ctx, s, *client, anchor, mem, st.MemoryStoreID, plan.wanted[st.MemoryStoreID], unsettled,
                               *mirror))
      return base::Wrapf(err, "memory store {}", st.Slug);
    next[st.MemoryStoreID] = std::move(mirror);
  }
  s.memory = std::move(next);
  s.mirrorsSet = true;
  s.hasMemory = !s.memory.empty() || s.mountedStores > 0;
  if (auto err = writeMemoryMarker(mem, stores)) return base::Wrapf(err, "write {}", memoryMarkerName);
  return {};
}

base::Error SessionFiles::mirrorStore(const base::Context& ctx, FileSession& s, Client& client,
                                      const std::string& anchor, const fs::ConfinedDir& memoryDir,
                                      const std::string& storeID,
                                      const std::map<std::string, SessionMemoryFile>& planned,
                                      const MemoryUnsettled& unsettled, MemoryMirror& mirror) {
  (void)s;
  if (auto err = memoryDir.Mkdir(mirror.slug, 0755); err && !base::Is(err, base::Errno(EEXIST))) return err;
  if (auto err = ownInRoot(memoryDir, mirror.slug, mirror.owner)) return err;
  auto dir = TRY(openChildRoot(memoryDir, mirror.slug));

  std::map<std::string, MountedFile> cache;
  for (auto& [path, f] : mirror.files) cache[path.substr(1)] = f;
  if (auto err = PruneRoot(
          dir, [&](const std::string& rel) { return planned.contains(rel) || unsettled.changed.contains(rel); },
          [&](const std::string& rel) { cache.erase(rel); }))
    return err;

  mirror.files.clear();
  // Unsettled changes stay as they are, tracked against the base they were
  // made on, so that the next pass sends them and a conflict is judged there.
  auto keep = [&](const std::string& rel) {
    if (auto it = cache.find(rel); it != cache.end()) mirror.files["/" + rel] = it->second;
  };
  for (const auto& rel : unsettled.changed) keep(rel);
  for (const auto& rel : unsettled.deleted) keep(rel);
  const std::string prefix =
      "/processes/" + EscapePathSegment(anchor) + "/session-memory/" + EscapePathSegment(storeID) + "/content?path=";
  for (const auto& [rel, f] : planned) {
    if (unsettled.changed.contains(rel) || unsettled.deleted.contains(rel)) {
      if (auto err = ownInRoot(dir, rel, mirror.owner); err && unsettled.changed.contains(rel)) return err;
      continue;
    }
    if (CurrentIn(dir, rel, f.SizeBytes, f.Digest, cache)) {
      mirror.files[f.Path] = cache[rel];
      if (auto err = ownInRoot(dir, rel, mirror.owner)) return err;
      continue;
    }
    if (auto info = dir.Lstat(rel); info && info->IsDir()) {
      if (auto err = removeTreeInRoot(dir, rel)) return err;
    }
    auto digest = FetchInto(ctx, client, dir, rel, prefix + EscapeQueryValue(f.Path), memoryContentExpect, clock());
    if (!digest) {
      if (auto* d = base::As<DaemonHTTPError>(digest.error()); d && d->StatusCode == 404) {
        // Deleted on the platform since the manifest was made.
        (void)dir.Remove(rel);
        continue;
      }
      return base::Wrapf(digest.error(), "materialize {}", f.Path);
    }
    if (mirror.writable()) {
      if (auto err = dir.Chmod(rel, 0644)) return err;
      if (auto err = ownInRoot(dir, rel, mirror.owner)) return err;
    }
    auto info = TRY(dir.Lstat(rel));
    mirror.files[f.Path] = MountedFile{.Digest = *digest, .Observed = Observe(info)};
  }
  return {};
}

}  // namespace qevexecutor
