// The service side of the pid socket: every wrapped command's launcher
// reports its pid and process group here before it runs the command, and
// learns the sandbox mode it may apply. Only after this exchange is the
// process "running".
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include "base/backoff.h"
#include "base/cleanup.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/procinfo.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/net/unix_socket.h"
#include "internal/executor/notify.h"
#include "internal/executor/runner.h"
#include "internal/obs/redact.h"
#include "internal/store/processes.h"

namespace ostrel::executor {

namespace {

constexpr base::Duration pidConnTimeout = std::chrono::seconds(1);

struct PidReport {
  std::string processID;
  int64_t pid = 0;
  int64_t pgid = 0;
};

base::Result<PidReport> decodeReport(std::string_view line) {
  auto v = TRY(base::json::Parse(line, PidLineMax));
  if (!v.is_object()) return base::New("executor: pid report is not an object");
  PidReport r;
  base::json::Fields f(v);
  f.Get("process_id", r.processID).Get("pid", r.pid).Get("pgid", r.pgid);
  TRY(f.Err());
  return r;
}

// Whether the process the pidfd names still exists (a zombie still holds its
// pid, so the pid cannot have been reused).
bool pidfdAlive(int pidfd) {
  return pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

}  // namespace

base::Error removeSocket(const std::string& path) {
  auto info = base::fs::Lstat(path);
  if (!info) {
    if (base::Is(info.error(), base::Errno(ENOENT))) return {};
    return info.error();
  }
  if (!S_ISSOCK(info->Mode)) return base::New("executor: pid socket path is not a socket");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Errno(errno);
  return {};
}

base::Result<std::unique_ptr<base::unixsock::Listener>> listenPIDSock(const std::string& dir) {
  TRY(base::fs::MkdirAll(dir, 0700));
  auto info = TRY(base::fs::Lstat(dir));
  if (S_ISLNK(info.Mode)) return base::New("executor: run directory is a symlink");
  if (!S_ISDIR(info.Mode)) return base::New("executor: run directory is not a directory");
  if (::chmod(dir.c_str(), 0700) != 0) return base::Errno(errno);
  std::string path = pidSockPath(dir);
  TRY(removeSocket(path));
  auto l = TRY(base::unixsock::Listener::Listen(path));
  if (::chmod(path.c_str(), 0600) != 0) {
    base::Error err = base::Errno(errno);
    l->Close();
    return err;
  }
  return l;
}

base::Result<PeerProcess> verifyPeer(const base::unixsock::PeerCred& peer, int64_t pid, int64_t pgid) {
  auto refuse = [] { return base::New("executor: pid report does not name its sender"); };
  if (peer.PID <= 0 || pid != peer.PID) return refuse();
  auto info = base::ReadProcInfo(peer.PID);
  if (!info || info->Pgid != pgid) return refuse();
  // Read while the pidfd shows the very process that connected: the
  // group and start time belong to it, not to a later owner of the pid.
  if (!pidfdAlive(peer.PidFD)) return refuse();
  return PeerProcess{.pid = peer.PID, .pgid = info->Pgid, .started = info->StartTime};
}

base::Error Runner::openPIDSock(base::TaskGroup& tasks) {
  if (opts_.RunDir.empty()) return {};
  auto l = listenPIDSock(opts_.RunDir);
  if (!l) {
    logOp(log_, "start", "fail", "", obs::ErrKind(l.error()), 1, 0, 0);
    return base::New("executor: pid socket failed");
  }
  std::shared_ptr<base::unixsock::Listener> listener = std::move(*l);
  TRY(tasks.Go([listener](const base::Context& c) {
    base::Notify never;
    (void)base::WaitAny(c, {never});
    listener->Close();
  }));
  TRY(tasks.Go([this, listener, &tasks](const base::Context& c) { acceptPID(c, *listener, tasks); }));
  return {};
}

// Keeps accepting until the listener is closed: a passing failure (short of
// descriptors, memory or threads) waits and tries again, since no later
// command could report its pid otherwise. Reports in progress are capped
// (PidConnMax); a connection past the cap is closed at once.
void Runner::acceptPID(const base::Context& ctx, base::unixsock::Listener& listener, base::TaskGroup& tasks) {
  // 5 ms doubled per failure in a row, at most 1 s.
  base::Backoff backoff({.Base = std::chrono::milliseconds(5), .Max = std::chrono::seconds(1)});
  auto slots = std::make_shared<base::Semaphore>(PidConnMax);
  for (;;) {
    auto conn = listener.Accept(ctx);
    if (!conn) {
      if (ctx.Done() || !base::unixsock::Listener::TransientFailure(conn.error())) return;
      log_.Warn("pid accept failed", {{"err_kind", std::string(obs::ErrKind(conn.error()))}});
      if (!backoff.Wait(ctx)) return;
      continue;
    }
    std::shared_ptr<base::unixsock::Conn> c = std::move(*conn);
    if (!slots->TryAcquire()) {
      c->Close();
      logOp(log_, "register", "fail", "", "busy", 0, 0, 0);
      continue;
    }
    base::Error err = tasks.Go([this, c, slots](const base::Context& cc) {
      base::Cleanup release([&slots] { slots->Release(); });
      handlePIDConn(cc, *c);
    });
    if (!err) {
      backoff.Reset();
      continue;
    }
    // No thread for it: this child goes unanswered, later ones may not.
    slots->Release();
    c->Close();
    log_.Warn("pid accept failed", {{"err_kind", std::string(obs::ErrKind(err))}});
    if (!backoff.Wait(ctx)) return;
  }
}

void Runner::handlePIDConn(const base::Context& ctx, base::unixsock::Conn& conn) {
  base::Cleanup closer([&conn] { conn.Close(); });
  auto refuse = [this](std::string_view kind) { logOp(log_, "register", "fail", "", kind, 0, 0, 0); };
  const auto& peer = conn.Peer();
  if (peer.UID != ::getuid()) return refuse("pid_peer");
  conn.SetDeadline(base::RealClock().Now() + pidConnTimeout);
  auto line = detail::ReadLine(ctx, conn, PidLineMax);
  if (!line) return refuse(obs::ErrKind(line.error()));
  auto report = decodeReport(*line);
  if (!report || report->processID.empty() || report->pid < 1 || report->pgid < 1) return refuse("pid_report");
  // The report must name the process that sent it and its current group:
  // another process of this user cannot hand a foreign group to the reaper,
  // the full-access watch and the drain.
  auto sender = verifyPeer(peer, report->pid, report->pgid);
  if (!sender) return refuse("pid_peer");
  auto pending = pendingProc(report->processID);
  if (!pending) return refuse("pid_report");
  if (!opts_.Store) return;
  // The kernel's start time of the verified sender, so that the reaper's
  // reuse test compares like with like however late the report came.
  if (base::Error err = store::SetProcessStarted(*opts_.Store, ctx, report->processID, sender->pid, sender->pgid,
                                                 sender->started))
    return refuse(obs::ErrKind(err));
  untrack(report->processID);
  if (pending->mode == "full" && !(opts_.FullAccessAllowed && opts_.FullAccessAllowed()))
    return refuse("full_access_withdrawn");
  if (pending->desktopPID > 0 && !desktopPrivacyStillGranted(*pending)) return refuse("desktop_privacy_expired");
  procStarted(report->processID, *pending, sender->pgid);
  base::json::Value reply{{"mode", pending->mode}};
  if (pending->desktopPID > 0) reply["desktop_privacy_pid"] = pending->desktopPID;
  (void)conn.Write(ctx, reply.dump() + "\n");
}

}  // namespace ostrel::executor
