// The view of the secrets store the executor reads its machine credential
// through: a missing or empty credential is "not paired", any other failure
// "credential locked"; an optional lifetime bounds every read.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "internal/executor/options.h"
#include "internal/keychain/keychain.h"

namespace ostrel::service {

class ClassifyingSecrets final : public executor::Secrets {
 public:
  explicit ClassifyingSecrets(std::shared_ptr<keychain::Secrets> inner,
                              std::optional<base::Context> lifetime = std::nullopt)
      : inner_(std::move(inner)), lifetime_(std::move(lifetime)) {}
  base::Result<base::crypto::SecretBytes> Get(const base::Context& ctx, std::string_view item) override;

 private:
  std::shared_ptr<keychain::Secrets> inner_;
  std::optional<base::Context> lifetime_;
};

// Where the admitter finds the platform's session contexts: the client of
// the pass that runs now, none between passes.
class LateContexts final : public executor::SessionContexts {
 public:
  void set(std::shared_ptr<executor::SessionContexts> c);
  base::Result<qevexecutor::SessionContext> SessionContext(const base::Context& ctx,
                                                           std::string_view processID) override;
  base::Result<qevexecutor::SessionContext> SessionContextByID(const base::Context& ctx,
                                                               std::string_view sessionID) override;

 private:
  std::shared_ptr<executor::SessionContexts> current();
  base::Mutex mu_;
  std::shared_ptr<executor::SessionContexts> cur_ GUARDED_BY(mu_);
};

// The answer of a lookup with no connection.
inline const base::Error ErrNoConnection = base::New("service: not connected to the cloud yet");

}  // namespace ostrel::service
