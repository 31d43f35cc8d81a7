#include "internal/service/account/model_keeper.h"

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/net/urlcheck.h"
#include "internal/obs/redact.h"
#include "internal/service/account/keeper_loop.h"
#include "internal/service/account/pairing.h"
#include "internal/service/account/private_file.h"

namespace ostrel::service {

namespace {

namespace crypto = base::crypto;

// model.json is a few kilobytes at most; anything far larger is not ours.
constexpr size_t modelFileMax = 1 << 20;

// The selectable models as the brain takes them.
std::vector<brain::ModelChoice> brainChoices(const std::vector<ostrelapi::ModelChoice>& in) {
  std::vector<brain::ModelChoice> out;
  out.reserve(in.size());
  for (const auto& c : in) {
    brain::ModelChoice b{.ID = c.ID, .Name = c.Name, .Reach = c.Reach};
    if (!c.InputModalities.empty()) b.InputModalities = c.InputModalities;
    out.push_back(std::move(b));
  }
  return out;
}

// The non-secret part of the credential, as model.json holds it.
struct ModelRecord {
  std::string DeviceID;
  std::string BaseURL;
  std::string Model;
  std::vector<ostrelapi::ModelChoice> Models;
};

base::Error DecodeJSON(const base::json::Value& v, ModelRecord& r) {
  base::json::Fields f(v);
  f.Get("device_id", r.DeviceID).Get("base_url", r.BaseURL).Get("model", r.Model).Get("models", r.Models);
  return f.Err();
}

base::json::Value modelRecordJSON(const ModelRecord& r) {
  base::json::Value v = base::json::Value::object();
  v["device_id"] = r.DeviceID;
  v["base_url"] = r.BaseURL;
  v["model"] = r.Model;
  if (!r.Models.empty()) {
    base::json::Value list = base::json::Value::array();
    for (const auto& m : r.Models) list.push_back(ostrelapi::ToJSON(m));
    v["models"] = std::move(list);
  }
  return v;
}

}  // namespace

std::string failureCode(const base::Error& err) {
  if (const auto* a = base::As<ostrelapi::APIError>(err)) return a->Code;
  return "transport";
}

base::Error joinErrors(base::Error a, base::Error b) {
  if (!a) return b;
  if (!b) return a;
  std::string text = a.message() + "\n" + b.message();
  return base::MaskBoth(std::move(a), std::move(b), std::move(text));
}

std::string hostAndPort(std::string_view url) {
  auto u = base::urlcheck::ReadURL(url);
  if (!u || u->Host.empty()) return "";
  return u->Port.empty() ? u->Host : u->Host + ":" + u->Port;
}

base::Error forgetModel(const base::Context& ctx, keychain::Secrets* secrets, const std::string& dir) {
  base::Error err;
  if (secrets) err = secrets->Delete(ctx, ModelKeyItem);
  if (!dir.empty()) {
    const std::string path = dir + "/" + std::string(ModelFile);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      err = joinErrors(std::move(err), base::PathError("remove", path, base::Errno(errno)));
  }
  return err;
}

std::shared_ptr<ModelKeeper> ModelKeeper::New(ModelKeeperOptions o) {
  return std::shared_ptr<ModelKeeper>(new ModelKeeper(std::move(o)));
}

ModelKeeper::ModelKeeper(ModelKeeperOptions o) : o_(std::move(o)) {
  if (o_.Log) log_ = *o_.Log;
  clock_ = o_.Clock ? o_.Clock : &base::RealClock();
  host_ = hostAndPort(o_.ProductAPI);
}

void ModelKeeper::changed() {
  if (onChange_) onChange_();
}

base::Result<brain::Model> ModelKeeper::Source(const base::Context& ctx) {
  std::lock_guard lk(mu_);
  if (!loaded_) {
    if (ctx.Done()) return ctx.Err();
    auto got = load(ctx);
    if (!got) {
      if (base::Is(got.error(), keychain::ErrLocked)) return brain::ErrModel;
      cur_ = {};
    } else {
      cur_ = std::move(*got);
    }
    loaded_ = true;
  }
  if (!cur_.Key.empty()) return cur_;
  if (!reason_.empty()) return brain::NewNoModelError(reason_);
  return brain::ErrNoModel;
}

base::Result<brain::Model> ModelKeeper::load(const base::Context& ctx) {
  if (!o_.Local) return brain::Model{};
  auto rec = o_.Local->Record();
  if (!rec) return brain::Model{};
  ModelRecord r;
  if (!readStateFile(o_.Dir + "/" + std::string(ModelFile), modelFileMax, r) || r.DeviceID != rec->DeviceID)
    return brain::Model{};
  if (!o_.Secrets) return brain::Model{};
  auto key = o_.Secrets->Get(ctx, ModelKeyItem);
  if (!key) {
    if (base::Is(key.error(), keychain::ErrLocked)) return key.error();
    return brain::Model{};
  }
  brain::Model m{.BaseURL = std::move(r.BaseURL), .Model = std::move(r.Model), .Models = brainChoices(r.Models)};
  m.Key.assign(reinterpret_cast<const char*>(key->bytes().data()), key->bytes().size());
  return m;  // the key buffer wipes itself here
}

base::Error ModelKeeper::check(const ostrelapi::ModelConfig& cfg) const {
  brain::Model m{.BaseURL = cfg.BaseURL, .Model = cfg.Model, .Key = cfg.Key};
  TRY(m.Check());
  if (host_.empty() || hostAndPort(cfg.BaseURL) != host_) return brain::ErrModel;
  return {};
}

base::Error ModelKeeper::save(const base::Context& ctx, const ostrelapi::ModelConfig& cfg) {
  TRY(check(cfg));
  auto rec = o_.Local ? o_.Local->Record() : std::nullopt;
  if (!rec || rec->DeviceID != cfg.DeviceID) return ErrOtherPairing;
  if (!o_.Secrets) return keychain::ErrLocked;
  TRY(o_.Secrets->Put(ctx, ModelKeyItem,
                      crypto::ByteView(reinterpret_cast<const uint8_t*>(cfg.Key.data()), cfg.Key.size())));
  auto text = base::json::Encode(
      modelRecordJSON(ModelRecord{.DeviceID = cfg.DeviceID, .BaseURL = cfg.BaseURL, .Model = cfg.Model, .Models = cfg.Models}));
  base::Error werr = text ? writePrivateFile(o_.Dir, std::string(ModelFile), *text) : text.error();
  if (werr) {
    (void)o_.Secrets->Delete(ctx, ModelKeyItem);
    return werr;
  }
  {
    std::lock_guard lk(mu_);
    crypto::SecureWipe(cur_.Key);
    cur_ = brain::Model{.BaseURL = cfg.BaseURL, .Model = cfg.Model, .Models = brainChoices(cfg.Models), .Key = cfg.Key};
    loaded_ = true;
    reason_.clear();
  }
  changed();
  return {};
}

base::Error ModelKeeper::clear(const base::Context& ctx, std::string reason) {
  auto err = forgetModel(ctx, o_.Secrets.get(), o_.Dir);
  {
    std::lock_guard lk(mu_);
    crypto::SecureWipe(cur_.Key);
    cur_ = {};
    loaded_ = true;
    reason_ = std::move(reason);
  }
  changed();
  return err;
}

void ModelKeeper::forget(const base::Context& ctx) {
  std::lock_guard lk(op_);
  if (auto err = clear(ctx, "")) log_.Warn("model key not removed", {{"event", "model"}, {"err_kind", obs::ErrKind(err)}});
}

base::Error ModelKeeper::renew(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  auto [rctx, cancel] = base::WithTimeout(ctx, o_.Limit, *clock_);
  base::Error err;
  if (op_.Lock(rctx)) {
    std::lock_guard lk(op_, std::adopt_lock);
    err = renewLocked(rctx);
  } else {
    err = rctx.Err();
  }
  cancel();
  // The renewal's own limit ended while its caller goes on: the server may
  // never have been reached, so this is retried like a lost connection.
  // The caller's end (a stop) is no error.
  if (err && ctx.Done()) return {};
  if (err && base::Is(err, rctx.Err()) && rctx.Done()) return ostrelapi::MakeTransportError(true);
  return err;
}

base::Error ModelKeeper::renewLocked(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  if (!o_.Local || !o_.Renew || !o_.Secrets) return {};
  auto rec = o_.Local->Record();
  if (!rec) return {};
  const std::string device = rec->DeviceID;
  auto key = identity::LoadDeviceKey(ctx, *o_.Secrets);
  if (!key) {
    log_.Warn("model renewal skipped", {{"event", "model"}, {"device_id", device}, {"reason", "device_key"}});
    return base::Is(key.error(), keychain::ErrLocked) ? key.error() : base::Error();
  }
  auto full = identity::FullKey(*key);
  auto got = o_.Renew(ctx, device, full.bytes());
  full.Wipe();
  if (!got) {
    const auto& err = got.error();
    const std::string code = failureCode(err);
    if (const auto* a = base::As<ostrelapi::APIError>(err); a && (a->Status == 403 || a->Status == 404)) {
      log_.Warn("model key refused", {{"event", "model"}, {"device_id", device}, {"code", code}});
      if (auto cerr = clear(ctx, a->Status == 404 ? "device_not_found" : "model_device_forbidden"))
        log_.Warn("model key not removed", {{"event", "model"}, {"err_kind", obs::ErrKind(cerr)}});
      return {};
    }
    log_.Warn("model renewal failed", {{"event", "model"}, {"device_id", device}, {"code", code}});
    if (ostrelapi::IsUnknownOutcome(err)) return err;
    // The limit ending the call is told apart by renew, which knows whose
    // context ended.
    if (ctx.Done()) return ctx.Err();
    return {};
  }
  auto err = save(ctx, *got);
  if (err) {
    log_.Warn("model key not stored", {{"event", "model"}, {"device_id", device}, {"err_kind", obs::ErrKind(err)}});
  } else {
    log_.Info("model key renewed", {{"event", "model"}, {"device_id", device}, {"model", got->Model}});
  }
  crypto::SecureWipe(got->Key);
  return {};
}

void ModelKeeper::afterPairing(const base::Context& ctx, const std::optional<ostrelapi::ModelConfig>& config) {
  if (config) {
    base::Error err;
    if (op_.Lock(ctx)) {
      std::lock_guard lk(op_, std::adopt_lock);
      err = save(ctx, *config);
    } else {
      err = ctx.Err();
    }
    if (!err) {
      log_.Info("model key stored", {{"event", "model"}, {"source", "pairing"}, {"model", config->Model}});
      return;
    }
    log_.Warn("model key from pairing not stored", {{"event", "model"}, {"err_kind", obs::ErrKind(err)}});
  }
  if (renew(ctx)) wake();
}

void ModelKeeper::Run(const base::Context& ctx) {
  RunKeeperLoop(ctx, kick_, {.RetryMin = o_.RetryMin, .RetryMax = o_.RetryMax, .Clock = clock_},
                [this](const base::Context& c) -> base::Result<base::Duration> {
                  if (auto err = renew(c)) return err;
                  return o_.Every;
                });
}

}  // namespace ostrel::service
