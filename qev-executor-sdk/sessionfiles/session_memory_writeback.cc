// Memory write-back: changes an agent makes in the folder of a "read_write"
// memory store go to the platform one file at a time, each carrying the
// digest of the version it was made on, so that a store changed meanwhile by
// another writer wins and the agent is told. A released session parks its
// base digests beside its folders; the next record of the session takes them
// up, so changes made in between are still written against the right base.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/daemon.h"
#include "qev-executor-sdk/core/memory_marker.h"
#include "qev-executor-sdk/core/mounts.h"
#include "qev-executor-sdk/sessionfiles/session_memory.h"

namespace qevexecutor {

namespace fs = base::fs;

namespace {

constexpr size_t readChunk = 64 * 1024;

bool writebackNotExist(const base::Error& err) { return base::Is(err, base::Errno(ENOENT)); }

std::string writebackTempName(std::string_view prefix) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::string(prefix) + std::to_string(ns);
}

std::string hexSha256(std::string_view bytes) {
  auto d = base::crypto::Sha256(bytes);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string withoutPrefix(const std::string& digest) {
  return digest.starts_with("sha256:") ? digest.substr(7) : digest;
}

std::string writebackJoinRel(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// Writes bytes to a temporary name in dir (mode) and renames it over name.
base::Error replaceFile(const fs::ConfinedDir& dir, const std::string& parent, const std::string& name,
                        std::string_view prefix, std::string_view bytes, mode_t mode) {
  const std::string tmp = writebackJoinRel(parent, writebackTempName(prefix));
  auto f = dir.OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!f) return f.error();
  base::Error err = f->WriteAll(bytes);
  if (!err) err = f->Chmod(mode);
  if (auto cerr = f->Close(); !err) err = cerr;
  if (!err) err = dir.Rename(tmp, writebackJoinRel(parent, name));
  if (err) (void)dir.Remove(tmp);
  return err;
}

// The regular files of a memory folder by "/"-rooted path, temporaries left
// out; links are neither followed nor listed.
std::map<std::string, FileObservation> observeMemoryFiles(const fs::ConfinedDir& dir) {
  std::map<std::string, FileObservation> files;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    auto entries = dir.ReadDirSorted(rel.empty() ? "." : rel);
    if (!entries) return;
    for (const auto& e : *entries) {
      const std::string p = writebackJoinRel(rel, e.Name);
      auto info = dir.Lstat(p);
      if (!info) continue;
      if (info->IsDir()) {
        walk(p);
      } else if (info->IsRegular() && !e.Name.starts_with(memoryTempPrefix)) {
        files.emplace("/" + p, Observe(*info));
      }
    }
  };
  walk("");
  return files;
}

}  // namespace

// ---- Reading, writing and sending one memory ----

base::Result<MemoryRead> readMemoryFile(const fs::ConfinedDir& dir, const std::string& rel,
                                        const FileObservation& o) {
  auto f = TRY(dir.OpenFile(rel, O_RDONLY | O_NONBLOCK));
  auto info = TRY(f.Stat());
  if (!info.IsRegular() || !(Observe(info) == o)) return base::New("memory file changed while read");
  MemoryRead out;
  base::crypto::Sha256Hasher h;
  std::vector<uint8_t> buf(readChunk);
  for (;;) {
    auto n = TRY(f.Read(buf));
    if (n == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), n);
    h.Update(chunk);
    // Content past the limit is never sent, so it is not kept either.
    if (out.size + static_cast<int64_t>(n) <= maxMemoryFileBytes) out.content.append(chunk);
    out.size += static_cast<int64_t>(n);
  }
  if (out.tooLong()) out.content.clear();
  auto d = h.Final();
  out.digest = "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  return out;
}

MemoryUnsettled unsettledMemory(const fs::ConfinedDir& dir, const MemoryMirror& mirror) {
  MemoryUnsettled out;
  if (!mirror.writable() || !mirror.write || mirror.write->reset) return out;
  const MemoryWriteState& w = *mirror.write;
  const auto files = observeMemoryFiles(dir);
  for (const auto& [path, o] : files) {
    const auto tracked = mirror.files.find(path);
    if (tracked != mirror.files.end() && tracked->second.Observed == o) continue;
    const std::string p = path.substr(1);
    auto read = readMemoryFile(dir, p, o);
    if (read) {
      if (tracked != mirror.files.end() && tracked->second.Digest == read->digest) continue;
      if (auto r = w.rejected.find(path); r != w.rejected.end() && r->second == read->digest) continue;
    }
    out.changed.insert(p);  // a file that cannot be read now is kept too
  }
  if (w.refused) return out;  // a refused mass deletion is undone by the mirror
  for (const auto& [path, _] : mirror.files) {
    const std::string rel = path.substr(1);
    if (!files.contains(path) && !w.deleteRefused.contains(path) && !dir.Lstat(rel)) out.deleted.insert(rel);
  }
  return out;
}

base::Error writeMemoryFile(const fs::ConfinedDir& dir, const std::string& rel, std::string_view content) {
  const auto slash = rel.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (!parent.empty()) {
    if (auto err = dir.MkdirAll(parent, 0755)) return err;
  }
  return replaceFile(dir, parent, name, memoryTempPrefix, content, 0644);
}

base::Result<MemoryWrite> sendMemoryWrite(const base::Context& ctx, Client& client, const std::string& anchor,
                                          const std::string& storeID, std::string_view method,
                                          const std::string& path, const std::string& base,
                                          const std::string* content) {
  const std::string route = "/processes/" + EscapePathSegment(anchor) + "/session-memory/" +
                            EscapePathSegment(storeID) + "/memories?path=" + EscapeQueryValue(path);
  std::unique_ptr<base::http::Reader> body;
  int64_t size = 0;
  if (content) {
    body = std::make_unique<base::http::StringReader>(*content);
    size = static_cast<int64_t>(content->size());
  }
  auto resp = TRY(client.daemon().Do(
      ctx, method, route, std::move(body), size,
      base::http::Headers{{std::string(memoryBaseHeader), base}, {"Accept", "application/json"}}));
  base::http::LimitedReader lr(*resp.Body, maxMemoryAnswerBytes);
  auto text = base::http::ReadAll(lr);
  resp.Body.reset();
  if (!text) return base::Wrap(text.error(), "read memory write answer");
  auto v = base::json::Parse(*text, maxMemoryAnswerBytes);
  if (!v) return base::Wrap(v.error(), "decode memory write answer");
  MemoryWrite out;
  base::json::Fields f(*v);
  f.Get("status", out.Status).Get("content_sha256", out.Digest).Get("content", out.Content);
  if (auto err = f.Err()) return base::Wrap(err, "decode memory write answer");
  // The store's version replaces the local file and becomes its base: it
  // must be what the answer says it is.
  if (out.Status == "conflict" && out.Content && hexSha256(*out.Content) != base::ToLowerASCII(out.Digest))
    return base::New("memory write answer: content_sha256 does not match content");
  return out;
}

// ---- One store in one run ----

struct SessionFiles::StoreWriter {
  SessionFiles& m;
  FileSession& session;
  Client& client;
  const std::string& anchor;
  const std::string& id;
  MemoryMirror& mirror;
  const fs::ConfinedDir& dir;

  enum class refusalKind { none, refused, retried };

  MemoryWriteState& w() { return *mirror.write; }
  void report(std::string path, std::string_view outcome, std::string message) NO_THREAD_SAFETY_ANALYSIS {
    m.report(session, {.MemoryStoreID = id, .Path = std::move(path), .Outcome = std::string(outcome),
                       .Message = std::move(message)});
  }

  void pass(const base::Context& ctx, bool force) {
    const auto files = observeMemoryFiles(dir);
    for (const auto& [p, o] : files) {
      if (ctx.Done()) return;
      changed(ctx, p, o, force);
    }
    deleted(ctx, files, force);
  }

  void changed(const base::Context& ctx, const std::string& p, const FileObservation& o, bool force) {
    w().absent.erase(p);
    auto tracked = mirror.files.find(p);
    if (tracked != mirror.files.end() && tracked->second.Observed == o) {
      w().seen.erase(p);
      return;
    }
    if (!force) {
      auto it = w().seen.find(p);
      if (it == w().seen.end() || !(it->second == o)) {
        w().seen[p] = o;
        return;
      }
    }
    w().seen.erase(p);
    auto read = readMemoryFile(dir, p.substr(1), o);
    if (!read) return;  // tried again at a later pass
    tracked = mirror.files.find(p);
    if (tracked != mirror.files.end() && tracked->second.Digest == read->digest) {
      tracked->second.Observed = o;
      return;
    }
    if (auto it = w().rejected.find(p); it != w().rejected.end() && it->second == read->digest) return;
    if (read->tooLong()) {
      // The platform would keep a cut copy: such a file is never sent.
      w().rejected[p] = read->digest;
      report(p, "rejected",
             fmt::format("{} is {} bytes; a memory file may hold at most {} bytes, so it was not written back. "
                         "Shorten it or split it into smaller files.",
                         p, read->size, maxMemoryFileBytes));
      return;
    }
    const std::string base = tracked == mirror.files.end() ? "" : withoutPrefix(tracked->second.Digest);
    auto answer = send(ctx, "PUT", p, base, &read->content);
    if (!answer) {
      (void)refusal(p, read->digest, answer.error());
      return;
    }
    if (answer->Status == "written" || answer->Status == "unchanged") {
      mirror.files[p] = MountedFile{.Digest = read->digest, .Observed = o};
      w().rejected.erase(p);
    } else if (answer->Status == "conflict") {
      storeWins(p, *answer);
      report(p, "conflict",
             answer->Content
                 ? p + " changed in the store since this session read it (another session or the API wrote it "
                       "first); the store's version replaced your copy. Read it again and re-apply your change if "
                       "it is still needed."
                 : p + " was deleted from the store since this session read it, so your change was not kept. "
                       "Write it again if it is still needed.");
    }
  }

  void deleted(const base::Context& ctx, const std::map<std::string, FileObservation>& files, bool force) {
    std::vector<std::string> gone;
    for (const auto& [p, _] : mirror.files) {
      if (files.contains(p)) continue;
      const bool again = w().absent.contains(p);
      w().absent.insert(p);
      // A deletion the platform refused is not sent again before the next
      // mirroring brings the file back.
      if ((again || force) && !w().deleteRefused.contains(p)) gone.push_back(p);
    }
    if (gone.size() > maxMemoryDeletions) {
      if (!w().refused) {
        w().refused = true;
        report("", "delete_refused",
               fmt::format("{} memories of this store were removed at once; a sync never deletes more than {}. "
                           "Nothing was deleted and the files are restored at the next turn. Delete memories a few "
                           "at a time, or through the API.",
                           gone.size(), maxMemoryDeletions));
      }
      return;
    }
    for (const auto& p : gone) {
      if (ctx.Done()) return;
      auto tracked = mirror.files.find(p);
      if (tracked == mirror.files.end()) continue;
      auto answer = send(ctx, "DELETE", p, withoutPrefix(tracked->second.Digest), nullptr);
      if (!answer) {
        if (refusal(p, "", answer.error()) == refusalKind::refused) w().deleteRefused.insert(p);
        continue;
      }
      w().absent.erase(p);
      if (answer->Status == "conflict") {
        storeWins(p, *answer);
        report(p, "conflict",
               p + " changed in the store since this session read it, so it was not deleted; the store's version "
                   "was restored.");
      } else {
        mirror.files.erase(p);
      }
    }
  }

  refusalKind refusal(const std::string& p, const std::string& digest, const base::Error& err) {
    if (!err) return refusalKind::none;
    if (auto* d = base::As<DaemonHTTPError>(err); d && d->StatusCode < 500 && d->StatusCode != 404 &&
                                                   d->StatusCode != 429) {
      if (!digest.empty()) w().rejected[p] = digest;
      report(p, "rejected", d->Message);
      return refusalKind::refused;
    }
    m.log(LogWarn, "memory writeback of " + session.id + p + " will be retried", err);
    return refusalKind::retried;
  }

  base::Result<MemoryWrite> send(const base::Context& ctx, std::string_view method, const std::string& p,
                                 const std::string& base, const std::string* content) NO_THREAD_SAFETY_ANALYSIS {
    auto answer = TRY(sendMemoryWrite(ctx, client, anchor, id, method, p, base, content));
    // Writing memory keeps a session active.
    session.lastActive = m.clock().Now();
    return answer;
  }

  void storeWins(const std::string& p, const MemoryWrite& answer) {
    w().rejected.erase(p);
    const std::string rel = p.substr(1);
    if (!answer.Content) {
      (void)dir.Remove(rel);
      mirror.files.erase(p);
      return;
    }
    if (auto err = writeMemoryFile(dir, rel, *answer.Content)) {
      m.log(LogWarn, "memory conflict of " + session.id + p + ": the store's version could not be written", err);
      mirror.files.erase(p);
      return;
    }
    if (auto err = ownInRoot(dir, rel, mirror.owner)) m.log(LogWarn, "memory conflict of " + session.id + p, err);
    auto info = dir.Lstat(rel);
    if (!info) {
      mirror.files.erase(p);
      return;
    }
    mirror.files[p] = MountedFile{.Digest = "sha256:" + answer.Digest, .Observed = Observe(*info)};
  }
};

// ---- A run ----

base::Error SessionFiles::writeBackMemory(const base::Context& ctx, FileSession& s, bool force) {
  return writeBackMemoryLocked(ctx, s, s.memoryClient, s.memoryAnchor, force);
}

base::Error SessionFiles::writeBackMemoryLocked(const base::Context& parent, FileSession& s,
                                                std::shared_ptr<Client> client, const std::string& anchor,
                                                bool force) {
  if (!client || anchor.empty()) return {};
  if (std::none_of(s.memory.begin(), s.memory.end(), [](const auto& kv) { return kv.second->writable(); }))
    return {};
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(parent), sessionFilesFlushTimeout, clock());
  struct warnDropped {
    SessionFiles& m;
    FileSession& s;
    ~warnDropped() NO_THREAD_SAFETY_ANALYSIS {
      if (s.droppedReports == 0) return;
      m.log(LogWarn, fmt::format("{} memory reports of {} dropped: more than {} were waiting to be handed out",
                                 s.droppedReports, s.id, maxPendingMemoryReports));
      s.droppedReports = 0;
    }
  } warn{*this, s};

  // The same link-refusing chain as the mirror: a memory folder swapped for a
  // link must not send files from elsewhere.
  auto mem = openSessionChild(s.id, "memory");
  if (!mem) {
    for (auto& [id, mirror] : s.memory)
      if (mirror->writable()) distrust(s, id, *mirror);
    return mem.error();
  }
  const auto vouched = readMemoryMarker(*mem);
  for (auto& [id, mirror] : s.memory) {
    if (ctx.Done()) break;
    if (!mirror->writable()) continue;
    if (!mirror->write) mirror->write.emplace();
    auto info = mem->Lstat(mirror->slug);
    auto v = vouched.find(mirror->slug);
    if (!info || !info->IsDir() || v == vouched.end() || v->second != id) {
      distrust(s, id, *mirror);
      continue;
    }
    auto dir = openChildRoot(*mem, mirror->slug);
    if (!dir) {
      distrust(s, id, *mirror);
      continue;
    }
    // Nothing of a distrusted store is written until the next mirroring.
    if (mirror->write->reset) continue;
    StoreWriter{*this, s, *client, anchor, id, *mirror, *dir}.pass(ctx, force);
  }
  return {};
}

void SessionFiles::distrust(FileSession& s, const std::string& storeID, MemoryMirror& mirror) {
  if (!mirror.write) mirror.write.emplace();
  if (mirror.write->reset) return;
  mirror.write->reset = true;
  report(s, {.MemoryStoreID = storeID,
             .Path = "",
             .Outcome = "reset",
             .Message = "The directory of this memory store was missing or damaged, so nothing in it was written "
                        "back. It is restored from the store at the next turn; re-apply changes made since the last "
                        "sync."});
}

// ---- Reports ----

void SessionFiles::report(FileSession& s, SessionMemoryReport r) {
  if (std::find(s.memoryReports.begin(), s.memoryReports.end(), r) != s.memoryReports.end()) return;
  if (s.memoryReports.size() >= maxPendingMemoryReports) {
    ++s.droppedReports;
    return;
  }
  s.memoryReports.push_back(std::move(r));
}

std::vector<SessionMemoryReport> SessionFiles::takeMemoryReports(FileSession& s) {
  return std::exchange(s.memoryReports, {});
}

std::vector<SessionMemoryReport> SessionFiles::FlushMemory(const base::Context& ctx, const std::string& sessionID) {
  auto s = lookup(sessionID);
  if (!s) return {};
  // A load holds the session lock for minutes; what is not written back now
  // is at the next tick, and the reports wait for a later call.
  auto [wait, cancel] = base::WithTimeout(ctx, sessionFilesFlushTimeout, clock());
  if (!s->mu.Lock(wait)) return {};
  std::lock_guard lk(s->mu, std::adopt_lock);
  (void)writeBackMemory(ctx, *s, /*force=*/true);
  return takeMemoryReports(*s);
}

std::vector<SessionMemoryReport> SessionFiles::MemoryReports(const std::string& sessionID) {
  auto s = lookup(sessionID);
  if (!s) return {};
  std::lock_guard lk(s->mu);
  return takeMemoryReports(*s);
}

// ---- Parking ----

base::Error SessionFiles::parkMemoryLocked(FileSession& s) {
  base::json::Value stores = base::json::Value::object();
  for (const auto& [id, mirror] : s.memory) {
    if (!mirror->writable()) continue;
    base::json::Value files = base::json::Value::object();
    for (const auto& [p, f] : mirror->files) files[p] = f.Digest;
    base::json::Value st = base::json::Value::object();
    st["slug"] = mirror->slug;
    st["files"] = std::move(files);
    stores[id] = std::move(st);
  }
  if (stores.empty()) return {};
  base::json::Value parked = base::json::Value::object();
  parked["stores"] = std::move(stores);
  const std::string bytes = TRY(base::json::Encode(parked));
  auto root = TRY(openRootDir(root_));
  auto dir = TRY(openChildRoot(root, s.id));
  return replaceFile(dir, "", std::string(memoryBasesName), ".qev-bases-", bytes, 0444);
}

base::Error SessionFiles::unparkMemoryLocked(FileSession& s) {
  if (s.mirrorsSet) return {};
  auto root = openRootDir(root_);
  if (!root) return writebackNotExist(root.error()) ? base::Error() : root.error();
  auto dir = openChildRoot(*root, s.id);
  if (!dir) return writebackNotExist(dir.error()) ? base::Error() : dir.error();
  auto info = dir->Lstat(memoryBasesName);
  if (!info && writebackNotExist(info.error())) return {};
  if (!info || !info->IsRegular() || info->Size > maxParkedBasesBytes) return dir->Remove(memoryBasesName);
  auto text = dir->ReadFile(memoryBasesName, static_cast<size_t>(maxParkedBasesBytes));
  if (!text) return text.error();
  auto v = base::json::Parse(*text, static_cast<size_t>(maxParkedBasesBytes));
  const base::json::Value* stores = v && v->is_object() ? base::json::Member(*v, "stores") : nullptr;
  if (stores && stores->is_object()) {
    std::map<std::string, std::shared_ptr<MemoryMirror>> mirrors;
    for (const auto& [id, st] : stores->items()) {
      if (id.empty() || !st.is_object()) continue;
      const base::json::Value* slug = base::json::Member(st, "slug");
      // The slug names a folder below memory: only a valid one is taken.
      if (!slug || !slug->is_string() || !validMemorySlug(slug->get<std::string>())) continue;
      auto mirror = std::make_shared<MemoryMirror>();
      mirror->slug = slug->get<std::string>();
      mirror->access = "read_write";
      if (const base::json::Value* files = base::json::Member(st, "files"); files && files->is_object()) {
        for (const auto& [p, d] : files->items()) {
          if (!d.is_string() || !ValidDigest(d.get<std::string>()) || !memoryRel(p)) continue;
          mirror->files[p] = MountedFile{.Digest = d.get<std::string>(), .Observed = {}};
        }
      }
      mirrors[id] = std::move(mirror);
    }
    s.memory = std::move(mirrors);
    s.mirrorsSet = true;
    s.hasMemory = !s.memory.empty() || s.mountedStores > 0;
  }
  return dir->Remove(memoryBasesName);
}

}  // namespace qevexecutor
