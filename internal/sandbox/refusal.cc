#include "internal/sandbox/refusal.h"

#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::sandbox {

base::Error Refusal(int64_t code, std::string message, std::string reason) {
  return qevexecutor::NewRPCError(code, std::move(message), qevexecutor::JSONRPCErrorData{.Reason = std::move(reason)});
}

std::string RefusalReason(const base::Error& err) {
  const auto* rpc = base::As<qevexecutor::RPCError>(err);
  if (!rpc || !rpc->Data) return "";
  return rpc->Data->Reason;
}

}  // namespace ostrel::sandbox
