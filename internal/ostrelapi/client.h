// Client of the product API: pairing, the per-device records (folders,
// version, viewer messages), the model credential and the intranet model list.
// Every call goes through one pipeline that checks the base address, signs
// before sending, caps the answer at 1 MiB and maps failures to APIError and
// TransportError.
//
//   auto api = TRY(ostrelapi::Client::New({.BaseURL = base, .Transport = transport}));
//   TRY(api->ReportVersion(ctx, deviceKey, deviceID, "1.4.0", true));
//   if (auto* e = base::As<ostrelapi::APIError>(err); e && e->Status == 404) ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/json.h"
#include "internal/identity/keys.h"
#include "internal/obs/log.h"

namespace ostrel::ostrelapi {

inline const base::Error ErrBadID = base::New("ostrelapi: malformed identifier");
inline const base::Error ErrQuery = base::New("ostrelapi: signed requests must not have a query string");
inline const base::Error ErrBaseURL = base::New("ostrelapi: base url must be https");
inline const base::Error ErrBadRequest = base::New("ostrelapi: bad request");
inline const base::Error ErrUnreadable = base::New("ostrelapi: unreadable response");
inline const base::Error ErrRandom = base::New("ostrelapi: random source failed");
inline const base::Error ErrIdemKey = base::New("ostrelapi: idempotency key is required");
inline const base::Error ErrModelConfig = base::New("ostrelapi: model config unusable");
inline const base::Error ErrBadKey = base::New("ostrelapi: malformed key");

inline constexpr size_t MaxResponseBytes = 1048576;
inline constexpr int ViewerPollWait = 20;

// A non-2xx answer: "backend answered <status> <code>".
struct APIError : base::ErrorDetail {
  int Status = 0;
  std::string Code;
  bool Retryable = false;
};
// The request may or may not have reached the server.
struct TransportError : base::ErrorDetail {
  bool Timeout = false;
};

base::Error MakeAPIError(int status, std::string code, bool retryable);
base::Error MakeTransportError(bool timeout);
// The error answer of a non-2xx status; an undecodable body gives Code "unknown".
base::Error ParseAPIError(int status, std::string_view body);
// Whether the server may have carried out the request: transport failures
// and 5xx answers.
bool IsUnknownOutcome(const base::Error& err);

// The identifier unchanged when it matches ^[A-Za-z0-9_-]{1,160}$, else ErrBadID.
base::Result<std::string> Segment(std::string_view id);

// An Ed25519 private key in its 64-byte form (seed, then public key).
using PrivateKey = base::crypto::SecretBytes;

// Sets <prefix>Public-Key, Signature, Timestamp and Nonce over
// method|path||sha256(body)|seconds|nonce.
base::Error SignProof(std::string_view prefix, base::http::Headers& header, std::string_view method,
                      std::string_view path, base::crypto::ByteView key, std::string_view body, base::TimePoint now);
// The device signature ("X-Host-") over the request's method and the path
// part of its address; a request with a query is refused with ErrQuery.
base::Error SignDevice(base::http::Request& req, std::string_view body, base::crypto::ByteView key,
                       base::TimePoint now);
// Standard Base64 of the public half of a 64-byte key.
std::string B64Pub(base::crypto::ByteView key);

// ---- records ----

struct ModelChoice {
  std::string ID;
  std::string Name;
  std::vector<std::string> InputModalities;
  std::string Reach;
};

// The platform model credential. Its printed forms never show Key or BaseURL.
struct ModelConfig {
  std::string DeviceID;
  std::string BaseURL;
  std::string Model;
  std::vector<ModelChoice> Models;
  std::string Key;

  std::string String() const;
  std::string GoString() const { return String(); }
  obs::Value LogValue() const;
};
std::ostream& operator<<(std::ostream& os, const ModelConfig& m);

struct RuntimeConfigWire {
  int64_t SchemaVersion = 0;
  std::string DeviceID;
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  std::vector<ModelChoice> Models;
};
// The usable credential of a runtime configuration record, else ErrModelConfig.
base::Result<ModelConfig> Config(const std::optional<RuntimeConfigWire>& rec, std::string_view expectDevice);

struct CreatePairingRequest {
  std::string RequestID;
  std::string PollSecret;
  std::string Hostname;
  std::string OS;
  base::crypto::ByteView Device;   // 64-byte Ed25519 key
  base::crypto::ByteView Runtime;  // 64-byte Ed25519 key
  base::crypto::ByteView TokenKey; // 32-byte X25519 public key
};

struct RuntimeBinding {
  std::string MachineID;
  identity::TokenSeal TokenSeal;
};

struct PairingView {
  std::string ID;
  std::string State;
  std::string Link;
  std::string VerificationCode;
  std::optional<base::TimePoint> ExpiresAt;
  std::string DeviceID;
  std::string FailureCode;
  bool Retryable = false;
  std::string ClaimBody;
  std::string OwnerUserID;
  std::string OwnerName;
  std::optional<RuntimeBinding> Binding;
  std::optional<ModelConfig> Model;
  std::string ModelStatus;
};

struct Folder {
  std::string Ref;
  std::string Scope;
  std::string ProjectID;
  std::string EmployeeID;
  std::string TaskID;
  std::string Mode;
  std::string Name;
  std::string State;
};

struct FolderRequest {
  std::string Scope;
  std::string ProjectID;
  std::string EmployeeID;
  std::string Mode;
  std::string Name;
  std::string ReplaceRef;
  std::string SpaceID;
};

struct ViewerMessage {
  std::string ID;
  std::string Kind;
  base::json::RawValue Body;  // as received
  std::optional<base::TimePoint> ExpiresAt;
};

struct IntranetReach {
  std::string SourceID;
  bool OK = false;
  std::string Code;
  base::TimePoint CheckedAt{};
  int64_t Version = 0;
};

struct IntranetCredential {
  std::string Type;
};

struct IntranetModel {
  std::string ID;
  std::string UpstreamModel;
  std::string Name;
  int64_t ContextWindow = 0;
  int64_t MaxOutputTokens = 0;
  bool ImageInput = false;
};

// An intranet model service. Its printed forms never show the addresses, the
// key or the credential.
struct IntranetSource {
  std::string ID;
  std::string Scope;
  std::string SpaceID;
  int64_t Version = 0;
  std::string BaseURL;
  std::string RequestURL;
  std::string APIKey;
  std::vector<IntranetModel> Models;
  std::optional<IntranetCredential> Credential;

  std::string String() const;
  std::string GoString() const { return String(); }
  obs::Value LogValue() const;
};
std::ostream& operator<<(std::ostream& os, const IntranetSource& s);

struct IntranetSpace {
  std::string ID;
  std::string Kind;
  std::string Name;
};

struct IntranetModels {
  std::vector<IntranetSource> Sources;
  std::vector<IntranetSpace> Spaces;
  int64_t NextSyncSeconds = 0;
};

// JSON forms (keys in declared order, "left out when empty" as each record says).
base::json::Value ToJSON(const FolderRequest& r);
base::json::Value ToJSON(const IntranetReach& r);
base::json::Value ToJSON(const IntranetModel& m);
base::json::Value ToJSON(const IntranetSource& s);
base::json::Value ToJSON(const ModelChoice& m);
// Lenient decoders (unknown keys ignored) of the records the service keeps
// in its own files.
base::Error DecodeJSON(const base::json::Value& v, ModelChoice& m);
base::Error DecodeJSON(const base::json::Value& v, IntranetCredential& c);
base::Error DecodeJSON(const base::json::Value& v, IntranetModel& m);
base::Error DecodeJSON(const base::json::Value& v, IntranetSource& s);
base::Error DecodeJSON(const base::json::Value& v, IntranetSpace& s);

// ---- the client ----

struct Options {
  std::string BaseURL;
  // Sends every request; the service's carries the process's proxy.
  std::shared_ptr<base::http::Transport> Transport;
  // The whole exchange of one call.
  base::Duration Timeout = std::chrono::seconds(30);
  // Time stamps of signatures (the real clock when unset).
  base::Clock* Clock = nullptr;
  obs::Logger* Log = nullptr;  // unused today: the client logs nothing
};

// Receives the built request and the body bytes; may add header fields.
using Signer = std::function<base::Error(base::http::Request&, std::string_view body)>;

struct Call {
  std::string Method;
  std::string Path;
  std::optional<std::string> Body;
  base::http::Headers Header;
  Signer Sign;
};

class Client {
 public:
  static base::Result<std::unique_ptr<Client>> New(Options opts);

  const std::string& Base() const { return base_; }

  // The pipeline every endpoint uses. With out set, it receives the bytes of
  // a 2xx answer (at most 1 MiB), which the endpoint then decodes.
  base::Error Do(const base::Context& ctx, std::string* out, Call call) const;
  Signer DeviceSigner(base::crypto::ByteView key) const;

  // Pairing.
  base::Result<PairingView> CreatePairing(const base::Context& ctx, const CreatePairingRequest& in) const;
  base::Result<PairingView> GetPairing(const base::Context& ctx, std::string_view id, std::string_view pollSecret) const;
  base::Result<PairingView> CompletePairing(const base::Context& ctx, std::string_view id, std::string_view pollSecret,
                                            std::string_view claimBody, base::crypto::ByteView runtime) const;
  base::Error ClaimToken(const base::Context& ctx, std::string_view deviceID, std::string_view pairingID,
                         base::crypto::ByteView device) const;

  // Device records.
  base::Error ReportVersion(const base::Context& ctx, base::crypto::ByteView device, std::string_view deviceID,
                            std::string_view version, std::optional<bool> computerBrain) const;
  base::Result<Folder> CreateFolder(const base::Context& ctx, base::crypto::ByteView device, std::string_view deviceID,
                                    std::string_view idemKey, const FolderRequest& in) const;
  // No list (nullopt) when the answer has no "folders".
  base::Result<std::optional<std::vector<Folder>>> ListFolders(const base::Context& ctx, base::crypto::ByteView device,
                                                               std::string_view deviceID) const;
  base::Result<Folder> GetFolder(const base::Context& ctx, base::crypto::ByteView device, std::string_view deviceID,
                                 std::string_view ref) const;
  base::Error DeleteFolder(const base::Context& ctx, base::crypto::ByteView device, std::string_view deviceID,
                           std::string_view ref) const;
  base::Error SetFolderPresence(const base::Context& ctx, base::crypto::ByteView device, std::string_view deviceID,
                                std::string_view ref, bool present) const;
  base::Error DeleteDevice(const base::Context& ctx, base::crypto::ByteView device, std::string_view deviceID) const;
  base::Result<std::vector<ViewerMessage>> PollViewerMessages(const base::Context& ctx, base::crypto::ByteView device,
                                                              std::string_view deviceID, int wait) const;
  // reply: one JSON value (an empty reply is sent as null).
  base::Error ReplyViewerMessage(const base::Context& ctx, base::crypto::ByteView device, std::string_view deviceID,
                                 std::string_view messageID, std::string_view reply) const;

  // Model credential and intranet models.
  base::Result<ModelConfig> RenewModelCredential(const base::Context& ctx, std::string_view deviceID,
                                                 base::crypto::ByteView device) const;
  base::Result<IntranetModels> SyncIntranetModels(const base::Context& ctx, std::string_view deviceID,
                                                  base::crypto::ByteView device,
                                                  const std::vector<IntranetReach>& reach) const;

 private:
  Client() = default;
  std::string base_;
  std::shared_ptr<base::http::Transport> hc_;
  base::Duration timeout_{};
  base::Clock* clock_ = nullptr;
};

}  // namespace ostrel::ostrelapi
