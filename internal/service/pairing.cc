#include "internal/service/pairing.h"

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
#include "internal/service/tables.h"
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

// The server's error word of a failed call, or "transport".
std::string failureWord(const base::Error& err) {
  if (const auto* e = base::As<ostrelapi::APIError>(err)) return e->Code;
  return "transport";
}

// The kind word of a state database failure.
std::string_view storeErrKind(const base::Error& err) {
  if (base::Is(err, store::ErrConflict)) return "conflict";
  if (base::Is(err, store::ErrNotFound)) return "not_found";
  return "error";
}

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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimWhite(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a space, "%XX" a byte; a broken escape fails.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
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
  std::string_view pick = trimWhite(name);
  if (pick.empty()) pick = trimWhite(host);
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
  std::string result(trimWhite(out));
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
    auto key = unescapeQuery(pair.substr(0, eq));
    if (!key || *key != "token") continue;
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value || value->empty() || value->size() > MaxLinkToken ||
        value->find_first_of("\r\n") != std::string::npos) {
      return "";
    }
    return *value;
  }
  return "";
}

std::string KeychainFailure(const base::Error& cause) {
  std::string out = "cannot use the keychain";
  if (auto disk = obs::DiskFullText(cause); !disk.empty()) out += ": " + std::string(disk);
  return out;
}

base::Error keychainError(const base::Error& err) {
  if (base::Is(err, keychain::ErrLocked)) {
    return ipc::NewError(codes::Unavailable, "credential_locked", "the keychain is locked or access was denied", true);
  }
  return ipc::NewError(base::rpc::InternalError, "internal", KeychainFailure(err), false);
}

base::Error backendError(const base::Error& err) {
  if (const auto* e = base::As<ostrelapi::APIError>(err)) {
    if (e->Code == "local_service_disabled") {
      return ipc::NewError(codes::Conflict, "disabled", "the local service is switched off on the server", false);
    }
    if (e->Status == 429 || e->Status >= 500) {
      return ipc::NewError(codes::Unavailable, "backend_unreachable", "the server is busy, try again", true);
    }
    return ipc::NewError(base::rpc::InternalError, "internal",
                         "the server refused the pairing request (" + e->Code + ")", false);
  }
  return ipc::NewError(codes::Unavailable, "backend_unreachable", "cannot reach the server", true);
}

crypto::SecretBytes fullKey(const identity::DeviceKey& k) {
  crypto::Bytes b(k.Seed.bytes().begin(), k.Seed.bytes().end());
  b.insert(b.end(), k.PublicKey.begin(), k.PublicKey.end());
  crypto::SecretBytes out{crypto::ByteView(b)};
  crypto::SecureWipe(b);
  return out;
}

base::Result<identity::DeviceKey> loadDeviceKey(const base::Context& ctx, keychain::Secrets& secrets) {
  auto seed = secrets.Get(ctx, identity::DeviceKeyItem);
  if (!seed) return seed.error();
  if (seed->size() != crypto::Ed25519SeedSize) return identity::ErrKeyMalformed;
  return crypto::Ed25519FromSeed(seed->bytes());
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

base::Result<Pairing> DevicePairer::Begin(const base::Context& ctx, std::string_view name) {
  if (!beginMu_.Lock(ctx)) return ctx.Err();
  std::lock_guard begin(beginMu_, std::adopt_lock);
  // 1.
  {
    std::lock_guard lk(mu_);
    if (closed_) return shuttingDown();
  }
  if (!o_.API || !o_.Secrets || !o_.Local) return rpcerr::Internal();
  // 2.
  std::optional<identity::PairingRecord> repairOf;
  if (auto rec = o_.Local->Record()) {
    bool revoked = false;
    if (o_.Store) {
      auto r = o_.Store->Revoked(ctx);
      revoked = r && *r;
    }
    if (!revoked) {
      if (auto err = checkMissingMachineToken(ctx)) return err;
      repairOf = std::move(rec);
    }
  }
  // 3.
  {
    std::lock_guard lk(mu_);
    if (cur_ && !cur_->terminal && (!cur_->expires || clock_->Now() < *cur_->expires)) return cur_->pairing;
  }
  // 4.
  auto device = identity::LoadOrCreateDeviceKey(ctx, *o_.Secrets);
  if (!device) return keychainError(device.error());
  auto tokenKey = identity::LoadOrCreateTokenKey(ctx, *o_.Secrets);
  if (!tokenKey) return keychainError(tokenKey.error());
  auto tokenPub = crypto::X25519PublicFromPrivate(tokenKey->bytes());
  if (!tokenPub) return keychainError(tokenPub.error());
  // 5.
  auto runtime = crypto::Ed25519Generate();
  auto secret = randomString(32, Encoding::Base64URL);
  auto reqSuffix = randomString(16, Encoding::Hex);
  if (!runtime || !secret || !reqSuffix) return rpcerr::Internal();
  auto s = std::make_shared<Session>();
  s->secret = std::move(*secret);
  s->device = fullKey(*device);
  s->runtime = fullKey(*runtime);
  s->tokenKey = std::move(*tokenKey);
  // 6-7.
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
  // 8.
  s->pairing = {.ID = view->ID,
                .PairingID = view->ID,
                .State = std::string(StatePending),
                .Link = view->Link,
                .VerificationCode = view->VerificationCode,
                .ExpiresAt = view->ExpiresAt ? base::FormatRFC3339Nano(*view->ExpiresAt) : ""};
  s->expires = view->ExpiresAt;
  s->linkToken = linkToken(view->Link);
  s->repairOf = std::move(repairOf);
  // 9.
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
  // 1.
  base::Timer tick(o_.PollInterval, *clock_);
  for (;;) {
    // 2-3.
    if (tick.Wait(ctx)) break;
    if (abandoned(s)) break;
    // 4. Polls are spaced from the start of the previous one.
    tick.Reset(o_.PollInterval);
    // 5.
    std::string state;
    {
      std::lock_guard lk(mu_);
      state = s->pairing.State;
    }
    if (s->expires && clock_->Now() >= *s->expires && state != StateProvisioning) {
      update(s, [](Pairing& p) { p.State = std::string(StateExpired); });
      break;
    }
    // 6.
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
    // 7.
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

void DevicePairer::finishBoundLocked(const std::shared_ptr<Session>& s, const std::string& id, const PairingView& v) {
  const base::Context& ctx = wg_.Ctx();
  // 2.
  if (abandoned(s)) return;
  // 3.
  if (!v.Binding || v.Binding->MachineID.empty() || v.Binding->TokenSeal.Ct.empty() || v.DeviceID.empty()) {
    return fail(s, CodeBindingInvalid);
  }
  // 4.
  identity::PairingRecord rec{.DeviceID = v.DeviceID,
                              .MachineID = v.Binding->MachineID,
                              .OwnerUserID = v.OwnerUserID,
                              .Server = o_.Server,
                              .PairedAt = clock_->Now()};
  // 5.
  const bool repair = s->repairOf.has_value();
  if (repair) {
    auto disk = o_.Local->Record();
    if (!disk || *disk != *s->repairOf || disk->OwnerUserID != rec.OwnerUserID || disk->Server != rec.Server) {
      return fail(s, CodeBindingInvalid);
    }
    if (checkMissingMachineToken(ctx)) return fail(s, CodeStoreFailed);
  }
  // 6. The opened credential wipes itself on every path out.
  auto token = identity::OpenTokenSeal(s->tokenKey.bytes(), id, v.Binding->MachineID, v.Binding->TokenSeal);
  if (!token) return fail(s, CodeSealInvalid);
  // 7.
  if (auto err = storeToken(token->bytes())) return fail(s, obs::DiskFull(err) ? CodeDiskFull : CodeStoreFailed);
  // 8.
  if (abandoned(s)) return dropToken();
  auto forgetFailed = [&](const base::Error& err) {
    log_.Warn("pairing: old folders not forgotten",
              {obs::Group("pairing", {{"id", id}}), {"err_kind", std::string(storeErrKind(err))}});
  };
  // 9.
  if (repair && o_.Store && (rec.DeviceID != s->repairOf->DeviceID || rec.MachineID != s->repairOf->MachineID)) {
    if (auto err = o_.Store->ForgetDevice(ctx)) {
      forgetFailed(err);
      dropToken();
      return fail(s, CodeRecordFailed);
    }
  }
  // 10.
  if (auto err = o_.Local->Write(rec)) {
    dropToken();
    return fail(s, obs::DiskFull(err) ? CodeDiskFull : CodeRecordFailed);
  }
  auto undo = [&] {
    (void)o_.Local->Clear();
    dropToken();
  };
  // 11.
  if (abandoned(s)) return undo();
  // 12.
  if (!repair && o_.Store) {
    if (auto err = o_.Store->ForgetDevice(ctx)) {
      forgetFailed(err);
      undo();
      return fail(s, CodeRecordFailed);
    }
  }
  // 13.
  bool claimed = false;
  for (int i = 0; i < o_.ClaimTries && !claimed; i++) {
    if (i > 0) {
      base::Timer wait(o_.ClaimDelay, *clock_);
      (void)wait.Wait(ctx);
    }
    claimed = !o_.API->ClaimToken(ctx, v.DeviceID, id, s->device.bytes());
  }
  // 14.
  if (abandoned(s)) return undo();
  // 15.
  if (!claimed) {
    noteClaimPending(rec, id);
    rec.ClaimPairingID = id;
  }
  // 16.
  if (abandoned(s)) return undo();
  // 17.
  if (!v.Model && !v.ModelStatus.empty()) {
    log_.Info("pairing without model key", {obs::Group("pairing", {{"id", id}}), {"model_status", v.ModelStatus}});
  }
  // 18.
  if (o_.OnModel) o_.OnModel(ctx, v.Model);
  // 19.
  if (abandoned(s)) return undo();
  // 20.
  update(s, [&v](Pairing& p) {
    p.State = std::string(StateBound);
    p.DeviceID = v.DeviceID;
    p.ConfirmedBy = v.OwnerName;
    p.FailureCode.clear();
  });
  // 21.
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
  auto key = loadDeviceKey(ctx, *o_.Secrets);
  if (!key) return notConfirmed();
  auto full = fullKey(*key);
  if (o_.API->ClaimToken(ctx, rec->DeviceID, noted, full.bytes())) return notConfirmed();
  rec->ClaimPairingID.clear();
  if (auto err = o_.Local->Write(*rec)) {
    log_.Warn("pairing claim marker not cleared", {obs::Group("pairing", {{"id", noted}}),
                                                   {"device_id", rec->DeviceID},
                                                   {"err_kind", std::string(obs::ErrKind(err))}});
  }
}

}  // namespace ostrel::service
