// Who is at the other end of the service socket: the peer's class and task
// flag, which decide through the access groups what it may call.
//
// The checks rest on the kernel's word only: the socket's peer credentials
// (SO_PEERCRED, and a pidfd that guards against a reused pid), the process
// table in /proc (parent, process group, controlling terminal, start time,
// the executable by device and inode) and, in a signed build, the peer's
// code signature. This build has no code signature of its own, so the
// default CodeSigner answers "unsigned" and the desktop app is recognised by
// the configured trusted desktop executables instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/unix_socket.h"
#include "internal/brand/brand.h"
#include "internal/obs/log.h"

namespace ostrel::ipc {

// What the service makes of a peer of its own user.
enum class Class {
  Local,     // none of the others
  Terminal,  // the service's own executable run from a terminal, not a task
  Desktop,   // the desktop app
  UI,        // a program signed by the program's own team as idPrefix + ".local"
};
// "local", "terminal", "desktop" or "ui".
std::string_view ClassWord(Class c);

// The access group of a method or an event.
enum Group : int {
  GroupRead = 0,
  GroupControl = 1,
  GroupGrant = 2,
  GroupAddFolder = 3,
  GroupStop = 4,
};
// Whether a peer of this class (not a task) may use the group.
bool Allows(Group g, Class c);

struct Peer {
  // Ends when the connection closes.
  base::Context Connection;
  uint32_t UID = 0;
  int32_t PID = 0;
  ipc::Class Class = ipc::Class::Local;
  // The peer runs the same executable file as the service.
  bool SameExe = false;
  // The peer is, or may be, a process the service started for an agent.
  bool Task = false;
  // Microseconds since the Unix epoch; 0 when unknown.
  uint64_t StartTime = 0;

  // A task may use only GroupRead; anyone else what Allows says.
  bool May(Group g) const;
};

// A refused peer. Its text is "ipc: peer rejected: <reason>".
struct RejectError : base::ErrorDetail {
  std::string Reason;
};
inline constexpr std::string_view ReasonCredsUnavailable = "peer_creds_unavailable";
inline constexpr std::string_view ReasonUIDMismatch = "uid_mismatch";
inline constexpr std::string_view ReasonIdentifyTimeout = "identify_timeout";
base::Error Reject(std::string_view reason);

inline const base::Error ErrTaskParent = base::New("ipc: the parent process may be a task");
inline const base::Error ErrNoOwnExecutable = base::New("ipc: cannot find own executable");
inline const base::Error ErrStatOwnExecutable = base::New("ipc: cannot stat own executable");
inline const base::Error ErrServerCreds = base::New("ipc: cannot read server credentials");
inline const base::Error ErrServerUnexpected = base::New("ipc: server is not the expected program");

// The process groups of the service's live processes (the state database
// keeps them).
class PgidSource {
 public:
  virtual ~PgidSource() = default;
  virtual base::Result<std::set<pid_t>> RegisteredPgids(const base::Context& ctx) = 0;
};

// One process as the checker needs it.
struct ProcEntry {
  pid_t PPID = 0;
  pid_t PGID = 0;
  bool HasTTY = false;
  // Device and inode of the running executable, when readable.
  bool HasExe = false;
  dev_t ExeDev = 0;
  ino_t ExeIno = 0;
};

// The process table.
class ProcTable {
 public:
  virtual ~ProcTable() = default;
  virtual base::Result<ProcEntry> Entry(pid_t pid) = 0;
  // The absolute path of the process's executable.
  virtual base::Result<std::string> ExePath(pid_t pid) = 0;
  // Microseconds since the Unix epoch.
  virtual base::Result<uint64_t> StartTime(pid_t pid) = 0;
};
// The table read from /proc.
ProcTable& SystemProcTable();

// Code signing: the peer's audit token read from the socket, a check of it
// against a requirement text, and the running program's own team.
class CodeSigner {
 public:
  virtual ~CodeSigner() = default;
  // The 32-byte token of the socket's peer, or a failure.
  virtual base::Result<std::string> PeerToken(int fd) = 0;
  // False for a token that is not exactly 32 bytes.
  virtual bool Satisfies(std::string_view token, std::string_view requirement) = 0;
  // Empty for an unsigned program.
  virtual std::string SelfTeam() = 0;
};
// This platform's signer: it has no audit tokens and no signatures, so the
// program is unsigned and no peer satisfies a requirement.
CodeSigner& UnsignedSigner();

inline constexpr size_t AuditTokenSize = 32;
// The requirement a peer's signature must meet: anchored at the platform's
// root, the leaf certificate's team and the signing identifier.
std::string RequirementText(std::string_view team, std::string_view identifier);

struct PeerCheckerOptions {
  // The service's pid; 0 means this process.
  pid_t ServicePID = 0;
  // May be absent.
  PgidSource* Pgids = nullptr;
  // The configuration's trusted_desktop_executables (unsigned builds only).
  std::vector<std::string> TrustedDesktop;
  // nullptr discards.
  obs::Logger* Log = nullptr;

  // Stand-ins for tests; empty means the real ones: the platform signer,
  // /proc, the current brand's trusted desktops and idPrefix + ".local",
  // and 2 s to classify a peer.
  CodeSigner* Signer = nullptr;
  ProcTable* Procs = nullptr;
  std::optional<std::vector<brand::TrustedDesktop>> Trusted;
  std::string UIIdentifier;
  base::Duration IdentifyTimeout{};
};

class PeerChecker {
 public:
  static base::Result<std::shared_ptr<PeerChecker>> New(PeerCheckerOptions opts);

  // Classifies the peer of an accepted connection. Every failure is a
  // RejectError. Safe to call from many connection tasks at once.
  base::Result<Peer> Identify(base::unixsock::Conn& conn) const;
  // The normalised executable path of self's parent, or ErrTaskParent when
  // the parent may be a task (or cannot be read).
  base::Result<std::string> ParentDesktop(const base::Context& ctx, pid_t self) const;

  // The server check of a client: the socket's peer runs as this user and
  // is this executable.
  base::Error CheckServer(base::unixsock::Conn& conn) const;

 private:
  PeerChecker() = default;
  bool sameExe(pid_t pid) const;
  bool descends(pid_t pid, const ProcEntry& first) const;
  bool isTask(const base::Context& ctx, pid_t pid) const;
  bool signedBuild() const { return !team_.empty(); }

  uid_t uid_ = 0;
  pid_t servicePID_ = 0;
  dev_t selfDev_ = 0;
  ino_t selfIno_ = 0;
  std::vector<std::string> desktop_;
  CodeSigner* signer_ = nullptr;
  std::string team_;
  std::vector<brand::TrustedDesktop> trusted_;
  std::string ui_;
  ProcTable* procs_ = nullptr;
  PgidSource* pgids_ = nullptr;
  base::Duration identifyTimeout_{};
};

inline base::Result<std::shared_ptr<PeerChecker>> NewPeerChecker(PeerCheckerOptions opts) {
  return PeerChecker::New(std::move(opts));
}

// Normalises an executable path for comparison: nothing for an empty or
// relative path, else its links resolved (kept as given when that fails)
// and cleaned lexically.
std::string NormaliseExePath(std::string_view path);

}  // namespace ostrel::ipc
