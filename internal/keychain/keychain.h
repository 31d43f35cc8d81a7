// The service's small secrets (device key, token key, machine token, model
// key, intranet keys) behind one interface, with three implementations: the
// platform keychain, a folder of owner-only files, and a per-account view
// that puts a profile prefix in front of every item name.
//
// Values are raw bytes, stored and returned unchanged. A value read for a
// single use is a base::crypto::SecretBytes, which wipes itself and prints as
// "[secret N bytes]"; nothing here logs a value or puts one in an error text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "internal/obs/log.h"

namespace ostrel::keychain {

using base::crypto::ByteView;
using base::crypto::SecretBytes;

// The item does not exist.
inline const base::Error ErrNotFound = base::New("keychain: item not found");
// The item may exist but cannot be reached now (locked keychain, refused
// prompt, files or folder not private).
inline const base::Error ErrLocked = base::New("keychain: locked or access denied");
// Add found the item there already; it is left as it was.
inline const base::Error ErrExists = base::New("keychain: item already exists");
// The file store knows no such item name.
inline const base::Error ErrFileItem = base::New("keychain: unknown item name");
inline const base::Error ErrInvalidScope = base::New("keychain: invalid account scope");

// The value of Open's store argument that chooses the file store.
inline constexpr std::string_view FileStoreName = "file";

// The store interface. No operation consults the context: none can be
// cancelled half-way.
class Secrets {
 public:
  virtual ~Secrets() = default;
  // A missing item counts as deleted.
  virtual base::Error Delete(const base::Context& ctx, std::string_view item) = 0;
  virtual base::Result<SecretBytes> Get(const base::Context& ctx, std::string_view item) = 0;
  virtual base::Error Put(const base::Context& ctx, std::string_view item, ByteView value) = 0;
  // Stores a new item, never replacing one (ErrExists): of two processes
  // creating a value once, the one that comes second reads the first's.
  virtual base::Error Add(const base::Context& ctx, std::string_view item, ByteView value) = 0;
};

// The keychain service name: identifier prefix + ".local".
std::string ServiceName();
// The command-line program's code-signing identifier: prefix + ".local.cli".
std::string CLIIdentifier();

// The running program's code-signing identity.
struct Identity {
  std::string Team;
  std::string Identifier;

  // The requirement bound to new items: empty unless Team is ten upper-case
  // letters or digits and Identifier is CLIIdentifier().
  std::string Requirement() const;
  bool operator==(const Identity&) const = default;
};

// The identity the platform reports for this program (both texts empty when
// it refuses; no team when unsigned).
Identity platformIdentity();

namespace detail {

// What the keychain store needs of the platform.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Error Delete(std::string_view service, std::string_view item) = 0;
  virtual base::Result<SecretBytes> Get(std::string_view service, std::string_view item) = 0;
  // True in the result when the new item carries the requirement.
  virtual base::Result<bool> Put(std::string_view service, std::string_view item, ByteView value,
                                 std::string_view requirement) = 0;
  // As Put, never replacing an existing item (ErrExists).
  virtual base::Result<bool> Add(std::string_view service, std::string_view item, ByteView value,
                                 std::string_view requirement) = 0;
};

// The backend over the platform bridge (bridge.h).
class SecItem final : public Backend {
 public:
  base::Error Delete(std::string_view service, std::string_view item) override;
  base::Result<SecretBytes> Get(std::string_view service, std::string_view item) override;
  base::Result<bool> Put(std::string_view service, std::string_view item, ByteView value,
                         std::string_view requirement) override;
  base::Result<bool> Add(std::string_view service, std::string_view item, ByteView value,
                         std::string_view requirement) override;
};

// A platform status as an error: ErrNotFound, ErrLocked or
// "keychain: <op> failed (status N)". op is "read", "write", "delete" or
// "disable interaction".
base::Error mapStatus(std::string_view op, int32_t status);

}  // namespace detail

// The keychain-backed store: every item under one service name.
class Store final : public Secrets {
 public:
  // log: where failures are logged; nullptr discards. The store keeps a copy.
  Store(std::string service, std::shared_ptr<detail::Backend> be, Identity id, obs::Logger* log = nullptr);

  base::Error Delete(const base::Context& ctx, std::string_view item) override;
  base::Result<SecretBytes> Get(const base::Context& ctx, std::string_view item) override;
  base::Error Put(const base::Context& ctx, std::string_view item, ByteView value) override;
  base::Error Add(const base::Context& ctx, std::string_view item, ByteView value) override;

  const std::string& service() const { return service_; }
  const std::string& requirement() const { return requirement_; }
  // A copy of this store under another service name: a separate set of items.
  std::shared_ptr<Store> WithService(std::string service) const;

 private:
  void logFailure(std::string_view op, std::string_view item, const base::Error& err) const;
  base::Error stored(std::string_view item, const base::Result<bool>& bound) const;

  std::string service_;
  std::shared_ptr<detail::Backend> be_;
  Identity id_;
  std::string requirement_;
  obs::Logger log_;
};

// The keychain store for service, bound to the running program's identity.
// Its log records go nowhere.
std::shared_ptr<Store> New(std::string service);
// The same for a given identity (a signed build binds its items).
std::shared_ptr<Store> New(std::string service, Identity id);

// The file store: one owner-only file per item in dir. Folders and files that
// are links, belong to another user or are open to group or others are
// refused as ErrLocked, and never repaired.
class Files final : public Secrets {
 public:
  explicit Files(std::string dir) : dir_(std::move(dir)) {}

  base::Error Delete(const base::Context& ctx, std::string_view item) override;
  base::Result<SecretBytes> Get(const base::Context& ctx, std::string_view item) override;
  base::Error Put(const base::Context& ctx, std::string_view item, ByteView value) override;
  base::Error Add(const base::Context& ctx, std::string_view item, ByteView value) override;

  const std::string& dir() const { return dir_; }

 private:
  base::Error write(std::string_view item, ByteView value, bool replace);
  // At the first use that reaches the private folder.
  void sweep(int dirfd);

  std::string dir_;
  std::atomic<bool> swept_{false};
};

// The account view: "account_" + profileID + "_" before every item name.
// profileID must be 64 lower-case hex digits and base present, else
// ErrInvalidScope.
base::Result<std::shared_ptr<Secrets>> Scoped(std::shared_ptr<Secrets> base, std::string_view profileID);

// The store the configuration chooses: Files on <dataDir>/credentials when
// store is exactly "file", else the keychain store for service.
std::shared_ptr<Secrets> Open(std::string service, std::string_view store, std::string_view dataDir);

// Overwrites every byte with 0.
void Zero(std::span<uint8_t> bytes);

// Switches keychain prompts off for the whole process; call it once, before
// any other keychain use.
base::Error DisableInteraction();

}  // namespace ostrel::keychain
