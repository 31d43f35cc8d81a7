// The turn ledger: one small JSON file per local agent session recording the
// session's latest turn (inputs begun and done, every tool call with its
// decision, progress, saved result and acknowledgements, the browser mode),
// so that a restarted executor neither runs a call twice nor forgets an
// approval. The cache of open ledgers (`LocalState`) lives in the core.
//
//   auto l = TRY(core->ledgers().ledger(ledgerPath(stateDir, sid), sid));
//   TRY(l->begin(turnID, false));
//   if (auto r = TRY(l->startCall(turnID, call, false))) return *r;
//   ...run..., then l->update(turnID, call.ID, [&](AcpCallState& c) {...});
//
// Files live in `<StateDir>/executor-turns/`, a folder the service owns at
// 0700; it is opened without following links, checked on its descriptor, and
// every read, write, rename and removal is made relative to it, because the
// state folder itself belongs to the run-as account.
//
// Writes: the file is rewritten whole (a temporary file synced, then renamed)
// when a turn begins and whenever its journal (`<name>.journal`) has grown
// past the file's size; in between, each write appends to the journal one
// line holding only what changed since the last write, synced before the
// change counts as written. So a call costs about the same in a turn of a
// thousand calls as in one of twenty. The journal's first line names the
// SHA-256 of the file it builds on; a load applies its complete lines in
// order only on top of that file, so a crash at any point leaves the file
// plus at most the journal lines that were synced.
//
// Locks: a ledger changes its state under its state lock and writes the file
// after letting go of it, under its write lock, so that reading the state
// never waits for the disk. Every change takes a number; a write carries the
// whole state as it is when the write begins, and writes go one at a time,
// so an older state never lands after a newer one, and a change a later write
// has already carried is not written again.
//
// One process at a time: a ledger holds an exclusive lock on a lock file
// beside its file (`<name>.lock`) for as long as any ledger object of that
// path lives in the process; another process opening it is refused
// (`errLedgerInUse`), since each would rewrite the whole file from its own
// state. A dropped ledger (its session closed or lost) refuses every later
// write, so a late acknowledgement cannot bring its file back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "qev-executor-sdk/channel/tool_route.h"

namespace qevexecutor {

inline const base::Error errACPStaleTurn = base::New("the turn this tool call belongs to is over");
// The ledger's lock is held by another process.
inline const base::Error errLedgerInUse = base::New("the turn ledger is in use by another process");
// A write to a ledger whose session was closed or lost.
inline const base::Error errLedgerDropped = base::New("the turn ledger was dropped with its session");
// An opened turn asking for the existing browser profile after it began without.
base::Error errTurnBrowserModeConflict();

// The largest ledger file that is read.
inline constexpr size_t acpLedgerMaxBytes = size_t{64} << 20;

// The SHA-256 of the input's compact encoding with sorted keys (no input
// encodes as null), 64 lower-case hex digits.
std::string acpInputHash(const std::map<std::string, base::json::Value>& input);
std::string acpInputHash(const base::json::Value& input);
// Whether the input has the hash; an input without keys also matches the
// hashes of null and of an empty object.
bool matchesACPInputHash(const std::map<std::string, base::json::Value>& input, const std::string& hash);

// `<stateDir>/executor-turns/<first 16 bytes of SHA-256(sessionID) in hex>.json`.
std::string ledgerPath(const std::string& stateDir, const std::string& sessionID);

struct AcpCallState {
  std::string decision;  // "allow" or "deny"
  std::string interactionID;
  std::string toolName;
  std::string inputHash;
  std::string phase;  // "started" or "done"
  std::string text;
  bool isError = false;
  std::string outcome;
  std::string code;
  bool reported = false;
  std::string toolUseID;
  std::optional<base::json::Value> input;  // an object
  int64_t seq = 0;
  std::string permission;
  bool useReported = false;
  // Started by this ledger object and not yet ended; never written.
  bool running = false;
};

struct AcpLedgerState {
  std::string sessionID;
  std::string turnID;
  std::map<std::string, bool> inputs;
  std::map<std::string, bool> begun;
  std::map<std::string, AcpCallState> calls;
  bool browserExistingProfile = false;
};

// The file's bytes: compact, keys in order, inner keys sorted, empty values
// left out.
std::string encodeLedgerState(const AcpLedgerState& s);
base::Error decodeLedgerState(std::string_view text, AcpLedgerState& out);

struct AcpPendingCall {
  std::string id;
  AcpCallState call;
};

using AcpLedgerLog = std::function<void(std::string_view level, const std::string& message, const base::Error& err)>;

// A ledger path's lock in this process (shared by every ledger object of the
// path) and its dropped mark.
class LedgerLock;

class AcpLedger {
 public:
  AcpLedger(std::string path, std::string sessionID);

  // Switches to the turn; answers whether the turn runs in the
  // existing-profile mode.
  base::Result<bool> begin(const std::string& turnID, bool requireExistingProfile);
  base::Error update(const std::string& turnID, const std::string& callID,
                     const std::function<void(AcpCallState&)>& change);
  AcpCallState call(const std::string& callID);
  std::string sessionID();
  std::string turnID();
  base::Error decide(const std::string& turnID, const std::string& callID, const std::string& decision,
                     const std::string& interactionID, const std::string& toolName,
                     const std::map<std::string, base::json::Value>& input);
  struct BrowserModeAnswer {
    bool selected = false;
    bool current = false;
    base::Error err;
  };
  BrowserModeAnswer browserMode(const std::string& turnID, bool selectExistingProfile);
  // A result, or none when the call has not started; a refusal for a stale
  // turn. The result may come with a write error.
  struct Settled {
    std::optional<RouteResult> result;
    base::Error err;
  };
  Settled savedCall(const std::string& turnID, const RouteCall& call);
  Settled startCall(const std::string& turnID, const RouteCall& call, bool browserFallback);
  Settled rememberRefusal(const std::string& turnID, const RouteCall& call, const RouteResult& refusal);
  bool inputDone(const std::string& inputID);
  bool inputBegun(const std::string& inputID);
  base::Error markInputDone(const std::string& inputID);
  base::Error markInputBegun(const std::string& inputID);
  std::vector<AcpPendingCall> unreported();

  const std::string& path() const { return path_; }

 private:
  friend class LocalState;
  // Numbers a change of the state; pass the number to persist once the
  // state lock is let go.
  uint64_t changedLocked() REQUIRES(mu_) { return ++changes_; }
  // Writes the state unless a write that began after change `change` has
  // already succeeded.
  base::Error persist(uint64_t change) EXCLUDES(mu_, writeMu_);
  // The file's bytes, reusing the encoding of every call record that has not
  // changed since the last write (a record is re-encoded only after a change).
  std::string encodeLocked() REQUIRES(mu_);
  // A journal line: what changed since the last write (without its newline).
  std::string encodeChangesLocked() REQUIRES(mu_);
  // Writes a whole file and starts its journal, or appends a journal line.
  base::Error writeWhole(const std::string& data, const AcpLedgerLog& log, const std::string& sessionID)
      REQUIRES(writeMu_);
  base::Error appendJournal(const std::string& line) REQUIRES(writeMu_);
  // Whether the open journal is still the one at its name in the folder at
  // its path (the folder may have been removed or replaced since).
  bool journalInPlace() REQUIRES(writeMu_);
  AcpCallState& recordLocked(const std::string& callID) REQUIRES(mu_);
  // A settled record; *change is set when settling changed it.
  Settled settleLocked(const RouteCall& call, uint64_t* change) REQUIRES(mu_);

  const std::string path_;
  base::Mutex writeMu_;
  base::Mutex mu_ ACQUIRED_AFTER(writeMu_);
  AcpLedgerState state_ GUARDED_BY(mu_);
  AcpLedgerLog log_ GUARDED_BY(mu_);
  // Set before the ledger is shared; none for a ledger made outside the cache.
  std::shared_ptr<LedgerLock> lock_;
  std::map<std::string, std::string> encoded_ GUARDED_BY(mu_);  // call id -> its record's JSON
  uint64_t changes_ GUARDED_BY(mu_) = 0;                          // the number of the latest change
  uint64_t written_ GUARDED_BY(writeMu_) = 0;  // the latest change the file holds
  // What changed since the last write; whole: the next write rewrites the file.
  std::set<std::string> changedCalls_ GUARDED_BY(mu_);
  std::set<std::string> changedInputs_ GUARDED_BY(mu_);
  std::set<std::string> changedBegun_ GUARDED_BY(mu_);
  bool whole_ GUARDED_BY(mu_) = true;
  // The journal of the file last written whole, open for appending; closed
  // after a failed write (the next one rewrites the file).
  base::fs::File journal_ GUARDED_BY(writeMu_);
  base::fs::File journalDir_ GUARDED_BY(writeMu_);
  // Device and inode of the folder and of the journal when it was made.
  uint64_t dirDev_ GUARDED_BY(writeMu_) = 0, dirIno_ GUARDED_BY(writeMu_) = 0;
  uint64_t journalDev_ GUARDED_BY(writeMu_) = 0, journalIno_ GUARDED_BY(writeMu_) = 0;
  size_t journalBytes_ GUARDED_BY(writeMu_) = 0;
  size_t fileBytes_ GUARDED_BY(writeMu_) = 0;
};

// A refusal result: outcome "not_forwarded", an error, text "code: detail".
RouteResult acpRefusal(const std::string& code, const std::string& detail);

// The approval lookup of a turn's routes on its ledger: the interaction id of
// a recorded "allow" of the call, else "".
std::function<std::string(std::string_view callID)> acpLedgerApprovals(std::shared_ptr<AcpLedger> ledger);

// The core's cache of open ledgers. Files are read and removed under the
// cache's file lock, never under the lock of the map itself, so finding an
// open ledger never waits for the disk; loads and removals go one at a time,
// so a load cannot bring back a ledger that a drop has just removed. Lock
// order: the file lock, this cache's lock, then a ledger's.
class LocalState {
 public:
  explicit LocalState(AcpLedgerLog log = nullptr) : log_(std::move(log)) {}
  void setLog(AcpLedgerLog log);
  // The cached ledger of the path, else the file loaded. An unreadable file
  // (or a folder failing its checks) is set aside and an empty ledger used.
  base::Result<std::shared_ptr<AcpLedger>> ledger(const std::string& path, const std::string& sessionID);
  // Removes the session's ledgers from the cache; files stay.
  void forgetLedgers(const std::string& sessionID);
  // Removes them and deletes their files (errors ignored).
  void dropLedgers(const std::string& sessionID);

 private:
  base::Mutex fileMu_;
  base::Mutex mu_ ACQUIRED_AFTER(fileMu_);
  AcpLedgerLog log_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<AcpLedger>> ledgers_ GUARDED_BY(mu_);
};

namespace detail {
// The journal beside the ledger file at path.
std::string ledgerJournalPath(const std::string& path);
// Removes the ledger file at path and its journal through the checked
// folder; a missing file is no error.
base::Error removeLedgerFile(const std::string& path);
// Removes one file of the turns folder the same way.
base::Error removeTurnsFile(const std::string& path);
}  // namespace detail

}  // namespace qevexecutor
