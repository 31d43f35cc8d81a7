// A loopback fake of the product API on FakeServer (http on 127.0.0.1). It
// checks every signature on its own with OpenSSL (the device signature over
// the six fields, the runtime proof of an offer and of a claim, the device
// signature of an offer body, the poll secret against its hash) and keeps
// pairings, folders, viewer messages, model credentials and intranet sources.
// It can be scripted to answer an error body, a redirect, an oversized body,
// or to hang until released. Each offer can follow a plan: scripted poll
// states, its own expiry and machine token; offers can be authorized at
// their first poll without a test's help.
//
//   auto api = TRY(testsupport::FakeProductAPI::Start({.BasePath = "/api"}));
//   ... offer a pairing with the client, then api->Authorize(pairingID);
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "testsupport/fake_model.h"
#include "testsupport/fake_server.h"

namespace testsupport {

class FakeProductAPI {
 public:
  struct Options {
    // Path in front of every endpoint ("" or e.g. "/api").
    std::string BasePath;
    // Listen on this "host:port" instead of a free port of 127.0.0.1.
    std::string ListenAddr;
    // https with FakeServer's test CA (clients trust CAPEM()).
    bool TLS = false;
    // When set, the model gateway's paths ("/chat/completions",
    // "/device-usage") below this path on the same address, answered as
    // FakeModelGateway answers them (see Gateway()).
    std::string GatewayPath;
    // Serves only peers of this process's own uid (FakeServer::OwnerOnly).
    bool OwnerOnly = false;
  };

  struct Pairing {
    std::string ID;
    std::string State;  // "pending", "authorized", "bound"
    std::string RequestID;
    std::string HostPublicKey;     // base64, as offered
    std::string RuntimePublicKey;  // base64
    std::string PollSecretHash;    // hex
    std::string TokenPublicKey;    // base64
    std::string DeviceID;
    std::string ClaimBody;
    std::string MachineID;
    std::string Token;  // the machine token sealed into the binding
    bool Claimed = false;
    int Polls = 0;  // poll answers sent
  };

  // One scripted poll answer: the state word (any word, known or not) and,
  // for "failed", its code.
  struct ScriptedPoll {
    std::string State;
    std::string FailureCode;
  };
  // How the next offer made behaves. Scripted answers replace the state of
  // successive polls, the last one repeating until SetPollScript changes
  // them; "authorized" and "provisioning" carry the claim body once the
  // offer is authorized.
  struct Plan {
    std::vector<ScriptedPoll> Polls;
    std::string ExpiresAt;     // empty: the fixed default
    std::string MachineToken;  // empty: the common one
  };

  struct FolderRecord {
    std::string DeviceID;
    std::string IdempotencyKey;
    base::json::Value Folder;  // the answer record
    bool Present = false;
  };

  // Scripted answer for every request whose path (below BasePath) starts
  // with PathPrefix; it wins over the endpoints.
  struct Override {
    int Status = 200;
    std::string Body;
    std::string Location;        // for a redirect
    size_t PadTo = 0;            // pads Body with spaces to this size
    bool Hang = false;           // holds the answer until Release or Close
  };

  static base::Result<std::unique_ptr<FakeProductAPI>> Start(Options opts);
  static base::Result<std::unique_ptr<FakeProductAPI>> Start() { return Start(Options{}); }
  ~FakeProductAPI();

  // The base address to give the client (with BasePath).
  std::string BaseURL() const;
  FakeServer& Server() { return *server_; }
  std::string CAPEM() const { return server_->CAPEM(); }
  // The gateway on this address (Options::GatewayPath), or nullptr; its
  // URL() is the base address a model credential names.
  FakeModelGateway* Gateway() { return gateway_.get(); }

  // Pairing flow: the person confirms the offer on another device.
  base::Error Authorize(const std::string& pairingID, const std::string& deviceID);
  // The machine token the binding seals (set before completion).
  void SetMachineToken(std::string token);
  // Seals a fresh random machine token into each binding instead of the
  // common one (a plan's own token still wins).
  void SetTokenPerBinding(bool on);
  // Whether token is the machine token of a bound pairing or of a device
  // added with one.
  bool HoldsToken(std::string_view token) const EXCLUDES(mu_);
  // The runtime_config record put into the completion answer and the
  // credential renewal answer (none when null).
  void SetRuntimeConfig(base::json::Value cfg);
  std::optional<Pairing> GetPairingRecord(const std::string& id) const;
  // Every pairing offered so far, by id.
  std::vector<Pairing> PairingRecords() const EXCLUDES(mu_);
  // Plans for the next offers, used in order.
  void QueuePlan(Plan p);
  // Replaces the script of a pairing's remaining polls (empty: its own state).
  void SetPollScript(const std::string& pairingID, std::vector<ScriptedPoll> polls);
  // Authorizes every offer at its first poll, as device "dev_<n>" (the
  // number of its id "pair_<n>").
  void SetAutoAuthorize(bool on);

  // A device that may sign (its 32-byte public key in standard base64), and
  // the machine token it was bound with, if any.
  void AddDevice(const std::string& deviceID, const std::string& publicKeyB64, const std::string& token = "");
  // The devices deleted by a request their own key signed, in order.
  std::vector<std::string> DeletedDevices() const EXCLUDES(mu_);

  void SetOverride(std::string pathPrefix, Override o);
  void ClearOverrides();
  void Release();

  // Viewer messages waiting for the next poll (each a JSON object text).
  void PushViewerMessage(std::string rawMessage);
  std::vector<std::string> Replies() const;  // raw bodies of replies
  // Intranet sync answer (raw JSON) and the reachability lists received.
  void SetIntranetAnswer(std::string raw);
  // The last body received on each endpoint path below BasePath.
  std::string LastBody(const std::string& path) const;
  // Requests refused for a bad signature or poll secret.
  int Refusals() const;
  std::map<std::string, FolderRecord> Folders() const;

  void Close();

 private:
  FakeProductAPI() = default;
  void serve(const RecordedRequest& r, base::httpserver::ResponseWriter& w) EXCLUDES(mu_);
  void route(const RecordedRequest& r, const std::string& path, base::httpserver::ResponseWriter& w) EXCLUDES(mu_);
  // The device id whose key signed r, or an error text.
  bool verifyDevice(const RecordedRequest& r, const std::string& deviceID) EXCLUDES(mu_);
  bool pollAuth(const RecordedRequest& r, const Pairing& p) const;
  base::json::Value pairingAnswer(const Pairing& p) const REQUIRES(mu_);
  base::Error authorizeLocked(Pairing& p, const std::string& deviceID) REQUIRES(mu_);

  Options opts_;
  std::unique_ptr<FakeServer> server_;
  std::unique_ptr<FakeModelGateway> gateway_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
  std::map<std::string, Override> overrides_ GUARDED_BY(mu_);
  std::map<std::string, Pairing> pairings_ GUARDED_BY(mu_);
  std::map<std::string, std::string> devices_ GUARDED_BY(mu_);  // id → public key base64
  std::vector<std::string> deleted_ GUARDED_BY(mu_);
  std::map<std::string, FolderRecord> folders_ GUARDED_BY(mu_);  // ref → record
  std::deque<std::string> viewer_ GUARDED_BY(mu_);
  std::vector<std::string> replies_ GUARDED_BY(mu_);
  std::map<std::string, std::string> lastBody_ GUARDED_BY(mu_);
  std::string token_ GUARDED_BY(mu_) = "mt_fake_machine_token";
  bool tokenPerBinding_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::string> deviceTokens_ GUARDED_BY(mu_);  // id → machine token
  base::json::Value runtimeConfig_ GUARDED_BY(mu_);
  std::string intranet_ GUARDED_BY(mu_) = R"({"sources":[],"next_sync_seconds":300})";
  int refusals_ GUARDED_BY(mu_) = 0;
  bool autoAuthorize_ GUARDED_BY(mu_) = false;
  std::deque<Plan> plans_ GUARDED_BY(mu_);
  std::map<std::string, Plan> planOf_ GUARDED_BY(mu_);  // pairing id → its plan
  int seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace testsupport
