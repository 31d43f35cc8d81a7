// The keep-alive side of the executor client: what runs after a successful
// start, after each registration and after the loss of a connection.
#include "qev-executor-sdk/client.h"

namespace qevexecutor {

void Client::startKeepAlive() {}

void Client::registered(const std::shared_ptr<detail::connection>&, const ExecutorTokenResponse&, bool) {}

void Client::lost(const std::shared_ptr<detail::connection>&, const base::Error& err) {
  log(LogWarn, "executor connection lost", err);
}

}  // namespace qevexecutor
