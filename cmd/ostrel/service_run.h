// `ostrel service run [--desktop]`: prepares the process (configuration,
// folders, the daily log, the keychain mode, the system proxy, the secrets
// store), runs the service and ends with its exit status after printing the
// status's phrase.
#pragma once

#include <string>

#include "base/error.h"

namespace ostrel::cmd {

// The phrase printed for a status (empty: none).
std::string ExitPhrase(int status, const base::Error& err);

}  // namespace ostrel::cmd
