// The endpoints: pairing, device records, model credential and intranet sync.
#include <fmt/format.h>

#include "base/encoding.h"
#include "internal/ostrelapi/client.h"
#include "internal/ostrelapi/wire.h"

namespace ostrel::ostrelapi {
namespace crypto = base::crypto;

namespace {

constexpr std::string_view pairingPrefix = "ostrel-pairing-v1|";
constexpr std::string_view claimPath = "/api/v1/agent/bind/claim";

// Decodes a 2xx answer; an empty one leaves out empty.
template <class T>
base::Error decodeAnswer(std::string_view raw, T& out) {
  if (raw.empty()) return {};
  auto v = base::json::Parse(raw, MaxResponseBytes);
  if (!v) return ErrUnreadable;
  T tmp{};
  if (base::json::Decode(*v, tmp)) return ErrUnreadable;
  out = std::move(tmp);
  return {};
}

base::Result<std::string> encode(const base::json::Value& v) { return base::json::Encode(v); }

base::http::Headers pollAuth(std::string_view secret) {
  return base::http::Headers{{"Authorization", "Pairing " + std::string(secret)}};
}

std::string devicePath(std::string_view deviceID) { return "/v1/devices/" + std::string(deviceID); }
std::string foldersPath(std::string_view deviceID) { return devicePath(deviceID) + "/local-folders"; }

base::Result<PairingView> pairingCall(const Client& c, const base::Context& ctx, Call call) {
  std::string raw;
  TRY(c.Do(ctx, &raw, std::move(call)));
  PairingWire w;
  TRY(decodeAnswer(raw, w));
  return View(std::move(w));
}

}  // namespace

// ---- pairing ----

base::Result<PairingView> Client::CreatePairing(const base::Context& ctx, const CreatePairingRequest& in) const {
  constexpr size_t keySize = crypto::Ed25519SeedSize + crypto::Ed25519PublicKeySize;
  if (in.Device.size() != keySize || in.Runtime.size() != keySize || in.TokenKey.size() != crypto::X25519KeySize) {
    return ErrBadKey;
  }
  base::json::Value v = base::json::Value::object();
  v["pairing_version"] = 2;
  v["request_id"] = in.RequestID;
  v["host_public_key"] = B64Pub(in.Device);
  v["runtime_public_key"] = B64Pub(in.Runtime);
  v["poll_secret_hash"] = base::HexEncode(crypto::ByteView(crypto::Sha256(in.PollSecret)));
  v["hostname"] = in.Hostname;
  v["os"] = in.OS;
  v["harness_type"] = "ostrel";
  v["token_public_key"] = base::Base64Encode(in.TokenKey, base::Base64Encoding::Std);
  std::string body = TRY(encode(v));

  auto device = in.Device;
  auto runtime = in.Runtime;
  Signer sign = [this, device, runtime](base::http::Request& req, std::string_view b) -> base::Error {
    auto u = RequestPath(req.URL);
    if (!u) return u.error();
    if (auto err = SignProof("X-Agent-", req.Header, req.Method, *u, runtime, b, clock_->Now())) return err;
    std::string msg(pairingPrefix);
    msg.append(b);
    auto sig = crypto::Ed25519Sign(device.first(crypto::Ed25519SeedSize), crypto::AsBytes(msg));
    if (!sig) return ErrBadKey;
    req.Header.Set("X-Host-Signature", base::Base64Encode(crypto::ByteView(*sig), base::Base64Encoding::Std));
    return {};
  };
  return pairingCall(*this, ctx, Call{.Method = "POST", .Path = "/v1/devices/pairings", .Body = std::move(body),
                                      .Sign = std::move(sign)});
}

base::Result<PairingView> Client::GetPairing(const base::Context& ctx, std::string_view id,
                                             std::string_view pollSecret) const {
  std::string pid = TRY(Segment(id));
  return pairingCall(*this, ctx,
                     Call{.Method = "GET", .Path = "/v1/devices/pairings/" + pid, .Header = pollAuth(pollSecret)});
}

base::Result<PairingView> Client::CompletePairing(const base::Context& ctx, std::string_view id,
                                                  std::string_view pollSecret, std::string_view claimBody,
                                                  crypto::ByteView runtime) const {
  std::string pid = TRY(Segment(id));
  // The proof is over the fixed claim method and path, not the request's own.
  Signer sign = [this, runtime](base::http::Request& req, std::string_view b) {
    return SignProof("X-Agent-", req.Header, "POST", claimPath, runtime, b, clock_->Now());
  };
  return pairingCall(*this, ctx,
                     Call{.Method = "POST", .Path = "/v1/devices/pairings/" + pid + "/complete",
                          .Body = std::string(claimBody), .Header = pollAuth(pollSecret), .Sign = std::move(sign)});
}

base::Error Client::ClaimToken(const base::Context& ctx, std::string_view deviceID, std::string_view pairingID,
                               crypto::ByteView device) const {
  std::string did = TRY(Segment(deviceID));
  std::string pid = TRY(Segment(pairingID));
  return Do(ctx, nullptr,
            Call{.Method = "POST", .Path = devicePath(did) + "/pairings/" + pid + "/claim", .Sign = DeviceSigner(device)});
}

// ---- device records ----

base::Error Client::ReportVersion(const base::Context& ctx, crypto::ByteView device, std::string_view deviceID,
                                  std::string_view version, std::optional<bool> computerBrain) const {
  std::string did = TRY(Segment(deviceID));
  base::json::Value v = base::json::Value::object();
  v["version"] = version;
  if (computerBrain) v["computer_brain"] = *computerBrain;
  std::string body = TRY(encode(v));
  return Do(ctx, nullptr, Call{.Method = "PUT", .Path = devicePath(did) + "/local-service", .Body = std::move(body),
                               .Sign = DeviceSigner(device)});
}

base::Result<Folder> Client::CreateFolder(const base::Context& ctx, crypto::ByteView device, std::string_view deviceID,
                                          std::string_view idemKey, const FolderRequest& in) const {
  if (idemKey.empty()) return ErrIdemKey;
  std::string did = TRY(Segment(deviceID));
  std::string body = TRY(encode(ToJSON(in)));
  std::string raw;
  TRY(Do(ctx, &raw,
         Call{.Method = "POST", .Path = foldersPath(did), .Body = std::move(body),
              .Header = base::http::Headers{{"Idempotency-Key", std::string(idemKey)}}, .Sign = DeviceSigner(device)}));
  Folder f;
  TRY(decodeAnswer(raw, f));
  return f;
}

namespace {
struct FolderList {
  std::optional<std::vector<Folder>> Folders;
};
base::Error DecodeJSON(const base::json::Value& v, FolderList& l) {
  base::json::Fields f(v);
  f.Get("folders", l.Folders);
  return f.Err();
}
struct MessageList {
  std::vector<ViewerMessage> Messages;
};
base::Error DecodeJSON(const base::json::Value& v, MessageList& l) {
  base::json::Fields f(v);
  f.Get("messages", l.Messages);
  return f.Err();
}
}  // namespace

base::Result<std::optional<std::vector<Folder>>> Client::ListFolders(const base::Context& ctx, crypto::ByteView device,
                                                                     std::string_view deviceID) const {
  std::string did = TRY(Segment(deviceID));
  std::string raw;
  TRY(Do(ctx, &raw, Call{.Method = "GET", .Path = foldersPath(did), .Sign = DeviceSigner(device)}));
  FolderList l;
  TRY(decodeAnswer(raw, l));
  return std::move(l.Folders);
}

base::Result<Folder> Client::GetFolder(const base::Context& ctx, crypto::ByteView device, std::string_view deviceID,
                                       std::string_view ref) const {
  std::string did = TRY(Segment(deviceID));
  std::string r = TRY(Segment(ref));
  std::string raw;
  TRY(Do(ctx, &raw, Call{.Method = "GET", .Path = foldersPath(did) + "/" + r, .Sign = DeviceSigner(device)}));
  Folder f;
  TRY(decodeAnswer(raw, f));
  return f;
}

base::Error Client::DeleteFolder(const base::Context& ctx, crypto::ByteView device, std::string_view deviceID,
                                 std::string_view ref) const {
  std::string did = TRY(Segment(deviceID));
  std::string r = TRY(Segment(ref));
  return Do(ctx, nullptr, Call{.Method = "DELETE", .Path = foldersPath(did) + "/" + r, .Sign = DeviceSigner(device)});
}

base::Error Client::SetFolderPresence(const base::Context& ctx, crypto::ByteView device, std::string_view deviceID,
                                      std::string_view ref, bool present) const {
  std::string did = TRY(Segment(deviceID));
  std::string r = TRY(Segment(ref));
  base::json::Value v = base::json::Value::object();
  v["present"] = present;
  std::string body = TRY(encode(v));
  return Do(ctx, nullptr, Call{.Method = "PUT", .Path = foldersPath(did) + "/" + r + "/presence",
                               .Body = std::move(body), .Sign = DeviceSigner(device)});
}

base::Error Client::DeleteDevice(const base::Context& ctx, crypto::ByteView device, std::string_view deviceID) const {
  std::string did = TRY(Segment(deviceID));
  return Do(ctx, nullptr, Call{.Method = "DELETE", .Path = devicePath(did), .Sign = DeviceSigner(device)});
}

base::Result<std::vector<ViewerMessage>> Client::PollViewerMessages(const base::Context& ctx, crypto::ByteView device,
                                                                    std::string_view deviceID, int wait) const {
  std::string did = TRY(Segment(deviceID));
  base::json::Value v = base::json::Value::object();
  v["wait_seconds"] = wait;
  std::string body = TRY(encode(v));
  std::string raw;
  TRY(Do(ctx, &raw, Call{.Method = "POST", .Path = devicePath(did) + "/viewer-messages/poll", .Body = std::move(body),
                         .Sign = DeviceSigner(device)}));
  MessageList l;
  TRY(decodeAnswer(raw, l));
  if (l.Messages.empty()) return std::move(l.Messages);
  // The bodies are kept byte for byte as the server sent them.
  auto top = base::json::SplitObject(raw);
  if (!top) return ErrUnreadable;
  const auto* list = base::json::FindMember(*top, "messages");
  if (!list) return ErrUnreadable;
  auto items = base::json::SplitArray(list->bytes());
  if (!items || items->size() != l.Messages.size()) return ErrUnreadable;
  for (size_t i = 0; i < items->size(); i++) {
    auto members = base::json::SplitObject((*items)[i].bytes());
    if (!members) return ErrUnreadable;
    if (const auto* b = base::json::FindMember(*members, "body")) l.Messages[i].Body = *b;
  }
  return std::move(l.Messages);
}

base::Error Client::ReplyViewerMessage(const base::Context& ctx, crypto::ByteView device, std::string_view deviceID,
                                       std::string_view messageID, std::string_view reply) const {
  std::string did = TRY(Segment(deviceID));
  std::string mid = TRY(Segment(messageID));
  base::json::RawValue r;
  if (reply.empty()) {
    r = TRY(base::json::RawValue::From("null"));
  } else {
    r = TRY(base::json::RawValue::From(reply));
  }
  base::json::Value v = base::json::Value::object();
  v["body"] = base::json::Raw(r);
  std::string body = TRY(encode(v));
  return Do(ctx, nullptr, Call{.Method = "POST", .Path = devicePath(did) + "/viewer-messages/" + mid + "/reply",
                               .Body = std::move(body), .Sign = DeviceSigner(device)});
}

// ---- model credential and intranet models ----

namespace {
struct CredentialAnswer {
  std::string DeviceID;
  std::optional<RuntimeConfigWire> RuntimeConfig;
};
base::Error DecodeJSON(const base::json::Value& v, CredentialAnswer& a) {
  base::json::Fields f(v);
  f.Get("device_id", a.DeviceID).Get("runtime_config", a.RuntimeConfig);
  return f.Err();
}
}  // namespace

base::Result<ModelConfig> Client::RenewModelCredential(const base::Context& ctx, std::string_view deviceID,
                                                       crypto::ByteView device) const {
  std::string did = TRY(Segment(deviceID));
  std::string raw;
  TRY(Do(ctx, &raw, Call{.Method = "POST", .Path = devicePath(did) + "/model-credential", .Sign = DeviceSigner(device)}));
  CredentialAnswer a;
  TRY(decodeAnswer(raw, a));
  if (a.DeviceID != did) return ErrModelConfig;
  return Config(a.RuntimeConfig, did);
}

base::Result<IntranetModels> Client::SyncIntranetModels(const base::Context& ctx, std::string_view deviceID,
                                                        crypto::ByteView device,
                                                        const std::vector<IntranetReach>& reach) const {
  std::string did = TRY(Segment(deviceID));
  base::json::Value list = base::json::Value::array();
  for (const auto& r : reach) list.push_back(ToJSON(r));
  base::json::Value v = base::json::Value::object();
  v["reachability"] = std::move(list);
  std::string body = TRY(encode(v));
  std::string raw;
  TRY(Do(ctx, &raw, Call{.Method = "POST", .Path = devicePath(did) + "/intranet-models", .Body = std::move(body),
                         .Sign = DeviceSigner(device)}));
  IntranetModels m;
  TRY(decodeAnswer(raw, m));
  return m;
}

}  // namespace ostrel::ostrelapi
