// The session files: one folder per agent session under a common root, with
// the session's `uploads` (files the platform attached, downloaded by
// digest) and `outputs` (files the agent leaves for the user, uploaded once
// they stand still), kept in step with the platform daemon API around each
// command and on a 2-second loop; a session idle for 15 minutes is flushed
// one last time and let go (its folders stay on disk).
//
//   auto files = TRY(qevexecutor::NewSessionFiles({.Root = cfg.SessionFilesRoot, .OnLog = log}));
//   group.Go([&](const base::Context& ctx) { files->Run(ctx); });
//   TRY(files->Prepare(ctx, client, agentSessionID, processID));   // before each command
//   files->ProcessStarted(agentSessionID); ...; files->ProcessEnded(agentSessionID);
//   for (auto& r : files->Flush(ctx, agentSessionID)) report(r);   // after it ends
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/confined_dir.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/channel/options.h"
#include "qev-executor-sdk/channel/records.h"
#include "qev-executor-sdk/core/run_as.h"
#include "qev-executor-sdk/sessionfiles/session_mounts.h"

namespace qevexecutor {

class Client;
class SessionFilesView;
// One mirrored memory store of a session (session_memory.h).
struct MemoryMirror;
struct MemoryUnsettled;
// A memory store and file as the manifest lists them (session_memory.h).
struct SessionMemoryStore;
struct SessionMemoryFile;

// Largest output uploaded, and the default when MaxOutputBytes is out of range.
inline constexpr int64_t maxSessionFileBytes = 1073741824;
// Most of a manifest answer that is read.
inline constexpr size_t maxSessionManifestBytes = 33554432;
// Most of an output upload's answer that is read.
inline constexpr size_t maxSessionOutputAnswerBytes = 65536;
// Outputs considered per scan.
inline constexpr int maxSessionOutputFiles = 10000;
// Longest output path (relative to outputs) that is uploaded.
inline constexpr size_t maxSessionOutputPathBytes = 512;
inline constexpr base::Duration sessionFilesLoadTimeout = std::chrono::minutes(10);
inline constexpr base::Duration sessionFilesFlushTimeout = std::chrono::seconds(10);
inline constexpr base::Duration sessionFilesFlushRetry = std::chrono::milliseconds(500);
inline constexpr base::Duration sessionFilesTick = std::chrono::seconds(2);
inline constexpr base::Duration sessionFilesIdle = std::chrono::minutes(15);
inline constexpr base::Duration sessionFilesStopTimeout = std::chrono::seconds(30);
inline constexpr std::string_view sessionUploadsMount = "/mnt/session/uploads";

struct SessionFilesOptions {
  // Folder holding one folder per agent session; absolute, already expanded.
  std::string Root;
  // Largest output uploaded; 1 to 1 GiB, anything else becomes 1 GiB.
  int64_t MaxOutputBytes = 0;
  // The account a session's commands run as; none keeps everything with the
  // service's own account.
  std::function<base::Result<std::optional<qevexecutor::RunAs>>(std::string_view sessionID)> RunAs;
  // Receives the manager's warnings and errors.
  std::function<void(const LogEvent&)> OnLog;
  SessionMounter* Mounter = nullptr;
  // Why no mounter is available; kept, not read here.
  std::string MountUnavailable;
  // Wall time of observations and activity, the loop's ticker and the flush
  // waits (the real clock when null).
  base::Clock* Clock = nullptr;
};

// What a flush reports of one output file.
struct SessionOutputReport {
  std::string Path;    // relative to outputs
  std::string Digest;  // "sha256:" + 64 lower-case hex digits
  bool Uploaded = false;  // stored or refused for good; false while still tried
  friend bool operator==(const SessionOutputReport&, const SessionOutputReport&) = default;
};

// What a memory write-back tells the agent: a conflict, a refused content,
// a store folder that could not be trusted or a refused mass deletion.
struct SessionMemoryReport {
  std::string MemoryStoreID;  // "memory_store_id"
  std::string Path;           // "path": the memory path; empty for the whole store
  std::string Outcome;        // "outcome": "conflict", "rejected", "reset" or "delete_refused"
  std::string Message;        // "message"
  friend bool operator==(const SessionMemoryReport&, const SessionMemoryReport&) = default;
};
base::json::Value ToJSON(const SessionMemoryReport& r);

// Size and modification time of a file; equal observations stand for equal
// content.
struct FileObservation {
  int64_t Size = 0;
  struct timespec ModTime {};
  friend bool operator==(const FileObservation& a, const FileObservation& b) {
    return a.Size == b.Size && a.ModTime.tv_sec == b.ModTime.tv_sec && a.ModTime.tv_nsec == b.ModTime.tv_nsec;
  }
};
FileObservation Observe(const base::fs::FileInfo& info);

// One upload as the platform lists it.
struct SessionFileEntry {
  std::string ResourceID;  // "resource_id"
  std::string FileID;      // "file_id", not used
  std::string MountPath;   // "mount_path"
  int64_t SizeBytes = 0;   // "size_bytes"
  std::string Digest;      // "digest"
};

// The answer of GET /processes/<anchor>/session-files.
struct SessionFilesManifest {
  std::string SessionID;  // "session_id"
  std::vector<SessionFileEntry> Files;
  base::json::Value MemoryStores;  // "memory_stores", handed to the memory mirror
};
base::Error DecodeJSON(const base::json::Value& v, SessionFilesManifest& out);

// "sha256:" + exactly 64 lower-case hex digits.
bool ValidDigest(std::string_view digest);
// The path below the uploads folder of a manifest mount path, else
// "mount path %q is not below /mnt/session/uploads".
base::Result<std::string> UploadsPath(std::string_view mountPath);

// A file the uploads (or memory) keep, verified to hold digest while it had
// the observation.
struct MountedFile {
  std::string Digest;
  FileObservation Observed;
};

// Removes everything in dir (entries of any kind, at any depth) that is not a
// regular file that keep accepts, calling removed for each; then removes the
// folders left empty.
base::Error PruneRoot(const base::fs::ConfinedDir& dir, const std::function<bool(const std::string&)>& keep,
                      const std::function<void(const std::string&)>& removed);
// Whether rel in dir is a regular file of size holding digest; the cache
// spares the hashing of a file whose observation has not changed.
bool CurrentIn(const base::fs::ConfinedDir& dir, const std::string& rel, int64_t size, std::string_view digest,
               std::map<std::string, MountedFile>& cache);
// Expected size and digest of a download, given the answer's headers.
using FetchExpectation = std::function<base::Result<std::pair<int64_t, std::string>>(const base::http::Headers&)>;
// Downloads route into rel beneath dir through a temporary file, hashed while
// it streams and renamed into place (mode 0444) only when size and digest
// match. Returns the digest.
base::Result<std::string> FetchInto(const base::Context& ctx, Client& client, const base::fs::ConfinedDir& dir,
                                    const std::string& rel, std::string_view route, const FetchExpectation& expect,
                                    base::Clock& clock);

class SessionFiles {
 public:
  // Validates the options and creates the root (0700).
  static base::Result<std::unique_ptr<SessionFiles>> New(SessionFilesOptions opts);
  ~SessionFiles();
  SessionFiles(const SessionFiles&) = delete;
  SessionFiles& operator=(const SessionFiles&) = delete;

  // <root>/<id>/uploads and <root>/<id>/outputs; checks and creates nothing.
  std::pair<std::string, std::string> Dirs(std::string_view sessionID) const;
  const std::string& Root() const { return root_; }
  // Whether sessions' files are mounted (a mounter was given).
  bool Mounts() const { return opts_.Mounter != nullptr; }
  std::string MemoryDir(std::string_view sessionID) const;
  int64_t MaxOutputBytes() const { return maxOutputBytes_; }

  // Every 2 s scans the outputs of the sessions active within 15 minutes and
  // releases the idle ones; when ctx ends, flushes every session (30 s) and
  // returns.
  void Run(const base::Context& ctx);
  // One pass of the loop: releases the sessions idle for 15 minutes, then
  // scans the outputs of the others (a session whose lock is held is passed
  // over until the next pass).
  void Tick(const base::Context& ctx);

  // Counts one process of a session in or out.
  void ProcessStarted(const std::string& sessionID);
  void ProcessEnded(const std::string& sessionID);

  // Loads and lays out a session's files for one process (the process id is
  // the anchor); a repeated process id returns at once.
  base::Error Prepare(const base::Context& ctx, std::shared_ptr<Client> client, const std::string& sessionID,
                      const std::string& processID);
  // The same for session_files.sync; the download token is the anchor and
  // every call loads the manifest again.
  base::Error SyncSession(const base::Context& ctx, std::shared_ptr<Client> client, const std::string& sessionID,
                          const std::string& downloadToken);
  // Uploads the session's outputs at once (waiting up to 10 s for failing
  // ones) and reports each file acted on. Unknown sessions give nothing.
  std::vector<SessionOutputReport> Flush(const base::Context& ctx, const std::string& sessionID);
  // Writes the session's memory changes back at once and hands out its
  // reports; unknown sessions give nothing.
  std::vector<SessionMemoryReport> FlushMemory(const base::Context& ctx, const std::string& sessionID);
  // The session's memory reports not yet handed out (each is handed out once).
  std::vector<SessionMemoryReport> MemoryReports(const std::string& sessionID);
  // Whether the session has a memory folder for its commands: it is held and
  // has a mirrored or mounted store.
  bool MirrorsMemory(const std::string& sessionID) const;

  // ---- For tests and the service's status ----
  // Whether the manager holds a record of the session.
  bool Holds(const std::string& sessionID) const;
  // Running processes counted for the session.
  int Running(const std::string& sessionID) const;
  // Number of uploads the session's cache holds verified.
  size_t VerifiedUploads(const std::string& sessionID) const;

 private:
  // What the manager remembers of one output file.
  struct OutputFile {
    FileObservation seen;      // at the last scan
    FileObservation uploaded;  // last uploaded or settled
    std::string digest;        // last stored on the platform
  };
  // What one scan did for one output: done when nothing is left to do for
  // that content (stored, or refused for good).
  struct OutputAttempt {
    std::string rel;
    std::string digest;
    bool done = false;
  };
  struct FileSession : std::enable_shared_from_this<FileSession> {
    explicit FileSession(std::string id_) : id(std::move(id_)) {}
    const std::string id;
    // Held by a load for up to 10 minutes: a wait with a deadline takes it
    // with Lock(ctx).
    base::ContextMutex mu;
    // Set when the record leaves the table; an operation that locks a
    // released record takes a fresh one.
    bool released GUARDED_BY(mu) = false;
    std::shared_ptr<Client> client GUARDED_BY(mu);
    std::string anchor GUARDED_BY(mu);
    base::Mutex anchorMu;  // taken inside mu while the anchor changes
    base::TimePoint anchoredAt GUARDED_BY(mu){};
    bool anchorExpired GUARDED_BY(mu) = false;
    base::Backoff renewBackoff GUARDED_BY(mu){anchorRetryBackoff()};
    base::TimePoint renewAfter GUARDED_BY(mu){};
    base::TimePoint lastActive GUARDED_BY(mu){};
    base::TimePoint mountedAt GUARDED_BY(mu){};
    std::map<std::string, MountedFile> mounts GUARDED_BY(mu);
    std::map<std::string, OutputFile> outputFiles GUARDED_BY(mu);
    // Memory mirror, write-back and mounting.
    std::vector<SessionMemoryReport> memoryReports GUARDED_BY(mu);
    int droppedReports GUARDED_BY(mu) = 0;  // reports over the pending limit since the last warning
    std::shared_ptr<Client> memoryClient GUARDED_BY(mu);
    std::string memoryAnchor GUARDED_BY(mu);
    std::vector<MountFile> mountedFiles GUARDED_BY(mu);
    int mountedStores GUARDED_BY(mu) = 0;
    std::map<std::string, std::shared_ptr<MemoryMirror>> memory GUARDED_BY(mu);  // by store id
    // The mirrors were set, by a mirroring or by taking parked bases up.
    bool mirrorsSet GUARDED_BY(mu) = false;
    // Readable without the lock, which a load holds for minutes.
    std::atomic<bool> hasMemory{false};
    std::atomic<bool> mounted{false};  // mountedAt was set
  };
  struct StoreWriter;
  class AnchoredSource;
  explicit SessionFiles(SessionFilesOptions opts);

  base::Clock& clock() const { return opts_.Clock ? *opts_.Clock : base::RealClock(); }
  void log(std::string_view level, std::string message, const base::Error& err = {}) const;

  // The session's record, created (or replaced when the one in the table was
  // just released) under the manager lock.
  std::shared_ptr<FileSession> session(const std::string& id);
  std::shared_ptr<FileSession> lookup(const std::string& id) const;
  // Locks the session's current record; retries when it was released between
  // the lookup and the lock. The caller takes over the held lock
  // (AssertHeld, then an adopting lock_guard).
  std::shared_ptr<FileSession> lockSession(const std::string& id) NO_THREAD_SAFETY_ANALYSIS;

  base::Error load(const base::Context& ctx, std::shared_ptr<Client> client, const std::string& sessionID,
                   const std::string& anchor, bool sync);
  base::Result<SessionFilesManifest> loadManifest(const base::Context& ctx, Client& client,
                                                  const std::string& anchor) const;
  base::Error sessionDirs(FileSession& s);
  // The session folder's child, opened through the link-refusing chain.
  base::Result<base::fs::ConfinedDir> openSessionChild(const std::string& sessionID, std::string_view name) const;
  base::Result<std::optional<qevexecutor::RunAs>> memoryOwner(const std::string& sessionID) const;

  // Sessions kept (active since cutoff); the idle ones are released and get
  // their final flush here.
  std::vector<std::shared_ptr<FileSession>> active(const base::Context& ctx, base::TimePoint cutoff);
  void finalFlush(const base::Context& ctx, FileSession& s, bool park);

  // Uploads (syncLocked) and outputs (scan, observeOutput, uploadOutput).
  base::Error syncLocked(const base::Context& ctx, FileSession& s, const std::vector<SessionFileEntry>& files)
      REQUIRES(s.mu);
  // Passes over a session whose lock is held, unless wait is given: then it
  // waits for the lock until wait ends.
  std::vector<OutputAttempt> scan(const base::Context& ctx, FileSession& s, bool force,
                                  const base::Context* wait);
  std::optional<OutputAttempt> observeOutput(const base::Context& ctx, FileSession& s,
                                             const base::fs::ConfinedDir& dir, const std::string& rel,
                                             const FileObservation& o, bool force) REQUIRES(s.mu);
  // Uploads rel unless its digest equals previous; digest is set once
  // computed, also when the upload then fails.
  base::Error uploadOutput(const base::Context& ctx, FileSession& s, const base::fs::ConfinedDir& dir,
                           const std::string& rel, const FileObservation& o, const std::string& previous,
                           std::string& digest) REQUIRES(s.mu);
  // False too when the session lock is not had before wait ends.
  bool pending(const base::Context& wait, FileSession& s, std::vector<OutputAttempt>& attempts);

  // Sets the anchor a session's files are served under (anchorMu taken too,
  // for the mounter's source, which reads it without the session lock).
  void setAnchor(FileSession& s, std::shared_ptr<Client> client, const std::string& anchor, base::TimePoint at)
      REQUIRES(s.mu);

  // Memory mirror (session_memory.cc).
  base::Error syncMemoryLocked(const base::Context& ctx, FileSession& s, std::shared_ptr<Client> client,
                               const std::string& anchor, const SessionFilesManifest& m,
                               const std::optional<qevexecutor::RunAs>& owner) REQUIRES(s.mu);
  base::Error mirrorStore(const base::Context& ctx, FileSession& s, Client& client, const std::string& anchor,
                          const base::fs::ConfinedDir& memoryDir, const std::string& storeID,
                          const std::map<std::string, SessionMemoryFile>& planned, const MemoryUnsettled& unsettled,
                          MemoryMirror& mirror) REQUIRES(s.mu);
  // Memory write-back, reports and parking (session_memory_writeback.cc).
  base::Error writeBackMemoryLocked(const base::Context& ctx, FileSession& s, std::shared_ptr<Client> client,
                                    const std::string& anchor, bool force) REQUIRES(s.mu);
  // With the client and anchor of the last mirroring.
  base::Error writeBackMemory(const base::Context& ctx, FileSession& s, bool force) REQUIRES(s.mu);
  void distrust(FileSession& s, const std::string& storeID, MemoryMirror& mirror) REQUIRES(s.mu);
  void report(FileSession& s, SessionMemoryReport r) REQUIRES(s.mu);
  std::vector<SessionMemoryReport> takeMemoryReports(FileSession& s) REQUIRES(s.mu);
  base::Error unparkMemoryLocked(FileSession& s) REQUIRES(s.mu);
  base::Error parkMemoryLocked(FileSession& s) REQUIRES(s.mu);
  // Mounting and anchors (session_mounts.cc).
  base::Error mountLocked(const base::Context& ctx, FileSession& s, const SessionFilesManifest& m, bool memoryOnly)
      REQUIRES(s.mu);
  base::Error prepareMemoryDir(const std::string& sessionID, const std::vector<SessionMemoryStore>& stores);
  base::Result<MountOwner> owner(const std::string& sessionID) const;
  void unmount(FileSession& s);
  void renewAnchors(const base::Context& ctx, const std::vector<std::shared_ptr<FileSession>>& sessions);
  void renewAnchor(const base::Context& ctx, FileSession& s);

  SessionFilesOptions opts_;
  std::string root_;
  int64_t maxOutputBytes_ = maxSessionFileBytes;

  mutable base::Mutex mu_;  // before any session's lock
  std::map<std::string, std::shared_ptr<FileSession>> sessions_ GUARDED_BY(mu_);
  std::map<std::string, int> running_ GUARDED_BY(mu_);

  mutable base::Mutex startedMu_;  // a leaf: nothing is taken under it
  std::unordered_set<std::string> started_ GUARDED_BY(startedMu_);
};

base::Result<std::unique_ptr<SessionFiles>> NewSessionFiles(SessionFilesOptions opts);

// The core's view of the manager (which sessions have a memory folder, and
// where), for Core::setSessionFiles.
std::shared_ptr<SessionFilesView> MemoryViewOf(std::shared_ptr<SessionFiles> files);

}  // namespace qevexecutor
