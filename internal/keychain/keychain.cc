#include "internal/keychain/keychain.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/brand/brand.h"
#include "internal/keychain/bridge.h"

namespace ostrel::keychain {

namespace {

// The platform reads texts up to their first NUL: a name holding one would
// silently name another item, so it is refused as a bad parameter.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// "%q" for texts that hold no control characters: quotes and backslashes
// escaped, the whole in double quotes.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool isTeamID(std::string_view t) {
  if (t.size() != 10) return false;
  for (char c : t) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool isProfileID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class ScopedSecrets final : public Secrets {
 public:
  ScopedSecrets(std::shared_ptr<Secrets> base, std::string prefix) : base_(std::move(base)), prefix_(std::move(prefix)) {}

  base::Error Delete(const base::Context& ctx, std::string_view item) override {
    return base_->Delete(ctx, prefix_ + std::string(item));
  }
  base::Result<SecretBytes> Get(const base::Context& ctx, std::string_view item) override {
    return base_->Get(ctx, prefix_ + std::string(item));
  }
  base::Error Put(const base::Context& ctx, std::string_view item, ByteView value) override {
    return base_->Put(ctx, prefix_ + std::string(item), value);
  }
  base::Error Add(const base::Context& ctx, std::string_view item, ByteView value) override {
    return base_->Add(ctx, prefix_ + std::string(item), value);
  }

 private:
  std::shared_ptr<Secrets> base_;
  std::string prefix_;
};

}  // namespace

std::string ServiceName() { return brand::KeychainService(); }
std::string CLIIdentifier() { return brand::CLIIdentifier(); }

std::string Identity::Requirement() const {
  if (!isTeamID(Team) || Identifier != CLIIdentifier()) return "";
  return fmt::format("anchor apple generic and certificate leaf[subject.OU] = {} and identifier {}", quote(Team),
                     quote(CLIIdentifier()));
}

Identity platformIdentity() {
  std::array<char, 256> team{};
  std::array<char, 256> ident{};
  ov_identity(team.data(), team.size(), ident.data(), ident.size());
  team.back() = '\0';
  ident.back() = '\0';
  return Identity{.Team = team.data(), .Identifier = ident.data()};
}

namespace detail {

base::Error mapStatus(std::string_view op, int32_t st) {
  switch (st) {
    case status::Success:
      return {};
    case status::ItemNotFound:
      return ErrNotFound;
    case status::DataNotAvailable:
    case status::InteractionRequired:
    case status::InteractionNotAllowed:
    case status::NoDefaultKeychain:
    case status::InvalidKeychain:
    case status::NoSuchKeychain:
    case status::AuthFailed:
    case status::NotAvailable:
    case status::UserCanceled:
      return ErrLocked;
    default:
      return base::Errorf("keychain: {} failed (status {})", op, st);
  }
}

base::Error SecItem::Delete(std::string_view service, std::string_view item) {
  if (hasNul(service) || hasNul(item)) return mapStatus("delete", status::Param);
  std::string s(service), a(item);
  return mapStatus("delete", ov_delete(s.c_str(), a.c_str()));
}

base::Result<SecretBytes> SecItem::Get(std::string_view service, std::string_view item) {
  if (hasNul(service) || hasNul(item)) return mapStatus("read", status::Param);
  std::string s(service), a(item);
  uint8_t* buf = nullptr;
  size_t len = 0;
  int32_t st = ov_get(s.c_str(), a.c_str(), &buf, &len);
  if (st != status::Success) {
    ov_free(buf);
    return mapStatus("read", st);
  }
  SecretBytes value(ByteView(buf, len));
  base::crypto::SecureWipe(buf, len);
  ov_free(buf);
  return value;
}

namespace {

using PutCall = int32_t (*)(const char*, const char*, const uint8_t*, size_t, const char*, const char*, int*);

base::Result<bool> putWith(PutCall call, std::string_view service, std::string_view item, ByteView value,
                           std::string_view requirement) {
  if (hasNul(service) || hasNul(item) || hasNul(requirement)) return mapStatus("write", status::Param);
  std::string s(service), a(item), req(requirement), label = brand::LocalName();
  int bound = 0;
  // A non-null pointer also for an empty value.
  static const uint8_t empty = 0;
  const uint8_t* data = value.empty() ? &empty : value.data();
  int32_t st = call(s.c_str(), a.c_str(), data, value.size(), req.c_str(), label.c_str(), &bound);
  if (st == status::DuplicateItem && call == ov_add) return ErrExists;
  if (base::Error err = mapStatus("write", st)) return err;
  return bound == 1;
}

}  // namespace

base::Result<bool> SecItem::Put(std::string_view service, std::string_view item, ByteView value,
                                std::string_view requirement) {
  return putWith(ov_put, service, item, value, requirement);
}

base::Result<bool> SecItem::Add(std::string_view service, std::string_view item, ByteView value,
                                std::string_view requirement) {
  return putWith(ov_add, service, item, value, requirement);
}

}  // namespace detail

Store::Store(std::string service, std::shared_ptr<detail::Backend> be, Identity id, obs::Logger* log)
    : service_(std::move(service)),
      be_(std::move(be)),
      id_(std::move(id)),
      requirement_(id_.Requirement()),
      log_(log ? *log : obs::Discard()) {}

void Store::logFailure(std::string_view op, std::string_view item, const base::Error& err) const {
  if (base::Is(err, ErrNotFound)) {
    log_.Debug("keychain item not found", {{"op", op}, {"item", item}});
    return;
  }
  log_.Warn("keychain operation failed",
            {{"op", op}, {"item", item}, {"reason", base::Is(err, ErrLocked) ? "locked" : "error"}});
}

base::Result<SecretBytes> Store::Get(const base::Context&, std::string_view item) {
  auto v = be_->Get(service_, item);
  if (!v) logFailure("read", item, v.error());
  return v;
}

base::Error Store::Put(const base::Context&, std::string_view item, ByteView value) {
  return stored(item, be_->Put(service_, item, value, requirement_));
}

base::Error Store::Add(const base::Context&, std::string_view item, ByteView value) {
  auto bound = be_->Add(service_, item, value, requirement_);
  if (!bound && base::Is(bound.error(), ErrExists)) return bound.error();  // an answer, not a failure
  return stored(item, bound);
}

base::Error Store::stored(std::string_view item, const base::Result<bool>& bound) const {
  if (!bound) {
    logFailure("write", item, bound.error());
    return bound.error();
  }
  if (requirement_.empty()) {
    log_.Debug("keychain item uses default access", {{"item", item}, {"signature", "unsigned"}});
  } else if (!*bound) {
    log_.Warn("keychain item uses default access",
              {{"item", item}, {"signature", "signed"}, {"reason", "requirement_not_applied"}});
  }
  return {};
}

base::Error Store::Delete(const base::Context&, std::string_view item) {
  base::Error err = be_->Delete(service_, item);
  if (!err || base::Is(err, ErrNotFound)) return {};
  logFailure("delete", item, err);
  return err;
}

std::shared_ptr<Store> Store::WithService(std::string service) const {
  obs::Logger log = log_;
  return std::make_shared<Store>(std::move(service), be_, id_, &log);
}

std::shared_ptr<Store> New(std::string service) { return New(std::move(service), platformIdentity()); }

std::shared_ptr<Store> New(std::string service, Identity id) {
  // The store's records go to a logger that discards them.
  return std::make_shared<Store>(std::move(service), std::make_shared<detail::SecItem>(), std::move(id));
}

base::Result<std::shared_ptr<Secrets>> Scoped(std::shared_ptr<Secrets> base, std::string_view profileID) {
  if (!base || !isProfileID(profileID)) return ErrInvalidScope;
  return std::shared_ptr<Secrets>(
      std::make_shared<ScopedSecrets>(std::move(base), "account_" + std::string(profileID) + "_"));
}

std::shared_ptr<Secrets> Open(std::string service, std::string_view store, std::string_view dataDir) {
  if (store == FileStoreName) {
    std::string dir(dataDir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return std::make_shared<Files>(dir.empty() ? "credentials" : dir == "/" ? "/credentials" : dir + "/credentials");
  }
  return New(std::move(service));
}

void Zero(std::span<uint8_t> bytes) {
  if (!bytes.empty()) base::crypto::SecureWipe(bytes);
}

base::Error DisableInteraction() { return detail::mapStatus("disable interaction", ov_set_interaction(0)); }

}  // namespace ostrel::keychain
