// `ostrel service run`: prepares the process (configuration, folders, the
// daily log, the system proxy, the secrets store), runs the service and
// ends with its exit status after printing the status's phrase.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::cmd {

// args are the words after "service run". Returns the process's exit status.
int RunService(const std::vector<std::string>& args);

// The phrase printed for a status (empty: none).
std::string ExitPhrase(int status, const base::Error& err);

}  // namespace ostrel::cmd
