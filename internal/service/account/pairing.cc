#include "internal/service/account/pairing.h"

#include <unistd.h>

#include <mutex>
#include <tuple>
#include <utility>

#include "base/encoding.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "base/net/urlcheck.h"
#include "internal/ipc/protocol.h"
#include "internal/obs/redact.h"
#include "internal/service/account/tables.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "internal/store/settings.h"

namespace ostrel::service {

namespace crypto = base::crypto;
namespace codes = base::rpc::ipc;
using ostrelapi::PairingView;

namespace {

constexpr std::string_view StatePending = "pending";
constexpr std::string_view StateAuthorized = "authorized";
constexpr std::string_view StateProvisioning = "provisioning";
constexpr std::string_view StateBound = "bound";
constexpr std::string_view StateFailed = "failed";
constexpr std::string_view StateExpired = "expired";
constexpr std::string_view StateRejected = "rejected";

constexpr std::string_view CodeBindingInvalid = "binding_invalid";
constexpr std::string_view CodeSealInvalid = "seal_invalid";
constexpr std::string_view CodeStoreFailed = "credential_store_failed";
constexpr std::string_view CodeRecordFailed = "pairing_record_failed";
// A local write failed because the disk is full or the quota used up.
constexpr std::string_view CodeDiskFull = "disk_full";

constexpr size_t MaxNameRunes = 100;
constexpr size_t MaxLinkToken = 200;

base::Error shuttingDown() {
  return ipc::NewError(codes::Unavailable, "shutting_down", "the service is stopping", true);
}

bool terminalState(std::string_view s) {
  return s == StateBound || s == StateFailed || s == StateExpired || s == StateRejected;
}

bool samePairing(const Pairing& a, const Pairing& b) {
  auto tie = [](const Pairing& p) {
    return std::tie(p.ID, p.PairingID, p.State, p.Link, p.Token, p.VerificationCode, p.ExpiresAt, p.ConfirmedBy,
                    p.DeviceID, p.FailureCode);
  };
  return tie(a) == tie(b);
}

}  // namespace

namespace {

enum class Encoding { Hex, Base64URL };

// n bytes of the system's random source, encoded.
base::Result<std::string> randomString(size_t n, Encoding enc) {
  auto b = crypto::RandomBytes(n);
  if (!b) return b.error();
  std::string s = enc == Encoding::Hex ? base::HexEncode(crypto::ByteView(*b))
                                       : base::Base64Encode(crypto::ByteView(*b), base::Base64Encoding::RawURL);
  crypto::SecureWipe(*b);
  return s;
}

class ClientAPI final : public PairingAPI {
 public:
  explicit ClientAPI(const ostrelapi::Client* c) : c_(c) {}
  base::Result<PairingView> CreatePairing(const base::Context& ctx, const ostrelapi::CreatePairingRequest& in) override {
    return c_->CreatePairing(ctx, in);
  }
  base::Result<PairingView> GetPairing(const base::Context& ctx, std::string_view id,
                                       std::string_view pollSecret) override {
    return c_->GetPairing(ctx, id, pollSecret);
  }
  base::Result<PairingView> CompletePairing(const base::Context& ctx, std::string_view id, std::string_view pollSecret,
                                            std::string_view claimBody, crypto::ByteView runtime) override {
    return c_->CompletePairing(ctx, id, pollSecret, claimBody, runtime);
  }
  base::Error ClaimToken(const base::Context& ctx, std::string_view deviceID, std::string_view pairingID,
                         crypto::ByteView device) override {
    return c_->ClaimToken(ctx, deviceID, pairingID, device);
  }

 private:
  const ostrelapi::Client* c_;
};

class DBStore final : public PairingStore {
 public:
  explicit DBStore(std::shared_ptr<store::DB> db) : db_(std::move(db)) {}
  base::Error ForgetDevice(const base::Context& ctx) override { return store::ForgetDevice(*db_, ctx); }
  base::Result<bool> Revoked(const base::Context& ctx) override {
    auto m = store::ReadMarkers(*db_, ctx);
    if (!m) return m.error();
    return m->Revoked.has_value();
  }

 private:
  std::shared_ptr<store::DB> db_;
};

std::string systemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::shared_ptr<PairingAPI> ClientPairingAPI(const ostrelapi::Client* c) {
  if (!c) return nullptr;
  return std::make_shared<ClientAPI>(c);
}

std::shared_ptr<PairingStore> DBPairingStore(std::shared_ptr<store::DB> db) {
  if (!db) return nullptr;
  return std::make_shared<DBStore>(std::move(db));
}

// ---- free helpers ----

std::string hostnameFor(std::string_view name, std::string_view host) {
  std::string_view pick = base::TrimSpaceASCII(name);
  if (pick.empty()) pick = base::TrimSpaceASCII(host);
  std::string clean;
  for (char c : pick) {
    if (c != '\0' && c != '\n' && c != '\r') clean += c;
  }
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < clean.size() && runes < MaxNameRunes; runes++) {
    auto r = base::DecodeRune(clean, i);
    size_t n = r.Size ? r.Size : 1;
    out.append(clean, i, n);
    i += n;
  }
  std::string result(base::TrimSpaceASCII(out));
  return result.empty() ? "Mac" : result;
}

std::string linkToken(std::string_view link) {
  auto u = base::urlcheck::ReadURL(link);
  if (!u) return "";
  std::string_view target = u->Target;
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = base::PercentDecode(pair.substr(0, eq), true);
    if (!key || *key != "token") continue;
    auto value = base::PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value || value->empty() || value->size() > MaxLinkToken ||
        value->find_first_of("\r\n") != std::string::npos) {
      return "";
    }
    return *value;
  }
  return "";
}

base::json::Value ToJSON(const Pairing& p) {
  base::json::Value v = base::json::Value::object();
  v["id"] = p.ID;
  if (!p.PairingID.empty()) v["pairing_id"] = p.PairingID;
  v["state"] = p.State;
  if (!p.Link.empty()) v["link"] = p.Link;
  if (!p.Token.empty()) v["token"] = p.Token;
  if (!p.VerificationCode.empty()) v["verification_code"] = p.VerificationCode;
  v["expires_at"] = p.ExpiresAt;
  if (!p.ConfirmedBy.empty()) v["confirmed_by"] = p.ConfirmedBy;
  if (!p.DeviceID.empty()) v["device_id"] = p.DeviceID;
  if (!p.FailureCode.empty()) v["failure_code"] = p.FailureCode;
  return v;
}

// ---- the pairer ----

struct DevicePairer::Session {
  // Guarded by the pairer's mu_.
  Pairing pairing;
  bool terminal = false;
  bool abandoned = false;
  // Fixed once the exchange is published.
  std::optional<base::TimePoint> expires;
  std::string secret;
  crypto::SecretBytes device;    // 64-byte form
  crypto::SecretBytes runtime;   // 64-byte form
  crypto::SecretBytes tokenKey;  // X25519 private key
  std::string linkToken;
  std::optional<identity::PairingRecord> repairOf;

  ~Session() { crypto::SecureWipe(secret); }
};

std::shared_ptr<DevicePairer> NewPairer(PairerOptions o) {
  if (o.PollInterval <= base::Duration::zero()) o.PollInterval = std::chrono::seconds(3);
  if (o.ClaimTries <= 0) o.ClaimTries = 3;
  if (o.ClaimDelay <= base::Duration::zero()) o.ClaimDelay = std::chrono::seconds(1);
  if (!o.Hostname) o.Hostname = systemHostname;
  if (o.OS.empty()) o.OS = std::string(thisOS());
  return std::shared_ptr<DevicePairer>(new DevicePairer(std::move(o)));
}

DevicePairer::DevicePairer(PairerOptions o)
    : o_(std::move(o)), clock_(o_.Clock ? o_.Clock : &base::RealClock()) {
  if (o_.Log) log_ = *o_.Log;
}

DevicePairer::~DevicePairer() { Close(); }

base::Error DevicePairer::checkMissingMachineToken(const base::Context& ctx) {
  if (!o_.Secrets) return rpcerr::Internal();
  auto v = o_.Secrets->Get(ctx, MachineTokenItem);
  if (!v) {
    if (base::Is(v.error(), keychain::ErrNotFound)) return {};
    return keychainError(v.error());
  }
  // The value wipes itself when it goes out of scope.
  if (v->empty()) return {};
  return ipc::NewError(codes::Conflict, "already_paired", "this computer is already paired", false);
}

base::Result<std::optional<identity::PairingRecord>> DevicePairer::repairTarget(const base::Context& ctx) {
  auto rec = o_.Local->Record();
  if (!rec) return std::optional<identity::PairingRecord>();
  bool revoked = false;
  if (o_.Store) {
    auto r = o_.Store->Revoked(ctx);
    revoked = r && *r;
  }
  if (revoked) return std::optional<identity::PairingRecord>();
  if (auto err = checkMissingMachineToken(ctx)) return err;
  return std::optional<identity::PairingRecord>(std::move(rec));
}

base::Result<std::shared_ptr<DevicePairer::Session>> DevicePairer::openSession(const base::Context& ctx,
                                                                               std::string_view name) {
  auto device = identity::LoadOrCreateDeviceKey(ctx, *o_.Secrets);
  if (!device) return keychainError(device.error());
  auto tokenKey = identity::LoadOrCreateTokenKey(ctx, *o_.Secrets);
  if (!tokenKey) return keychainError(tokenKey.error());
  auto tokenPub = crypto::X25519PublicFromPrivate(tokenKey->bytes());
  if (!tokenPub) return keychainError(tokenPub.error());
  auto runtime = crypto::Ed25519Generate();
  auto secret = randomString(32, Encoding::Base64URL);
  auto reqSuffix = randomString(16, Encoding::Hex);
  if (!runtime || !secret || !reqSuffix) return rpcerr::Internal();
  auto s = std::make_shared<Session>();
  s->secret = std::move(*secret);
  s->device = identity::FullKey(*device);
  s->runtime = identity::FullKey(*runtime);
  s->tokenKey = std::move(*tokenKey);
  const std::string host = hostnameFor(name, o_.Hostname());
  ostrelapi::CreatePairingRequest req{.RequestID = "req_" + *reqSuffix,
                                      .PollSecret = s->secret,
                                      .Hostname = host,
                                      .OS = o_.OS,
                                      .Device = s->device.bytes(),
                                      .Runtime = s->runtime.bytes(),
                                      .TokenKey = crypto::ByteView(*tokenPub)};
  auto view = o_.API->CreatePairing(ctx, req);
  crypto::SecureWipe(req.PollSecret);
  if (!view) {
    log_.Warn("pairing create failed", {obs::Group("pairing", {{"failure", failureWord(view.error())}})});
    return backendError(view.error());
  }
  s->pairing = {.ID = view->ID,
                .PairingID = view->ID,
                .State = std::string(StatePending),
                .Link = view->Link,
                .VerificationCode = view->VerificationCode,
                .ExpiresAt = view->ExpiresAt ? base::FormatRFC3339Nano(*view->ExpiresAt) : ""};
  s->expires = view->ExpiresAt;
  s->linkToken = linkToken(view->Link);
  return s;
}

base::Result<Pairing> DevicePairer::Begin(const base::Context& ctx, std::string_view name) {
  if (!beginMu_.Lock(ctx)) return ctx.Err();
  std::lock_guard begin(beginMu_, std::adopt_lock);
  {
    std::lock_guard lk(mu_);
    if (closed_) return shuttingDown();
  }
  if (!o_.API || !o_.Secrets || !o_.Local) return rpcerr::Internal();
  auto repairOf = repairTarget(ctx);
  if (!repairOf) return repairOf.error();
  {
    std::lock_guard lk(mu_);
    if (cur_ && !cur_->terminal && (!cur_->expires || clock_->Now() < *cur_->expires)) return cur_->pairing;
  }
  auto opened = openSession(ctx, name);
  if (!opened) return opened.error();
  std::shared_ptr<Session> s = std::move(*opened);
  s->repairOf = std::move(*repairOf);
  Pairing out;
  {
    std::lock_guard lk(mu_);
    if (closed_) return shuttingDown();
    cur_ = s;
    out = s->pairing;
    if (wg_.Go([this, s, id = out.ID](const base::Context&) { run(s, id); })) {
      cur_->terminal = true;
      return rpcerr::Internal();
    }
  }
  log_.Info("pairing started", {obs::Group("pairing", {{"id", out.ID}, {"state", out.State}})});
  if (o_.OnChange) o_.OnChange();
  return out;
}

base::Result<Pairing> DevicePairer::Status(const base::Context&, std::string_view id) {
  std::lock_guard lk(mu_);
  if (!cur_ || cur_->pairing.ID != id) {
    return ipc::NewError(codes::NotFound, "pairing_not_found", "no such pairing", false);
  }
  return cur_->pairing;
}

std::optional<PairingSummary> DevicePairer::Summary() {
  std::lock_guard lk(mu_);
  if (!cur_ || cur_->abandoned) return std::nullopt;
  return PairingSummary{.ID = cur_->pairing.ID, .State = cur_->pairing.State, .ExpiresAt = cur_->pairing.ExpiresAt};
}

std::string DevicePairer::LinkToken(std::string_view id) {
  std::lock_guard lk(mu_);
  if (id.empty() || !cur_ || cur_->pairing.ID != id) return "";
  return cur_->linkToken;
}

void DevicePairer::Drop() {
  std::lock_guard lk(mu_);
  if (!cur_) return;
  cur_->abandoned = true;
  cur_->terminal = true;
  cur_->pairing.State = std::string(StateFailed);
  cur_->pairing.Link.clear();
  cur_->pairing.VerificationCode.clear();
  cur_->pairing.FailureCode.clear();
}

void DevicePairer::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  wg_.Cancel();
  wg_.Wait();
}

bool DevicePairer::abandoned(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu_);
  return s->abandoned;
}

void DevicePairer::update(const std::shared_ptr<Session>& s, const std::function<void(Pairing&)>& change) {
  Pairing before, after;
  {
    std::lock_guard lk(mu_);
    // A dropped exchange keeps what Drop made of it.
    if (s->abandoned) return;
    before = s->pairing;
    change(s->pairing);
    if (s->pairing.State != StatePending) s->pairing.Link.clear();
    if (terminalState(s->pairing.State)) s->terminal = true;
    after = s->pairing;
  }
  if (samePairing(before, after)) return;
  log_.Info("pairing state", {obs::Group("pairing", {{"id", after.ID}, {"state", after.State}, {"failure", after.FailureCode}})});
  if (o_.OnChange) o_.OnChange();
}

void DevicePairer::fail(const std::shared_ptr<Session>& s, std::string_view code) {
  update(s, [code](Pairing& p) {
    p.State = std::string(StateFailed);
    p.FailureCode = std::string(code);
  });
}

void DevicePairer::run(const std::shared_ptr<Session>& s, const std::string& id) {
  const base::Context& ctx = wg_.Ctx();
  base::Timer tick(o_.PollInterval, *clock_);
  for (;;) {
    if (tick.Wait(ctx)) break;
    if (abandoned(s)) break;
    // Polls are spaced from the start of the previous one.
    tick.Reset(o_.PollInterval);
    std::string state;
    {
      std::lock_guard lk(mu_);
      state = s->pairing.State;
    }
    if (s->expires && clock_->Now() >= *s->expires && state != StateProvisioning) {
      update(s, [](Pairing& p) { p.State = std::string(StateExpired); });
      break;
    }
    auto v = o_.API->GetPairing(ctx, id, s->secret);
    if (!v) {
      const auto* e = base::As<ostrelapi::APIError>(v.error());
      if (e && (e->Status == 401 || e->Status == 403 || e->Status == 404)) {
        fail(s, "pairing_lost");
        break;
      }
      log_.Warn("pairing poll failed", {obs::Group("pairing", {{"id", id}, {"failure", failureWord(v.error())}})});
      continue;
    }
    if (apply(s, id, *v)) break;
  }
  tick.Stop();
}

bool DevicePairer::apply(const std::shared_ptr<Session>& s, const std::string& id, const PairingView& v) {
  const std::string& st = v.State;
  if (st == StateBound) {
    finishBound(s, id, v);
    return true;
  }
  if (st == StateFailed) {
    fail(s, v.FailureCode.empty() ? std::string_view("failed") : std::string_view(v.FailureCode));
    return true;
  }
  if (st == StateExpired) {
    update(s, [](Pairing& p) { p.State = std::string(StateExpired); });
    return true;
  }
  if (st == StatePending) {
    update(s, [&v](Pairing& p) {
      p.State = std::string(StatePending);
      p.VerificationCode = v.VerificationCode;
    });
    return false;
  }
  if (st == StateRejected || st == "cancelled") {
    update(s, [](Pairing& p) { p.State = std::string(StateRejected); });
    return true;
  }
  if (st == StateAuthorized || st == StateProvisioning) {
    update(s, [&v](Pairing& p) {
      p.State = v.State;
      p.ConfirmedBy = v.OwnerName;
    });
    if (v.ClaimBody.empty()) return false;
    auto next = o_.API->CompletePairing(wg_.Ctx(), id, s->secret, v.ClaimBody, s->runtime.bytes());
    if (!next) {
      log_.Warn("pairing complete failed",
                {obs::Group("pairing", {{"id", id}, {"failure", failureWord(next.error())}})});
      return false;
    }
    if (next->State == StateAuthorized || next->State == StateProvisioning) return false;
    return apply(s, id, *next);
  }
  // A state this version does not know: keep polling.
  return false;
}

void DevicePairer::dropToken() { (void)o_.Secrets->Delete(wg_.Ctx(), MachineTokenItem); }

void DevicePairer::finishBound(const std::shared_ptr<Session>& s, const std::string& id, const PairingView& v) {
  // Every finish, a fresh pairing's too, holds beginMu_ to its end, and one
  // whose exchange was replaced or whose pairer is closing does nothing:
  // otherwise two finishes could overwrite each other's credential and
  // record.
  if (!beginMu_.Lock(wg_.Ctx())) return;
  std::lock_guard begin(beginMu_, std::adopt_lock);
  {
    std::lock_guard lk(mu_);
    if (cur_ != s || closed_ || wg_.Ctx().Done()) return;
  }
  finishBoundLocked(s, id, v);
}

std::string_view DevicePairer::repairProblem(const base::Context& ctx, const Session& s,
                                             const identity::PairingRecord& rec) {
  if (!s.repairOf) return {};
  auto disk = o_.Local->Record();
  if (!disk || *disk != *s.repairOf || disk->OwnerUserID != rec.OwnerUserID || disk->Server != rec.Server) {
    return CodeBindingInvalid;
  }
  if (checkMissingMachineToken(ctx)) return CodeStoreFailed;
  return {};
}

bool DevicePairer::writeRecord(const std::shared_ptr<Session>& s, const std::string& id,
                               const identity::PairingRecord& rec) {
  const base::Context& ctx = wg_.Ctx();
  const bool repair = s->repairOf.has_value();
  auto forgetFailed = [&](const base::Error& err) {
    log_.Warn("pairing: old folders not forgotten",
              {obs::Group("pairing", {{"id", id}}), {"err_kind", std::string(storeErrKind(err))}});
  };
  if (repair && o_.Store && (rec.DeviceID != s->repairOf->DeviceID || rec.MachineID != s->repairOf->MachineID)) {
    if (auto err = o_.Store->ForgetDevice(ctx)) {
      forgetFailed(err);
      dropToken();
      fail(s, CodeRecordFailed);
      return false;
    }
  }
  if (auto err = o_.Local->Write(rec)) {
    dropToken();
    fail(s, obs::DiskFull(err) ? CodeDiskFull : CodeRecordFailed);
    return false;
  }
  if (abandoned(s)) {
    undoRecord();
    return false;
  }
  if (!repair && o_.Store) {
    if (auto err = o_.Store->ForgetDevice(ctx)) {
      forgetFailed(err);
      undoRecord();
      fail(s, CodeRecordFailed);
      return false;
    }
  }
  return true;
}

void DevicePairer::undoRecord() {
  (void)o_.Local->Clear();
  dropToken();
}

bool DevicePairer::claimToken(const std::shared_ptr<Session>& s, const std::string& id, const PairingView& v) {
  const base::Context& ctx = wg_.Ctx();
  bool claimed = false;
  for (int i = 0; i < o_.ClaimTries && !claimed; i++) {
    if (i > 0) {
      base::Timer wait(o_.ClaimDelay, *clock_);
      (void)wait.Wait(ctx);
    }
    claimed = !o_.API->ClaimToken(ctx, v.DeviceID, id, s->device.bytes());
  }
  return claimed;
}

void DevicePairer::finishBoundLocked(const std::shared_ptr<Session>& s, const std::string& id, const PairingView& v) {
  const base::Context& ctx = wg_.Ctx();
  if (abandoned(s)) return;
  if (!v.Binding || v.Binding->MachineID.empty() || v.Binding->TokenSeal.Ct.empty() || v.DeviceID.empty()) {
    return fail(s, CodeBindingInvalid);
  }
  identity::PairingRecord rec{.DeviceID = v.DeviceID,
                              .MachineID = v.Binding->MachineID,
                              .OwnerUserID = v.OwnerUserID,
                              .Server = o_.Server,
                              .PairedAt = clock_->Now()};
  if (auto problem = repairProblem(ctx, *s, rec); !problem.empty()) return fail(s, problem);
  // The opened credential wipes itself on every path out.
  auto token = identity::OpenTokenSeal(s->tokenKey.bytes(), id, v.Binding->MachineID, v.Binding->TokenSeal);
  if (!token) return fail(s, CodeSealInvalid);
  if (auto err = storeToken(token->bytes())) return fail(s, obs::DiskFull(err) ? CodeDiskFull : CodeStoreFailed);
  if (abandoned(s)) return dropToken();
  if (!writeRecord(s, id, rec)) return;
  const bool claimed = claimToken(s, id, v);
  if (abandoned(s)) return undoRecord();
  if (!claimed) {
    noteClaimPending(rec, id);
    rec.ClaimPairingID = id;
  }
  if (abandoned(s)) return undoRecord();
  if (!v.Model && !v.ModelStatus.empty()) {
    log_.Info("pairing without model key", {obs::Group("pairing", {{"id", id}}), {"model_status", v.ModelStatus}});
  }
  if (o_.OnModel) o_.OnModel(ctx, v.Model);
  if (abandoned(s)) return undoRecord();
  update(s, [&v](Pairing& p) {
    p.State = std::string(StateBound);
    p.DeviceID = v.DeviceID;
    p.ConfirmedBy = v.OwnerName;
    p.FailureCode.clear();
  });
  if (o_.OnPaired && !abandoned(s)) o_.OnPaired(rec);
}

base::Error DevicePairer::storeToken(crypto::ByteView token) {
  const base::Context& ctx = wg_.Ctx();
  if (auto err = o_.Secrets->Put(ctx, MachineTokenItem, token)) return err;
  auto back = o_.Secrets->Get(ctx, MachineTokenItem);
  if (!back) {
    dropToken();
    return back.error();
  }
  // The copy read back wipes itself.
  if (!crypto::ConstantTimeEqual(back->bytes(), token)) {
    dropToken();
    return base::New("pairing: stored credential reads back different");
  }
  return {};
}

void DevicePairer::noteClaimPending(identity::PairingRecord rec, const std::string& id) {
  rec.ClaimPairingID = id;
  std::vector<obs::Attr> attrs{obs::Group("pairing", {{"id", id}}), {"device_id", rec.DeviceID}};
  if (o_.Local) {
    if (auto err = o_.Local->Write(rec)) attrs.push_back({"err_kind", std::string(obs::ErrKind(err))});
  }
  log_.Log(obs::Level::Warn, "pairing claim not confirmed", std::move(attrs));
}

void DevicePairer::RetryClaim(const base::Context& ctx) {
  if (!o_.Local || !o_.API || !o_.Secrets) return;
  // Held like a finish: the record written at the end must not replace one
  // that a finish wrote meanwhile.
  if (!beginMu_.Lock(ctx)) return;
  std::lock_guard begin(beginMu_, std::adopt_lock);
  auto rec = o_.Local->Record();
  if (!rec || rec->ClaimPairingID.empty()) return;
  const std::string noted = rec->ClaimPairingID;
  auto notConfirmed = [&] {
    log_.Warn("pairing claim not confirmed", {obs::Group("pairing", {{"id", noted}}), {"device_id", rec->DeviceID}});
  };
  auto key = identity::LoadDeviceKey(ctx, *o_.Secrets);
  if (!key) return notConfirmed();
  auto full = identity::FullKey(*key);
  if (o_.API->ClaimToken(ctx, rec->DeviceID, noted, full.bytes())) return notConfirmed();
  rec->ClaimPairingID.clear();
  if (auto err = o_.Local->Write(*rec)) {
    log_.Warn("pairing claim marker not cleared", {obs::Group("pairing", {{"id", noted}}),
                                                   {"device_id", rec->DeviceID},
                                                   {"err_kind", std::string(obs::ErrKind(err))}});
  }
}

}  // namespace ostrel::service
