// Session files folders on this computer: every agent session has a folder
// named by its id below the session files root (with `uploads`, `outputs`,
// `skills` and `memory`). `Sessions` tracks when each folder was last used,
// keeps the ledger of outputs the platform stored (observed on the executor
// client's HTTP transport through WrapTransport) and recycles folders nobody
// needs any more: idle for 7 days, or idle for 30 minutes with every output
// stored on the platform with its present content.
//
//   auto mgr = TRY(files::NewSessionFiles(cfg.SessionFilesRoot, &log));
//   auto sessions = files::NewSessions({.Store = &dbStore, .Processes = &idx, .Files = mgr.get(), .Log = &log});
//   clientOpts.HTTPClient = files::WrapTransport(transport, sessions);
//   group.Go([&](const base::Context& ctx) { sessions->Run(ctx); });
//   TRY(sessions->Enter(ctx, &admitted, processID));   // after each admitted command
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/confined_dir.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "internal/admission/admitter.h"
#include "internal/files/transfer.h"
#include "internal/obs/log.h"
#include "internal/store/session_dirs.h"
#include "qev-executor-sdk/sessionfiles/session_files.h"

namespace ostrel::files {

inline const base::Error ErrRecycling = base::New("files: the session files directory is being tidied up");
inline const base::Error ErrSessionID = base::New("files: session id is not usable");
inline const base::Error ErrActivityNotStored = base::New("files: session activity could not be stored");
inline const base::Error ErrRootsOverlap = base::New(
    "files: session_files_root and a local folder contain one another; change session_files_root in the config "
    "file");
inline const base::Error ErrRootNotAbsolute = base::New("files: session_files_root must be an absolute path");
inline const base::Error ErrFolderRootNotAbsolute = base::New("files: a local folder root is not an absolute path");
inline const base::Error ErrNoRecycleName = base::New("files: no free name in the recycle folder");

// The name of the folder below the root that holds folders being deleted.
inline constexpr std::string_view RecycleDir = ".recycle";

// Entry refused for this long after recycling moved the folder, while its
// uploads folder is missing.
inline constexpr base::Duration RecyclingGrace = std::chrono::seconds(60);
// Stored activity is written at most this often per session.
inline constexpr base::Duration ActivityWriteEvery = std::chrono::seconds(60);
inline constexpr base::Duration ActivityCheckEvery = std::chrono::seconds(15);
inline constexpr base::Duration RecyclePassEvery = std::chrono::minutes(5);
// A folder unused this long is recycled whatever its outputs.
inline constexpr base::Duration RecycleCap = std::chrono::hours(24 * 7);
// A folder unused this long is recycled once its outputs are stored.
inline constexpr base::Duration RecycleIdle = std::chrono::minutes(30);
// Output files looked at per session; one more keeps the folder.
inline constexpr int SettledMaxFiles = 10000;
// Entries counted for the record of a recycled folder.
inline constexpr int StatsMaxEntries = 200000;
// Outputs the executor SDK never uploads are not expected in the ledger.
inline constexpr int64_t SettledMaxFileBytes = 1073741824;
inline constexpr size_t SettledMaxPathBytes = 512;
// The ledger: most of an upload's answer read, processes remembered, uploads
// kept for processes not yet named, and the bound on one ledger write.
inline constexpr size_t LedgerAnswerBytes = 65536;
inline constexpr size_t MaxAnchors = 4096;
inline constexpr size_t MaxOrphans = 1024;
inline constexpr base::Duration LedgerWriteTimeout = std::chrono::seconds(5);

// The state-database operations the session folders need.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<std::vector<store::SessionDir>> SessionDirs(const base::Context& ctx) = 0;
  virtual base::Error TouchSessionDir(const base::Context& ctx, std::string_view sessionID, base::TimePoint at) = 0;
  virtual base::Error MarkSessionDirRecycled(const base::Context& ctx, std::string_view sessionID,
                                             base::TimePoint at) = 0;
  virtual base::Result<std::map<std::string, std::string>> OutputUploads(const base::Context& ctx,
                                                                         std::string_view sessionID) = 0;
  virtual base::Error RecordOutputUpload(const base::Context& ctx, std::string_view sessionID,
                                         std::string_view pathKey, std::string_view digest, base::TimePoint at) = 0;
  virtual base::Error DeleteOutputUploads(const base::Context& ctx, std::string_view sessionID) = 0;
};

// Store over the state database.
class DBStore final : public Store {
 public:
  explicit DBStore(store::DB& db) : db_(db) {}
  base::Result<std::vector<store::SessionDir>> SessionDirs(const base::Context& ctx) override;
  base::Error TouchSessionDir(const base::Context& ctx, std::string_view sessionID, base::TimePoint at) override;
  base::Error MarkSessionDirRecycled(const base::Context& ctx, std::string_view sessionID,
                                     base::TimePoint at) override;
  base::Result<std::map<std::string, std::string>> OutputUploads(const base::Context& ctx,
                                                                 std::string_view sessionID) override;
  base::Error RecordOutputUpload(const base::Context& ctx, std::string_view sessionID, std::string_view pathKey,
                                 std::string_view digest, base::TimePoint at) override;
  base::Error DeleteOutputUploads(const base::Context& ctx, std::string_view sessionID) override;

 private:
  store::DB& db_;
};

// How many of a session's processes run now (the service's running index).
class ProcessIndex {
 public:
  virtual ~ProcessIndex() = default;
  virtual int Running(std::string_view sessionID) = 0;
};

// Tidies what a session leaves outside its folder before the folder goes
// (leftover processes, its old skills copy, its sandbox temporary folder).
class Cleaner {
 public:
  virtual ~Cleaner() = default;
  virtual base::Error CleanSession(const base::Context& ctx, std::string_view sessionID) = 0;
};

struct SessionsOptions {
  // The session files root; empty takes the manager's root.
  std::string Root;
  files::Store* Store = nullptr;              // required
  files::ProcessIndex* Processes = nullptr;   // optional
  files::Cleaner* Cleaner = nullptr;          // optional
  qevexecutor::SessionFiles* Files = nullptr; // optional; its loop runs inside Run
  base::Clock* Clock = nullptr;               // the real clock when null
  const obs::Logger* Log = nullptr;           // discards when null
};

// "^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$": an id used directly as a folder name.
bool usableSessionID(std::string_view id);
// The 64 lower-case hex digits of SHA-256 of an output's path relative to
// the outputs folder: the ledger's key for it.
std::string pathKey(std::string_view rel);

// The kind word logged for one message of the session files manager.
std::string_view sessionFilesKind(std::string_view msg);
// The executor SDK's session files manager for root, logging through log:
// every event becomes one "session files" record with a kind word, never
// the manager's own message. clock is for tests (the real clock when null).
base::Result<std::unique_ptr<qevexecutor::SessionFiles>> NewSessionFiles(const std::string& root,
                                                                         const obs::Logger* log,
                                                                         base::Clock* clock = nullptr);
// Fails with ErrRootsOverlap when the session files root and a local folder
// root contain one another (as written or with links resolved, ignoring
// letter case).
base::Error CheckRootsApart(std::string_view sessionFilesRoot, const std::vector<std::string>& folderRoots);

class Sessions final : public SessionTracker, public std::enable_shared_from_this<Sessions> {
 public:
  ~Sessions() override;
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Marks the session's folder used now, names processID as an anchor of the
  // session for the ledger, and stores the activity at most once a minute.
  base::Error Enter(const base::Context& ctx, const admission::Session* s, std::string_view processID);
  base::Error Enter(const base::Context& ctx, const admission::Session& s, std::string_view processID) override {
    return Enter(ctx, &s, processID);
  }

  // Runs the manager's loop, recovers and recycles, then checks activity
  // every 15 s and recycles every 5 minutes until ctx ends; returns once the
  // manager's loop has returned.
  void Run(const base::Context& ctx);

  const std::string& Root() const { return root_; }

  // The ledger's part of the HTTP transport wrapper.
  struct LedgerEntry {
    std::string pathKey;
    std::string digest;
  };
  void setAnchor(const base::Context& ctx, std::string_view processID, std::string_view sessionID);
  void recordUpload(const base::Context& ctx, std::string_view processID, LedgerEntry e);

 private:
  friend std::shared_ptr<Sessions> NewSessions(SessionsOptions o);
  friend struct SessionsTestAccess;
  explicit Sessions(SessionsOptions o);

  struct SessState {
    base::TimePoint lastActive{};
    base::TimePoint dbAt{};
    base::TimePoint recycledAt{};  // the epoch while not recycled
  };
  enum class RecycleReason { running, cap, active, settled, unsettled };
  struct Decision {
    bool recycle = false;
    std::string_view reason;
  };
  struct FileFacts {
    int64_t size = 0;
    struct timespec mtime {};
  };
  struct CachedDigest {
    int64_t size = 0;
    struct timespec mtime {};
    std::string digest;
  };

  base::Clock& clock() const { return o_.Clock ? *o_.Clock : base::RealClock(); }
  base::Mutex& segment(std::string_view sessionID);

  // Activity.
  base::Error persist(const base::Context& ctx, const std::string& id, base::TimePoint at);
  void checkActivity(const base::Context& ctx);

  // Ledger.
  void writeLedger(const base::Context& ctx, const std::string& sessionID, const LedgerEntry& e);

  // Recycling.
  void recycleOnce(const base::Context& ctx);
  void recoverRecycled(const base::Context& ctx);
  void recycleSession(const base::Context& ctx, const std::string& id, base::TimePoint stored);
  Decision decide(const base::Context& ctx, const std::string& id, base::TimePoint last);
  bool settled(const base::Context& ctx, const std::string& id);
  base::Result<std::string> fileDigest(const base::fs::ConfinedDir& dir, std::string_view name,
                                       const std::string& id, const std::string& rel, const FileFacts& facts);
  base::Result<std::string> moveAway(const std::string& id);
  void removeRecycled(const std::string& name);
  void markGone(const base::Context& ctx, const std::string& id);
  std::pair<int64_t, int64_t> dirStats(const std::string& id);
  base::TimePoint latest(const std::string& id, base::TimePoint stored);
  void dropDigests(const std::string& id);
  void logRecycle(obs::Level l, const std::string& id, std::string_view result, std::string_view reason,
                  int64_t files, int64_t bytes, base::TimePoint start);
  bool isFolder(const std::string& id);

  SessionsOptions o_;
  std::string root_;
  obs::Logger log_;

  base::Mutex mu_;  // after a segment mutex
  std::unordered_map<std::string, SessState> states_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> anchors_ GUARDED_BY(mu_);
  std::deque<std::string> anchorOrder_ GUARDED_BY(mu_);  // oldest first
  std::unordered_map<std::string, std::vector<LedgerEntry>> orphans_ GUARDED_BY(mu_);
  size_t orphanN_ GUARDED_BY(mu_) = 0;

  // A session's lock, by a hash of its id: held across the work on the
  // session's folder, and taken before mu_ and digestMu_ (the analysis orders
  // named locks only, so this order is written here).
  std::array<base::Mutex, 64> seg_;

  base::Mutex digestMu_;  // a leaf
  std::map<std::string, std::map<std::string, CachedDigest>> digests_ GUARDED_BY(digestMu_);

  base::Mutex removeMu_;  // one deletion of a moved folder at a time
};

// Never fails; without a Store every database step fails (and is logged).
std::shared_ptr<Sessions> NewSessions(SessionsOptions o);

// The executor client's HTTP transport, with the output uploads it carries
// recorded in the ledger of sessions. Without a transport a direct libcurl one
// is wrapped; without sessions the transport is returned as it is.
std::shared_ptr<base::http::Transport> WrapTransport(std::shared_ptr<base::http::Transport> t,
                                                     std::shared_ptr<Sessions> sessions);

}  // namespace ostrel::files
