#include "internal/files/sessions.h"

#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/text.h"
#include "internal/files/resolve.h"
#include "internal/obs/redact.h"

namespace ostrel::files {

namespace {

using base::fs::CleanPath;

bool zeroed(base::TimePoint t) { return t == base::TimePoint{}; }

// The store of a tracker made without one: every step fails, so nothing is
// recycled on a guess.
class noStore final : public Store {
 public:
  base::Result<std::vector<store::SessionDir>> SessionDirs(const base::Context&) override { return err(); }
  base::Error TouchSessionDir(const base::Context&, std::string_view, base::TimePoint) override { return err(); }
  base::Error MarkSessionDirRecycled(const base::Context&, std::string_view, base::TimePoint) override {
    return err();
  }
  base::Result<std::map<std::string, std::string>> OutputUploads(const base::Context&, std::string_view) override {
    return err();
  }
  base::Error RecordOutputUpload(const base::Context&, std::string_view, std::string_view, std::string_view,
                                 base::TimePoint) override {
    return err();
  }
  base::Error DeleteOutputUploads(const base::Context&, std::string_view) override { return err(); }

 private:
  static base::Error err() { return base::New("files: no session store"); }
};

noStore& theNoStore() {
  static noStore s;
  return s;
}

// The path as written (cleaned) and, when different, with its links resolved.
std::vector<std::string> forms(std::string_view path) {
  if (!path.starts_with("/")) return {};
  std::vector<std::string> out{CleanPath(path)};
  auto r = realize(out[0]);
  if (r.ok) {
    std::string resolved = r.existing;
    if (!r.rest.empty()) resolved = CleanPath(resolved + "/" + r.rest);
    if (resolved != out[0]) out.push_back(std::move(resolved));
  }
  return out;
}

}  // namespace

// ---- The state database as Store ----

base::Result<std::vector<store::SessionDir>> DBStore::SessionDirs(const base::Context& ctx) {
  return store::SessionDirs(db_, ctx);
}
base::Error DBStore::TouchSessionDir(const base::Context& ctx, std::string_view id, base::TimePoint at) {
  return store::TouchSessionDir(db_, ctx, id, at);
}
base::Error DBStore::MarkSessionDirRecycled(const base::Context& ctx, std::string_view id, base::TimePoint at) {
  return store::MarkSessionDirRecycled(db_, ctx, id, at);
}
base::Result<std::map<std::string, std::string>> DBStore::OutputUploads(const base::Context& ctx,
                                                                        std::string_view id) {
  return store::OutputUploads(db_, ctx, id);
}
base::Error DBStore::RecordOutputUpload(const base::Context& ctx, std::string_view id, std::string_view pathKey,
                                        std::string_view digest, base::TimePoint at) {
  return store::RecordOutputUpload(db_, ctx, id, pathKey, digest, at);
}
base::Error DBStore::DeleteOutputUploads(const base::Context& ctx, std::string_view id) {
  return store::DeleteOutputUploads(db_, ctx, id);
}

// ---- Helpers ----

std::string_view sessionFilesKind(std::string_view msg) {
  if (msg.starts_with("session outputs unavailable")) return "outputs_unavailable";
  if (msg.starts_with("scan session outputs")) return "outputs_scan_error";
  if (msg.find(" not uploaded: ") != std::string_view::npos) return "output_skipped";
  if (msg.find(" rejected; retried once it changes") != std::string_view::npos) return "output_upload_rejected";
  if (msg.find(" upload failed; retrying next scan") != std::string_view::npos) return "output_upload_retry";
  if (msg.starts_with("prepare session files")) return "prepare_failed";
  return "other";
}


bool usableSessionID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  if (!base::IsAlnumASCII(id[0])) return false;
  for (char c : id.substr(1))
    if (!base::IsAlnumASCII(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

std::string pathKey(std::string_view rel) {
  auto d = base::crypto::Sha256(rel);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

base::Result<std::unique_ptr<qevexecutor::SessionFiles>> NewSessionFiles(const std::string& root,
                                                                         const obs::Logger* log,
                                                                         base::Clock* clock) {
  if (!root.starts_with("/")) return ErrRootNotAbsolute;
  obs::Logger l = log ? *log : obs::Logger();
  return qevexecutor::NewSessionFiles(qevexecutor::SessionFilesOptions{
      .Root = root,
      .OnLog =
          [l](const qevexecutor::LogEvent& e) {
            obs::Level lvl = obs::Level::Info;
            if (e.Level == qevexecutor::LogWarn) lvl = obs::Level::Warn;
            else if (e.Level == qevexecutor::LogDebug) lvl = obs::Level::Debug;
            else if (e.Level == qevexecutor::LogError) lvl = obs::Level::Error;
            std::vector<obs::Attr> attrs{{"event", "session_files"},
                                         {"level", e.Level},
                                         {"kind", sessionFilesKind(e.Message)}};
            if (e.Err) attrs.push_back({"err_kind", obs::ErrKind(e.Err)});
            l.Log(lvl, "session files", std::move(attrs));
          },
      .Clock = clock,
  });
}

base::Error CheckRootsApart(std::string_view sessionFilesRoot, const std::vector<std::string>& folderRoots) {
  auto rootForms = forms(sessionFilesRoot);
  if (rootForms.empty()) return ErrRootNotAbsolute;
  for (auto& f : rootForms) f = base::ToLowerASCII(f);
  for (const auto& folder : folderRoots) {
    auto folderForms = forms(folder);
    if (folderForms.empty()) return ErrFolderRootNotAbsolute;
    for (const auto& ff : folderForms) {
      const std::string a = base::ToLowerASCII(ff);
      for (const auto& b : rootForms)
        if (within(a, b) || within(b, a)) return ErrRootsOverlap;
    }
  }
  return {};
}

// ---- Tracker ----

std::shared_ptr<Sessions> NewSessions(SessionsOptions o) { return std::shared_ptr<Sessions>(new Sessions(std::move(o))); }

Sessions::Sessions(SessionsOptions o) : o_(std::move(o)) {
  if (!o_.Store) o_.Store = &theNoStore();
  std::string root = o_.Root.empty() && o_.Files ? o_.Files->Root() : o_.Root;
  if (!root.empty()) root_ = CleanPath(root);
  if (o_.Log) log_ = *o_.Log;
}

Sessions::~Sessions() = default;

base::Mutex& Sessions::segment(std::string_view id) {
  uint32_t h = 2166136261u;
  for (unsigned char c : id) {
    h ^= c;
    h *= 16777619u;
  }
  return seg_[h % seg_.size()];
}

base::Error Sessions::Enter(const base::Context& ctx, const admission::Session* s, std::string_view processID) {
  if (!s || !usableSessionID(s->AgentSessionID)) return ErrSessionID;
  const std::string& id = s->AgentSessionID;
  const base::TimePoint now = clock().Now();
  bool due = false;
  {
    std::lock_guard seg(segment(id));
    // recycledAt changes only under the session's segment lock, held here:
    // the folder is looked at without mu_, which every session shares.
    base::TimePoint recycledAt;
    {
      std::lock_guard lk(mu_);
      recycledAt = states_[id].recycledAt;
    }
    if (!zeroed(recycledAt)) {
      auto uploads = base::fs::Lstat(root_ + "/" + id + "/uploads");
      const bool missing = !uploads && base::Is(uploads.error(), base::Errno(ENOENT));
      if (missing && now - recycledAt < RecyclingGrace) return ErrRecycling;
    }
    std::lock_guard lk(mu_);
    auto& st = states_[id];
    st.recycledAt = {};
    st.lastActive = now;
    due = zeroed(st.dbAt) || now - st.dbAt >= ActivityWriteEvery;
  }
  setAnchor(ctx, processID, id);
  if (due) return persist(ctx, id, now);
  return {};
}

base::Error Sessions::persist(const base::Context& ctx, const std::string& id, base::TimePoint at) {
  if (auto err = o_.Store->TouchSessionDir(ctx, id, at)) {
    log_.Warn("session activity not stored",
              {{"event", "session_enter"}, {"session", id}, {"err_kind", obs::ErrKind(err)}});
    return ErrActivityNotStored;
  }
  std::lock_guard lk(mu_);
  if (auto it = states_.find(id); it != states_.end() && at > it->second.dbAt) it->second.dbAt = at;
  return {};
}

void Sessions::checkActivity(const base::Context& ctx) {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, st] : states_)
      if (zeroed(st.recycledAt)) ids.push_back(id);
  }
  if (!o_.Processes) return;
  for (const auto& id : ids) {
    if (ctx.Done()) return;
    if (o_.Processes->Running(id) == 0) continue;
    const base::TimePoint now = clock().Now();
    bool due = false;
    {
      std::lock_guard lk(mu_);
      auto& st = states_[id];
      st.lastActive = now;
      due = zeroed(st.dbAt) || now - st.dbAt >= ActivityWriteEvery;
    }
    if (due) (void)persist(ctx, id, now);
  }
}

void Sessions::Run(const base::Context& ctx) {
  base::TaskGroup sdk(ctx);
  if (o_.Files) {
    auto* files = o_.Files;
    (void)sdk.Go([files](const base::Context& c) { files->Run(c); });
  }
  recoverRecycled(ctx);
  recycleOnce(ctx);
  base::Timer activity(ActivityCheckEvery, clock());
  base::Timer recycle(RecyclePassEvery, clock());
  for (;;) {
    auto w = base::WaitAny(ctx, {base::Case(activity), base::Case(recycle)});
    if (!w) break;
    if (*w == 0) {
      activity.Reset(ActivityCheckEvery);
      checkActivity(ctx);
    } else {
      recycle.Reset(RecyclePassEvery);
      recycleOnce(ctx);
    }
  }
  activity.Stop();
  recycle.Stop();
  sdk.Wait();
}

}  // namespace ostrel::files
