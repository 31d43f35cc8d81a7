// Cryptography on OpenSSL 3: hashes, MACs, key derivation, signatures, key
// agreement, an AEAD, randomness and the handling of secret bytes.
//
// Byte convention:
//   - inputs are `ByteView` (std::span<const uint8_t>); text converts with
//     AsBytes(std::string_view) without copying;
//   - fixed-size outputs are std::array (`Sha256Digest`, `Ed25519PublicKey`...),
//     variable-size outputs are `Bytes` (std::vector<uint8_t>);
//   - key material that must not linger (seeds, private keys, derived keys,
//     shared secrets) is returned as `SecretBytes`, which wipes itself.
//
// Failures are base::Error values. Hashing and HMAC cannot fail for any input;
// should OpenSSL itself fail there (only when memory is exhausted) the program
// stops with a message rather than return a wrong digest.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The bytes of a text, without copying.
inline ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// The bytes as text (a copy).
inline std::string ToString(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Fixed errors, tested with base::Is.
inline const Error ErrKeySize = New("crypto: wrong key size");
inline const Error ErrNonceSize = New("crypto: wrong nonce size");
inline const Error ErrBadSignature = New("crypto: signature verification failed");
inline const Error ErrBadPublicKey = New("crypto: invalid public key");
inline const Error ErrDecrypt = New("crypto: message authentication failed");
inline const Error ErrLength = New("crypto: invalid length");

// ---- wiping and secret bytes ----

// Overwrites memory in a way the compiler may not drop.
void SecureWipe(void* p, size_t n);
inline void SecureWipe(std::span<uint8_t> b) { SecureWipe(b.data(), b.size()); }
// Wipes the whole capacity of the string, then empties it.
void SecureWipe(std::string& s);
void SecureWipe(Bytes& b);

// Owns secret bytes; wipes them when destroyed or replaced. Move-only (use
// Clone for a deliberate copy). Formatting or streaming it prints
// "[secret N bytes]", never the contents.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n) {}
  explicit SecretBytes(ByteView b) : b_(b.begin(), b.end()) {}
  // Takes the vector's buffer over without a copy.
  explicit SecretBytes(Bytes&& b) : b_(std::move(b)) {}
  // Copies the text and wipes the source.
  explicit SecretBytes(std::string&& s);
  ~SecretBytes() { Wipe(); }

  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes Clone() const { return SecretBytes(ByteView(b_)); }

  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  const uint8_t* data() const { return b_.data(); }
  uint8_t* data() { return b_.data(); }
  ByteView bytes() const { return b_; }
  std::span<uint8_t> mutableBytes() { return b_; }
  // The secret as text, for the one place that must hand it on (a header, a
  // keychain write). The view dies with this holder.
  std::string_view Reveal() const { return {reinterpret_cast<const char*>(b_.data()), b_.size()}; }

  // Wipes and empties.
  void Wipe();

  friend bool operator==(const SecretBytes& a, const SecretBytes& b);  // constant time

 private:
  Bytes b_;
};

std::ostream& operator<<(std::ostream& os, const SecretBytes& s);

// ---- comparison and randomness ----

// Compares in time that depends only on the lengths. Different lengths are
// unequal (lengths are not treated as secret).
bool ConstantTimeEqual(ByteView a, ByteView b);
inline bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return ConstantTimeEqual(AsBytes(a), AsBytes(b));
}

// Fills the buffer from the system's secure generator.
Error RandomFill(std::span<uint8_t> out);
Result<Bytes> RandomBytes(size_t n);
// n random bytes as 2n lower-case hex digits (for temporary names, nonces in text).
Result<std::string> RandomHex(size_t n);

// ---- SHA-256 and HMAC-SHA256 ----

constexpr size_t Sha256Size = 32;
using Sha256Digest = std::array<uint8_t, Sha256Size>;

Sha256Digest Sha256(ByteView data);
inline Sha256Digest Sha256(std::string_view data) { return Sha256(AsBytes(data)); }

// Incremental SHA-256. Final returns the digest and resets the hasher, which
// may then be reused for a new message.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(ByteView data);
  void Update(std::string_view data) { Update(AsBytes(data)); }
  Sha256Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest HmacSha256(ByteView key, ByteView data);
inline Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  return HmacSha256(AsBytes(key), AsBytes(data));
}

// ---- HKDF-SHA256 (RFC 5869) ----

// PRK = HMAC-SHA256(salt, ikm); an empty salt means 32 zero bytes.
SecretBytes HkdfSha256Extract(ByteView salt, ByteView ikm);
// OKM of `length` bytes; length must be 1..255*32 (ErrLength) and the PRK at
// least 32 bytes (ErrKeySize).
Result<SecretBytes> HkdfSha256Expand(ByteView prk, ByteView info, size_t length);
// Extract then expand.
Result<SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t length);

// ---- Ed25519 ----

constexpr size_t Ed25519SeedSize = 32;
constexpr size_t Ed25519PublicKeySize = 32;
constexpr size_t Ed25519SignatureSize = 64;
using Ed25519PublicKey = std::array<uint8_t, Ed25519PublicKeySize>;
using Ed25519Signature = std::array<uint8_t, Ed25519SignatureSize>;

struct Ed25519KeyPair {
  SecretBytes Seed;  // the 32-byte private seed
  Ed25519PublicKey PublicKey{};
};

// The key pair of a 32-byte seed (ErrKeySize otherwise).
Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed);
// A fresh random key pair.
Result<Ed25519KeyPair> Ed25519Generate();
Result<Ed25519Signature> Ed25519Sign(ByteView seed, ByteView message);
// Success, or ErrBadSignature (also for a malformed signature or a key that
// is no point of the curve), or ErrBadPublicKey for a key of the wrong size.
Error Ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

// ---- ECDSA P-256 with SHA-256 (verification only) ----

constexpr size_t P256CoordinateSize = 32;
constexpr size_t P256PointSize = 65;         // 0x04 || X || Y
constexpr size_t P256RawSignatureSize = 64;  // r || s, each 32 bytes big-endian

// A validated P-256 public key, kept as its uncompressed point.
class EcP256PublicKey {
 public:
  // From the 65-byte uncompressed point; ErrBadPublicKey when malformed or
  // not on the curve.
  static Result<EcP256PublicKey> FromPoint(ByteView point);
  // From the 32-byte big-endian X and Y coordinates (a JWK's "x" and "y"
  // after base64url decoding).
  static Result<EcP256PublicKey> FromCoordinates(ByteView x, ByteView y);

  ByteView Point() const { return point_; }

 private:
  std::array<uint8_t, P256PointSize> point_{};
};

enum class EcdsaSignatureFormat {
  Raw,  // r || s, 64 bytes
  Der,  // ASN.1 DER SEQUENCE { r INTEGER, s INTEGER }
};

// Verifies a signature over SHA-256(message). Success or ErrBadSignature
// (also for a malformed signature).
Error EcdsaP256Verify(const EcP256PublicKey& key, ByteView message, ByteView signature,
                      EcdsaSignatureFormat format);

// ---- X25519 (RFC 7748) ----

constexpr size_t X25519KeySize = 32;
using X25519PublicKey = std::array<uint8_t, X25519KeySize>;

Result<X25519PublicKey> X25519PublicFromPrivate(ByteView privateKey);
// The shared secret; fails when the peer's key is of low order (the result
// would be all zeros).
Result<SecretBytes> X25519SharedSecret(ByteView privateKey, ByteView peerPublicKey);

// ---- ChaCha20-Poly1305 (RFC 8439) ----

constexpr size_t ChaChaKeySize = 32;
constexpr size_t ChaChaNonceSize = 12;
constexpr size_t Poly1305TagSize = 16;

// Ciphertext followed by the 16-byte tag.
Result<Bytes> ChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
// The plaintext, or ErrDecrypt when the tag does not match (nothing of the
// plaintext is returned then).
Result<Bytes> ChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

}  // namespace base::crypto

template <>
struct fmt::formatter<base::crypto::SecretBytes> : fmt::formatter<std::string_view> {
  auto format(const base::crypto::SecretBytes& s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(fmt::format("[secret {} bytes]", s.size()), ctx);
  }
};
