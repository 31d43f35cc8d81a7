// The IPC errors that the service's handlers answer with, shared by the
// method table, the pairer, the keepers and the unpairing: the fixed answers
// and the translations of the secrets store's, the product API's and the
// state database's failures.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::service {

// The fixed answers of the service-level methods.
namespace rpcerr {
base::Error InvalidParams();
base::Error NotAvailable();
base::Error Internal();
// -32603 "stop_incomplete", retryable: some task could not be stopped.
base::Error StopIncomplete();
}  // namespace rpcerr

// The secrets store's failures as IPC errors.
// "cannot use the keychain", naming the disk when it is full or the quota
// used up, so a full disk does not read as a keychain fault.
std::string KeychainFailure(const base::Error& cause);
base::Error keychainError(const base::Error& err);
// The product API's failures as IPC errors.
base::Error backendError(const base::Error& err);
// The server's error word of a failed product API call, or "transport".
std::string failureWord(const base::Error& err);
// The kind word of a state database failure: "conflict", "not_found" or
// "error".
std::string_view storeErrKind(const base::Error& err);

}  // namespace ostrel::service
