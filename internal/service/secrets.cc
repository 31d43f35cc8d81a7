#include "internal/service/secrets.h"

#include <mutex>

namespace ostrel::service {

base::Result<base::crypto::SecretBytes> ClassifyingSecrets::Get(const base::Context& ctx, std::string_view item) {
  if (!inner_) return executor::ErrNotPaired;
  if (lifetime_ && lifetime_->Done()) return lifetime_->Err();
  auto v = inner_->Get(lifetime_ ? *lifetime_ : ctx, item);
  if (lifetime_ && lifetime_->Done()) {
    // What was read goes out of scope here and wipes itself.
    if (v) v->Wipe();
    return lifetime_->Err();
  }
  if (!v) {
    if (base::Is(v.error(), keychain::ErrNotFound) || base::Is(v.error(), executor::ErrNotPaired))
      return executor::ErrNotPaired;
    return executor::ErrCredentialLocked;
  }
  if (v->empty()) return executor::ErrNotPaired;
  return v;
}

void LateContexts::set(std::shared_ptr<executor::SessionContexts> c) {
  std::lock_guard lk(mu_);
  cur_ = std::move(c);
}

std::shared_ptr<executor::SessionContexts> LateContexts::current() {
  std::lock_guard lk(mu_);
  return cur_;
}

base::Result<qevexecutor::SessionContext> LateContexts::SessionContext(const base::Context& ctx,
                                                                      std::string_view processID) {
  auto c = current();
  if (!c) return ErrNoConnection;
  return c->SessionContext(ctx, processID);
}

base::Result<qevexecutor::SessionContext> LateContexts::SessionContextByID(const base::Context& ctx,
                                                                          std::string_view sessionID) {
  auto c = current();
  if (!c) return ErrNoConnection;
  return c->SessionContextByID(ctx, sessionID);
}

}  // namespace ostrel::service
