// Session folder mounting: a session's uploads and memory stores described
// to a mounter, its memory folder laid out with the marker, and the
// platform-side anchor of a mounted session renewed before it ages out.
#include "qev-executor-sdk/sessionfiles/session_mounts.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "qev-executor-sdk/channel/client.h"
#include "qev-executor-sdk/channel/daemon.h"
#include "qev-executor-sdk/core/mounts.h"
#include "qev-executor-sdk/core/workspace.h"
#include "qev-executor-sdk/sessionfiles/session_files.h"
#include "qev-executor-sdk/sessionfiles/session_memory.h"

namespace qevexecutor {

namespace fs = base::fs;

namespace {

// The bytes [offset, offset + length) of a body.
class rangeReader final : public base::http::Reader {
 public:
  rangeReader(base::http::Response resp, int64_t skip, int64_t length)
      : resp_(std::move(resp)), skip_(skip), left_(length) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    while (skip_ > 0) {
      char scratch[8192];
      auto n = TRY(resp_.Body->Read(std::span<char>(scratch, static_cast<size_t>(std::min<int64_t>(skip_, 8192)))));
      if (n == 0) return size_t{0};
      skip_ -= static_cast<int64_t>(n);
    }
    if (left_ <= 0) return size_t{0};
    auto want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    auto n = TRY(resp_.Body->Read(buf.first(want)));
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  base::http::Response resp_;
  int64_t skip_;
  int64_t left_;
};

}  // namespace

base::Duration anchorRetryDelay(int failures) { return base::Backoff(anchorRetryBackoff()).Delay(failures); }

// ---- The session's source for a mounter ----

// Serves a mounter the contents of the session's current client and anchor.
// It reads them under anchorMu only: a mounter may call it while a load
// holds the session lock.
class SessionFiles::AnchoredSource final : public SessionSource {
 public:
  AnchoredSource(SessionFiles& m, std::shared_ptr<FileSession> s) : m_(m), s_(std::move(s)) {}

  base::Result<MemoryWrite> DeleteMemory(const base::Context& ctx, const std::string& storeID,
                                         const std::string& path, const std::string& base) override {
    auto [client, anchor] = TRY(current());
    return sendMemoryWrite(ctx, *client, anchor, storeID, "DELETE", path, base, nullptr);
  }
  base::Result<Content> Memory(const base::Context& ctx, const std::string& storeID,
                               const std::string& path) override {
    auto [client, anchor] = TRY(current());
    const std::string route = "/processes/" + EscapePathSegment(anchor) + "/session-memory/" +
                              EscapePathSegment(storeID) + "/content?path=" + EscapeQueryValue(path);
    auto resp = TRY(client->daemon().Do(ctx, "GET", route, nullptr, 0,
                                        base::http::Headers{{"Accept", "application/octet-stream"}}));
    auto [size, digest] = TRY(memoryContentExpect(resp.Header));
    return Content{.Body = std::make_unique<rangeReader>(std::move(resp), 0, size), .Digest = digest, .Size = size};
  }
  void Report(const SessionMemoryReport& report) override {
    // Under the session lock; the mounter reports outside its Mount call.
    std::lock_guard lk(s_->mu);
    m_.report(*s_, report);
  }
  base::Result<std::unique_ptr<base::http::Reader>> Upload(const base::Context& ctx, const std::string& resourceID,
                                                           int64_t offset, int64_t length) override {
    if (offset < 0 || length < 0) return base::New("upload range is negative");
    auto [client, anchor] = TRY(current());
    const std::string route = "/processes/" + EscapePathSegment(anchor) + "/session-files/" +
                              EscapePathSegment(resourceID) + "/content";
    auto resp = TRY(client->daemon().Do(ctx, "GET", route, nullptr, 0,
                                        base::http::Headers{{"Accept", "application/octet-stream"}}));
    return std::unique_ptr<base::http::Reader>(std::make_unique<rangeReader>(std::move(resp), offset, length));
  }
  base::Result<MemoryWrite> WriteMemory(const base::Context& ctx, const std::string& storeID,
                                        const std::string& path, const std::string& base,
                                        const std::string& content) override {
    auto [client, anchor] = TRY(current());
    return sendMemoryWrite(ctx, *client, anchor, storeID, "PUT", path, base, &content);
  }

 private:
  // Written with both the session lock and anchorMu held, so either one
  // makes the read safe.
  base::Result<std::pair<std::shared_ptr<Client>, std::string>> current() NO_THREAD_SAFETY_ANALYSIS {
    std::lock_guard lk(s_->anchorMu);
    if (!s_->client || s_->anchor.empty()) return base::New("session files: the session has no anchor");
    return std::pair(s_->client, s_->anchor);
  }

  SessionFiles& m_;
  std::shared_ptr<FileSession> s_;
};

// ---- Mounting ----

base::Result<MountOwner> SessionFiles::owner(const std::string& sessionID) const {
  MountOwner own{.UID = static_cast<uint32_t>(::getuid()), .GID = static_cast<uint32_t>(::getgid())};
  if (!opts_.RunAs) return own;
  auto account = TRY(opts_.RunAs(sessionID));
  if (account) own = MountOwner{.UID = account->UID, .GID = account->GID};
  return own;
}

base::Error SessionFiles::mountLocked(const base::Context& ctx, FileSession& s, const SessionFilesManifest& m,
                                      bool memoryOnly) {
  const MountOwner own = TRY(owner(s.id));
  const auto [uploadsDir, outputsDir] = Dirs(s.id);
  SessionMount mount{.SessionID = s.id, .Uploads = uploadsDir, .Memory = MemoryDir(s.id), .Owner = own};
  if (memoryOnly) {
    mount.Files = s.mountedFiles;
  } else {
    for (const auto& e : m.Files) {
      auto rel = UploadsPath(e.MountPath);
      if (!rel) return rel.error();
      if (!ValidDigest(e.Digest) || e.SizeBytes < 0 || e.SizeBytes > maxSessionFileBytes || e.ResourceID.empty())
        return base::New(fmt::format("session file {} has an invalid description", e.MountPath));
      mount.Files.push_back({.Path = *rel, .Key = e.ResourceID, .Digest = e.Digest, .Size = e.SizeBytes});
    }
  }
  auto stores = TRY(memoryStoresOf(m));
  auto plan = TRY(memoryPlan(stores));
  for (const auto& name : plan.skipped)
    log(LogWarn, "memory " + name + " of " + s.id + " not mounted: the file system cannot hold its name");
  for (const auto& st : stores) {
    if (!st.Materialized) continue;
    MountedStore ms{.Slug = st.Slug, .StoreID = st.MemoryStoreID, .ReadOnly = st.Access != "read_write"};
    for (const auto& [rel, f] : plan.wanted[st.MemoryStoreID])
      ms.Files.push_back({.Path = rel, .Key = f.Path, .Digest = f.Digest, .Size = f.SizeBytes});
    mount.Stores.push_back(std::move(ms));
  }
  if (auto err = prepareMemoryDir(s.id, stores)) return base::Wrap(err, "memory directory");
  mount.Source = std::make_shared<AnchoredSource>(*this, s.shared_from_this());
  if (auto err = opts_.Mounter->Mount(ctx, mount)) return base::Wrap(err, "mount");
  s.mountedFiles = std::move(mount.Files);
  s.mountedStores = static_cast<int>(mount.Stores.size());
  s.hasMemory = !s.memory.empty() || s.mountedStores > 0;
  return {};
}

base::Error SessionFiles::prepareMemoryDir(const std::string& sessionID,
                                           const std::vector<SessionMemoryStore>& stores) {
  if (auto err = fs::MkdirAll(root_, 0700)) return err;
  auto root = TRY(openRootDir(root_));
  auto exists = [](const base::Result<fs::FileInfo>& r) { return r || !base::Is(r.error(), base::Errno(ENOENT)); };
  bool any = std::any_of(stores.begin(), stores.end(), [](const auto& st) { return st.Materialized; });
  if (!any && !exists(root.Lstat(sessionID + "/memory"))) return {};
  if (auto err = root.Mkdir(sessionID, 0755); err && !base::Is(err, base::Errno(EEXIST))) return err;
  auto sess = TRY(openChildRoot(root, sessionID));
  if (auto err = sess.Mkdir("memory", 0755); err && !base::Is(err, base::Errno(EEXIST))) return err;
  if (auto err = sess.Chmod("memory", 0755)) return err;
  auto mem = TRY(openChildRoot(sess, "memory"));
  if (auto err = writeMemoryMarker(mem, stores)) return err;
  return sess.Chmod("memory", 0555);
}

void SessionFiles::unmount(FileSession& s) {
  if (!opts_.Mounter || !s.mounted) return;
  if (auto err = opts_.Mounter->Unmount(s.id)) log(LogWarn, "unmount the session files of " + s.id, err);
}

// ---- Anchor renewal ----

void SessionFiles::renewAnchors(const base::Context& ctx, const std::vector<std::shared_ptr<FileSession>>& sessions) {
  for (const auto& s : sessions) {
    if (ctx.Done()) return;
    renewAnchor(ctx, *s);
  }
}

void SessionFiles::renewAnchor(const base::Context& parent, FileSession& s) {
  const base::TimePoint now = clock().Now();
  std::shared_ptr<Client> client;
  std::string anchor;
  {
    // A session a load holds is passed over until a later tick.
    if (!s.mu.try_lock()) return;
    std::lock_guard lk(s.mu, std::adopt_lock);
    const bool due = s.mountedAt != base::TimePoint{} && !s.anchorExpired && now - s.anchoredAt >= sessionAnchorRenewAge &&
                     now >= s.renewAfter;
    if (!due || !s.client) return;
    client = s.client;
    anchor = s.anchor;
  }
  std::string renewed;
  base::Error err;
  auto [ctx, cancel] = base::WithTimeout(parent, sessionAnchorRenewTimeout, clock());
  {
    const std::string route = "/processes/" + EscapePathSegment(anchor) + "/session-anchors";
    err = client->daemon().PostJSON(ctx, route, [&](const base::json::Value& v) {
      base::json::Fields f(v);
      f.Get("process_id", renewed);
      return f.Err();
    });
    if (!err && !validSessionID(renewed))
      err = base::New(fmt::format("the platform answered anchor {}", base::Quote(renewed)));
  }
  // A load that took the lock meanwhile holds it for minutes: the answer is
  // dropped when the lock is not had by the renewal's deadline (the load
  // sets an anchor of its own, and a later tick renews again).
  if (!s.mu.Lock(ctx)) return;
  std::lock_guard lk(s.mu, std::adopt_lock);
  if (s.anchor != anchor) return;  // a load set a newer anchor meanwhile
  if (!err) {
    setAnchor(s, client, renewed, clock().Now());
    return;
  }
  if (auto* d = base::As<DaemonHTTPError>(err); d && d->StatusCode == 404) {
    s.anchorExpired = true;
    log(LogWarn,
        "the session files anchor of " + s.id +
            " expired; its files need a fresh anchor (the session's next process or session_files.sync)",
        err);
    return;
  }
  s.renewAfter = now + s.renewBackoff.Failed();
  log(LogWarn, "renew the session files anchor of " + s.id, err);
}

}  // namespace qevexecutor
