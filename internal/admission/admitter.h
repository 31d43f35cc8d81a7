// The Admitter: decides, for every command, file, transfer, turn and
// computer-use request of an agent session, whether it may run, in which
// folder and with which rights. It verifies the session's grant once (then
// keeps it in a bounded cache), binds it in the state database, opens the
// session's folder (registered folders through their roots and bookmarks,
// task folders made on demand) and asks the person at the computer where the
// folder's trust requires it.
//
//   auto adm = TRY(admission::Admitter::New({.Contexts = &ctxs, .Keys = &keys,
//                                            .Local = &local, .Store = &st}));
//   auto s = adm->Admit(ctx, admission::KindCommand, pc);
//   if (!s && admission::IsTransient(s.error())) ...   // try again later
//   // else an executor-channel RPCError refusal, passed on unchanged
//
// Any number of tasks admit at once; Run is the one renewal worker.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "internal/admission/grant.h"
#include "internal/obs/log.h"
#include "internal/store/folders.h"
#include "internal/store/grants.h"
#include "qev-executor-sdk/channel/session_context.h"

namespace ostrel::confirm {
class Gate;
}
namespace ostrel::store {
class DB;
}

namespace ostrel::admission {

// ---- Kinds ----

enum Kind : int {
  KindCommand = 0,
  KindTransfer = 1,
  KindTurn = 2,
  KindBrain = 3,
  KindBrainFile = 4,
  KindComputerUse = 5,
  KindWorkspaceFile = 6,
};
// "command", "transfer", …; any other value is "command".
std::string_view KindWord(Kind k);
// Kinds 0 and 3 follow the command rules (a restricted folder asks first).
bool runsCommand(Kind k);

// ---- Constants ----

inline constexpr base::Duration contextTimeout = std::chrono::seconds(5);
inline constexpr base::Duration storeTimeout = std::chrono::seconds(2);
inline constexpr base::Duration workspaceContextRetryTimeout = std::chrono::seconds(12);
inline constexpr size_t cacheMax = 1024;
inline constexpr size_t segments = 64;
inline constexpr base::Duration renewEvery = std::chrono::minutes(1);
inline constexpr base::Duration renewAhead = std::chrono::hours(12);
inline constexpr base::Duration pruneEvery = std::chrono::hours(1);
inline constexpr base::Duration pruneKeep = std::chrono::hours(1);

// ---- Fixed errors ----

inline const base::Error ErrOptions = base::New("admission: contexts, keys, local identity and store are required");
inline const base::Error ErrRegistrationNotFound = base::New("admission: no such folder registration");
inline const base::Error errRootRefused = base::New("admission: folder root refused");
inline const base::Error errTaskOutside = base::New("admission: the task folder is not below the task root");
inline const base::Error errTaskEscape = base::New("admission: the task folder resolves outside the task root");
inline const base::Error errTaskLink =
    base::New("admission: a task folder path component is a link or not a directory");

// ---- Transient errors ----

// "admission: cannot check the session right now (<what>); it can be
// retried", wrapping its cause.
struct TransientError : base::ErrorDetail {
  std::string What;
};
base::Error NewTransient(std::string_view what, const base::Error& cause);
// Whether err wraps a transient error.
bool IsTransient(const base::Error& err);

// ---- Records ----

// The request of one launch or tool call.
struct ProcessContext {
  std::string SessionID;
  std::string ProcessID;
  std::string AgentSessionID;
  Metadata Meta;
};

struct PrivateDirs {
  std::string Data;
  std::string Logs;
  std::string SessionFiles;
  std::string Home;  // empty: $HOME, else no home rules
};

struct Folder {
  std::string Ref;
  std::string Root;
  std::string Mode;   // "ro" or "rw"
  std::string Trust;  // "trusted" or "restricted"
};

// An admitted request; callers only read it.
struct Session {
  std::string AgentSessionID;
  std::string ProcessID;
  admission::Grant Grant;
  admission::Folder Folder;
  bool Writable = false;
  bool FullAccess = false;
};
// True when s exists and has full access.
inline bool Unsandboxed(const Session* s) { return s && s->FullAccess; }

// A step outside the session's rules that the person may allow.
struct Escalation {
  std::string Op;  // "read" or "write"
  std::string Target;
  std::string Cause;
};

// A server-side folder registration.
struct Registration {
  std::string Ref;
  std::string Scope;
  std::string TaskID;
  std::string Mode;
  std::string State;
};

// The decision record of one admission, logged at its end.
struct Record {
  std::string cause;
  std::string ref;
  std::string kid;
  std::string jti;
  std::optional<bool> ownerMatch;
  std::optional<bool> machineMatch;
  std::optional<bool> envMatch;
  bool folderMoved = false;
  bool local = false;
};

// ---- Interfaces required of the service ----

class SessionContexts {
 public:
  virtual ~SessionContexts() = default;
  virtual base::Result<qevexecutor::SessionContext> SessionContext(const base::Context& ctx,
                                                                   std::string_view processID) = 0;
  virtual base::Result<qevexecutor::SessionContext> SessionContextByID(const base::Context& ctx,
                                                                       std::string_view sessionID) = 0;
};

// The state database's admission operations.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<bool> SessionRevoked(const base::Context& ctx, std::string_view sessionID) = 0;
  virtual base::Error BindGrantInSpace(const base::Context& ctx, std::string_view jti, std::string_view sessionID,
                                       std::string_view folderRef, std::string_view spaceID,
                                       base::TimePoint expiry) = 0;
  virtual base::Result<store::Folder> FolderByRef(const base::Context& ctx, std::string_view ref) = 0;
  virtual base::Result<std::vector<store::GrantToRenew>> GrantsToRenew(const base::Context& ctx,
                                                                       base::TimePoint now,
                                                                       base::TimePoint until) = 0;
  virtual base::Result<int64_t> PruneGrants(const base::Context& ctx, base::TimePoint before) = 0;
  virtual base::Error UpdateFolderLocation(const base::Context& ctx, std::string_view ref,
                                           std::string_view realPath,
                                           const std::optional<std::vector<uint8_t>>& bookmark) = 0;
  virtual base::Result<store::Folder> TaskFolderByTaskID(const base::Context& ctx, std::string_view taskID) = 0;
  virtual base::Error PutFolder(const base::Context& ctx, const store::Folder& f) = 0;
  virtual base::Error DeleteFolder(const base::Context& ctx, std::string_view ref) = 0;
};

// The state database as the admission Store.
class DBStore final : public Store {
 public:
  explicit DBStore(store::DB* db) : db_(db) {}
  base::Result<bool> SessionRevoked(const base::Context& ctx, std::string_view sessionID) override;
  base::Error BindGrantInSpace(const base::Context& ctx, std::string_view jti, std::string_view sessionID,
                               std::string_view folderRef, std::string_view spaceID,
                               base::TimePoint expiry) override;
  base::Result<store::Folder> FolderByRef(const base::Context& ctx, std::string_view ref) override;
  base::Result<std::vector<store::GrantToRenew>> GrantsToRenew(const base::Context& ctx, base::TimePoint now,
                                                               base::TimePoint until) override;
  base::Result<int64_t> PruneGrants(const base::Context& ctx, base::TimePoint before) override;
  base::Error UpdateFolderLocation(const base::Context& ctx, std::string_view ref, std::string_view realPath,
                                   const std::optional<std::vector<uint8_t>>& bookmark) override;
  base::Result<store::Folder> TaskFolderByTaskID(const base::Context& ctx, std::string_view taskID) override;
  base::Error PutFolder(const base::Context& ctx, const store::Folder& f) override;
  base::Error DeleteFolder(const base::Context& ctx, std::string_view ref) override;

 private:
  store::DB* db_;
};

// The server's folder registrations of this device.
class TaskFolderSource {
 public:
  virtual ~TaskFolderSource() = default;
  // ErrRegistrationNotFound when the server does not know ref as a folder
  // of this device; any other error when it cannot be asked now.
  virtual base::Result<Registration> FolderRegistration(const base::Context& ctx, std::string_view ref) = 0;
};

struct Options {
  SessionContexts* Contexts = nullptr;  // required
  KeyResolver* Keys = nullptr;          // required
  PairedIdentity* Local = nullptr;      // required
  admission::Store* Store = nullptr;    // required
  PrivateDirs Private;
  std::function<bool()> FullAccessAllowed;
  bool LocalConfirmation = false;
  confirm::Gate* Confirm = nullptr;
  TaskFolderSource* TaskFolders = nullptr;
  std::string TaskRoot;
  std::string OrgRoot;
  std::function<std::string(std::string_view)> SpaceName;
  std::function<std::string()> DeviceID;
  std::function<void()> OnFolderAdded;
  base::Clock* Clock = nullptr;  // nullptr: the real clock
  const obs::Logger* Log = nullptr;
  // The platform value ("darwin" folds letter case in root checks); empty:
  // the host's.
  std::string Platform;
};

// ---- Folder roots (roots.cc) ----

// nullopt (refused: errRootRefused) or success; real must be resolved.
base::Error CheckRoot(std::string_view real, const PrivateDirs& priv, bool foldCase);
// The real path of a usable folder, or a cause word in cause.
std::string resolveRoot(std::string_view path, const PrivateDirs& priv, bool foldCase, std::string& cause);
bool inTrash(std::string_view real, const PrivateDirs& priv, bool foldCase);
// The path with its existing part's links resolved; ok false when stopped.
std::string resolveExisting(std::string_view path, bool& ok);
// Whether the platform value folds letter case in root checks.
bool foldCaseFor(std::string_view platform);

// ---- Task folders (taskdir.cc) ----

base::Result<std::string> EnsureTaskDir(std::string_view taskRoot, std::string_view path, const PrivateDirs& priv,
                                        bool foldCase = false);
std::string OrgDirName(std::string_view displayName, std::string_view spaceID);
inline constexpr std::string_view orgMarkerName = ".ostrel-space.json";

class Admitter {
 public:
  static base::Result<std::unique_ptr<Admitter>> New(Options o);
  ~Admitter();

  base::Result<Session> Admit(const base::Context& ctx, Kind kind, const ProcessContext& pc);
  base::Result<Session> RecheckCommand(const base::Context& ctx, const ProcessContext& pc);
  base::Result<Session> AdmitTurn(const base::Context& ctx, std::string_view sessionID);
  base::Result<Session> AdmitBrain(const base::Context& ctx, const ProcessContext& pc);
  base::Result<Session> AdmitBrainFile(const base::Context& ctx, std::string_view agentSessionID);
  base::Result<Session> AdmitComputerUse(const base::Context& ctx, std::string_view sessionID);
  // No error: allowed.
  base::Error Escalate(const base::Context& ctx, const Session* s, const Escalation& e);
  // The renewal and pruning worker; returns when ctx ends.
  void Run(const base::Context& ctx);
  base::Result<MCPScope> VerifyMCP(const base::Context& ctx, std::string_view sessionID, const Metadata& md);
  // The command's working folder inside the session's root, or an RPCError.
  base::Result<std::string> LaunchDir(const Session& s, std::string_view cwd) const;

  // One renewal pass and one prune (Run's steps; tests call them directly).
  void renewGrants(const base::Context& ctx);
  void prune(const base::Context& ctx);
  bool isGone(std::string_view sessionID) const;

 private:
  friend struct AdmitterTestAccess;
  explicit Admitter(Options o);

  struct CacheEntry {
    std::string id;
    admission::Grant grant;
  };
  struct FolderLoc {
    std::string stored;
    std::string root;
    base::fs::FileInfo info;
  };

  base::Result<Session> admitCloud(const base::Context& ctx, Kind kind, const ProcessContext& pc, bool refresh);
  base::Result<Session> admitLocal(const base::Context& ctx, Kind kind, const ProcessContext& pc);
  base::Result<admission::Grant> grantFor(const base::Context& ctx, Kind kind, const ProcessContext& pc,
                                          std::string_view id, Record& rec, bool refresh);
  base::Result<qevexecutor::SessionContext> sessionContext(const base::Context& ctx, Kind kind,
                                                           const ProcessContext& pc, std::string_view id);
  base::Result<qevexecutor::SessionContext> lookupOnce(const base::Context& ctx, std::string_view id, int attempt,
                                                       bool logAlways, base::Duration limit, bool& retry);
  base::Result<Session> openFolder(const base::Context& ctx, Kind kind, const ProcessContext& pc,
                                   std::string_view id, const admission::Grant& g, Record& rec);
  void logResult(Kind kind, const ProcessContext& pc, const Record& rec, const base::Error& err,
                 base::TimePoint start);
  bool cached(std::string_view id, admission::Grant& out);
  void remember(std::string_view id, const admission::Grant& g);
  base::Mutex& segFor(std::string_view id);
  void renewGrant(const base::Context& ctx, const store::GrantToRenew& g);

  // Folder roots.
  std::string locateFolder(const base::Context& ctx, Record& rec, const store::Folder& row);
  void relocate(const base::Context& ctx, std::string_view root, Record& rec, const store::Folder& row);
  std::optional<std::string> cachedRoot(const store::Folder& row) const EXCLUDES(flocMu_);
  void rememberRoot(std::string_view root, const store::Folder& row) EXCLUDES(flocMu_);
  void forgetRoot(std::string_view ref) EXCLUDES(flocMu_);

  // Task folders.
  base::Result<store::Folder> taskFolder(const base::Context& ctx, Record& rec, const admission::Grant& g);
  // With taskMu_ held.
  base::Result<store::Folder> placeTaskFolder(const base::Context& ctx, Record& rec, const admission::Grant& g,
                                              const Registration& reg, const std::string& ownerUserID);
  std::string openTaskDir(const store::Folder& row);
  base::Result<std::string> reuseTaskDir(std::string_view spaceID, std::string_view path);
  base::Result<std::string> newTaskDir(std::string_view spaceID, std::string_view taskID);
  base::Result<std::string> orgTaskRoot(std::string_view spaceID);
  base::Result<std::string> newOrgDir(std::string_view realOrgRoot, std::string_view spaceID);

  Options o_;
  GrantVerifier verifier_;
  base::Clock* clock_;
  obs::Logger log_;
  bool haveLog_;
  bool foldCase_;

  base::Mutex cmu_;
  std::list<CacheEntry> lru_ GUARDED_BY(cmu_);
  std::unordered_map<std::string, std::list<CacheEntry>::iterator> cache_ GUARDED_BY(cmu_);
  // A session's lock, by a hash of its id: one admission of a session at a
  // time, held across its requests. Taken before every other lock here (the
  // analysis orders named locks only, so this order is written here).
  std::array<base::Mutex, segments> seg_;

  mutable base::Mutex goneMu_;
  std::set<std::string, std::less<>> gone_ GUARDED_BY(goneMu_);

  mutable base::SharedMutex flocMu_;  // the root cache; held only around the map
  std::unordered_map<std::string, FolderLoc> floc_ GUARDED_BY(flocMu_);

  base::Mutex taskMu_;  // one task folder made at a time
};

// VerifyMCP of a, or GrantError grant_invalid when there is no Admitter.
base::Result<MCPScope> VerifyMCP(Admitter* a, const base::Context& ctx, std::string_view sessionID,
                                 const Metadata& md);

}  // namespace ostrel::admission
