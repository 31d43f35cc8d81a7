// The update of the installed app.
#include "internal/install/update.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <filesystem>

#include <re2/re2.h>

#include "base/cleanup.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/rpc_codes.h"
#include "base/signals.h"
#include "base/text.h"
#include "internal/brand/brand.h"
#include "internal/install/errors.h"
#include "internal/install/files.h"
#include "internal/config/config.h"
#include "internal/install/unzip.h"
#include "internal/ipc/protocol.h"
#include "internal/spawn/codesign.h"
#include "internal/spawn/helper.h"
#include "internal/store/db.h"
#include "internal/store/lock.h"
#include "internal/version/version.h"

namespace ostrel::install {

namespace fs = std::filesystem;

using detail::CodeErr;
using detail::GeneralErr;
using detail::UsageErr;

namespace {

// The failure was told through the result; the update ends without more.
const base::Error errReported = base::New("install: update failed after the swap began");

constexpr int Conflict = base::rpc::ipc::Conflict;

// Reason words of the replacement.
constexpr std::string_view StateInUse = "state_in_use";
constexpr std::string_view BackupFolder = "backup_folder";
constexpr std::string_view AppCopyFailed = "app_copy_failed";
constexpr std::string_view StateCopyFailed = "state_copy_failed";
constexpr std::string_view CopyFailed = "copy_failed";
constexpr std::string_view SwapFailed = "swap_failed";
constexpr std::string_view AppUnreadable = "app_unreadable";
constexpr std::string_view NotRunningInTime = "not_running_in_time";
constexpr std::string_view WrongVersion = "wrong_version";
constexpr std::string_view DoctorFailed = "doctor_failed";
constexpr std::string_view StateUnreadable = "state_unreadable";

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

base::Error refuse(std::string_view kindWord, std::string message) {
  return CodeErr(Conflict, kindWord, std::move(message));
}

base::Error errUpdateBusy() {
  return ipc::NewError(Conflict, "update_busy",
                       "tasks are still running on this computer; try again later, or wait for them with --wait", true);
}

std::string platformOf(const UpdateEnv& u) {
  return u.Platform.empty() ? std::string(config::HostPlatform()) : u.Platform;
}

std::string cleaned(const UpdateEnv& u, std::string_view s) {
  return u.Host.Clean ? u.Host.Clean(s) : std::string(s);
}

bool isTeam(std::string_view t) {
  if (t.size() != 10) return false;
  for (char c : t)
    if (!base::IsUpperASCII(c) && !base::IsDigitASCII(c)) return false;
  return true;
}

base::Result<ToolOutput> runLimited(const base::Context& ctx, const UpdateEnv& u, base::Duration limit,
                                    const std::string& program, const std::vector<std::string>& args) {
  if (limit.count() <= 0) return u.Host.RunTool(ctx, program, args);
  auto [c, cancel] = base::WithTimeout(ctx, limit);
  auto r = u.Host.RunTool(c, program, args);
  cancel();
  return r;
}

// Removes a folder tree; a missing one is fine.
base::Error removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::PathError("remove", path, base::Errno(ec.value()));
  return {};
}


// ---- The manifest of the signature layer, read without checking ----

struct manifestHead {
  std::string Identifier, Team;
  bool ListsCLI = false;
};

std::optional<manifestHead> readManifest(const std::string& root) {
  auto text = base::fs::ReadFileNoFollow(root + "/" + std::string(spawn::codesign::ManifestPath), 64 << 20);
  if (!text) return std::nullopt;
  manifestHead h;
  for (std::string_view line : splitLines(*text)) {
    if (line.starts_with("identifier ")) h.Identifier = std::string(base::TrimSpaceASCII(line.substr(11)));
    if (line.starts_with("team ")) h.Team = std::string(base::TrimSpaceASCII(line.substr(5)));
    if (line.starts_with("entry file ") && line.ends_with(" Contents/MacOS/ostrel")) h.ListsCLI = true;
  }
  return h;
}

// The app folder of a program at Contents/MacOS/<name>, or path itself.
std::string bundleRootOf(const std::string& path, bool& isProgram) {
  fs::path p(path);
  isProgram = false;
  if (p.parent_path().filename() == "MacOS" && p.parent_path().parent_path().filename() == "Contents") {
    isProgram = true;
    return p.parent_path().parent_path().parent_path().string();
  }
  return path;
}

std::string requirementFor(const Signature& s) {
  return fmt::format("anchor apple generic and identifier \"{}\" and certificate leaf[subject.OU] = \"{}\"",
                     s.Identifier, s.Team);
}

// ---- The update run ----

struct drainReply {
  bool Busy = false;
  int64_t Processes = 0, Turns = 0, Transfers = 0, Confirmations = 0;
};

class updater {
 public:
  updater(const UpdateOptions& o, const UpdateEnv& u) : o_(o), u_(u), log_(u.Host.Log) {}

  base::Error run(const base::Context& ctx, const install::AppBundle& cur);
  const UpdateResult& result() const { return res_; }

 private:
  // Phase 1.
  base::Error prepare(const install::AppBundle& cur);
  base::Error stopRunningService(const base::Context& ctx, const std::atomic<bool>& interrupted);
  base::Error openCandidate(const base::Context& ctx, std::string& root);
  base::Error checkCandidate(const base::Context& ctx, std::string& candVersion);
  base::Error checkDigest(const std::string& zip, const std::string& copy);
  base::Error drainService(const base::Context& ctx, ServiceConn& c, const std::atomic<bool>& interrupted);
  void releaseDrain(ServiceConn& c);
  // Phase 2.
  base::Error apply(const base::Context& ctx);
  std::string backup(const base::Context& ctx);
  std::string replace(const base::Context& ctx, const std::string& src, bool& replaced);
  std::string verify(const base::Context& ctx);
  bool probe(const base::Context& ctx, std::string& reason);
  bool rollback(const base::Context& ctx);
  base::Error failed(const base::Context& ctx, std::string step, std::string_view reason, bool replaced);
  base::Error copyApp(const base::Context& ctx, const std::string& from, const std::string& to);
  base::Result<store::Lock> lockState(const base::Context& ctx);
  base::Error say(std::string_view line) { return u_.Host.Say ? u_.Host.Say(line) : base::Error(); }

  const UpdateOptions& o_;
  const UpdateEnv& u_;
  obs::Logger log_;
  config::Config cfg_;
  std::string home_;
  install::AppBundle cur_;
  install::AppBundle cand_;
  UpdateResult res_;
  std::string previous_;
  std::string staged_;
  std::string tmp_;
  bool zipChecked_ = false;  // the candidate came as a zip whose digest matched
  bool wasUp_ = false;
  bool registrationTouched_ = false;
  std::string strandedNote_;
};

base::Error updater::copyApp(const base::Context& ctx, const std::string& from, const std::string& to) {
  if (platformOf(u_) == "darwin") {
    auto r = runLimited(ctx, u_, u_.CopyLimit, u_.Ditto, {from, to});
    if (!r) return r.error();
    if (r->Code != 0) return base::New(fmt::format("ditto exited {}", r->Code));
    return {};
  }
  auto [c, cancel] = base::WithTimeout(ctx, u_.CopyLimit);
  auto err = spawn::Ditto(c, from, to);
  cancel();
  return err;
}

// Copies the zip into the private unpack folder while hashing it, so that
// what is unpacked is the very bytes whose digest was checked, whatever
// happens to the file at --from meanwhile.
base::Error updater::checkDigest(const std::string& zip, const std::string& copy) {
  auto f = base::fs::Open(zip, O_RDONLY);
  if (!f) return refuse("candidate_unreadable", "the zip could not be read");
  auto w = base::fs::OpenNoFollow(copy, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!w) return GeneralErr("unpack_failed", "no temporary folder for the zip");
  base::crypto::Sha256Hasher h;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(f->fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse("candidate_unreadable", "the zip could not be read");
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    h.Update(chunk);
    while (!chunk.empty()) {
      ssize_t m = ::write(w->fd(), chunk.data(), chunk.size());
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return GeneralErr("unpack_failed", "no room for the zip in the temporary folder");
      chunk.remove_prefix(static_cast<size_t>(m));
    }
  }
  if (w->Close()) return GeneralErr("unpack_failed", "no room for the zip in the temporary folder");
  auto d = h.Final();
  std::string got = base::HexEncode(base::crypto::ByteView(d.data(), d.size()));
  if (got != base::ToLowerASCII(o_.SHA256))
    return refuse("candidate_signature_invalid",
                  "the zip's SHA-256 is not the one given with --sha256; nothing was changed. Check the download "
                  "and pass the SHA-256 published with the release");
  zipChecked_ = true;
  return {};
}

base::Error updater::openCandidate(const base::Context& ctx, std::string& root) {
  std::error_code ec;
  fs::path from = fs::absolute(o_.From, ec);
  if (ec || o_.From.empty()) return UsageErr("--from is not a usable path");
  struct stat st{};
  if (::stat(from.c_str(), &st) != 0) return refuse("candidate_not_found", "there is nothing at the --from path");
  std::string name = from.filename().string();
  if (S_ISDIR(st.st_mode) && name.ends_with(".app")) {
    root = from.string();
  } else if (S_ISREG(st.st_mode) && base::ToLowerASCII(name).ends_with(".zip")) {
    // An unsigned installation trusts only the digest it is given, and
    // a signed one checks it too: before anything is unpacked.
    Signature inst = SignatureOf(ctx, u_, cur_.Root);
    if (inst.Team.empty() || !o_.SHA256.empty()) {
      if (o_.SHA256.empty())
        return refuse("candidate_signature_invalid",
                      "this app is not signed, so the new version is taken only as its zip with the SHA-256 "
                      "published with it: pass --sha256 <64 hexadecimal digits>");
    }
    std::string base = u_.TempDir;
    if (base.empty()) {
      const char* t = std::getenv("TMPDIR");
      base = t && *t ? t : "/tmp";
    }
    std::string tmpl = base + "/ostrel-update-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return GeneralErr("unpack_failed", "no temporary folder for the zip");
    tmp_ = tmpl;
    const std::string unpacked = tmp_ + "/app";
    std::string zip = from.string();
    if (!o_.SHA256.empty()) {
      zip = tmp_ + "/candidate.zip";
      TRY(checkDigest(from.string(), zip));
    }
    if (::mkdir(unpacked.c_str(), 0700) != 0)
      return GeneralErr("unpack_failed", "no temporary folder for the zip");
    if (platformOf(u_) == "darwin") {
      auto r = u_.Host.RunTool(ctx, u_.Ditto, {"-x", "-k", zip, unpacked});
      if (!r || r->Code != 0) return refuse("candidate_unreadable", "the zip could not be unpacked");
    } else if (install::Unzip(zip, unpacked)) {
      return refuse("candidate_unreadable", "the zip could not be unpacked");
    }
    std::vector<std::string> apps;
    for (const auto& ent : fs::directory_iterator(unpacked, ec)) {
      std::string n = ent.path().filename().string();
      if (n.ends_with(".app")) apps.push_back(ent.path().string());
    }
    if (ec || apps.size() != 1) return refuse("candidate_unreadable", "the zip must hold exactly one app");
    // What the digest covered is what gets checked and installed: the app
    // is a real folder of the zip, not a link to a folder elsewhere.
    std::error_code sec;
    if (!fs::is_directory(fs::symlink_status(apps.front(), sec)) || sec)
      return refuse("candidate_unreadable", "the zip must hold exactly one app");
    root = apps.front();
    std::error_code rec;
    auto inside = fs::canonical(unpacked, rec);
    auto resolved = fs::canonical(root, rec);
    if (rec || resolved.parent_path() != inside)
      return refuse("candidate_unreadable", "the zip must hold exactly one app");
  } else {
    return UsageErr("--from must be an app (a .app folder) or its zip");
  }
  std::error_code rec;
  auto resolved = fs::canonical(root, rec);
  if (!rec) root = resolved.string();
  auto b = u_.Bundle.Read(root);
  if (!b) return refuse("candidate_invalid", "the new version is not a " + brand::LocalName() + " app");
  cand_ = std::move(*b);
  return {};
}

base::Error updater::checkCandidate(const base::Context& ctx, std::string& candVersion) {
  const std::string local = brand::LocalName();
  if (cand_.Root == cur_.Root) return refuse("candidate_invalid", "--from is the installed app itself");
  auto id = cand_.Info.find("CFBundleIdentifier");
  if (id == cand_.Info.end() || id->second != brand::BundleID())
    return refuse("candidate_identifier_mismatch", "the new version is not " + local);
  Signature app = SignatureOf(ctx, u_, cand_.Root);
  Signature cli = SignatureOf(ctx, u_, cand_.CLI);
  Signature inst = SignatureOf(ctx, u_, cur_.Root);
  if (!o_.SHA256.empty() && !zipChecked_)
    return refuse("candidate_signature_invalid",
                  "--sha256 is the SHA-256 of the new version's zip: pass the zip with --from, not the app folder");
  if (!inst.Team.empty()) {
    if (!VerifySignature(ctx, u_, cand_.Root) || !VerifySignature(ctx, u_, cand_.CLI))
      return refuse("candidate_signature_invalid", "the signature of the new version is not valid");
    if (app.Team != inst.Team || cli.Team != inst.Team)
      return refuse("candidate_team_mismatch", "the new version is signed by a different team");
    if (app.Identifier != brand::BundleID() || cli.Identifier != brand::CLIIdentifier())
      return refuse("candidate_identifier_mismatch", "the new version is not " + local);
  } else {
    if (!app.Team.empty() || !cli.Team.empty())
      return refuse("candidate_team_mismatch", "this app is not signed, so the new version must not be signed either");
    // Nothing vouches for an unsigned candidate but the digest of its zip,
    // checked before it was unpacked; its programs run only after that.
    if (!zipChecked_)
      return refuse("candidate_signature_invalid",
                    "this app is not signed, so the new version is taken only as its zip with the SHA-256 "
                    "published with it: pass --from <zip> --sha256 <64 hexadecimal digits>");
  }
  auto r = runLimited(ctx, u_, u_.ToolLimit, cand_.CLI, {"version", "--json"});
  auto noAnswer = [&] { return refuse("candidate_invalid", "the new version's ostrel did not answer"); };
  if (!r || r->Code != 0) return noAnswer();
  auto v = base::json::Parse(r->Out, 1 << 20);
  if (!v || !v->is_object()) return noAnswer();
  auto str = [&](const char* k) -> std::string {
    auto it = v->find(k);
    return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  candVersion = str("version");
  if (candVersion.empty()) return noAnswer();
  if (str("os") != platformOf(u_) || str("arch") != u_.Arch)
    return refuse("candidate_arch_mismatch", "the new version is built for a different computer type");
  auto env = cand_.Info.find("OstrelAPIEnvironment");
  const std::string apiEnv = u_.APIEnv.empty() ? std::string(config::APIEnv) : u_.APIEnv;
  if (str("api_env") != apiEnv || env == cand_.Info.end() || env->second != apiEnv)
    return refuse("candidate_env_mismatch", "the new version connects to a different environment");
  auto ord = version::Compare(candVersion, res_.FromVersion);
  if (!ord.Comparable) return refuse("candidate_invalid", "the version numbers cannot be compared");
  if (ord.Cmp <= 0) return refuse("candidate_not_newer", "the new version is not newer than the installed one");
  return {};
}

void updater::releaseDrain(ServiceConn& c) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), u_.ReleaseLimit);
  base::json::Value p = base::json::Value::object();
  p["cancel"] = true;
  (void)c.Call(ctx, "update.apply", p);
  cancel();
}

base::Error updater::drainService(const base::Context& ctx, ServiceConn& c, const std::atomic<bool>& interrupted) {
  bool said = false;
  for (;;) {
    auto v = c.Call(ctx, "update.apply", base::json::Value::object());
    if (!v) {
      releaseDrain(c);
      if (interrupted || ctx.Done())
        return GeneralErr(detail::KindInterrupted, "stopped; nothing was changed and the service takes tasks again");
      return errUpdateBusy();
    }
    drainReply d;
    auto num = [&](const char* k) -> int64_t {
      auto it = v->find(k);
      return it != v->end() && it->is_number_integer() ? it->get<int64_t>() : 0;
    };
    auto busy = v->find("busy");
    d.Busy = busy == v->end() || !busy->is_boolean() || busy->get<bool>();
    if (!d.Busy) return {};
    if (!o_.Wait) {
      releaseDrain(c);
      return errUpdateBusy();
    }
    if (!said) {
      said = true;
      TRY(say(fmt::format("Waiting for running tasks to end ({} command(s), {} turn(s), {} transfer(s), {} confirmation(s))...",
              num("processes"), num("turns"), num("transfers"), num("confirmations"))));
    }
    if (!ctx.Sleep(u_.Host.UpdateEvery)) {
      releaseDrain(c);
      return GeneralErr(detail::KindInterrupted, "stopped waiting; nothing was changed and the service takes tasks again");
    }
  }
}

base::Result<store::Lock> updater::lockState(const base::Context& ctx) {
  // Steady time, as ctx.Sleep between the tries waits in it: a fake wall
  // clock would never reach the deadline.
  auto deadline = std::chrono::steady_clock::now() + u_.Host.StopWait;
  for (;;) {
    auto l = store::TryLock(ctx, cfg_.DataDir, {.Log = &log_});
    if (l) return l;
    if (!base::Is(l.error(), store::ErrLocked) || std::chrono::steady_clock::now() >= deadline ||
        !ctx.Sleep(u_.Host.StopEvery))
      return std::unexpected(l.error());
  }
}

std::string updater::backup(const base::Context& ctx) {
  auto lock = lockState(ctx);
  if (!lock) {
    if (const auto* le = base::As<store::LockedError>(lock.error()); le && le->PID > 0)
      res_.Holder = fmt::format("pid {} ({})", le->PID, ProcessName(ctx, u_, le->PID));
    return std::string(StateInUse);
  }
  std::string reason;
  const std::string dir = fs::path(previous_).parent_path().string();
  const std::string fresh = previous_ + ".new";
  if (base::fs::MkdirAll(dir, 0700) || removeTree(fresh)) {
    reason = BackupFolder;
  } else if (copyApp(ctx, cur_.Root, fresh)) {
    (void)removeTree(fresh);
    reason = AppCopyFailed;
  } else if (removeTree(previous_) || ::rename(fresh.c_str(), previous_.c_str()) != 0) {
    reason = BackupFolder;
  } else if (install::CopyState(cfg_.DataDir, "state.db", "state.db.bak")) {
    reason = StateCopyFailed;
  }
  (void)lock->Close();
  return reason;
}

std::string updater::replace(const base::Context& ctx, const std::string& src, bool& replaced) {
  replaced = false;
  if (removeTree(staged_)) return std::string(CopyFailed);
  if (copyApp(ctx, src, staged_)) {
    (void)removeTree(staged_);
    return std::string(CopyFailed);
  }
  install::SwapResult s = u_.Bundle.Swap(staged_, cur_.Root);
  switch (s.State) {
    case install::SwapState::Exchanged:
      break;
    case install::SwapState::NewAtB:
      // The new app is in place even though the swap reports a failure: it
      // counts as replaced, so that a failure later rolls it back. The old
      // one waits at the ".swap" name; previous.app holds its copy.
      (void)removeTree(cur_.Root + ".swap");
      replaced = true;
      (void)removeTree(staged_);
      return std::string(SwapFailed);
    case install::SwapState::Stranded:
      // Nothing at the installed path: put the old app back by name.
      if (::rename((cur_.Root + ".swap").c_str(), cur_.Root.c_str()) != 0)
        strandedNote_ = cur_.Root + ".swap";
      (void)removeTree(staged_);
      return std::string(SwapFailed);
    case install::SwapState::Unchanged:
      (void)removeTree(staged_);
      return std::string(SwapFailed);
  }
  replaced = true;
  (void)removeTree(staged_);
  return {};
}

bool updater::probe(const base::Context& ctx, std::string& reason) {
  auto [c, cancel] = base::WithTimeout(ctx, u_.ToolLimit);
  const std::string cli = cur_.Root + "/Contents/MacOS/ostrel";
  auto st = u_.Host.RunTool(c, cli, {"service", "status", "--json"});
  auto finish = [&](bool done, std::string_view why) {
    cancel();
    reason = why;
    return done;
  };
  if (!st) return finish(false, NotRunningInTime);
  auto v = base::json::Parse(st->Out, 1 << 20);
  if (!v || !v->is_object()) return finish(false, NotRunningInTime);
  auto field = [&](const char* k) -> std::string {
    auto it = v->find(k);
    return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string ver = field("version");
  if (ver.empty()) return finish(false, NotRunningInTime);
  if (ver != res_.ToVersion) return finish(false, WrongVersion);
  if (st->Code != 0) {
    std::string disabled = field("disabled");
    if (st->Code != StatusUnavailable || disabled.empty() || disabled == "revoked") return finish(false, NotRunningInTime);
  }
  auto doc = u_.Host.RunTool(c, cli, {"doctor", "--json"});
  if (!doc) return finish(false, DoctorFailed);
  auto d = base::json::Parse(doc->Out, 4 << 20);
  if (!d || !d->is_object()) return finish(false, DoctorFailed);
  auto checks = d->find("checks");
  if (checks == d->end() || !checks->is_array()) return finish(false, DoctorFailed);
  for (const auto& ch : *checks) {
    if (!ch.is_object()) continue;
    auto id = ch.find("id");
    if (id == ch.end() || !id->is_string() || id->get<std::string>() != "store") continue;
    auto s = ch.find("status");
    bool fail = s != ch.end() && s->is_string() && s->get<std::string>() == "fail";
    return finish(true, fail ? StateUnreadable : "");
  }
  return finish(false, DoctorFailed);
}

std::string updater::verify(const base::Context& ctx) {
  // Steady time, as ctx.Sleep between the probes waits in it: a fake wall
  // clock would never reach the deadline.
  auto deadline = std::chrono::steady_clock::now() + u_.Host.UpdateVerify;
  std::string reason;
  for (;;) {
    if (probe(ctx, reason)) return reason;
    if (std::chrono::steady_clock::now() >= deadline) return reason;
    if (!ctx.Sleep(u_.Host.UpdateEvery)) return reason;
  }
}

bool updater::rollback(const base::Context& ctx) {
  if (auto now = u_.Bundle.Read(cur_.Root)) {
    (void)runLimited(ctx, u_, u_.ToolLimit, now->CLI, {"service", "stop", "--yes"});
    res_.Background = u_.Bundle.Background(ctx, *now, install::FlagUnregister);
    if (res_.Background != install::BackgroundNotRegistered && res_.Background != install::BackgroundNotFound) return false;
  }
  bool replaced = false;
  bool appBack = replace(ctx, previous_, replaced).empty();
  bool stateBack = false;
  if (auto l = store::TryLock(ctx, cfg_.DataDir, {.Log = &log_})) {
    stateBack = !install::CopyState(cfg_.DataDir, "state.db.bak", "state.db");
    (void)l->Close();
  }
  auto back = u_.Bundle.Read(cur_.Root);
  if (!back) return false;
  res_.Background = u_.Bundle.Background(ctx, *back, install::FlagRegister);
  bool registered = res_.Background == install::BackgroundEnabled || res_.Background == install::BackgroundRequiresApproval;
  if (wasUp_) (void)u_.Bundle.StartJob(ctx);
  return appBack && stateBack && registered;
}

base::Error updater::failed(const base::Context& ctx, std::string step, std::string_view reason, bool replaced) {
  res_.Step = std::move(step);
  res_.Reason = reason;
  if (replaced) {
    (void)say(fmt::format("The step {} failed ({}). Putting the previous version back...", base::Quote(res_.Step), reason));
    res_.RolledBack = rollback(ctx);
  } else {
    res_.RolledBack = strandedNote_.empty();
    if (registrationTouched_) {
      res_.Background = u_.Bundle.Background(ctx, cur_, install::FlagRegister);
      res_.RolledBack = res_.RolledBack &&
                        (res_.Background == install::BackgroundEnabled || res_.Background == install::BackgroundRequiresApproval);
    }
    if (wasUp_ && res_.RolledBack) (void)u_.Bundle.StartJob(ctx);
  }
  return errReported;
}

// A progress line that cannot be written never cuts the replacement short.
base::Error updater::apply(const base::Context& ctx) {
  (void)say("Saving the installed version...");
  if (auto r = backup(ctx); !r.empty()) return failed(ctx, "backup", r, false);
  (void)say("Unregistering the previous background item...");
  registrationTouched_ = true;
  res_.Background = u_.Bundle.Background(ctx, cur_, install::FlagUnregister);
  if (res_.Background != install::BackgroundNotRegistered && res_.Background != install::BackgroundNotFound)
    return failed(ctx, "register", "unregister_" + res_.Background, false);
  (void)say("Replacing the app...");
  bool replaced = false;
  if (auto r = replace(ctx, cand_.Root, replaced); !r.empty()) return failed(ctx, "replace", r, replaced);
  (void)say("Registering the new version...");
  auto now = u_.Bundle.Read(cur_.Root);
  if (!now) return failed(ctx, "register", AppUnreadable, true);
  res_.Background = u_.Bundle.Background(ctx, *now, install::FlagRegister);
  if (res_.Background != install::BackgroundEnabled) return failed(ctx, "register", "background_" + res_.Background, true);
  (void)u_.Bundle.StartJob(ctx);
  (void)say("Waiting for the new version to start...");
  if (auto r = verify(ctx); !r.empty()) return failed(ctx, "verify", r, true);
  res_.Updated = true;
  res_.Step = "done";
  return {};
}

// The installed app, the configuration, the home folder and the paths the
// update writes beside the app; nothing is changed.
base::Error updater::prepare(const install::AppBundle& cur) {
  cur_ = cur;
  auto writable = [&](const std::string& p) { return u_.Writable ? u_.Writable(p) : ::access(p.c_str(), W_OK) == 0; };
  if (!writable(fs::path(cur_.Root).parent_path().string()) || !writable(cur_.Root))
    return refuse("app_not_writable",
                  "this account may not change the installed app or the folder it is in, so the app cannot be "
                  "replaced; nothing was changed. Run the update from an account that may (the Applications folder "
                  "needs an administrator)");
  auto cfg = u_.Host.LoadConfig();
  if (!cfg) return GeneralErr(detail::KindConfigInvalid, "the configuration is not valid");
  cfg_ = std::move(*cfg);
  auto home = u_.Host.Home ? u_.Host.Home() : base::Result<std::string>(std::unexpected(base::New("no home")));
  if (!home || home->empty()) return GeneralErr(detail::KindInternal, "the home directory is unknown");
  home_ = *home;
  previous_ = u_.Previous.empty()
                  ? home_ + "/Library/Application Support/" + brand::DirName() + "/local/previous.app"
                  : u_.Previous;
  fs::path r(cur_.Root);
  staged_ = (r.parent_path() / ("." + r.filename().string() + ".update")).string();
  return {};
}

// Drains and stops the running service, if one runs.
base::Error updater::stopRunningService(const base::Context& ctx, const std::atomic<bool>& interrupted) {
  config::Config dialled;
  std::unique_ptr<ServiceConn> conn;
  TRY(u_.Host.Connect(ctx, dialled, conn));
  if (!conn) return {};
  wasUp_ = true;
  TRY(drainService(ctx, *conn, interrupted));
  TRY(say("Stopping the service..."));
  base::Error stopErr;
  if (auto v = conn->Call(ctx, "service.status"); !v) {
    stopErr = v.error();
  } else {
    int64_t pid = 0;
    if (auto it = v->find("pid"); it != v->end() && it->is_number_integer()) pid = it->get<int64_t>();
    stopErr = u_.Bundle.Stop(ctx, cfg_, pid);
  }
  if (stopErr) {
    releaseDrain(*conn);
    if (base::As<ipc::Error>(stopErr)) return stopErr;
    return GeneralErr(detail::KindInternal, "cannot talk to the service");
  }
  (void)conn->Close();
  return {};
}

base::Error updater::run(const base::Context& parent, const install::AppBundle& cur) {
  TRY(prepare(cur));
  // From here on an interrupt cancels phase 1 and no longer ends the
  // process.
  auto [ctx, cancel] = base::WithCancel(parent);
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  base::SignalSubscription sigs;
  if (u_.CatchSignals) {
    auto s = base::SubscribeSignals({SIGINT, SIGTERM}, [interrupted, cancel](int) {
      interrupted->store(true);
      cancel();
    });
    if (s) sigs = std::move(*s);
  }
  base::Cleanup unpacked([this] {
    if (!tmp_.empty()) (void)removeTree(tmp_);
  });

  res_.FromVersion = u_.Version.empty() ? std::string(version::Version) : u_.Version;
  TRY(say("Checking the new version..."));
  std::string root;
  TRY(openCandidate(ctx, root));
  std::string candVersion;
  TRY(checkCandidate(ctx, candVersion));
  TRY(say(fmt::format("The new version is {} (installed: {}).", cleaned(u_, candVersion), res_.FromVersion)));
  res_.ToVersion = candVersion;
  TRY(stopRunningService(ctx, *interrupted));

  // Phase 2 runs to its end: signals no longer cancel it. The quiet
  // subscription comes first, so no signal finds nobody listening.
  auto [quiet, stopQuiet] = base::WithCancel(base::WithoutCancel(parent));
  base::SignalSubscription ignore;
  if (u_.CatchSignals) {
    if (auto s = base::SubscribeSignals({SIGINT, SIGTERM}, [](int) {}); s) ignore = std::move(*s);
  }
  sigs.Stop();
  auto err = apply(quiet);
  stopQuiet();
  return err;
}

}  // namespace

base::json::Value ToJSON(const UpdateResult& r) {
  base::json::Value v = base::json::Value::object();
  v["updated"] = r.Updated;
  v["from_version"] = r.FromVersion;
  v["to_version"] = r.ToVersion;
  v["step"] = r.Step;
  if (!r.Reason.empty()) v["reason"] = r.Reason;
  v["rolled_back"] = r.RolledBack;
  if (!r.Background.empty()) v["background"] = r.Background;
  if (!r.Holder.empty()) v["holder"] = r.Holder;
  return v;
}

Signature SignatureOf(const base::Context& ctx, const UpdateEnv& u, const std::string& path) {
  Signature s;
  if (platformOf(u) == "darwin") {
    auto r = u.Host.RunTool(ctx, u.Codesign, {"-d", "--verbose=2", path});
    if (!r || r->Code != 0) return s;
    for (const std::string* text : {&r->Err, &r->Out}) {
      for (std::string_view line : splitLines(*text)) {
        if (line.starts_with("Identifier=")) s.Identifier = std::string(base::TrimSpaceASCII(line.substr(11)));
        if (line.starts_with("TeamIdentifier=")) {
          auto t = base::TrimSpaceASCII(line.substr(15));
          if (isTeam(t)) s.Team = std::string(t);
        }
      }
    }
    return s;
  }
  bool program = false;
  std::string root = bundleRootOf(path, program);
  auto m = readManifest(root);
  if (!m) return s;
  if (program) {
    // The program is vouched for by its app's manifest.
    if (!m->ListsCLI || fs::path(path).filename() != "ostrel") return s;
    s.Identifier = brand::CLIIdentifier();
  } else {
    s.Identifier = m->Identifier;
  }
  if (isTeam(m->Team)) s.Team = m->Team;
  return s;
}

bool VerifySignature(const base::Context& ctx, const UpdateEnv& u, const std::string& path) {
  if (platformOf(u) == "darwin") {
    auto r = u.Host.RunTool(ctx, u.Codesign, {"--verify", "--strict", path});
    return r && r->Code == 0;
  }
  bool program = false;
  std::string root = bundleRootOf(path, program);
  auto m = readManifest(root);
  if (!m) return false;
  spawn::codesign::SignedManifest out;
  if (spawn::codesign::CheckManifest(root, requirementFor({.Identifier = m->Identifier, .Team = m->Team}),
                                     /*full=*/true, out) != 0)
    return false;
  if (program) return out.FileDigests.contains("Contents/MacOS/" + fs::path(path).filename().string());
  return true;
}

std::string ProcessName(const base::Context& ctx, const UpdateEnv& u, int64_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return "exited";
  std::string name;
  if (platformOf(u) == "darwin") {
    auto r = u.Host.RunTool(ctx, u.Ps, {"-o", "comm=", "-p", std::to_string(pid)});
    if (r) name = std::string(base::TrimSpaceASCII(r->Out));
  } else if (auto c = base::fs::ReadFile(fmt::format("{}/{}/comm", u.ProcDir, pid), 4096)) {
    name = std::string(base::TrimSpaceASCII(*c));
  }
  if (name.empty()) return "unknown";
  name = fs::path(name).filename().string();
  if (name.empty() || name == ".") return "unknown";
  return cleaned(u, name);
}

base::Result<UpdateResult> RunUpdate(const base::Context& ctx, const UpdateOptions& o, const UpdateEnv& u) {
  if (o.From.empty())
    return std::unexpected(UsageErr("say where the new version is: --from <path to the app or its zip>"));
  if (!o.SHA256.empty() && !RE2::FullMatch(o.SHA256, "[0-9A-Fa-f]{64}"))
    return std::unexpected(UsageErr("--sha256 must be the 64 hexadecimal digits of the zip's SHA-256"));
  auto cur = u.Bundle.Current ? u.Bundle.Current() : std::nullopt;
  if (!cur)
    return std::unexpected(
        refuse("not_in_app", "service update replaces the installed app; this ostrel is not inside one"));
  if (cur->Embedded())
    return std::unexpected(refuse("managed_by_desktop", "this " + brand::LocalName() + " is part of " +
                                                            brand::ProductName() + " and is updated with it. Nothing was changed"));
  updater up(o, u);
  if (auto err = up.run(ctx, *cur); err && !base::Is(err, errReported)) return std::unexpected(err);
  return up.result();
}

}  // namespace ostrel::install
