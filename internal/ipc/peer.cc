#include "internal/ipc/peer.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/fs.h"
#include "base/procinfo.h"
#include "base/text.h"

namespace ostrel::ipc {

namespace {

constexpr int maxAncestorDepth = 64;
constexpr base::Duration identifyTimeout = std::chrono::seconds(2);
constexpr size_t maxExePath = 4096;

bool validTeam(const std::string& team) {
  if (team.size() != 10) return false;
  for (char c : team) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Whether the process behind pidfd still runs: the data read about its pid
// belongs to it only while it does (a reaped pid may be reused).
bool stillThere(int pidfd) {
  if (pidfd < 0) return true;
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

class procfsTable final : public ProcTable {
 public:
  base::Result<ProcEntry> Entry(pid_t pid) override {
    auto info = TRY(base::ReadProcInfo(pid));
    return ProcEntry{.PPID = info.PPid,
                     .PGID = info.Pgid,
                     .HasTTY = info.HasTerminal(),
                     .HasExe = info.HasExe,
                     .ExeDev = info.ExeDev,
                     .ExeIno = info.ExeIno};
  }

  base::Result<std::string> ExePath(pid_t pid) override {
    if (pid <= 0) return base::New("invalid pid");
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[maxExePath];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return base::New("executable path unavailable");
    std::string path(buf, static_cast<size_t>(n));
    if (path.empty() || path[0] != '/') return base::New("executable path is not absolute");
    // The kernel marks an executable whose file is gone; that text names no file.
    if (path.ends_with(" (deleted)")) return base::New("executable path unavailable");
    return path;
  }

  base::Result<uint64_t> StartTime(pid_t pid) override {
    if (pid <= 0) return base::New("invalid pid");
    auto t = TRY(base::ProcessStartTime(pid));
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    if (us <= 0) return base::New("no start time");
    return static_cast<uint64_t>(us);
  }
};

class unsignedSigner final : public CodeSigner {
 public:
  base::Result<std::string> PeerToken(int) override { return base::New("ipc: no audit token on this platform"); }
  bool Satisfies(std::string_view, std::string_view) override { return false; }
  std::string SelfTeam() override { return ""; }
};

}  // namespace

std::string_view ClassWord(Class c) {
  switch (c) {
    case Class::Local: return "local";
    case Class::Terminal: return "terminal";
    case Class::Desktop: return "desktop";
    case Class::UI: return "ui";
  }
  return "local";
}

bool Allows(Group g, Class c) {
  switch (g) {
    case GroupRead: return true;
    case GroupControl:
    case GroupAddFolder: return c == Class::Terminal || c == Class::Desktop || c == Class::UI;
    case GroupGrant: return c == Class::Terminal || c == Class::UI;
    case GroupStop: return true;
  }
  return false;
}

bool Peer::May(Group g) const {
  if (Task) return g == GroupRead;
  return Allows(g, Class);
}

base::Error Reject(std::string_view reason) {
  auto d = std::make_shared<RejectError>();
  d->Reason = std::string(reason);
  std::string text = "ipc: peer rejected: " + d->Reason;
  return base::WithDetail(std::move(d), std::move(text));
}

ProcTable& SystemProcTable() {
  static procfsTable table;
  return table;
}

CodeSigner& UnsignedSigner() {
  static unsignedSigner signer;
  return signer;
}

std::string RequirementText(std::string_view team, std::string_view identifier) {
  return "anchor apple generic and certificate leaf[subject.OU] = " + base::Quote(team) + " and identifier " +
         base::Quote(identifier);
}

std::string NormaliseExePath(std::string_view path) {
  if (path.empty() || path[0] != '/') return "";
  std::string p(path);
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) p = buf;
  return base::fs::CleanPath(p);  // absolute in, absolute out
}

base::Result<std::shared_ptr<PeerChecker>> PeerChecker::New(PeerCheckerOptions opts) {
  std::shared_ptr<PeerChecker> c(new PeerChecker());
  // The running executable as the kernel knows it, by device and inode: a
  // copy at another path, or a file put over this one later, is another
  // program.
  char buf[maxExePath];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return ErrNoOwnExecutable;
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return ErrStatOwnExecutable;
  c->selfDev_ = st.st_dev;
  c->selfIno_ = st.st_ino;

  c->uid_ = ::getuid();
  c->servicePID_ = opts.ServicePID != 0 ? opts.ServicePID : ::getpid();
  c->trusted_ = opts.Trusted ? *opts.Trusted : brand::TrustedDesktops();
  c->ui_ = !opts.UIIdentifier.empty() ? opts.UIIdentifier : brand::BundleID();
  c->signer_ = opts.Signer ? opts.Signer : &UnsignedSigner();
  c->procs_ = opts.Procs ? opts.Procs : &SystemProcTable();
  c->pgids_ = opts.Pgids;
  c->identifyTimeout_ = opts.IdentifyTimeout > base::Duration::zero() ? opts.IdentifyTimeout : identifyTimeout;

  std::string team = c->signer_->SelfTeam();
  if (validTeam(team)) c->team_ = team;

  const obs::Logger log = opts.Log ? *opts.Log : obs::Discard();
  if (c->team_.empty()) {
    for (size_t i = 0; i < opts.TrustedDesktop.size(); ++i) {
      const std::string& p = opts.TrustedDesktop[i];
      if (!p.empty() && p[0] == '/') {
        c->desktop_.push_back(p);
      } else {
        log.Warn("trusted desktop executable is not an absolute path", {{"index", i}});
      }
    }
  } else if (!opts.TrustedDesktop.empty()) {
    log.Warn("trusted_desktop_executables is ignored: this build is signed and recognises the desktop by its "
             "signature",
             {{"count", opts.TrustedDesktop.size()}});
  }
  return c;
}

bool PeerChecker::sameExe(pid_t pid) const {
  auto e = procs_->Entry(pid);
  return e && e->HasExe && e->ExeDev == selfDev_ && e->ExeIno == selfIno_;
}

bool PeerChecker::descends(pid_t pid, const ProcEntry& first) const {
  pid_t p = pid;
  for (int step = 0; step < maxAncestorDepth; ++step) {
    if (p == servicePID_) return true;
    if (p <= 1) return false;
    if (step == 0) {
      p = first.PPID;
      continue;
    }
    auto e = procs_->Entry(p);
    if (!e) return true;
    p = e->PPID;
  }
  return true;
}

bool PeerChecker::isTask(const base::Context& ctx, pid_t pid) const {
  auto e = procs_->Entry(pid);
  if (!e) return true;
  if (descends(pid, *e)) return true;
  if (pgids_) {
    auto set = pgids_->RegisteredPgids(ctx);
    if (!set || set->contains(e->PGID)) return true;
  }
  return false;
}

// Kept whole: everything it reads by pid is judged together against one check that the peer is still there.
base::Result<Peer> PeerChecker::Identify(base::unixsock::Conn& conn) const {
  const auto& cred = conn.Peer();
  if (cred.PID <= 0) return Reject(ReasonCredsUnavailable);
  std::string token;
  if (signedBuild()) {
    if (auto t = signer_->PeerToken(conn.FD())) token = std::move(*t);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), identifyTimeout_);

  if (cred.UID != uid_) {
    cancel();
    return Reject(ReasonUIDMismatch);
  }
  if (ctx.Done()) {
    cancel();
    return Reject(ReasonIdentifyTimeout);
  }
  Peer peer;
  peer.UID = cred.UID;
  peer.PID = cred.PID;

  auto entry = procs_->Entry(cred.PID);
  peer.SameExe = entry && entry->HasExe && entry->ExeDev == selfDev_ && entry->ExeIno == selfIno_;
  if (!entry) {
    peer.Task = true;
  } else if (descends(cred.PID, *entry)) {
    peer.Task = true;
  } else if (pgids_) {
    auto set = pgids_->RegisteredPgids(ctx);
    peer.Task = !set || set->contains(entry->PGID);
  }
  if (auto st = procs_->StartTime(cred.PID)) peer.StartTime = *st;

  if (peer.SameExe && !peer.Task && entry->HasTTY) {
    peer.Class = Class::Terminal;
  } else if (signedBuild()) {
    bool desktop = false;
    for (const auto& t : trusted_) {
      if (signer_->Satisfies(token, RequirementText(t.Team, t.Identifier))) {
        desktop = true;
        break;
      }
    }
    if (desktop) {
      peer.Class = Class::Desktop;
    } else if (signer_->Satisfies(token, RequirementText(team_, ui_))) {
      peer.Class = Class::UI;
    }
  } else if (!desktop_.empty()) {
    if (auto exe = procs_->ExePath(cred.PID)) {
      std::string mine = NormaliseExePath(*exe);
      for (const auto& d : desktop_) {
        std::string want = NormaliseExePath(d);
        if (!mine.empty() && !want.empty() && mine == want) {
          peer.Class = Class::Desktop;
          break;
        }
      }
    }
  }

  // Everything above was read by pid. If the peer has gone meanwhile, the
  // pid may name another process now, so nothing read counts for it.
  if (!stillThere(cred.PidFD)) {
    peer.SameExe = false;
    peer.Task = true;
    peer.StartTime = 0;
    peer.Class = Class::Local;
  }

  bool late = ctx.Done();
  cancel();
  if (late) return Reject(ReasonIdentifyTimeout);
  return peer;
}

base::Result<std::string> PeerChecker::ParentDesktop(const base::Context& ctx, pid_t self) const {
  auto e = procs_->Entry(self);
  if (!e || e->PPID <= 1) return ErrTaskParent;
  if (isTask(ctx, e->PPID) || ctx.Done()) return ErrTaskParent;
  auto exe = procs_->ExePath(e->PPID);
  if (!exe) return ErrTaskParent;
  std::string p = NormaliseExePath(*exe);
  if (p.empty()) return ErrTaskParent;
  return p;
}

base::Error PeerChecker::CheckServer(base::unixsock::Conn& conn) const {
  const auto& cred = conn.Peer();
  if (cred.PID <= 0) return ErrServerCreds;
  bool ok = cred.UID == uid_ && sameExe(cred.PID) && stillThere(cred.PidFD);
  return ok ? base::Error() : ErrServerUnexpected;
}

}  // namespace ostrel::ipc
