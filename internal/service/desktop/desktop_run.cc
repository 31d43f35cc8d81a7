#include "internal/service/desktop/desktop_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>

#include "base/cleanup.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/rpc_codes.h"
#include "base/signals.h"
#include "base/task_group.h"
#include "internal/ipc/params.h"
#include "internal/ipc/protocol.h"
#include "internal/ipc/server.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/redact.h"
#include "internal/service/desktop/desktop_lease.h"
#include "internal/service/hooks.h"
#include "internal/service/account/legacy_pairing.h"
#include "internal/service/rpc.h"
#include "internal/service/wiring.h"
#include "internal/store/lock.h"
#include "internal/store/processes.h"
#include "internal/store/settings.h"
#include "internal/store/sweep.h"
#include "internal/store/sweep_os.h"

namespace ostrel::service {

namespace json = base::json;

base::Error desktopRequired() {
  return ipc::NewError(base::rpc::ipc::Forbidden, ipc::kind::Forbidden, "desktop required", false);
}

base::Error desktopNotEnabled() {
  return ipc::NewError(base::rpc::ipc::Conflict, "desktop_not_enabled", "enable this computer first", false);
}

std::string desktopDriverFolder(const std::string& dataDir) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  auto sum = base::crypto::Sha256(
      base::crypto::ByteView(reinterpret_cast<const uint8_t*>(dataDir.data()), dataDir.size()));
  return base + "/ov-cu-" + base::HexEncode(base::ByteSpan(sum.data(), sum.size())).substr(0, 12);
}

base::Error checkDriverFolder(const std::string& dir) {
  // The folder's name is guessable: another user who made it first could
  // plant a pid file and have the recovery signal any process of ours.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::PathError("lstat", dir, base::LastErrno());
  }
  const uid_t me = ::geteuid();
  if (!S_ISDIR(st.st_mode)) return base::New("driver folder is not a directory");
  if (st.st_uid != me) return base::New("driver folder belongs to another user");
  if ((st.st_mode & 022) != 0) return base::New("driver folder is writable by others");
  const std::string pid = dir + "/pid";
  if (::lstat(pid.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::PathError("lstat", pid, base::LastErrno());
  }
  if (!S_ISREG(st.st_mode)) return base::New("driver pid file is not a regular file");
  if (st.st_uid != me) return base::New("driver pid file belongs to another user");
  return {};
}

base::Error recoverDesktopWork(const base::Context& ctx, store::DB& account, const Options& o) {
  // The live rows, swept, and listed again.
  auto before = store::ListLiveProcesses(account, ctx);
  if (!before) return before.error();
  auto [swept, sweepErr] = store::SweepVerified(ctx, &account, store::SignalGroup, store::ProcessGroupGone);
  (void)swept;
  (void)sweepErr;  // what is left shows in the second list
  auto after = store::ListLiveProcesses(account, ctx);
  if (!after) return after.error();
  bool alive = !after->empty();
  for (const auto& row : *before) {
    if (row.PGID > 0 && !store::ProcessGroupGone(row)) alive = true;
  }
  if (alive) return rpcerr::StopIncomplete();
  // The leftover computer-use driver, only from a folder that can be ours.
  if (!o.RecoverComputerUse) return {};
  if (auto bad = checkDriverFolder(o.CuaDir)) {
    if (o.Log) o.Log->Warn("computer use driver folder not trusted", {{"event", "desktop_lifecycle"},
                                                                      {"reason", bad.message()}});
    return {};
  }
  return o.RecoverComputerUse(ctx, o.CuaDir, o.CuaDriverPath);
}

base::Error recoverDesktop(const base::Context& ctx, store::DB& machine, const Options& o) {
  // Nothing left unfinished.
  auto st = store::ReadDesktopState(machine, ctx);
  if (!st) return st.error();
  if (st->Phase == store::DesktopIdle || st->Phase == store::DesktopStopped) return {};
  // An earlier process died holding a lease.
  if (st->Phase == store::DesktopActive) {
    st = store::BeginDesktopStop(machine, ctx, st->Generation, "recover-" + std::to_string(st->Generation),
                                 store::StopLost);
    if (!st) return st.error();
  }
  // The account, under its own lock.
  const std::string dir = o.DataDir + "/accounts/" + st->ProfileID;
  auto lock = store::TryLock(ctx, dir, {.Log = o.Log});
  if (!lock) return lock.error();
  auto db = store::DB::Open(ctx, {.DataDir = dir, .Clock = o.Clock, .Log = o.Log});
  if (!db) {
    (void)lock->Close();
    return db.error();
  }
  // Its leftover work.
  base::Error err = recoverDesktopWork(ctx, **db, o);
  // Stopped, then the account is let go.
  if (!err) {
    auto done = store::ConfirmDesktopStop(machine, ctx, st->Generation, st->Operation);
    if (!done) err = done.error();
  }
  (void)(*db)->Close();
  (void)lock->Close();
  if (!err && o.Log) {
    o.Log->Info("desktop lifecycle", {{"operation_id", st->Operation},
                                      {"generation", st->Generation},
                                      {"profile_id", st->ProfileID},
                                      {"phase", store::DesktopStopped}});
  }
  return err;
}

// ---- The waiting state ----

DesktopWaiting::DesktopWaiting(std::shared_ptr<store::DB> machine, const Options& o)
    : machine_(std::move(machine)), o_(o) {}

std::optional<ActivatedDesktop> DesktopWaiting::accepted() {
  std::lock_guard lk(mu_);
  return accepted_;
}

base::Result<json::Value> DesktopWaiting::desktopStatus(const base::Context& ctx, const ipc::Peer&,
                                                        const json::RawValue&) {
  auto st = store::ReadDesktopState(*machine_, ctx);
  if (!st) return st.error();
  return DesktopStatusJSON(*st);
}

base::Result<json::Value> DesktopWaiting::status(const base::Context& ctx, const ipc::Peer& peer,
                                                 const json::RawValue& params) {
  Status s;
  s.Version = o_.Version;
  s.PID = ::getpid();
  s.StartedAt = base::ZeroTime;
  s.Paired = false;
  s.Connection = ConnDisconnected;
  s.Credential = CredMissing;
  s.Desktop = TRY(desktopStatus(ctx, peer, params));
  return ToJSON(s);
}

base::Result<json::Value> DesktopWaiting::stop(const base::Context& ctx, const ipc::Peer& peer,
                                               const json::RawValue&) {
  if (peer.Task || peer.Class != ipc::Class::Desktop) return desktopRequired();
  std::lock_guard lk(mu_);
  if (accepted_) return desktopChanged();
  auto st = store::ReadDesktopState(*machine_, ctx);
  if (!st) return st.error();
  quitting_ = true;
  stopped_.Signal();
  return DesktopStatusJSON(*st);
}

base::Result<json::Value> DesktopWaiting::activate(const base::Context& ctx, const ipc::Peer& peer,
                                                   const json::RawValue& params) {
  // Only a desktop process whose start time is known.
  if (peer.Task || peer.Class != ipc::Class::Desktop || peer.StartTime == 0) return desktopRequired();
  // The account, on the server this service talks to.
  DesktopActivation p;
  TRY(ipc::DecodeParams(params, p));
  auto profile = identity::NewProfile(p.Server, p.UserID);
  auto ours = identity::NewProfile(o_.ProductAPI, p.UserID);
  if (!profile || !ours || profile->ID != ours->ID) return desktopChanged();
  std::lock_guard lk(mu_);
  // A stop won, or an activation was already accepted.
  if (quitting_) return desktopChanged();
  if (accepted_) {
    const auto& a = *accepted_;
    if (a.PID == peer.PID && a.Started == peer.StartTime && a.Profile.ID == profile->ID &&
        a.State.Operation == p.OperationID && p.ExpectedGeneration < INT64_MAX &&
        a.State.Generation == p.ExpectedGeneration + 1) {
      return DesktopStatusJSON(a.State);
    }
    return desktopChanged();
  }
  return activateLocked(ctx, peer, *profile, p.Enable, p.OperationID, p.ExpectedGeneration);
}

base::Result<json::Value> DesktopWaiting::activateLocked(const base::Context& ctx, const ipc::Peer& peer,
                                                         const identity::Profile& profile, bool enable,
                                                         const std::string& operation, int64_t expected) {
  auto internal = [this](std::string_view what, const base::Error& err) {
    if (o_.Log) o_.Log->Warn("desktop activation failed", {{"event", "desktop_lifecycle"},
                                                          {"op", what},
                                                          {"err_kind", obs::ErrKind(err)}});
    return rpcerr::Internal();
  };
  // The account's database, closed before the answer.
  const std::string dir = profile.Directory(o_.DataDir);
  auto opened = store::DB::Open(ctx, {.DataDir = dir, .Clock = o_.Clock, .Log = o_.Log});
  if (!opened) return internal("open", opened.error());
  std::unique_ptr<store::DB> account = std::move(*opened);
  struct Closer {
    store::DB& db;
    ~Closer() { (void)db.Close(); }
  } closer{*account};
  // A stopped account only with enable.
  auto markers = store::ReadMarkers(*account, ctx);
  if (!markers) return internal("markers", markers.error());
  if ((markers->Replaced || markers->Revoked || markers->Disabled) && !enable) return desktopChanged();
  // A pairing record must be this user's on this server. The record
  // keeps the address as configured: compare it normalised.
  auto rec = identity::Local(dir).Record();
  if (rec) {
    auto recorded = identity::NewProfile(rec->Server, profile.UserID);
    if (rec->OwnerUserID != profile.UserID || !recorded || recorded->Server != profile.Server) {
      return desktopChanged();
    }
  }
  // An unpaired account needs enable.
  if (!rec && !enable) return desktopNotEnabled();
  // The keychain namespace, with the keychain only.
  std::string ns;
  if (dynamic_cast<keychain::Store*>(o_.Secrets.get())) {
    auto made = store::DesktopKeychainNamespace(*account, ctx, o_.IsolatedDesktopData && !rec);
    if (!made) return internal("keychain namespace", made.error());
    ns = *made;
  }
  // The activation itself.
  auto st = store::ActivateDesktop(*machine_, ctx, profile.ID, operation, expected);
  if (!st) {
    if (base::Is(st.error(), store::ErrConflict)) return desktopChanged();
    return internal("activate", st.error());
  }
  // Switched on again: "disabled", then "replaced"; "revoked" stays.
  base::Error cleared;
  if (markers->Disabled) cleared = store::ClearMarker(*account, ctx, store::MarkerDisabled);
  if (!cleared && markers->Replaced) cleared = store::ClearMarker(*account, ctx, store::MarkerReplaced);
  if (cleared) {
    // Every further activation is a conflict until the next start recovers.
    (void)store::BeginDesktopStop(*machine_, ctx, st->Generation, "enable-failed", store::StopLost);
    return internal("clear marker", cleared);
  }
  // Accepted.
  accepted_ = ActivatedDesktop{.Profile = profile,
                               .State = *st,
                               .PID = peer.PID,
                               .Started = peer.StartTime,
                               .CredentialNamespace = ns};
  ready_.Signal();
  return DesktopStatusJSON(*st);
}

namespace {

// Serve on a task of its own; its end is a signal and an error.
struct Serving {
  base::Notify done;
  base::Mutex mu;
  base::Error err GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;
};

}  // namespace

base::Result<std::optional<ActivatedDesktop>> waitDesktop(const base::Context& ctx,
                                                          std::shared_ptr<store::DB> machine, const Options& o) {
  base::Clock& clock = o.Clock ? *o.Clock : base::RealClock();
  const base::Duration answerDelay = o.DesktopAnswerDelay > base::Duration::zero() ? o.DesktopAnswerDelay
                                                                                    : DesktopAnswerDelay;
  // The shared waiting state, made first so that it outlives the server
  // and every handler the server still runs.
  DesktopWaiting w(machine, o);
  // The peer checker on the machine's task groups, and the server.
  auto groups = dbGroups(machine);
  auto peers = TRY(ipc::PeerChecker::New(
      {.ServicePID = o.PeerServicePID, .Pgids = groups.get(), .TrustedDesktop = o.TrustedDesktopExecutables,
       .Log = o.Log}));
  auto srv = TRY(ipc::Server::New({.SocketPath = o.SocketPath,
                                   .Identify = [peers](base::unixsock::Conn& c) { return peers->Identify(c); },
                                   .Version = o.Version,
                                   .Log = o.Log,
                                   .EffectiveUID = o.EffectiveUID}));
  // The reduced method set.
  auto method = [&w](auto fn) {
    return [&w, fn](const base::Context& c, const ipc::Peer& peer, const json::RawValue& params) {
      return (w.*fn)(c, peer, params);
    };
  };
  srv->Handle("service.status", ipc::GroupRead, method(&DesktopWaiting::status));
  srv->Handle("service.enable", ipc::GroupControl, method(&DesktopWaiting::status));
  srv->Handle("service.desktop.status", ipc::GroupRead, method(&DesktopWaiting::desktopStatus));
  srv->Handle("service.desktop.stop", ipc::GroupControl, method(&DesktopWaiting::stop));
  srv->Handle("service.desktop.activate", ipc::GroupControl, method(&DesktopWaiting::activate));
  srv->DeclareEvent("service.changed", ipc::GroupRead);

  // Serve on a task of its own, ended by the group's cancel and the close.
  auto serving = std::make_shared<Serving>();
  base::TaskGroup group(base::WithoutCancel(ctx));
  TRY(group.Go([srv = srv.get(), serving](const base::Context& serveCtx) {
    base::Error err = srv->Serve(serveCtx);
    {
      std::lock_guard lk(serving->mu);
      serving->err = err;
      serving->ended = true;
    }
    serving->done.Signal();
  }));
  auto finish = [&]() -> base::Error {
    group.Cancel();
    srv->Close();
    group.Wait();
    std::lock_guard lk(serving->mu);
    return serving->err;
  };

  auto which = base::WaitAny(ctx, {w.ready(), w.stopped(), serving->done});
  if (!which) {
    // A signal: the server's own end, which closing makes clean.
    TRY(finish());
    return std::optional<ActivatedDesktop>();
  }
  switch (*which) {
    case 0:  // Accepted: the answer goes out first.
    case 1:  // Stopped: likewise.
      (void)base::WithoutCancel(ctx).Sleep(answerDelay, clock);
      TRY(finish());
      if (*which == 0) return w.accepted();
      return std::optional<ActivatedDesktop>();
    default: {  // Serve ended by itself.
      base::Error err = finish();
      if (!err) err = base::New("service: desktop server ended");
      return err;
    }
  }
}

// ---- The whole mode ----

base::Result<std::shared_ptr<keychain::Secrets>> accountSecrets(std::shared_ptr<keychain::Secrets> secrets,
                                                                 const std::string& ns, const std::string& profileID) {
  if (auto* kc = dynamic_cast<keychain::Store*>(secrets.get()); kc && !ns.empty()) {
    secrets = kc->WithService(kc->service() + ".desktop." + ns);
  }
  return keychain::Scoped(std::move(secrets), profileID);
}

namespace {

// What an earlier process left, then a pairing from outside this mode.
base::Error settleBeforeWaiting(const base::Context& ctx, const std::shared_ptr<store::DB>& machine, const Options& o,
                                obs::Logger& log) {
  if (auto err = recoverDesktop(ctx, *machine, o)) return err;
  if (o.SettleLegacyPairing) return o.SettleLegacyPairing(ctx, *machine, o);
  // A standalone run used the machine's own folder: its work is recorded
  // in the machine's database.
  LegacySettleOptions so{.DataDir = o.DataDir,
                         .ProductAPI = o.ProductAPI,
                         .APIEnv = o.APIEnv,
                         .Log = &log,
                         .Clock = o.Clock,
                         .recoverDesktopWork = [&o](const base::Context& c, store::DB* db) -> base::Error {
                           return db ? recoverDesktopWork(c, *db, o) : base::Error{};
                         }};
  return settleLegacyPairing(ctx, machine.get(), so);
}

// The account's run options: its own folders under the profile, its
// keychain items, and the lease.
Options accountOptions(const Options& o, const ActivatedDesktop& act, std::shared_ptr<keychain::Secrets> secrets,
                       std::shared_ptr<DesktopControl> lease) {
  Options a = o;
  a.PrivateDataRoot = o.DataDir;
  a.DataDir = act.Profile.Directory(o.DataDir);
  a.WorkRoot = a.DataDir + "/work";
  auto join = [&](const std::string& root) { return root.empty() ? root : root + "/" + act.Profile.ID; };
  a.SessionFilesRoot = join(o.SessionFilesRoot);
  a.TaskRoot = join(o.TaskRoot);
  a.OrgRoot = join(o.OrgRoot);
  a.Secrets = std::move(secrets);
  a.Desktop = std::move(lease);
  a.MachineScopedToken = true;
  return a;
}

// The record after the account's run: "stopping" when the run ended
// without a lease decision, "stopped" only after a clean run.
base::Error recordDesktopEnd(const base::Context& bg, store::DB& machine, const ActivatedDesktop& act,
                             const RunResult& result, const obs::Logger& log) {
  auto st = store::ReadDesktopState(machine, bg);
  if (!st) return st.error();
  if (st->Phase == store::DesktopActive) {
    st = store::BeginDesktopStop(machine, bg, st->Generation, "ended-" + std::to_string(st->Generation),
                                 store::StopLost);
    if (!st) return st.error();
  }
  bool confirmed = false;
  if (result.Status == StatusOK && !result.Err) {
    st = store::ConfirmDesktopStop(machine, bg, st->Generation, st->Operation);
    if (!st) return st.error();
    confirmed = true;
  }
  log.Info("desktop lifecycle", {{"operation_id", st->Operation},
                                 {"generation", st->Generation},
                                 {"profile_id", act.Profile.ID},
                                 {"reason", st->Reason},
                                 {"confirmed", confirmed}});
  return {};
}

}  // namespace

RunResult RunDesktop(const base::Context& parent, const Options& given) {
  Options o = given;
  obs::Logger log = o.Log ? *o.Log : obs::Logger();
  o.Log = &log;
  auto [sigCtx, sigCancel] = base::WithCancel(parent);
  auto sub = base::SubscribeSignals({SIGTERM, SIGINT}, [cancel = sigCancel](int) { cancel(); });
  if (!sub) return {StatusFailed, sub.error()};

  // The machine's instance lock and database; the database is released
  // before the lock.
  auto lock = store::TryLock(sigCtx, o.DataDir, {.Log = &log});
  if (!lock) return {StatusLocked, lock.error()};
  base::Cleanup lockRelease([&lock] { (void)lock->Close(); });
  auto opened = store::DB::Open(sigCtx, {.DataDir = o.DataDir, .Clock = o.Clock, .Log = &log});
  if (!opened) return {StatusFailed, opened.error()};
  std::shared_ptr<store::DB> machine = std::move(*opened);
  base::Cleanup dbClose([&machine] { (void)machine->Close(); });

  if (o.CuaDir.empty()) o.CuaDir = desktopDriverFolder(o.DataDir);
  if (auto err = settleBeforeWaiting(sigCtx, machine, o, log)) return {StatusFailed, err};

  auto got = waitDesktop(sigCtx, machine, o);
  if (!got) return {StatusFailed, got.error()};
  if (!*got) return {StatusOK, {}};
  const ActivatedDesktop act = **got;

  // The run's context and the lease that can end it.
  auto [runCtx, runCancel] = base::WithCancel(sigCtx);
  auto lease = newDesktopControl(machine, act.PID, act.Started, runCancel, act.State, o.Clock);
  lease->setLog(log);
  log.Info("desktop lifecycle", {{"operation_id", act.State.Operation},
                                 {"generation", act.State.Generation},
                                 {"profile_id", act.Profile.ID},
                                 {"phase", store::DesktopActive}});
  auto scoped = accountSecrets(o.Secrets, act.CredentialNamespace, act.Profile.ID);
  if (!scoped) return {StatusFailed, scoped.error()};

  RunResult result = Run(runCtx, accountOptions(o, act, *scoped, lease));
  runCancel();
  if (auto err = recordDesktopEnd(base::WithoutCancel(sigCtx), *machine, act, result, log)) {
    return {StatusFailed, err};
  }
  return result;
}

}  // namespace ostrel::service
