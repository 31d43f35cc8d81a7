// Who a command, install or file transfer is started for, as the host's
// hooks (launch, transferer) see it.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace qevexecutor {

class Client;

struct ProcessContext {
  std::string SessionID;
  std::string ProcessID;
  std::string AgentSessionID;
  std::optional<std::map<std::string, std::string>> Metadata;
  qevexecutor::Client* Client = nullptr;  // not owned; may be null
};

}  // namespace qevexecutor
