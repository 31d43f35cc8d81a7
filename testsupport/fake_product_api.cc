#include "testsupport/fake_product_api.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "testsupport/grant_minter.h"

namespace testsupport {
namespace crypto = base::crypto;
using base::json::Value;

namespace {

constexpr std::string_view pairingsPath = "/v1/devices/pairings";
constexpr std::string_view devicesPath = "/v1/devices/";

void reply(base::httpserver::ResponseWriter& w, int status, const Value& v) {
  (void)base::httpserver::Reply(w, status, base::json::Encode(v).value_or("{}"), "application/json");
}

void fail(base::httpserver::ResponseWriter& w, int status, std::string_view code) {
  Value e = Value::object();
  e["code"] = code;
  e["retryable"] = false;
  Value v = Value::object();
  v["error"] = std::move(e);
  reply(w, status, v);
}

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Verifies a six-field proof under prefix over method and path.
bool verifyProof(const RecordedRequest& r, std::string_view prefix, std::string_view method, std::string_view path,
                 std::string_view publicKeyB64) {
  std::string p(prefix);
  std::string pub = r.Header.Get(p + "Public-Key");
  if (pub != publicKeyB64) return false;
  auto key = base::Base64Decode(pub, base::Base64Encoding::Std);
  auto sig = base::Base64Decode(r.Header.Get(p + "Signature"), base::Base64Encoding::Std);
  std::string ts = r.Header.Get(p + "Timestamp");
  std::string nonce = r.Header.Get(p + "Nonce");
  if (!key || !sig || ts.empty() || nonce.size() != 32) return false;
  std::string msg = fmt::format("{}|{}||{}|{}|{}", method, path,
                                base::HexEncode(crypto::ByteView(crypto::Sha256(r.Body))), ts, nonce);
  return !crypto::Ed25519Verify(crypto::AsBytes(*key), crypto::AsBytes(msg), crypto::AsBytes(*sig));
}

std::string requestPath(const RecordedRequest& r) {
  std::string t = r.Target;
  if (auto q = t.find('?'); q != std::string::npos) t.resize(q);
  return t;
}

}  // namespace

base::Result<std::unique_ptr<FakeProductAPI>> FakeProductAPI::Start(Options opts) {
  std::unique_ptr<FakeProductAPI> f(new FakeProductAPI());
  f->opts_ = std::move(opts);
  f->server_ = TRY(FakeServer::Start(
      FakeServer::Options{.TLS = f->opts_.TLS, .ListenAddr = f->opts_.ListenAddr, .OwnerOnly = f->opts_.OwnerOnly}));
  FakeProductAPI* self = f.get();
  f->server_->Handle("", "/", [self](const RecordedRequest& r, base::httpserver::ResponseWriter& w) {
    self->serve(r, w);
  });
  if (!f->opts_.GatewayPath.empty()) f->gateway_ = FakeModelGateway::On(*f->server_, f->opts_.GatewayPath);
  return f;
}

FakeProductAPI::~FakeProductAPI() { Close(); }

std::string FakeProductAPI::BaseURL() const { return server_->URL() + opts_.BasePath; }

void FakeProductAPI::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.Broadcast();
  if (server_) server_->Close();
}

base::Error FakeProductAPI::Authorize(const std::string& pairingID, const std::string& deviceID) {
  std::lock_guard lk(mu_);
  auto it = pairings_.find(pairingID);
  if (it == pairings_.end()) return base::New("fake product api: no such pairing");
  return authorizeLocked(it->second, deviceID);
}

base::Error FakeProductAPI::authorizeLocked(Pairing& p, const std::string& deviceID) {
  p.State = "authorized";
  p.DeviceID = deviceID;
  p.ClaimBody = fmt::format(R"({{"pairing_id":"{}","device_id":"{}","grant":"g_{}"}})", p.ID, deviceID, ++seq_);
  return {};
}

void FakeProductAPI::QueuePlan(Plan p) {
  std::lock_guard lk(mu_);
  plans_.push_back(std::move(p));
}

void FakeProductAPI::SetPollScript(const std::string& pairingID, std::vector<ScriptedPoll> polls) {
  std::lock_guard lk(mu_);
  planOf_[pairingID].Polls = std::move(polls);
}

void FakeProductAPI::SetAutoAuthorize(bool on) {
  std::lock_guard lk(mu_);
  autoAuthorize_ = on;
}

void FakeProductAPI::SetMachineToken(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
}

void FakeProductAPI::SetTokenPerBinding(bool on) {
  std::lock_guard lk(mu_);
  tokenPerBinding_ = on;
}

bool FakeProductAPI::HoldsToken(std::string_view token) const {
  if (token.empty()) return false;
  std::lock_guard lk(mu_);
  for (const auto& [id, t] : deviceTokens_)
    if (crypto::ConstantTimeEqual(t, token)) return true;
  for (const auto& [id, p] : pairings_)
    if (p.State == "bound" && crypto::ConstantTimeEqual(p.Token, token)) return true;
  return false;
}

void FakeProductAPI::SetRuntimeConfig(Value cfg) {
  std::lock_guard lk(mu_);
  runtimeConfig_ = std::move(cfg);
}

std::vector<FakeProductAPI::Pairing> FakeProductAPI::PairingRecords() const {
  std::lock_guard lk(mu_);
  std::vector<Pairing> out;
  for (const auto& [id, p] : pairings_) out.push_back(p);
  return out;
}

std::optional<FakeProductAPI::Pairing> FakeProductAPI::GetPairingRecord(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = pairings_.find(id);
  if (it == pairings_.end()) return std::nullopt;
  return it->second;
}

void FakeProductAPI::AddDevice(const std::string& deviceID, const std::string& publicKeyB64,
                               const std::string& token) {
  std::lock_guard lk(mu_);
  devices_[deviceID] = publicKeyB64;
  if (!token.empty()) deviceTokens_[deviceID] = token;
}

std::vector<std::string> FakeProductAPI::DeletedDevices() const {
  std::lock_guard lk(mu_);
  return deleted_;
}

void FakeProductAPI::SetOverride(std::string pathPrefix, Override o) {
  std::lock_guard lk(mu_);
  released_ = false;
  overrides_[std::move(pathPrefix)] = std::move(o);
}

void FakeProductAPI::ClearOverrides() {
  std::lock_guard lk(mu_);
  overrides_.clear();
}

void FakeProductAPI::Release() {
  {
    std::lock_guard lk(mu_);
    released_ = true;
  }
  cv_.Broadcast();
}

void FakeProductAPI::PushViewerMessage(std::string rawMessage) {
  {
    std::lock_guard lk(mu_);
    viewer_.push_back(std::move(rawMessage));
  }
  cv_.Broadcast();
}

std::vector<std::string> FakeProductAPI::Replies() const {
  std::lock_guard lk(mu_);
  return replies_;
}

void FakeProductAPI::SetIntranetAnswer(std::string raw) {
  std::lock_guard lk(mu_);
  intranet_ = std::move(raw);
}

std::string FakeProductAPI::LastBody(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = lastBody_.find(path);
  return it == lastBody_.end() ? "" : it->second;
}

int FakeProductAPI::Refusals() const {
  std::lock_guard lk(mu_);
  return refusals_;
}

std::map<std::string, FakeProductAPI::FolderRecord> FakeProductAPI::Folders() const {
  std::lock_guard lk(mu_);
  return folders_;
}

void FakeProductAPI::serve(const RecordedRequest& r, base::httpserver::ResponseWriter& w) {
  std::string full = requestPath(r);
  if (full.compare(0, opts_.BasePath.size(), opts_.BasePath) != 0) return fail(w, 404, "not_found");
  std::string path = full.substr(opts_.BasePath.size());

  std::optional<Override> ov;
  {
    std::lock_guard lk(mu_);
    lastBody_[path] = r.Body;
    for (const auto& [prefix, o] : overrides_) {
      if (path.compare(0, prefix.size(), prefix) != 0) continue;
      ov = o;
      break;
    }
    if (ov && ov->Hang) {
      while (!closed_ && !released_) cv_.Wait(mu_);
    }
  }
  if (!ov) return route(r, path, w);
  if (ov->Hang) {
    w.Abort();
    return;
  }
  if (!ov->Location.empty()) w.Header().Set("Location", ov->Location);
  std::string body = ov->Body;
  if (body.size() < ov->PadTo) body.append(ov->PadTo - body.size(), ' ');
  (void)base::httpserver::Reply(w, ov->Status, body, "application/json");
}

bool FakeProductAPI::verifyDevice(const RecordedRequest& r, const std::string& deviceID) {
  std::string pub;
  {
    std::lock_guard lk(mu_);
    auto it = devices_.find(deviceID);
    if (it != devices_.end()) pub = it->second;
  }
  bool ok = !pub.empty() && verifyProof(r, "X-Host-", r.Method, requestPath(r), pub);
  if (!ok) {
    std::lock_guard lk(mu_);
    ++refusals_;
  }
  return ok;
}

bool FakeProductAPI::pollAuth(const RecordedRequest& r, const Pairing& p) const {
  std::string auth = r.Header.Get("Authorization");
  constexpr std::string_view scheme = "Pairing ";
  if (auth.compare(0, scheme.size(), scheme) != 0) return false;
  std::string hash = base::HexEncode(crypto::ByteView(crypto::Sha256(std::string_view(auth).substr(scheme.size()))));
  return crypto::ConstantTimeEqual(hash, p.PollSecretHash);
}

Value FakeProductAPI::pairingAnswer(const Pairing& p) const {
  Value v = Value::object();
  v["id"] = p.ID;
  v["state"] = p.State;
  v["qr_uri"] = "https://example.test/pair/" + p.ID + "?token=lt_" + p.ID;
  v["verification_code"] = "482-913";
  auto plan = planOf_.find(p.ID);
  v["expires_at"] = plan != planOf_.end() && !plan->second.ExpiresAt.empty() ? plan->second.ExpiresAt
                                                                             : "2030-01-01T00:00:00Z";
  if (!p.DeviceID.empty()) v["device_id"] = p.DeviceID;
  v["retryable"] = false;
  if (p.State == "authorized") v["claim_body"] = p.ClaimBody;
  if (p.State != "pending") {
    v["owner_user_id"] = "user_1";
    v["owner_name"] = "Ada";
  }
  return v;
}

void FakeProductAPI::route(const RecordedRequest& r, const std::string& path, base::httpserver::ResponseWriter& w) {
  auto parts = split(path);  // "", "v1", "devices", ...
  if (parts.size() < 3 || parts[1] != "v1" || parts[2] != "devices") return fail(w, 404, "not_found");

  // Offers and their polls.
  if (path == pairingsPath && r.Method == "POST") {
    auto body = base::json::Parse(r.Body, 1 << 20);
    if (!body || !body->is_object()) return fail(w, 400, "invalid_input");
    Pairing p;
    base::json::Fields f(*body);
    f.Get("request_id", p.RequestID)
        .Get("host_public_key", p.HostPublicKey)
        .Get("runtime_public_key", p.RuntimePublicKey)
        .Get("poll_secret_hash", p.PollSecretHash)
        .Get("token_public_key", p.TokenPublicKey);
    if (f.Err()) return fail(w, 400, "invalid_input");
    bool ok = verifyProof(r, "X-Agent-", r.Method, requestPath(r), p.RuntimePublicKey);
    auto hostKey = base::Base64Decode(p.HostPublicKey, base::Base64Encoding::Std);
    auto hostSig = base::Base64Decode(r.Header.Get("X-Host-Signature"), base::Base64Encoding::Std);
    std::string msg = "ostrel-pairing-v1|" + r.Body;
    ok = ok && hostKey && hostSig &&
         !crypto::Ed25519Verify(crypto::AsBytes(*hostKey), crypto::AsBytes(msg), crypto::AsBytes(*hostSig));
    std::lock_guard lk(mu_);
    if (!ok) {
      ++refusals_;
      return fail(w, 401, "bad_signature");
    }
    p.ID = fmt::format("pair_{}", ++seq_);
    p.State = "pending";
    if (!plans_.empty()) {
      planOf_[p.ID] = std::move(plans_.front());
      plans_.pop_front();
    }
    pairings_[p.ID] = p;
    return reply(w, 201, pairingAnswer(p));
  }
  if (parts.size() >= 5 && parts[3] == "pairings") {
    std::lock_guard lk(mu_);
    auto it = pairings_.find(parts[4]);
    if (it == pairings_.end()) return fail(w, 404, "not_found");
    Pairing& p = it->second;
    if (!pollAuth(r, p)) {
      ++refusals_;
      return fail(w, 401, "bad_poll_secret");
    }
    if (parts.size() == 5 && r.Method == "GET") {
      p.Polls++;
      if (autoAuthorize_ && p.State == "pending") (void)authorizeLocked(p, "dev_" + p.ID.substr(5));
      Value v = pairingAnswer(p);
      auto plan = planOf_.find(p.ID);
      if (plan != planOf_.end() && !plan->second.Polls.empty()) {
        auto& polls = plan->second.Polls;
        ScriptedPoll next = polls.front();
        if (polls.size() > 1) polls.erase(polls.begin());
        v["state"] = next.State;
        v.erase("claim_body");
        if ((next.State == "authorized" || next.State == "provisioning") && p.State == "authorized") {
          v["claim_body"] = p.ClaimBody;
        }
        if (!next.FailureCode.empty()) v["failure_code"] = next.FailureCode;
      }
      return reply(w, 200, v);
    }
    if (parts.size() == 6 && parts[5] == "complete" && r.Method == "POST") {
      if (!verifyProof(r, "X-Agent-", "POST", "/api/v1/agent/bind/claim", p.RuntimePublicKey)) {
        ++refusals_;
        return fail(w, 401, "bad_signature");
      }
      if (p.State != "authorized" || r.Body != p.ClaimBody) return fail(w, 409, "claim_mismatch");
      auto tokenKey = base::Base64Decode(p.TokenPublicKey, base::Base64Encoding::Std);
      if (!tokenKey || tokenKey->size() != 32) return fail(w, 400, "invalid_input");
      p.State = "bound";
      p.MachineID = "mach_" + p.ID.substr(5);
      auto plan = planOf_.find(p.ID);
      if (plan != planOf_.end() && !plan->second.MachineToken.empty()) {
        p.Token = plan->second.MachineToken;
      } else if (tokenPerBinding_) {
        auto b = crypto::RandomBytes(16);
        if (!b) return fail(w, 500, "internal_error");
        p.Token = "mt-" + base::HexEncode(*b);
      } else {
        p.Token = token_;
      }
      devices_[p.DeviceID] = p.HostPublicKey;
      Value v = pairingAnswer(p);
      Value binding = Value::object();
      binding["machine_id"] = p.MachineID;
      binding["token_seal"] = MakeTokenSeal(crypto::AsBytes(*tokenKey), p.ID, p.MachineID, p.Token);
      v["runtime_binding"] = std::move(binding);
      if (!runtimeConfig_.is_null()) v["runtime_config"] = runtimeConfig_;
      return reply(w, 200, v);
    }
    return fail(w, 405, "method_not_allowed");
  }

  // Device-signed records: /v1/devices/{id}/...
  const std::string dev = parts[3];
  if (!verifyDevice(r, dev)) return fail(w, 401, "bad_signature");
  std::string rest = parts.size() > 4 ? path.substr(std::string(devicesPath).size() + dev.size()) : "";

  if (rest.empty() && r.Method == "DELETE") {
    std::lock_guard lk(mu_);
    devices_.erase(dev);
    deleted_.push_back(dev);
    return (void)base::httpserver::Reply(w, 204, "", "application/json");
  }
  if (parts.size() == 7 && parts[4] == "pairings" && parts[6] == "claim" && r.Method == "POST") {
    std::lock_guard lk(mu_);
    auto it = pairings_.find(parts[5]);
    if (it == pairings_.end() || it->second.DeviceID != dev) return fail(w, 404, "not_found");
    it->second.Claimed = true;
    return (void)base::httpserver::Reply(w, 204, "", "application/json");
  }
  if (rest == "/local-service" && r.Method == "PUT") {
    return (void)base::httpserver::Reply(w, 204, "", "application/json");
  }
  if (parts.size() >= 5 && parts[4] == "local-folders") {
    std::lock_guard lk(mu_);
    if (parts.size() == 5 && r.Method == "POST") {
      std::string key = r.Header.Get("Idempotency-Key");
      if (key.empty()) return fail(w, 400, "invalid_input");
      for (const auto& [ref, rec] : folders_) {
        if (rec.DeviceID == dev && rec.IdempotencyKey == key) return reply(w, 200, rec.Folder);
      }
      auto body = base::json::Parse(r.Body, 1 << 20);
      if (!body || !body->is_object()) return fail(w, 400, "invalid_input");
      FolderRecord rec{.DeviceID = dev, .IdempotencyKey = key};
      std::string ref = fmt::format("fld_{}", ++seq_);
      Value fv = Value::object();
      fv["ref"] = ref;
      for (const char* k : {"scope", "project_id", "employee_id", "mode", "name"}) {
        if (const Value* m = base::json::Member(*body, k)) fv[k] = *m;
      }
      fv["state"] = "active";
      rec.Folder = fv;
      folders_[ref] = rec;
      return reply(w, 201, fv);
    }
    if (parts.size() == 5 && r.Method == "GET") {
      Value list = Value::array();
      for (const auto& [ref, rec] : folders_) {
        if (rec.DeviceID == dev) list.push_back(rec.Folder);
      }
      Value v = Value::object();
      v["folders"] = std::move(list);
      return reply(w, 200, v);
    }
    auto it = parts.size() >= 6 ? folders_.find(parts[5]) : folders_.end();
    if (it == folders_.end() || it->second.DeviceID != dev) return fail(w, 404, "not_found");
    if (parts.size() == 6 && r.Method == "GET") return reply(w, 200, it->second.Folder);
    if (parts.size() == 6 && r.Method == "DELETE") {
      folders_.erase(it);
      return (void)base::httpserver::Reply(w, 204, "", "application/json");
    }
    if (parts.size() == 7 && parts[6] == "presence" && r.Method == "PUT") {
      auto body = base::json::Parse(r.Body, 1 << 20);
      const Value* present = body ? base::json::Member(*body, "present") : nullptr;
      if (!present || !present->is_boolean()) return fail(w, 400, "invalid_input");
      it->second.Present = present->get<bool>();
      return (void)base::httpserver::Reply(w, 204, "", "application/json");
    }
    return fail(w, 405, "method_not_allowed");
  }
  if (rest == "/viewer-messages/poll" && r.Method == "POST") {
    auto body = base::json::Parse(r.Body, 1 << 20);
    const Value* wait = body ? base::json::Member(*body, "wait_seconds") : nullptr;
    if (!wait || !wait->is_number_integer()) return fail(w, 400, "invalid_input");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait->get<int64_t>());
    std::string out = R"({"messages":[)";
    {
      std::lock_guard lk(mu_);
      while (!closed_ && viewer_.empty() && cv_.WaitUntil(mu_, deadline)) {
      }
      for (size_t i = 0; !viewer_.empty(); i++) {
        if (i) out += ",";
        out += viewer_.front();
        viewer_.pop_front();
      }
    }
    out += "]}";
    return (void)base::httpserver::Reply(w, 200, out, "application/json");
  }
  if (parts.size() == 7 && parts[4] == "viewer-messages" && parts[6] == "reply" && r.Method == "POST") {
    auto members = base::json::SplitObject(r.Body);
    const base::json::RawValue* b = members ? base::json::FindMember(*members, "body") : nullptr;
    if (!b) return fail(w, 400, "invalid_input");
    std::lock_guard lk(mu_);
    replies_.push_back(b->bytes());
    return (void)base::httpserver::Reply(w, 204, "", "application/json");
  }
  if (rest == "/model-credential" && r.Method == "POST") {
    std::lock_guard lk(mu_);
    Value v = Value::object();
    v["device_id"] = dev;
    if (!runtimeConfig_.is_null()) v["runtime_config"] = runtimeConfig_;
    return reply(w, 200, v);
  }
  if (rest == "/intranet-models" && r.Method == "POST") {
    std::lock_guard lk(mu_);
    return (void)base::httpserver::Reply(w, 200, intranet_, "application/json");
  }
  return fail(w, 404, "not_found");
}

}  // namespace testsupport
