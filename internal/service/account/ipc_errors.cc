#include "internal/service/account/ipc_errors.h"

#include "base/rpc_codes.h"
#include "internal/ipc/params.h"
#include "internal/ipc/protocol.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/redact.h"
#include "internal/ostrelapi/client.h"
#include "internal/store/db.h"

namespace ostrel::service {

namespace codes = base::rpc::ipc;

namespace rpcerr {
base::Error InvalidParams() { return ipc::InvalidParams(); }
base::Error NotAvailable() {
  return ipc::NewError(codes::Unavailable, ipc::kind::NotAvailable, "this function is not available yet", false);
}
base::Error Internal() { return ipc::NewError(base::rpc::InternalError, ipc::kind::Internal, "internal error", false); }
base::Error StopIncomplete() {
  return ipc::NewError(base::rpc::InternalError, "stop_incomplete", "some of the task could not be stopped yet; try again",
                       true);
}
}  // namespace rpcerr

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

}  // namespace ostrel::service
