// The device's two keys in the secrets store, and the opening of the machine
// token that the product seals to the token key when a pairing completes.
//
//   auto device = TRY(identity::LoadOrCreateDeviceKey(ctx, secrets));
//   auto tokenKey = TRY(identity::LoadOrCreateTokenKey(ctx, secrets));
//   auto token = TRY(identity::OpenTokenSeal(tokenKey.bytes(), pairingID, machineID, seal));
//
// Key bytes live only in SecretBytes, which wipe themselves; nothing here logs
// or prints a key. The first load of an item is serialised within the process,
// so concurrent first loads all return the one key that was stored.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/keychain/keychain.h"

namespace ostrel::identity {

inline const base::Error ErrKeyMalformed = base::New("identity: stored key is malformed");
inline const base::Error ErrRandom = base::New("identity: random source failed");
inline const base::Error ErrSealInvalid = base::New("identity: token seal is invalid");

// Item names in the secrets store.
inline constexpr std::string_view DeviceKeyItem = "device_key";
inline constexpr std::string_view TokenKeyItem = "token_key";

inline constexpr int TokenSealVersion = 1;
inline constexpr std::string_view TokenSealSuite = "X25519-HKDF-SHA256-CHACHA20POLY1305-v1";

// The Ed25519 device key: the 32-byte seed and its public key.
using DeviceKey = base::crypto::Ed25519KeyPair;

// The device key of item device_key, made and stored on first use.
base::Result<DeviceKey> LoadOrCreateDeviceKey(const base::Context& ctx, keychain::Secrets& secrets);
// The device key of item device_key; never creates it.
base::Result<DeviceKey> LoadDeviceKey(const base::Context& ctx, keychain::Secrets& secrets);
// The device key in the 64-byte form (seed, then public key) the product
// API client signs with.
base::crypto::SecretBytes FullKey(const DeviceKey& k);

// The 32-byte X25519 private key of item token_key, made and stored on first
// use.
base::Result<base::crypto::SecretBytes> LoadOrCreateTokenKey(const base::Context& ctx, keychain::Secrets& secrets);

// A machine token sealed to the token key.
struct TokenSeal {
  int V = 0;
  std::string Suite;
  std::string Enc;  // standard base64 of the sender's ephemeral X25519 public key
  std::string Ct;   // standard base64 of the ciphertext and its 16-byte tag
};
base::Error DecodeJSON(const base::json::Value& v, TokenSeal& s);
base::json::Value TokenSealJSON(const TokenSeal& s);

// The machine token; every failure is ErrSealInvalid. The caller wipes the
// token after its one use (SecretBytes does).
base::Result<base::crypto::SecretBytes> OpenTokenSeal(base::crypto::ByteView tokenKey, std::string_view pairingID,
                                                      std::string_view machineID, const TokenSeal& seal);

}  // namespace ostrel::identity
