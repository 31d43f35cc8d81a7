// The uploads a session's manifest lists (downloaded by digest into
// `uploads`) and the outputs an agent leaves (uploaded once they stand
// still), with the confined-folder helpers both share.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "base/cleanup.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/daemon.h"
#include "qev-executor-sdk/core/mounts.h"
#include "qev-executor-sdk/sessionfiles/session_files.h"

namespace qevexecutor {

namespace {

constexpr size_t copyChunk = 256 * 1024;

std::string sha256Text(base::crypto::Sha256Hasher& h) {
  auto d = h.Final();
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string outputsJoinRel(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

std::pair<std::string, std::string> splitRel(std::string_view rel) {
  auto i = rel.rfind('/');
  if (i == std::string_view::npos) return {"", std::string(rel)};
  return {std::string(rel.substr(0, i)), std::string(rel.substr(i + 1))};
}

bool outputsNotExist(const base::Error& err) { return base::Is(err, base::Errno(ENOENT)); }

// The bytes [0, size) of an open file, read from disk as the request sends.
class fileRangeReader final : public base::http::Reader {
 public:
  fileRangeReader(int fd, int64_t size) : fd_(fd), left_(size) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (left_ <= 0) return size_t{0};
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), want, off_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::LastErrno();
      off_ += n;
      left_ -= n;
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  int64_t off_ = 0;
  int64_t left_;
};

}  // namespace

FileObservation Observe(const base::fs::FileInfo& info) { return {.Size = info.Size, .ModTime = info.MTime}; }

bool ValidDigest(std::string_view digest) {
  if (!digest.starts_with("sha256:") || digest.size() != 7 + 64) return false;
  return std::all_of(digest.begin() + 7, digest.end(),
                     [](char c) { return base::IsDigitASCII(c) || (c >= 'a' && c <= 'f'); });
}

base::Result<std::string> UploadsPath(std::string_view mountPath) {
  auto refuse = [&] {
    return base::New(
        fmt::format("mount path {} is not below {}", base::Quote(mountPath), sessionUploadsMount));
  };
  const std::string prefix = std::string(sessionUploadsMount) + "/";
  if (!mountPath.starts_with(prefix)) return refuse();
  std::string_view rest = mountPath.substr(prefix.size());
  if (rest.empty() || rest.find('\0') != std::string_view::npos) return refuse();
  // Already clean: no empty, "." or ".." element and no trailing slash.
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

base::Error DecodeJSON(const base::json::Value& v, SessionFileEntry& out) {
  base::json::Fields f(v);
  f.Get("resource_id", out.ResourceID)
      .Get("file_id", out.FileID)
      .Get("mount_path", out.MountPath)
      .Get("size_bytes", out.SizeBytes)
      .Get("digest", out.Digest);
  return f.Err();
}

base::Error DecodeJSON(const base::json::Value& v, SessionFilesManifest& out) {
  base::json::Fields f(v);
  f.Get("session_id", out.SessionID).Get("files", out.Files).Get("memory_stores", out.MemoryStores);
  return f.Err();
}

base::Error PruneRoot(const base::fs::ConfinedDir& dir, const std::function<bool(const std::string&)>& keep,
                      const std::function<void(const std::string&)>& removed) {
  std::vector<std::string> stale, dirs;
  std::function<base::Error(const std::string&)> walk = [&](const std::string& rel) -> base::Error {
    auto entries = TRY(dir.ReadDirSorted(rel.empty() ? "." : rel));
    for (const auto& entry : entries) {
      std::string p = outputsJoinRel(rel, entry.Name);
      auto info = TRY(dir.Lstat(p));
      if (info.IsDir()) {
        dirs.push_back(p);
        if (auto err = walk(p)) return err;
      } else if (!info.IsRegular() || !keep(p)) {
        stale.push_back(std::move(p));
      }
    }
    return {};
  };
  if (auto err = walk("")) return err;
  for (const auto& p : stale) {
    if (auto err = dir.Remove(p); err && !outputsNotExist(err)) return err;
    if (removed) removed(p);
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) (void)dir.Remove(*it);
  return {};
}

bool CurrentIn(const base::fs::ConfinedDir& dir, const std::string& rel, int64_t size, std::string_view digest,
               std::map<std::string, MountedFile>& cache) {
  auto info = dir.Lstat(rel);
  if (!info || !info->IsRegular() || info->Size != size) return false;
  const FileObservation o = Observe(*info);
  if (auto it = cache.find(rel); it != cache.end() && it->second.Digest == digest && it->second.Observed == o)
    return true;
  auto f = dir.OpenFile(rel, O_RDONLY | O_NONBLOCK);
  if (!f) return false;
  base::crypto::Sha256Hasher h;
  std::vector<uint8_t> buf(copyChunk);
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return false;
    if (*n == 0) break;
    h.Update(base::crypto::ByteView(buf.data(), *n));
  }
  if (sha256Text(h) != digest) return false;
  cache[rel] = MountedFile{.Digest = std::string(digest), .Observed = o};
  return true;
}

base::Result<std::string> FetchInto(const base::Context& ctx, Client& client, const base::fs::ConfinedDir& dir,
                                    const std::string& rel, std::string_view route, const FetchExpectation& expect,
                                    base::Clock& clock) {
  (void)clock;
  auto [parent, name] = splitRel(rel);
  if (!parent.empty()) {
    if (auto err = dir.MkdirAll(parent, 0755)) return base::Wrap(err, "create parent directory");
  }
  // Named by the real time: unique even when the caller's clock stands still.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string tmp = outputsJoinRel(parent, ".qev-upload-" + std::to_string(ns));
  auto f = dir.OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!f) return base::Wrap(f.error(), "create temporary file");
  base::Cleanup removeTmp([&dir, &tmp] { (void)dir.Remove(tmp); });

  auto resp = TRY(client.daemon().Do(ctx, "GET", route, nullptr, 0,
                                     base::http::Headers{{"Accept", "application/octet-stream"}}));
  auto [wantSize, wantDigest] = TRY(expect(resp.Header));

  base::crypto::Sha256Hasher h;
  int64_t got = 0;
  std::vector<char> buf(copyChunk);
  const int64_t limit = wantSize + 1;
  while (got < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - got, static_cast<int64_t>(buf.size())));
    auto n = resp.Body->Read(std::span<char>(buf.data(), want));
    if (!n) return base::Wrap(n.error(), "write file");
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    if (auto err = f->WriteAll(chunk)) return base::Wrap(err, "write file");
    h.Update(chunk);
    got += static_cast<int64_t>(*n);
  }
  resp.Body.reset();
  const std::string digest = sha256Text(h);
  if (got != wantSize || digest != wantDigest) {
    return base::New(fmt::format("download digest mismatch: got {} bytes {}, want {} bytes {}", got, digest,
                                 wantSize, wantDigest));
  }
  if (auto err = f->Chmod(0444)) return base::Wrap(err, "write file");
  if (auto err = f->Close()) return base::Wrap(err, "write file");
  if (auto info = dir.Lstat(rel); info && info->IsDir()) return base::New(fmt::format("{} is a directory", rel));
  if (auto err = dir.Rename(tmp, rel)) return base::Wrap(err, "place file");
  removeTmp.Cancel();
  return digest;
}

// ---- Uploads ----

base::Error SessionFiles::syncLocked(const base::Context& ctx, FileSession& s,
                                     const std::vector<SessionFileEntry>& files) {
  // The whole manifest passes before anything is deleted or downloaded.
  std::map<std::string, const SessionFileEntry*> wanted;
  for (const auto& e : files) {
    auto rel = UploadsPath(e.MountPath);
    if (!rel) return rel.error();
    if (!ValidDigest(e.Digest) || e.SizeBytes < 0 || e.SizeBytes > maxSessionFileBytes || e.ResourceID.empty())
      return base::New(fmt::format("session file {} has an invalid description", e.MountPath));
    wanted[*rel] = &e;
  }
  auto dir = openSessionChild(s.id, "uploads");
  if (!dir) return base::Wrap(dir.error(), "session files");
  if (auto err = PruneRoot(
          *dir, [&](const std::string& rel) { return wanted.contains(rel); },
          [&](const std::string& rel) NO_THREAD_SAFETY_ANALYSIS { s.mounts.erase(rel); }))
    return base::Wrap(err, "remove unmounted files");
  for (const auto& [rel, e] : wanted) {
    if (CurrentIn(*dir, rel, e->SizeBytes, e->Digest, s.mounts)) continue;
    s.mounts.erase(rel);
    const std::string route = "/processes/" + EscapePathSegment(s.anchor) + "/session-files/" +
                              EscapePathSegment(e->ResourceID) + "/content";
    const int64_t size = e->SizeBytes;
    const std::string want = e->Digest;
    auto digest = FetchInto(
        ctx, *s.client, *dir, rel, route,
        [&](const base::http::Headers&) -> base::Result<std::pair<int64_t, std::string>> {
          return std::pair<int64_t, std::string>(size, want);
        },
        clock());
    if (!digest) return base::Wrapf(digest.error(), "materialize {}", e->MountPath);
    if (auto info = dir->Lstat(rel); info)
      s.mounts[rel] = MountedFile{.Digest = *digest, .Observed = Observe(*info)};
  }
  return {};
}

// ---- Outputs ----

std::vector<SessionFiles::OutputAttempt> SessionFiles::scan(const base::Context& ctx, FileSession& s, bool force,
                                                            const base::Context* wait) {
  if (wait) {
    if (!s.mu.Lock(*wait)) return {};
  } else if (!s.mu.try_lock()) {
    return {};
  }
  std::lock_guard lk(s.mu, std::adopt_lock);
  if (!s.client) return {};
  auto dir = openSessionChild(s.id, "outputs");
  if (!dir) {
    if (!outputsNotExist(dir.error())) log(LogWarn, "session outputs unavailable: " + s.id, dir.error());
    return {};
  }
  std::vector<OutputAttempt> attempts;
  std::set<std::string> present;
  int counted = 0;
  std::function<base::Error(const std::string&)> walk = [&](const std::string& rel) NO_THREAD_SAFETY_ANALYSIS
      -> base::Error {
    auto entries = TRY(dir->ReadDirSorted(rel.empty() ? "." : rel));
    for (const auto& entry : entries) {
      if (counted >= maxSessionOutputFiles) return {};
      std::string p = outputsJoinRel(rel, entry.Name);
      auto info = dir->Lstat(p);
      if (!info) continue;
      if (info->IsDir()) {
        (void)walk(p);  // an unreadable folder is passed over
        continue;
      }
      if (!info->IsRegular()) continue;
      ++counted;
      present.insert(p);
      if (auto a = observeOutput(ctx, s, *dir, p, Observe(*info), force)) attempts.push_back(std::move(*a));
    }
    return {};
  };
  if (auto err = walk("")) log(LogWarn, "scan session outputs: " + s.id, err);
  std::erase_if(s.outputFiles, [&](const auto& kv) { return !present.contains(kv.first); });
  return attempts;
}

std::optional<SessionFiles::OutputAttempt> SessionFiles::observeOutput(const base::Context& ctx, FileSession& s,
                                                                       const base::fs::ConfinedDir& dir,
                                                                       const std::string& rel,
                                                                       const FileObservation& o, bool force) {
  auto& st = s.outputFiles[rel];
  if (o == st.uploaded) return std::nullopt;
  const bool stable = o == st.seen;
  st.seen = o;
  if (!stable && !force) return std::nullopt;
  if (rel.size() > maxSessionOutputPathBytes) {
    log(LogError, fmt::format("session output {} of {} not uploaded: path exceeds {} bytes", rel, s.id,
                              maxSessionOutputPathBytes));
    st.uploaded = o;
    return std::nullopt;
  }
  if (o.Size == 0) return std::nullopt;
  if (o.Size > maxOutputBytes_) {
    log(LogError, fmt::format("session output {} of {} not uploaded: {} bytes exceed {}", rel, s.id, o.Size,
                              maxOutputBytes_));
    st.uploaded = o;
    return std::nullopt;
  }
  std::string digest;
  base::Error err = uploadOutput(ctx, s, dir, rel, o, st.digest, digest);
  if (!err) {
    st.uploaded = o;
    st.digest = digest;
    return OutputAttempt{.rel = rel, .digest = digest, .done = true};
  }
  if (auto* d = base::As<DaemonHTTPError>(err); d && d->permanent()) {
    log(LogError, fmt::format("session output {} of {} rejected; retried once it changes", rel, s.id), err);
    st.uploaded = o;
    return OutputAttempt{.rel = rel, .digest = digest, .done = true};
  }
  log(LogWarn, fmt::format("session output {} of {} upload failed; retrying", rel, s.id), err);
  st.seen = FileObservation{};
  return OutputAttempt{.rel = rel, .digest = digest, .done = false};
}

base::Error SessionFiles::uploadOutput(const base::Context& ctx, FileSession& s, const base::fs::ConfinedDir& dir,
                                       const std::string& rel, const FileObservation& o,
                                       const std::string& previous, std::string& digest) {
  auto f = dir.OpenFile(rel, O_RDONLY | O_NONBLOCK);
  if (!f) return f.error();
  auto info = f->Stat();
  if (!info) return info.error();
  if (!info->IsRegular() || !(Observe(*info) == o)) return base::New("file changed while uploading");
  base::crypto::Sha256Hasher h;
  {
    std::vector<char> buf(copyChunk);
    fileRangeReader r(f->fd(), o.Size);
    int64_t got = 0;
    for (;;) {
      auto n = r.Read(buf);
      if (!n) return n.error();
      if (*n == 0) break;
      h.Update(std::string_view(buf.data(), *n));
      got += static_cast<int64_t>(*n);
    }
    if (got != o.Size) return base::New("file changed while uploading");
  }
  digest = sha256Text(h);
  if (digest == previous) return {};

  const std::string route = "/processes/" + EscapePathSegment(s.anchor) +
                            "/session-outputs?path=" + EscapeQueryValue(rel);
  auto resp = s.client->daemon().Do(ctx, "POST", route, std::make_unique<fileRangeReader>(f->fd(), o.Size), o.Size,
                                    base::http::Headers{{"X-QEV-File-Digest", digest}, {"Accept", "application/json"}});
  if (!resp) return resp.error();
  base::http::LimitedReader lr(*resp->Body, maxSessionOutputAnswerBytes);
  auto body = base::http::ReadAll(lr);
  resp->Body.reset();
  if (!body) return base::Wrap(body.error(), "decode session output response");
  auto v = base::json::Parse(*body, maxSessionOutputAnswerBytes);
  if (!v) return base::Wrap(v.error(), "decode session output response");
  std::string fileID, stored;
  int64_t size = 0;
  base::json::Fields fields(*v);
  fields.Get("file_id", fileID).Get("digest", stored).Get("size_bytes", size);
  if (auto err = fields.Err()) return base::Wrap(err, "decode session output response");
  if (stored != digest) return base::New(fmt::format("session output digest mismatch: sent {}, stored {}", digest, stored));
  return {};
}

bool SessionFiles::pending(const base::Context& wait, FileSession& s, std::vector<OutputAttempt>& attempts) {
  if (!s.mu.Lock(wait)) return false;
  std::lock_guard lk(s.mu, std::adopt_lock);
  bool waiting = false;
  for (auto& a : attempts) {
    if (a.done) continue;
    auto it = s.outputFiles.find(a.rel);
    if (it == s.outputFiles.end()) continue;
    if (!a.digest.empty() && it->second.digest == a.digest) {
      a.done = true;
      continue;
    }
    waiting = true;
  }
  return waiting;
}

std::vector<SessionOutputReport> SessionFiles::Flush(const base::Context& parent, const std::string& sessionID) {
  auto s = lookup(sessionID);
  if (!s) return {};
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(parent), sessionFilesFlushTimeout, clock());
  // A load holds the session lock for minutes: waits for it end with the
  // caller as well.
  auto [wait, cancelWait] = base::WithTimeout(parent, sessionFilesFlushTimeout, clock());
  std::vector<OutputAttempt> merged;
  std::map<std::string, size_t> where;
  for (;;) {
    for (auto& a : scan(ctx, *s, /*force=*/true, &wait)) {
      if (auto it = where.find(a.rel); it != where.end()) {
        merged[it->second] = std::move(a);
      } else {
        where[a.rel] = merged.size();
        merged.push_back(std::move(a));
      }
    }
    if (!pending(wait, *s, merged)) break;
    if (!ctx.Sleep(sessionFilesFlushRetry, clock())) break;
  }
  std::vector<SessionOutputReport> out;
  for (const auto& a : merged) {
    if (a.digest.empty()) continue;
    out.push_back({.Path = a.rel, .Digest = a.digest, .Uploaded = a.done});
  }
  return out;
}

}  // namespace qevexecutor
