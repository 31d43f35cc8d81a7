// Answer records of the product API as they arrive; internal to the module.
#pragma once

#include <optional>
#include <string>

#include "internal/ostrelapi/client.h"

namespace ostrel::ostrelapi {

struct PairingWire {
  std::string ID;
  std::string State;
  std::string QRURI;
  std::string VerificationCode;
  std::optional<base::TimePoint> ExpiresAt;
  std::string DeviceID;
  std::string FailureCode;
  bool Retryable = false;
  std::string ClaimBody;
  std::string OwnerUserID;
  std::string OwnerName;
  std::optional<RuntimeBinding> Binding;
  std::optional<RuntimeConfigWire> RuntimeConfig;
  bool HasModelStatus = false;
  std::string ModelStatusCode;
};

base::Error DecodeJSON(const base::json::Value& v, RuntimeConfigWire& r);
base::Error DecodeJSON(const base::json::Value& v, Folder& d);
base::Error DecodeJSON(const base::json::Value& v, ViewerMessage& m);
base::Error DecodeJSON(const base::json::Value& v, IntranetModels& m);
base::Error DecodeJSON(const base::json::Value& v, PairingWire& p);

// The path part of a request address as sent (ErrBadRequest when it does not parse).
base::Result<std::string> RequestPath(std::string_view url);

// The caller's view of a pairing answer.
PairingView View(PairingWire w);

}  // namespace ostrel::ostrelapi
