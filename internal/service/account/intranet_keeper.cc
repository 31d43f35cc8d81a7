#include "internal/service/account/intranet_keeper.h"

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "base/fs.h"
#include "base/rpc_codes.h"
#include "base/json.h"
#include "base/task_group.h"
#include "internal/intranet/address.h"
#include "internal/intranet/check.h"
#include "internal/ipc/params.h"
#include "internal/ipc/protocol.h"
#include "internal/obs/redact.h"
#include "internal/service/account/keeper_loop.h"
#include "internal/service/account/model_keeper.h"
#include "internal/service/account/pairing.h"
#include "internal/service/account/private_file.h"
#include "internal/service/account/ipc_errors.h"
#include "internal/service/account/tables.h"

namespace ostrel::service {

namespace {

namespace crypto = base::crypto;
using ostrelapi::IntranetReach;
using ostrelapi::IntranetSource;
using ostrelapi::IntranetSpace;

// Both files stay far below this: 100 sources of a few hundred models.
constexpr size_t intranetFileMax = 8 << 20;
constexpr base::Duration defaultDelay = std::chrono::minutes(5);
constexpr base::Duration firstReportDelay = std::chrono::seconds(3);
constexpr base::Duration minDelay = std::chrono::seconds(30);
constexpr base::Duration maxDelay = std::chrono::hours(1);

// One of the two files.
struct IntranetRecord {
  std::string DeviceID;
  std::vector<IntranetSource> Sources;
  std::vector<IntranetSpace> Spaces;
  std::vector<std::string> PendingDelete;
};

base::Error DecodeJSON(const base::json::Value& v, IntranetRecord& r) {
  base::json::Fields f(v);
  f.Get("device_id", r.DeviceID).Get("sources", r.Sources).Get("spaces", r.Spaces).Get("pending_delete", r.PendingDelete);
  return f.Err();
}

base::json::Value intranetRecordJSON(const IntranetRecord& r) {
  base::json::Value v = base::json::Value::object();
  v["device_id"] = r.DeviceID;
  base::json::Value list = base::json::Value::array();
  for (const auto& s : r.Sources) {
    auto v = ostrelapi::ToJSON(s);
    v["api_key"] = "";
    list.push_back(std::move(v));
  }
  v["sources"] = std::move(list);
  if (!r.Spaces.empty()) {
    base::json::Value spaces = base::json::Value::array();
    for (const auto& s : r.Spaces) {
      base::json::Value e = base::json::Value::object();
      e["id"] = s.ID;
      e["kind"] = s.Kind;
      e["name"] = s.Name;
      spaces.push_back(std::move(e));
    }
    v["spaces"] = std::move(spaces);
  }
  if (!r.PendingDelete.empty()) v["pending_delete"] = r.PendingDelete;
  return v;
}

// A missing, unreadable or undecodable file is absent.
std::optional<IntranetRecord> readRecord(const std::string& dir, std::string_view name) {
  IntranetRecord r;
  if (!readStateFile(dir + "/" + std::string(name), intranetFileMax, r)) return std::nullopt;
  return r;
}

base::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, base::Errno(errno));
  return {};
}

crypto::ByteView keyBytes(const std::string& key) {
  return crypto::ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size());
}

// http or https exactly as written, a host name, and no user information,
// query or fragment.
bool usableAddress(std::string_view raw) {
  if (!raw.starts_with("http://") && !raw.starts_with("https://")) return false;
  auto u = intranet::parseURL(raw);
  return u && !u->Hostname.empty();
}

std::vector<std::string> modelList(const std::vector<IntranetSource>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) {
    for (const auto& m : s.Models) {
      std::string t = s.ID;
      t.push_back('\0');
      t += m.ID;
      t.push_back('\0');
      t += m.Name;
      t.push_back('\0');
      t += m.ImageInput ? "true" : "false";
      out.push_back(std::move(t));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

const IntranetSource* findSource(const std::vector<IntranetSource>& list, std::string_view id) {
  for (const auto& s : list)
    if (s.ID == id) return &s;
  return nullptr;
}

void wipeKeys(std::vector<IntranetSource>& list) {
  for (auto& s : list) crypto::SecureWipe(s.APIKey);
}

struct SourceCheckParams {
  std::string BaseURL;
  std::string APIKey;
  std::vector<std::string> Models;
};
base::Error DecodeJSON(const base::json::Value& v, SourceCheckParams& p) {
  base::json::Fields f(v);
  f.Get("base_url", p.BaseURL).Get("api_key", p.APIKey).Get("models", p.Models);
  return f.Strict();
}

base::Error invalidCheck(std::string_view message) {
  return ipc::NewError(base::rpc::InvalidParams, "invalid_params", message, false);
}

}  // namespace

base::Result<base::json::Value> checkModelSource(const base::Context& ctx, const base::json::RawValue& params,
                                                 base::TaskGroup& tasks) {
  SourceCheckParams p;
  TRY(ipc::DecodeParams(params, p));
  auto done = [&p](auto v) {
    crypto::SecureWipe(p.APIKey);
    return v;
  };
  if (p.BaseURL.empty() || p.BaseURL.size() > 2048 || p.APIKey.size() > 4096)
    return done(invalidCheck("base_url or api_key is not valid"));
  for (const auto& m : p.Models)
    if (m.empty() || m.size() > 256) return done(invalidCheck("a model name is not valid"));
  auto res = intranet::Check(ctx, {.BaseURL = p.BaseURL, .APIKey = p.APIKey, .Models = p.Models}, {.Tasks = &tasks});
  return done(base::Result<base::json::Value>(intranet::CheckResultJSON(res)));
}

std::string intranetItem(std::string_view sourceID) {
  auto sum = crypto::Sha256(sourceID);
  std::string out = "intranet_";
  for (size_t i = 0; i < 16; i++) {
    out.push_back(static_cast<char>('a' + (sum[i] >> 4)));
    out.push_back(static_cast<char>('a' + (sum[i] & 0x0f)));
  }
  return out;
}

bool validSource(const IntranetSource& s) {
  if (!Matches(Pattern::IntranetID, s.ID)) return false;
  if (!usableAddress(s.BaseURL) || !usableAddress(s.RequestURL)) return false;
  for (const auto& m : s.Models)
    if (m.ID.empty() || m.UpstreamModel.empty()) return false;
  if (s.Credential && s.Credential->Type != "api_key") return false;
  return !s.Models.empty();
}

bool sameIntranetModels(const std::vector<IntranetSource>& a, const std::vector<IntranetSource>& b) {
  return modelList(a) == modelList(b);
}

std::string spaceKey(const IntranetSource& s, const std::vector<IntranetSpace>& spaces) {
  if (s.SpaceID.empty()) return "";
  for (const auto& sp : spaces) {
    if (sp.ID != s.SpaceID) continue;
    if (sp.Kind == "personal") return "";
    if (sp.Kind == "organization") return sp.ID;
  }
  return std::string(UnknownSpace);
}

base::Error ForgetIntranet(const base::Context& ctx, keychain::Secrets* secrets, const std::string& dir) {
  if (dir.empty()) return {};
  base::Error err;
  for (auto name : {IntranetFile, IntranetSpacesFile}) {
    if (auto rec = readRecord(dir, name); rec && secrets) {
      for (const auto& s : rec->Sources) err = joinErrors(std::move(err), secrets->Delete(ctx, intranetItem(s.ID)));
      for (const auto& id : rec->PendingDelete) err = joinErrors(std::move(err), secrets->Delete(ctx, intranetItem(id)));
    }
    err = joinErrors(std::move(err), removeFile(dir + "/" + std::string(name)));
  }
  return err;
}

std::shared_ptr<IntranetKeeper> IntranetKeeper::New(IntranetKeeperOptions o) {
  return std::shared_ptr<IntranetKeeper>(new IntranetKeeper(std::move(o)));
}

IntranetKeeper::IntranetKeeper(IntranetKeeperOptions o) : o_(std::move(o)) {
  if (o_.Log) log_ = *o_.Log;
  clock_ = o_.Clock ? o_.Clock : &base::RealClock();
  if (!o_.Probe) {
    o_.Probe = [](const base::Context& ctx, std::string_view url, std::string_view key) {
      return intranet::Probe(ctx, url, key);
    };
  }
}

void IntranetKeeper::replace(std::vector<IntranetSource> sources, std::vector<IntranetSpace> spaces,
                             std::vector<std::string> pending) {
  wipeKeys(sources_);
  sources_ = std::move(sources);
  spaces_ = std::move(spaces);
  pendingDel_ = std::move(pending);
  keys_.clear();
  for (const auto& s : sources_) keys_.push_back(spaceKey(s, spaces_));
  loaded_ = true;
}

base::Error IntranetKeeper::load(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (loaded_) return {};
  }
  auto rec = o_.Local ? o_.Local->Record() : std::nullopt;
  if (!rec) {
    std::lock_guard lk(mu_);
    replace({}, {}, {});
    return {};
  }
  std::vector<IntranetSource> sources;
  std::vector<IntranetSpace> spaces;
  std::vector<std::string> pending;
  for (auto name : {IntranetFile, IntranetSpacesFile}) {
    auto file = readRecord(o_.Dir, name);
    if (!file) continue;
    if (file->DeviceID != rec->DeviceID) {
      // Another pairing's: its keys go at the next successful sync.
      for (const auto& s : file->Sources) pending.push_back(s.ID);
      for (auto& id : file->PendingDelete) pending.push_back(std::move(id));
      continue;
    }
    if (name == IntranetSpacesFile) {
      spaces = std::move(file->Spaces);
      for (auto& id : file->PendingDelete) pending.push_back(std::move(id));
    }
    for (auto& s : file->Sources) {
      s.APIKey.clear();
      if (o_.Secrets) {
        auto key = o_.Secrets->Get(ctx, intranetItem(s.ID));
        if (!key && base::Is(key.error(), keychain::ErrLocked)) {
          wipeKeys(sources);
          return key.error();
        }
        if (key) s.APIKey.assign(reinterpret_cast<const char*>(key->bytes().data()), key->bytes().size());
      }
      sources.push_back(std::move(s));
    }
  }
  std::lock_guard lk(mu_);
  replace(std::move(sources), std::move(spaces), std::move(pending));
  return {};
}

void IntranetKeeper::ensureLoaded(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (loaded_) return;
  }
  // The wait ends with the caller's context: a lookup keeps its own bound
  // while a sync holds the lock.
  if (!op_.Lock(ctx)) return;
  std::lock_guard lk(op_, std::adopt_lock);
  (void)load(ctx);
}

std::vector<IntranetReach> IntranetKeeper::reachList() {
  std::lock_guard lk(mu_);
  std::vector<IntranetReach> out;
  for (const auto& s : sources_) {
    if (auto it = reach_.find(s.ID); it != reach_.end()) out.push_back(it->second);
  }
  return out;
}

bool IntranetKeeper::checkAll(const base::Context& ctx, bool force) {
  struct Job {
    std::string id, url, key;
    int64_t version = 0;
  };
  std::vector<Job> jobs;
  {
    std::lock_guard lk(mu_);
    for (const auto& s : sources_) {
      if (!force && reach_.contains(s.ID)) continue;
      jobs.push_back({s.ID, s.BaseURL, s.APIKey, s.Version});
    }
  }
  if (jobs.empty()) return false;
  std::vector<IntranetReach> reports(jobs.size());
  {
    base::TaskGroup probes(ctx);
    for (size_t i = 0; i < jobs.size(); i++) {
      auto err = probes.Go([this, &jobs, &reports, i](const base::Context& c) {
        auto r = o_.Probe(c, jobs[i].url, jobs[i].key);
        reports[i] = IntranetReach{
            .SourceID = jobs[i].id, .OK = r.OK, .Code = r.Code, .CheckedAt = clock_->Now(), .Version = jobs[i].version};
      });
      if (err) {
        reports[i] = IntranetReach{.SourceID = jobs[i].id, .OK = false, .Code = std::string(intranet::CodeUnreachable),
                                   .CheckedAt = clock_->Now(), .Version = jobs[i].version};
      }
    }
    probes.Wait();
  }
  for (auto& j : jobs) crypto::SecureWipe(j.key);
  bool first = false;
  {
    std::lock_guard lk(mu_);
    for (const auto& r : reports) {
      if (!reach_.contains(r.SourceID)) first = true;
      reach_[r.SourceID] = r;
    }
  }
  for (const auto& r : reports) {
    log_.Info("intranet source checked",
              {{"event", "intranet"}, {"source_id", r.SourceID}, {"ok", r.OK}, {"code", r.Code}});
  }
  return first;
}

base::Error IntranetKeeper::apply(const base::Context& ctx, const std::string& deviceID,
                                  const std::vector<IntranetSource>& server,
                                  const std::vector<IntranetSpace>& serverSpaces) {
  // What is kept.
  std::vector<IntranetSource> accepted;
  std::set<std::string> ids;
  for (const auto& s : server) {
    if (accepted.size() >= MaxIntranetSources || ids.contains(s.ID) || !validSource(s)) continue;
    ids.insert(s.ID);
    accepted.push_back(s);
  }
  std::vector<IntranetSource> current;
  std::vector<std::string> pending;
  {
    std::lock_guard lk(mu_);
    current = sources_;
    pending = pendingDel_;
  }
  auto done = [&](base::Error err) {
    wipeKeys(accepted);
    wipeKeys(current);
    return err;
  };
  // Keys first: a failed write changes nothing else.
  if (o_.Secrets) {
    for (const auto& s : accepted) {
      const auto* old = findSource(current, s.ID);
      if (old && old->APIKey == s.APIKey) continue;
      auto err = s.APIKey.empty() ? o_.Secrets->Delete(ctx, intranetItem(s.ID))
                                  : o_.Secrets->Put(ctx, intranetItem(s.ID), keyBytes(s.APIKey));
      if (err) {
        log_.Warn("intranet key not stored", {{"event", "intranet"}, {"source_id", s.ID}, {"err_kind", obs::ErrKind(err)}});
        return done(err);
      }
    }
  }
  // The keys of whatever is gone.
  std::set<std::string> gone;
  for (const auto& s : current)
    if (!ids.contains(s.ID)) gone.insert(s.ID);
  for (const auto& id : pending)
    if (!ids.contains(id)) gone.insert(id);
  std::vector<std::string> still;
  for (const auto& id : gone) {  // ascending
    base::Error err = o_.Secrets ? o_.Secrets->Delete(ctx, intranetItem(id)) : keychain::ErrLocked;
    if (err) {
      log_.Warn("intranet key not removed", {{"event", "intranet"}, {"source_id", id}, {"err_kind", obs::ErrKind(err)}});
      still.push_back(id);
    }
  }
  // The files, spaces first.
  IntranetRecord personal{.DeviceID = deviceID};
  IntranetRecord others{.DeviceID = deviceID, .Spaces = serverSpaces, .PendingDelete = still};
  for (const auto& s : accepted) {
    auto& list = (spaceKey(s, serverSpaces).empty() ? personal : others).Sources;
    list.push_back(s);
    crypto::SecureWipe(list.back().APIKey);  // never written
  }
  for (const auto& [name, rec] : {std::pair{IntranetSpacesFile, &others}, std::pair{IntranetFile, &personal}}) {
    auto text = base::json::Encode(intranetRecordJSON(*rec));
    if (!text) return done(text.error());
    if (auto err = writePrivateFile(o_.Dir, std::string(name), *text)) {
      log_.Warn("intranet record not written", {{"event", "intranet"}, {"err_kind", obs::ErrKind(err)}});
      return done(err);
    }
  }
  // The new state as a whole.
  bool same = false;
  size_t count = accepted.size();
  {
    std::lock_guard lk(mu_);
    same = sameIntranetModels(sources_, accepted);
    for (auto it = reach_.begin(); it != reach_.end();) {
      const auto* now = findSource(accepted, it->first);
      const auto* old = findSource(sources_, it->first);
      bool drop = !now || (old && (old->BaseURL != now->BaseURL || old->APIKey != now->APIKey ||
                                   old->Version != now->Version));
      it = drop ? reach_.erase(it) : std::next(it);
    }
    replace(std::move(accepted), serverSpaces, std::move(still));
  }
  if (!same) {
    log_.Info("intranet models changed", {{"event", "intranet"}, {"sources", static_cast<int64_t>(count)}});
    if (onChange_) onChange_();
  }
  return done({});
}

base::Result<base::Duration> IntranetKeeper::syncOnce(const base::Context& ctx) {
  if (!op_.Lock(ctx)) return ctx.Err();
  std::lock_guard lk(op_, std::adopt_lock);
  return syncLocked(ctx);
}

base::Result<base::Duration> IntranetKeeper::syncLocked(const base::Context& ctx) {
  auto rec = o_.Local ? o_.Local->Record() : std::nullopt;
  if (!rec || !o_.Sync || !o_.Secrets) return defaultDelay;
  const std::string device = rec->DeviceID;
  // A locked keychain leaves the state unread: nothing may be replaced.
  if (auto err = load(ctx)) return err;
  auto key = identity::LoadDeviceKey(ctx, *o_.Secrets);
  if (!key) {
    log_.Warn("intranet sync skipped", {{"event", "intranet"}, {"device_id", device}, {"reason", "device_key"}});
    if (base::Is(key.error(), keychain::ErrLocked)) return key.error();
    return defaultDelay;
  }
  (void)checkAll(ctx, true);
  auto full = identity::FullKey(*key);
  auto got = o_.Sync(ctx, device, full.bytes(), reachList());
  full.Wipe();
  if (!got) {
    const auto& err = got.error();
    const std::string code = failureCode(err);
    if (const auto* a = base::As<ostrelapi::APIError>(err); a && (a->Status == 403 || a->Status == 404)) {
      log_.Warn("intranet sync refused", {{"event", "intranet"}, {"device_id", device}, {"code", code}});
      TRY(apply(ctx, device, {}, {}));
      return defaultDelay;
    }
    log_.Warn("intranet sync failed", {{"event", "intranet"}, {"device_id", device}, {"code", code}});
    if (ostrelapi::IsUnknownOutcome(err)) return err;
    return defaultDelay;
  }
  auto err = apply(ctx, device, got->Sources, got->Spaces);
  wipeKeys(got->Sources);
  if (err) return err;
  if (checkAll(ctx, false)) return firstReportDelay;
  base::Duration d = got->NextSyncSeconds <= 0 ? defaultDelay : std::chrono::seconds(got->NextSyncSeconds);
  return std::clamp(d, minDelay, maxDelay);
}

void IntranetKeeper::Run(const base::Context& ctx) {
  RunKeeperLoop(ctx, kick_, {.RetryMin = o_.RetryMin, .RetryMax = o_.RetryMax, .Clock = clock_},
                [this](const base::Context& c) {
                  auto [sctx, cancel] = base::WithTimeout(c, o_.Limit, *clock_);
                  auto got = syncOnce(sctx);
                  cancel();
                  return got;
                });
}

void IntranetKeeper::forget(const base::Context& ctx) {
  std::lock_guard lk(op_);
  if (auto err = ForgetIntranet(ctx, o_.Secrets.get(), o_.Dir))
    log_.Warn("intranet keys not removed", {{"event", "intranet"}, {"err_kind", obs::ErrKind(err)}});
  std::lock_guard st(mu_);
  replace({}, {}, {});
  reach_.clear();
}

std::pair<intranet::Route, intranet::Kind> IntranetKeeper::Route(std::string_view model, std::string_view session) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), o_.LookupLimit, *clock_);
  ensureLoaded(ctx);
  std::string want;
  if (!session.empty()) want = sessionSpace_ ? sessionSpace_(ctx, session) : std::string(UnknownSpace);
  {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < sources_.size(); i++) {
      if (keys_[i] != want) continue;
      const auto& s = sources_[i];
      for (const auto& m : s.Models) {
        if (m.ID != model) continue;
        cancel();
        return {intranet::Route{.SourceID = s.ID, .RequestURL = s.RequestURL, .UpstreamModel = m.UpstreamModel,
                                .Key = s.APIKey},
                intranet::Kind::Device};
      }
    }
  }
  bool device = deviceModels_ && deviceModels_(ctx, model);
  cancel();
  return {intranet::Route{}, device ? intranet::Kind::DeviceMissing : intranet::Kind::Platform};
}

std::string IntranetKeeper::SpaceName(std::string_view spaceID) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), o_.LookupLimit, *clock_);
  ensureLoaded(ctx);
  cancel();
  std::lock_guard lk(mu_);
  for (const auto& s : spaces_)
    if (s.ID == spaceID && s.Kind == "organization") return s.Name;
  return "";
}

}  // namespace ostrel::service
