#include "internal/identity/keys.h"

#include <map>
#include <memory>
#include "base/cleanup.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "base/sync.h"

namespace ostrel::identity {

namespace {

using base::crypto::SecretBytes;

// One permit per item name, for the whole process, so that the tasks of one
// process make one key between them (other processes are kept apart by the
// store's add, which never replaces).
struct ItemLocks {
  base::Mutex mu;
  std::map<std::string, std::unique_ptr<base::Semaphore>, std::less<>> locks GUARDED_BY(mu);
};

base::Semaphore& itemLock(std::string_view item) {
  static ItemLocks l;
  std::lock_guard lk(l.mu);
  auto it = l.locks.find(item);
  if (it == l.locks.end()) it = l.locks.emplace(std::string(item), std::make_unique<base::Semaphore>(1)).first;
  return *it->second;
}

// The item's 32 bytes, or 32 fresh random bytes stored under it.
base::Result<SecretBytes> loadOrCreateSeed(const base::Context& ctx, keychain::Secrets& secrets, std::string_view item) {
  base::Semaphore& lock = itemLock(item);
  TRY(lock.Acquire(ctx));
  base::Cleanup release([&lock] { lock.Release(); });

  auto got = secrets.Get(ctx, item);
  if (got) {
    if (got->size() != 32) return ErrKeyMalformed;  // the fetched bytes wipe themselves
    return std::move(*got);
  }
  if (!base::Is(got.error(), keychain::ErrNotFound)) return got.error();

  SecretBytes seed(32);
  if (base::crypto::RandomFill(seed.mutableBytes())) return ErrRandom;
  // An add never replaces: when another process stored its key first, that
  // one is the key.
  base::Error err = secrets.Add(ctx, item, seed.bytes());
  if (!err) return seed;
  if (!base::Is(err, keychain::ErrExists)) return err;
  auto stored = TRY(secrets.Get(ctx, item));
  if (stored.size() != 32) return ErrKeyMalformed;
  return stored;
}

std::string sealInfo(std::string_view pairingID, std::string_view machineID) {
  std::string s = "ostrel-machine-token-v1\n";
  s.append(pairingID).append("\n").append(machineID);
  return s;
}

std::string sealAAD(std::string_view pairingID, std::string_view machineID) {
  std::string s(pairingID);
  s.append("|").append(machineID);
  return s;
}

}  // namespace

base::Result<DeviceKey> LoadOrCreateDeviceKey(const base::Context& ctx, keychain::Secrets& secrets) {
  SecretBytes seed = TRY(loadOrCreateSeed(ctx, secrets, DeviceKeyItem));
  auto key = base::crypto::Ed25519FromSeed(seed.bytes());
  if (!key) return ErrKeyMalformed;
  return std::move(*key);
}

base::Result<SecretBytes> LoadOrCreateTokenKey(const base::Context& ctx, keychain::Secrets& secrets) {
  // Any 32 bytes are an X25519 private key (clamping happens when it is used).
  return loadOrCreateSeed(ctx, secrets, TokenKeyItem);
}

base::Error DecodeJSON(const base::json::Value& v, TokenSeal& s) {
  base::json::Fields f(v);
  f.Get("v", s.V).Get("suite", s.Suite).Get("enc", s.Enc).Get("ct", s.Ct);
  return f.Err();
}

base::json::Value TokenSealJSON(const TokenSeal& s) {
  base::json::Value v = base::json::Value::object();
  v["v"] = s.V;
  v["suite"] = s.Suite;
  v["enc"] = s.Enc;
  v["ct"] = s.Ct;
  return v;
}

base::Result<SecretBytes> OpenTokenSeal(base::crypto::ByteView tokenKey, std::string_view pairingID,
                                        std::string_view machineID, const TokenSeal& seal) {
  namespace crypto = base::crypto;
  if (seal.V != TokenSealVersion || seal.Suite != TokenSealSuite || pairingID.empty() || machineID.empty()) {
    return ErrSealInvalid;
  }
  if (tokenKey.size() != crypto::X25519KeySize) return ErrSealInvalid;
  auto peer = base::Base64Decode(seal.Enc, base::Base64Encoding::Std);
  if (!peer || peer->size() != crypto::X25519KeySize) return ErrSealInvalid;
  auto ct = base::Base64Decode(seal.Ct, base::Base64Encoding::Std);
  if (!ct) return ErrSealInvalid;

  auto shared = crypto::X25519SharedSecret(tokenKey, crypto::AsBytes(*peer));
  if (!shared) return ErrSealInvalid;
  std::string info = sealInfo(pairingID, machineID);
  auto key = crypto::HkdfSha256(shared->bytes(), {}, crypto::AsBytes(info), crypto::ChaChaKeySize);
  if (!key) return ErrSealInvalid;
  shared->Wipe();
  const std::array<uint8_t, crypto::ChaChaNonceSize> nonce{};
  std::string aad = sealAAD(pairingID, machineID);
  auto plain = crypto::ChaCha20Poly1305Open(key->bytes(), nonce, crypto::AsBytes(*ct), crypto::AsBytes(aad));
  key->Wipe();
  if (!plain) return ErrSealInvalid;
  return SecretBytes(std::move(*plain));
}

base::Result<DeviceKey> LoadDeviceKey(const base::Context& ctx, keychain::Secrets& secrets) {
  auto seed = secrets.Get(ctx, DeviceKeyItem);
  if (!seed) return seed.error();
  if (seed->size() != base::crypto::Ed25519SeedSize) return ErrKeyMalformed;
  return base::crypto::Ed25519FromSeed(seed->bytes());
}

base::crypto::SecretBytes FullKey(const DeviceKey& k) {
  base::crypto::Bytes b(k.Seed.bytes().begin(), k.Seed.bytes().end());
  b.insert(b.end(), k.PublicKey.begin(), k.PublicKey.end());
  base::crypto::SecretBytes out{base::crypto::ByteView(b)};
  base::crypto::SecureWipe(b);
  return out;
}

}  // namespace ostrel::identity
