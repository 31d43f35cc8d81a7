#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace base::crypto {

namespace {

// Frees an OpenSSL object with its own function.
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX_free>>;

// OpenSSL treats a null pointer as "no value" in places where an empty input
// is meant; give empty spans a real address.
const uint8_t kEmpty[1] = {0};
const uint8_t* ptr(ByteView b) { return b.empty() ? kEmpty : b.data(); }

// The oldest queued OpenSSL reason, then the queue is cleared so that a later
// call does not report a stale reason.
Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Errorf("crypto: {} failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("crypto: {} failed: {}", what, buf);
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "crypto: %s failed inside OpenSSL\n", what);
  std::abort();
}

void check(int ok, const char* what) {
  if (ok != 1) fatal(what);
}

constexpr size_t kChunk = size_t{1} << 30;  // EVP lengths are int

}  // namespace

// ---- wiping and secret bytes ----

void SecureWipe(void* p, size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void SecureWipe(std::string& s) {
  SecureWipe(s.data(), s.capacity());
  s.clear();
}

void SecureWipe(Bytes& b) {
  SecureWipe(b.data(), b.capacity());
  b.clear();
}

SecretBytes::SecretBytes(std::string&& s) : b_(AsBytes(s).begin(), AsBytes(s).end()) { SecureWipe(s); }

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    Wipe();
    b_ = std::move(o.b_);
    o.b_.clear();
  }
  return *this;
}

void SecretBytes::Wipe() { SecureWipe(b_); }

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  return ConstantTimeEqual(a.bytes(), b.bytes());
}

std::ostream& operator<<(std::ostream& os, const SecretBytes& s) {
  return os << "[secret " << s.size() << " bytes]";
}

// ---- comparison and randomness ----

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Error RandomFill(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = std::min(out.size(), kChunk);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return sslError("random");
    out = out.subspan(n);
  }
  return {};
}

Result<Bytes> RandomBytes(size_t n) {
  Bytes b(n);
  TRY(RandomFill(b));
  return b;
}

Result<std::string> RandomHex(size_t n) {
  auto b = TRY(RandomBytes(n));
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// ---- SHA-256 and HMAC ----

Sha256Digest Sha256(ByteView data) {
  Sha256Hasher h;
  h.Update(data);
  return h.Final();
}

struct Sha256Hasher::Impl {
  MdCtx ctx{EVP_MD_CTX_new()};
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx) fatal("EVP_MD_CTX_new");
  check(EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr), "SHA-256 init");
}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(ByteView data) {
  if (!impl_) fatal("SHA-256 use after move");
  if (data.empty()) return;
  check(EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()), "SHA-256 update");
}

Sha256Digest Sha256Hasher::Final() {
  if (!impl_) fatal("SHA-256 use after move");
  Sha256Digest out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len), "SHA-256 final");
  check(EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr), "SHA-256 init");
  return out;
}

Sha256Digest HmacSha256(ByteView key, ByteView data) {
  Sha256Digest out{};
  size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, ptr(key), key.size(), ptr(data), data.size(),
                 out.data(), out.size(), &len) ||
      len != out.size())
    fatal("HMAC-SHA256");
  return out;
}

// ---- HKDF ----

SecretBytes HkdfSha256Extract(ByteView salt, ByteView ikm) {
  static const uint8_t zeros[Sha256Size] = {};
  ByteView s = salt.empty() ? ByteView(zeros, sizeof zeros) : salt;
  auto prk = HmacSha256(s, ikm);
  SecretBytes out{ByteView(prk)};
  SecureWipe(prk);
  return out;
}

Result<SecretBytes> HkdfSha256Expand(ByteView prk, ByteView info, size_t length) {
  if (length == 0 || length > 255 * Sha256Size) return ErrLength;
  if (prk.size() < Sha256Size) return ErrKeySize;
  std::unique_ptr<EVP_KDF, Freer<EVP_KDF_free>> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return sslError("HKDF fetch");
  std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX_free>> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return sslError("HKDF context");
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(prk.data()), prk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(ptr(info)), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return sslError("HKDF expand");
  return out;
}

Result<SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  if (length == 0 || length > 255 * Sha256Size) return ErrLength;
  SecretBytes prk = HkdfSha256Extract(salt, ikm);
  return HkdfSha256Expand(prk.bytes(), info, length);
}

// ---- Ed25519 ----

Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed) {
  if (seed.size() != Ed25519SeedSize) return ErrKeySize;
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return sslError("Ed25519 key");
  Ed25519KeyPair pair{.Seed = SecretBytes(seed)};
  size_t len = pair.PublicKey.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.PublicKey.data(), &len) != 1 ||
      len != pair.PublicKey.size())
    return sslError("Ed25519 public key");
  return pair;
}

Result<Ed25519KeyPair> Ed25519Generate() {
  SecretBytes seed(Ed25519SeedSize);
  TRY(RandomFill(seed.mutableBytes()));
  return Ed25519FromSeed(seed.bytes());
}

Result<Ed25519Signature> Ed25519Sign(ByteView seed, ByteView message) {
  if (seed.size() != Ed25519SeedSize) return ErrKeySize;
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return sslError("Ed25519 key");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return sslError("Ed25519 context");
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return sslError("Ed25519 sign");
  Ed25519Signature sig{};
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, ptr(message), message.size()) != 1 || len != sig.size())
    return sslError("Ed25519 sign");
  return sig;
}

Error Ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != Ed25519PublicKeySize) return ErrBadPublicKey;
  if (signature.size() != Ed25519SignatureSize) return ErrBadSignature;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!key) return sslError("Ed25519 public key");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return sslError("Ed25519 context");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return sslError("Ed25519 verify");
  int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message), message.size());
  ERR_clear_error();
  return rc == 1 ? Error() : ErrBadSignature;
}

// ---- ECDSA P-256 ----

namespace {

Result<Pkey> p256FromPoint(ByteView point) {
  if (point.size() != P256PointSize || point[0] != 0x04) return ErrBadPublicKey;
  std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  if (!bld) return sslError("P-256 key");
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return sslError("P-256 key");
  std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return sslError("P-256 key");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return sslError("P-256 key");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return ErrBadPublicKey;
  }
  Pkey key(raw);
  // The point must lie on the curve and not be the point at infinity.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return ErrBadPublicKey;
  }
  return key;
}

// r || s to DER; empty on failure.
Bytes rawToDer(ByteView raw) {
  std::unique_ptr<BIGNUM, Freer<BN_free>> r(BN_bin2bn(raw.data(), 32, nullptr));
  std::unique_ptr<BIGNUM, Freer<BN_free>> s(BN_bin2bn(raw.data() + 32, 32, nullptr));
  std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG_free>> sig(ECDSA_SIG_new());
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return {};
  r.release();  // owned by sig now
  s.release();
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return {};
  Bytes der(static_cast<size_t>(len));
  uint8_t* p = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &p) != len) return {};
  return der;
}

}  // namespace

Result<EcP256PublicKey> EcP256PublicKey::FromPoint(ByteView point) {
  TRY(p256FromPoint(point));
  EcP256PublicKey k;
  std::copy(point.begin(), point.end(), k.point_.begin());
  return k;
}

Result<EcP256PublicKey> EcP256PublicKey::FromCoordinates(ByteView x, ByteView y) {
  if (x.size() != P256CoordinateSize || y.size() != P256CoordinateSize) return ErrBadPublicKey;
  std::array<uint8_t, P256PointSize> point{};
  point[0] = 0x04;
  std::copy(x.begin(), x.end(), point.begin() + 1);
  std::copy(y.begin(), y.end(), point.begin() + 1 + P256CoordinateSize);
  return FromPoint(point);
}

Error EcdsaP256Verify(const EcP256PublicKey& key, ByteView message, ByteView signature,
                      EcdsaSignatureFormat format) {
  auto pkey = TRY(p256FromPoint(key.Point()));
  Bytes der;
  ByteView sig = signature;
  if (format == EcdsaSignatureFormat::Raw) {
    if (signature.size() != P256RawSignatureSize) return ErrBadSignature;
    der = rawToDer(signature);
    if (der.empty()) return ErrBadSignature;
    sig = der;
  } else if (signature.empty()) {
    return ErrBadSignature;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return sslError("ECDSA context");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1)
    return sslError("ECDSA verify");
  int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), ptr(message), message.size());
  ERR_clear_error();
  return rc == 1 ? Error() : ErrBadSignature;
}

// ---- X25519 ----

Result<X25519PublicKey> X25519PublicFromPrivate(ByteView privateKey) {
  if (privateKey.size() != X25519KeySize) return ErrKeySize;
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!key) return sslError("X25519 key");
  X25519PublicKey pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return sslError("X25519 public key");
  return pub;
}

Result<SecretBytes> X25519SharedSecret(ByteView privateKey, ByteView peerPublicKey) {
  if (privateKey.size() != X25519KeySize) return ErrKeySize;
  if (peerPublicKey.size() != X25519KeySize) return ErrBadPublicKey;
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
  if (!key || !peer) return sslError("X25519 key");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return sslError("X25519 derive");
  SecretBytes out(X25519KeySize);
  size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    // OpenSSL refuses an all-zero result, which only a low-order peer key gives.
    ERR_clear_error();
    return ErrBadPublicKey;
  }
  static const uint8_t zeros[X25519KeySize] = {};
  if (ConstantTimeEqual(out.bytes(), ByteView(zeros, sizeof zeros))) return ErrBadPublicKey;
  return out;
}

// ---- ChaCha20-Poly1305 ----

namespace {

// Runs the AEAD over in into out (same size); on decryption tag is the
// expected tag, on encryption it receives the tag.
Error chachaRun(bool encrypt, ByteView key, ByteView nonce, ByteView in, ByteView aad, uint8_t* out,
                uint8_t* tag) {
  if (key.size() != ChaChaKeySize) return ErrKeySize;
  if (nonce.size() != ChaChaNonceSize) return ErrNonceSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return sslError("ChaCha20-Poly1305 context");
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  if (init(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return sslError("ChaCha20-Poly1305 init");
  int len = 0;
  for (ByteView a = aad; !a.empty();) {
    size_t n = std::min(a.size(), kChunk);
    if (update(ctx.get(), nullptr, &len, a.data(), static_cast<int>(n)) != 1)
      return sslError("ChaCha20-Poly1305 aad");
    a = a.subspan(n);
  }
  size_t done = 0;
  for (ByteView d = in; !d.empty();) {
    size_t n = std::min(d.size(), kChunk);
    if (update(ctx.get(), out + done, &len, d.data(), static_cast<int>(n)) != 1)
      return sslError("ChaCha20-Poly1305 update");
    done += static_cast<size_t>(len);
    d = d.subspan(n);
  }
  if (!encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(Poly1305TagSize), tag) != 1)
    return sslError("ChaCha20-Poly1305 tag");
  uint8_t final[16];
  int finalLen = 0;
  int rc = encrypt ? EVP_EncryptFinal_ex(ctx.get(), final, &finalLen)
                   : EVP_DecryptFinal_ex(ctx.get(), final, &finalLen);
  if (rc != 1) {
    if (encrypt) return sslError("ChaCha20-Poly1305 final");
    ERR_clear_error();
    return ErrDecrypt;
  }
  if (encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(Poly1305TagSize), tag) != 1)
    return sslError("ChaCha20-Poly1305 tag");
  return {};
}

}  // namespace

Result<Bytes> ChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  Bytes out(plaintext.size() + Poly1305TagSize);
  TRY(chachaRun(true, key, nonce, plaintext, aad, out.data(), out.data() + plaintext.size()));
  return out;
}

Result<Bytes> ChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  if (sealed.size() < Poly1305TagSize) return ErrDecrypt;
  const size_t n = sealed.size() - Poly1305TagSize;
  uint8_t tag[Poly1305TagSize];
  std::copy(sealed.begin() + static_cast<ptrdiff_t>(n), sealed.end(), tag);
  Bytes out(n);
  if (auto err = chachaRun(false, key, nonce, sealed.first(n), aad, out.data(), tag)) {
    // Unauthenticated plaintext never leaves this function.
    SecureWipe(out);
    return err;
  }
  return out;
}

}  // namespace base::crypto
