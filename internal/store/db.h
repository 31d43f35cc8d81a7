// The state database: one SQLite file per data directory, reached only
// through DB. Every operation is one transaction on the handle's single
// connection and writes one operation log line.
//
//   auto db = TRY(store::DB::Open(ctx, {.DataDir = cfg.DataDir}));
//   TRY(db->SetMarker(ctx, "disabled", "user", {}));
//   if (base::Is(err, store::ErrBusy)) ...
//
// Failures are always one of the fixed errors below or "store: <kind>" with
// the error kind word of obs::ErrKind; database and file-system messages
// never reach callers or logs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
// Records of the process rows, baselines and session folders.
#include "internal/store/baselines.h"
#include "internal/store/processes.h"
#include "internal/store/session_dirs.h"
// Desktop lifecycle, folders, confirmations, grants, network allowances.
#include "internal/store/confirmations.h"
#include "internal/store/desktop_lifecycle.h"
#include "internal/store/folders.h"
#include "internal/store/grants.h"
#include "internal/store/network_allowances.h"

namespace ostrel::obs {
class Logger;
}

namespace ostrel::store {

// Fixed errors, recognised by identity (base::Is) through any wrapping.
inline const base::Error ErrBusy = base::New("store: busy");
inline const base::Error ErrNotFound = base::New("store: not found");
inline const base::Error ErrConflict = base::New("store: conflict");
inline const base::Error ErrAmbiguous = base::New("store: ambiguous folder");
inline const base::Error ErrSessionRevoked = base::New("store: session revoked");
inline const base::Error ErrClosed = base::New("store: closed");
inline const base::Error ErrCorrupt = base::New("store: quick_check failed");
inline const base::Error ErrLocked = base::New("store: instance lock held");

// The database file's name inside the data directory.
inline constexpr std::string_view DBFileName = "state.db";

struct Options {
  // The data directory holding state.db (the service's, or accounts/<profile id>
  // below it for one account in desktop mode).
  std::string DataDir;
  // Time for the rows that record "now"; nullptr is the real clock.
  base::Clock* Clock = nullptr;
  // Where every operation writes its log line; nullptr writes none. The
  // handle keeps a copy (loggers are cheap handles), so it need not outlive
  // Open.
  obs::Logger* Log = nullptr;
};

// One of the markers that decide whether the service may run.
struct Marker {
  std::string Reason;
  base::TimePoint At;
};

struct Markers {
  std::optional<Marker> Replaced;
  std::optional<Marker> Revoked;
  std::optional<Marker> Disabled;
};

// Marker kinds.
inline constexpr std::string_view MarkerReplaced = "replaced";
inline constexpr std::string_view MarkerRevoked = "revoked";
inline constexpr std::string_view MarkerDisabled = "disabled";

// Approval modes of computer use.
inline constexpr std::string_view ApprovalRisky = "risky";
inline constexpr std::string_view ApprovalEach = "each";

// The remote-screen switch: Set is false when the person never chose.
struct RemoteScreen {
  bool Enabled = false;
  bool Set = false;
};

struct DBAccess;

class DB {
 public:
  // Opens <DataDir>/state.db for writing, creating the directory (0700) and
  // the file when missing, verifies the pragmas and migrates the schema. The
  // caller holds the instance lock of the directory (see lock.h).
  static base::Result<std::unique_ptr<DB>> Open(const base::Context& ctx, const Options& opts);
  // Opens <DataDir>/state.db read-only; never creates, migrates or changes
  // anything. A missing directory or file gives a handle without a database
  // whose reads answer empty.
  static base::Result<std::unique_ptr<DB>> OpenRead(const base::Context& ctx, const Options& opts);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the connection once; waits for a running transaction. Later
  // operations fail with ErrClosed.
  base::Error Close();

  // SQLite's quick integrity check: ErrCorrupt unless it answers "ok". A
  // handle without a database is healthy.
  base::Error QuickCheck(const base::Context& ctx);

  // True for a handle opened by OpenRead.
  bool ReadOnly() const;
  // False for a read-only handle of a missing directory or file.
  bool HasDatabase() const;

  // Settings: run-time switches of the person at the computer.
  base::Result<bool> FullAccessAllowed(const base::Context& ctx);
  base::Error SetFullAccessAllowed(const base::Context& ctx, bool on);
  base::Result<bool> ComputerUseEnabled(const base::Context& ctx);
  base::Error SetComputerUseEnabled(const base::Context& ctx, bool on);
  // "risky" or "each".
  base::Result<std::string> ComputerUseApproval(const base::Context& ctx);
  base::Error SetComputerUseApproval(const base::Context& ctx, std::string_view mode);
  base::Result<bool> BrowserReplayCaptureEnabled(const base::Context& ctx);
  base::Error SetBrowserReplayCaptureEnabled(const base::Context& ctx, bool on);
  base::Result<RemoteScreen> RemoteScreenSetting(const base::Context& ctx);
  base::Error SetRemoteScreenEnabled(const base::Context& ctx, bool on);

  // Markers. A zero `at` stores the current time. "revoked" cannot be
  // cleared (ErrConflict); only forgetting the device removes it.
  base::Error SetMarker(const base::Context& ctx, std::string_view kind, std::string_view reason,
                        base::TimePoint at);
  base::Result<Markers> ReadMarkers(const base::Context& ctx);
  base::Error ClearMarker(const base::Context& ctx, std::string_view kind);

  // ---- Process rows (processes.cc) ----
  // Makes the "starting" row. InsertProcess: an existing row of the same
  // process id and session is success; ReserveProcess: any existing row of
  // that id is ErrConflict. A revoked session: ErrSessionRevoked.
  base::Error InsertProcess(const base::Context& ctx, const Process& p);
  base::Error ReserveProcess(const base::Context& ctx, const Process& p);
  // "starting" to "running"; ErrNotFound when no such "starting" row.
  base::Error SetProcessStarted(const base::Context& ctx, std::string_view processID, pid_t pid, pid_t pgid,
                                base::TimePoint at);
  // "running" to "ended" (an "ended" row stays so); ErrConflict on "starting".
  base::Error EndProcess(const base::Context& ctx, std::string_view processID);
  // Removes the row in any state; a missing row is success.
  base::Error DeleteProcess(const base::Context& ctx, std::string_view processID);
  // Removes the row only while it is "starting" without a pid.
  base::Error DeleteStartingProcess(const base::Context& ctx, std::string_view processID);
  // The "starting" and "running" rows, oldest first, then by process id.
  base::Result<std::vector<Process>> ListLiveProcesses(const base::Context& ctx);
  // The session's "running" rows.
  base::Result<int64_t> RunningCount(const base::Context& ctx, std::string_view agentSessionID);
  // The process groups (above 0) of live rows.
  base::Result<std::set<pid_t>> RegisteredPgids(const base::Context& ctx);

  // ---- Session baselines and changes (baselines.cc) ----
  // The session's baseline, nullopt when none was saved.
  base::Result<std::optional<BaselineMeta>> Baseline(const base::Context& ctx, std::string_view sessionID);
  // Saves the session's first baseline; a later save changes nothing.
  base::Error SaveBaseline(const base::Context& ctx, std::string_view sessionID, std::string_view folderRef,
                           bool truncated, const std::vector<store::BaselineFile>& files);
  // The baseline's files by path (byte order), without their content.
  base::Result<std::vector<store::BaselineFile>> ListBaseline(const base::Context& ctx, std::string_view sessionID);
  // One baseline file with its content, nullopt when there is none.
  base::Result<std::optional<store::BaselineFile>> BaselineFile(const base::Context& ctx, std::string_view sessionID,
                                                                std::string_view rel);
  // The folder reference of the session's grant; ErrNotFound without one.
  base::Result<std::string> SessionFolder(const base::Context& ctx, std::string_view sessionID);
  // Replaces the session's change list (only Kind and Rel are used).
  base::Error ReplaceSessionChanges(const base::Context& ctx, std::string_view sessionID,
                                    const std::vector<SessionChange>& changes);
  base::Result<std::vector<SessionChange>> ListSessionChanges(const base::Context& ctx, std::string_view sessionID);

  // ---- Session folders and output uploads (session_dirs.cc) ----
  // The session's folder exists and was used at `at`; clears a recycling.
  base::Error TouchSessionDir(const base::Context& ctx, std::string_view sessionID, base::TimePoint at);
  // Every session folder, by creation time, then id.
  base::Result<std::vector<SessionDir>> SessionDirs(const base::Context& ctx);
  // The session's folder was recycled at `at`; the first time stays.
  base::Error MarkSessionDirRecycled(const base::Context& ctx, std::string_view sessionID, base::TimePoint at);
  // The output with this path key was uploaded with this digest at `at`.
  base::Error RecordOutputUpload(const base::Context& ctx, std::string_view sessionID, std::string_view pathKey,
                                 std::string_view digest, base::TimePoint at);
  // The session's ledger: path key to digest.
  base::Result<std::map<std::string, std::string>> OutputUploads(const base::Context& ctx,
                                                                 std::string_view sessionID);
  base::Error DeleteOutputUploads(const base::Context& ctx, std::string_view sessionID);

  // ---- Desktop lifecycle (desktop_lifecycle.cc) ----
  // On the machine's own handle. The record; the idle record when none is
  // stored or without a database. A damaged record is "store: invalid".
  base::Result<store::DesktopState> DesktopState(const base::Context& ctx);
  // Makes profile the active account. `expected` is the generation the
  // caller last saw; a repeat of the same activation answers the record
  // again; anything that does not fit is ErrConflict.
  base::Result<store::DesktopState> ActivateDesktop(const base::Context& ctx, std::string_view profile,
                                                    std::string_view operation, int64_t expected);
  // Begins stopping the active account of that generation.
  base::Result<store::DesktopState> BeginDesktopStop(const base::Context& ctx, int64_t generation,
                                                     std::string_view operation, std::string_view reason);
  // Records that the stop begun by `operation` has completed.
  base::Result<store::DesktopState> ConfirmDesktopStop(const base::Context& ctx, int64_t generation,
                                                       std::string_view operation);
  // On an account's own handle: its keychain namespace, made on first use
  // (26 random base-32 letters when isolate, else empty) and never changed.
  base::Result<std::string> DesktopKeychainNamespace(const base::Context& ctx, bool isolate);

  // ---- Folder rows (folders.cc) ----
  // Inserts the folder or overwrites the row with its IdemKey (all but the
  // key and the creation time). ErrConflict on a clash of ref or live path.
  base::Error PutFolder(const base::Context& ctx, const Folder& folder);
  // The row with that ref, in any state.
  base::Result<Folder> FolderByRef(const base::Context& ctx, std::string_view ref);
  // The newest "task" row of that task, in any state.
  base::Result<Folder> TaskFolderByTaskID(const base::Context& ctx, std::string_view taskID);
  // The live row of that path for a project or employee; nullopt when none.
  base::Result<std::optional<Folder>> FindFolder(const base::Context& ctx, std::string_view realPath,
                                                 std::string_view scope, std::string_view targetID);
  // Every live row, oldest first.
  base::Result<std::vector<Folder>> ListFolders(const base::Context& ctx);
  // Removes the row without owing a deletion to the server.
  base::Error DeleteFolder(const base::Context& ctx, std::string_view ref);
  base::Error UpdateFolderLocation(const base::Context& ctx, std::string_view ref, std::string_view realPath,
                                   const std::optional<std::vector<uint8_t>>& bookmark);
  base::Error SetFolderTrust(const base::Context& ctx, std::string_view ref, std::string_view trust);
  // Removes the live row, owing its deletion to the server when it has a
  // ref; answers the row as it now stands.
  base::Result<Folder> MarkFolderRemoved(const base::Context& ctx, std::string_view idemKey);
  // Unpairing: every live folder removed, folder network allowances, the
  // "revoked" marker and the remote-screen and full-access settings gone.
  base::Error ForgetDevice(const base::Context& ctx);
  base::Result<Folder> LiveFolderByIdem(const base::Context& ctx, std::string_view idemKey);
  base::Result<std::vector<Folder>> LiveFoldersByPath(const base::Context& ctx, std::string_view path);
  // Rows whose deletion is still owed to the server.
  base::Result<std::vector<Folder>> PendingFolderDeletes(const base::Context& ctx);
  base::Error ClearFolderDeletePending(const base::Context& ctx, std::string_view ref);

  // ---- Confirmation rows (confirmations.cc) ----
  // Runs fn in one write transaction: committed when fn succeeds, rolled
  // back entirely when it fails (its error is answered mapped). fn must use
  // only the ConfirmTx it is given.
  base::Error ConfirmTx(const base::Context& ctx, const std::function<base::Error(store::ConfirmTx&)>& fn);
  // Pending, open rows not yet expired at now, oldest first.
  base::Result<std::vector<Confirmation>> PendingConfirmations(const base::Context& ctx, base::TimePoint now);
  // Expires the pending rows due at now and deletes the rows whose closed,
  // else decided, else expiry time is before purgeBefore.
  base::Result<ConfirmationSweep> SweepConfirmations(const base::Context& ctx, base::TimePoint now,
                                                     base::TimePoint purgeBefore);

  // ---- Session grants and revocations (grants.cc) ----
  // Binds a verified grant to the session, or renews the session's grant.
  // ErrConflict for a reused, replaced or non-extending grant.
  base::Error BindGrantInSpace(const base::Context& ctx, std::string_view jti, std::string_view sessionID,
                               std::string_view folderRef, std::string_view spaceID, base::TimePoint expiry);
  base::Result<std::string> SessionSpace(const base::Context& ctx, std::string_view sessionID);
  // Grants expiring in (now, before] of sessions not revoked, soonest first.
  base::Result<std::vector<GrantToRenew>> GrantsToRenew(const base::Context& ctx, base::TimePoint now,
                                                        base::TimePoint before);
  // Deletes grants that expired before the time; answers the sessions deleted.
  base::Result<int64_t> PruneGrants(const base::Context& ctx, base::TimePoint expiredBefore);
  // Records the session as stopped and deletes its "starting" process rows.
  base::Error RevokeSession(const base::Context& ctx, std::string_view sessionID);
  // Revoked, or its grant has expired.
  base::Result<bool> SessionRevoked(const base::Context& ctx, std::string_view sessionID);
  // Expired sessions not yet revoked or still with live processes.
  base::Result<std::vector<std::string>> ExpiredSessionsToStop(const base::Context& ctx, base::TimePoint now);

  // ---- Network allowances (network_allowances.cc) ----
  // The session's own allowance, or one of the folder its grant is bound to.
  base::Result<bool> NetworkOpen(const base::Context& ctx, std::string_view sessionID);
  base::Error AllowTask(const base::Context& ctx, std::string_view sessionID);
  base::Error AllowProject(const base::Context& ctx, std::string_view folderRef, std::string_view folderName);
  base::Result<std::vector<NetworkAllowance>> ListNetworkAllowances(const base::Context& ctx);
  base::Error RevokeNetworkAllowance(const base::Context& ctx, std::string_view folderRef);
  // The folder of the session's grant.
  base::Result<std::string> SessionFolderRef(const base::Context& ctx, std::string_view sessionID);

  struct Impl;

 private:
  friend struct DBAccess;
  explicit DB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::store
