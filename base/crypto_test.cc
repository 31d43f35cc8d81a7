#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <sstream>

namespace base::crypto {
namespace {

Bytes Hex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  return out;
}

std::string ToHex(ByteView b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(ToHex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToHex(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, IncrementalMatchesOneShotAndResets) {
  const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256Hasher h;
  for (char c : msg) h.Update(std::string_view(&c, 1));
  EXPECT_EQ(h.Final(), Sha256(msg));
  // After Final the hasher starts over.
  h.Update("abc");
  EXPECT_EQ(ToHex(h.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Rfc4231) {
  Bytes key1(20, 0x0b);
  EXPECT_EQ(ToHex(HmacSha256(key1, AsBytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(ToHex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Empty key and message are valid inputs.
  EXPECT_EQ(ToHex(HmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hkdf, Rfc5869Case1) {
  Bytes ikm(22, 0x0b);
  Bytes salt = Hex("000102030405060708090a0b0c");
  Bytes info = Hex("f0f1f2f3f4f5f6f7f8f9");
  SecretBytes prk = HkdfSha256Extract(salt, ikm);
  EXPECT_EQ(ToHex(prk.bytes()), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  const std::string okm =
      "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";
  auto expanded = HkdfSha256Expand(prk.bytes(), info, 42);
  ASSERT_TRUE(expanded) << expanded.error().message();
  EXPECT_EQ(ToHex(expanded->bytes()), okm);
  auto whole = HkdfSha256(ikm, salt, info, 42);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(ToHex(whole->bytes()), okm);
}

TEST(Hkdf, EmptySaltIsZerosAndLimitsHold) {
  Bytes ikm(22, 0x0b);
  Bytes zeros(32, 0);
  EXPECT_EQ(HkdfSha256Extract({}, ikm), HkdfSha256Extract(zeros, ikm));

  Bytes prk(32, 1);
  EXPECT_TRUE(Is(HkdfSha256Expand(prk, {}, 0).error(), ErrLength));
  EXPECT_TRUE(Is(HkdfSha256Expand(prk, {}, 255 * 32 + 1).error(), ErrLength));
  EXPECT_TRUE(HkdfSha256Expand(prk, {}, 255 * 32));
  EXPECT_TRUE(Is(HkdfSha256Expand(Bytes(31, 1), {}, 16).error(), ErrKeySize));
}

TEST(Ed25519, Rfc8032Test1) {
  Bytes seed = Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pair = Ed25519FromSeed(seed);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(ToHex(pair->PublicKey), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = Ed25519Sign(seed, {});
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(ToHex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_FALSE(Ed25519Verify(pair->PublicKey, {}, *sig));
}

TEST(Ed25519, RefusesTamperingAndBadSizes) {
  auto pair = Ed25519Generate();
  ASSERT_TRUE(pair) << pair.error().message();
  auto msg = AsBytes("grant 42");
  auto sig = Ed25519Sign(pair->Seed.bytes(), msg);
  ASSERT_TRUE(sig);
  EXPECT_FALSE(Ed25519Verify(pair->PublicKey, msg, *sig));

  EXPECT_TRUE(Is(Ed25519Verify(pair->PublicKey, AsBytes("grant 43"), *sig), ErrBadSignature));
  auto bad = *sig;
  bad[10] ^= 1;
  EXPECT_TRUE(Is(Ed25519Verify(pair->PublicKey, msg, bad), ErrBadSignature));
  EXPECT_TRUE(Is(Ed25519Verify(pair->PublicKey, msg, ByteView(*sig).first(63)), ErrBadSignature));
  EXPECT_TRUE(Is(Ed25519Verify(ByteView(pair->PublicKey).first(31), msg, *sig), ErrBadPublicKey));
  auto other = Ed25519Generate();
  ASSERT_TRUE(other);
  EXPECT_TRUE(Is(Ed25519Verify(other->PublicKey, msg, *sig), ErrBadSignature));
  EXPECT_TRUE(Is(Ed25519FromSeed(Bytes(31)).error(), ErrKeySize));
  EXPECT_TRUE(Is(Ed25519Sign(Bytes(33), msg).error(), ErrKeySize));
}

// Signs with OpenSSL directly, standing in for a remote signer.
class EcdsaP256 : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(key_, nullptr);
    point_.resize(P256PointSize);
    size_t len = 0;
    ASSERT_EQ(
        EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, point_.data(), point_.size(), &len),
        1);
    ASSERT_EQ(len, P256PointSize);
  }
  void TearDown() override { EVP_PKEY_free(key_); }

  Bytes SignDer(ByteView msg) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()), 1);
    Bytes der(len);
    EXPECT_EQ(EVP_DigestSign(ctx, der.data(), &len, msg.data(), msg.size()), 1);
    der.resize(len);
    EVP_MD_CTX_free(ctx);
    return der;
  }

  static Bytes DerToRaw(ByteView der) {
    const uint8_t* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    Bytes raw(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
  }

  EVP_PKEY* key_ = nullptr;
  Bytes point_;
};

TEST_F(EcdsaP256, VerifiesBothEncodingsAndRefusesTampering) {
  auto msg = AsBytes("header.payload");
  Bytes der = SignDer(msg);
  Bytes raw = DerToRaw(der);

  auto fromPoint = EcP256PublicKey::FromPoint(point_);
  ASSERT_TRUE(fromPoint) << fromPoint.error().message();
  auto fromJwk =
      EcP256PublicKey::FromCoordinates(ByteView(point_).subspan(1, 32), ByteView(point_).subspan(33, 32));
  ASSERT_TRUE(fromJwk) << fromJwk.error().message();

  for (const auto* key : {&*fromPoint, &*fromJwk}) {
    EXPECT_FALSE(EcdsaP256Verify(*key, msg, der, EcdsaSignatureFormat::Der));
    EXPECT_FALSE(EcdsaP256Verify(*key, msg, raw, EcdsaSignatureFormat::Raw));
    auto other = AsBytes("header.payloaD");
    EXPECT_TRUE(Is(EcdsaP256Verify(*key, other, der, EcdsaSignatureFormat::Der), ErrBadSignature));
    EXPECT_TRUE(Is(EcdsaP256Verify(*key, other, raw, EcdsaSignatureFormat::Raw), ErrBadSignature));
  }

  // Wrong encoding, truncated and altered signatures.
  const auto& key = *fromPoint;
  EXPECT_TRUE(Is(EcdsaP256Verify(key, msg, raw, EcdsaSignatureFormat::Der), ErrBadSignature));
  EXPECT_TRUE(Is(EcdsaP256Verify(key, msg, der, EcdsaSignatureFormat::Raw), ErrBadSignature));
  EXPECT_TRUE(
      Is(EcdsaP256Verify(key, msg, ByteView(raw).first(63), EcdsaSignatureFormat::Raw), ErrBadSignature));
  EXPECT_TRUE(Is(EcdsaP256Verify(key, msg, {}, EcdsaSignatureFormat::Der), ErrBadSignature));
  Bytes flipped = raw;
  flipped[40] ^= 0x80;
  EXPECT_TRUE(Is(EcdsaP256Verify(key, msg, flipped, EcdsaSignatureFormat::Raw), ErrBadSignature));
  EXPECT_TRUE(Is(EcdsaP256Verify(key, msg, Bytes(64, 0), EcdsaSignatureFormat::Raw), ErrBadSignature));
}

TEST_F(EcdsaP256, RefusesMalformedKeys) {
  Bytes offCurve = point_;
  offCurve[64] ^= 1;
  Bytes compressedTag = point_;
  compressedTag[0] = 0x02;
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"off curve", offCurve},
      {"not uncompressed", compressedTag},
      {"short", Bytes(point_.begin(), point_.end() - 1)},
      {"empty", {}},
      {"all zero", Bytes(65, 0)},
  };
  for (const auto& [name, point] : cases) {
    EXPECT_TRUE(Is(EcP256PublicKey::FromPoint(point).error(), ErrBadPublicKey)) << name;
  }
  EXPECT_TRUE(Is(EcP256PublicKey::FromCoordinates(Bytes(31), Bytes(32)).error(), ErrBadPublicKey));
}

TEST(X25519, Rfc7748) {
  Bytes alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alicePub = X25519PublicFromPrivate(alice);
  auto bobPub = X25519PublicFromPrivate(bob);
  ASSERT_TRUE(alicePub && bobPub);
  EXPECT_EQ(ToHex(*alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(*bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  auto k1 = X25519SharedSecret(alice, *bobPub);
  auto k2 = X25519SharedSecret(bob, *alicePub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(ToHex(k1->bytes()), shared);
  EXPECT_EQ(ToHex(k2->bytes()), shared);
}

TEST(X25519, RefusesLowOrderPeerAndBadSizes) {
  Bytes priv(32, 7);
  EXPECT_TRUE(Is(X25519SharedSecret(priv, Bytes(32, 0)).error(), ErrBadPublicKey));
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_TRUE(Is(X25519SharedSecret(priv, one).error(), ErrBadPublicKey));
  EXPECT_TRUE(Is(X25519SharedSecret(priv, Bytes(31, 9)).error(), ErrBadPublicKey));
  EXPECT_TRUE(Is(X25519SharedSecret(Bytes(31), Bytes(32, 9)).error(), ErrKeySize));
  EXPECT_TRUE(Is(X25519PublicFromPrivate(Bytes(33)).error(), ErrKeySize));
}

TEST(ChaCha20Poly1305, Rfc8439Section282) {
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  Bytes aad = Hex("50515253c0c1c2c3c4c5c6c7");
  Bytes key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = Hex("070000004041424344454647");
  auto sealed = ChaCha20Poly1305Seal(key, nonce, AsBytes(plaintext), aad);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(ToHex(*sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
            "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  auto opened = ChaCha20Poly1305Open(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(ToString(*opened), plaintext);
}

TEST(ChaCha20Poly1305, RefusesTamperingAndBadSizes) {
  Bytes key(32, 3), nonce(12, 4), aad = Hex("0102");
  auto sealed = ChaCha20Poly1305Seal(key, nonce, AsBytes("secret"), aad);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 6 + Poly1305TagSize);

  struct Case {
    const char* name;
    Bytes key, nonce, sealed, aad;
  };
  Bytes badCipher = *sealed, badTag = *sealed;
  badCipher[0] ^= 1;
  badTag.back() ^= 1;
  Bytes otherKey = key;
  otherKey[0] ^= 1;
  const Case cases[] = {
      {"ciphertext", key, nonce, badCipher, aad}, {"tag", key, nonce, badTag, aad},
      {"aad", key, nonce, *sealed, Hex("0103")},  {"missing aad", key, nonce, *sealed, {}},
      {"key", otherKey, nonce, *sealed, aad},     {"shorter than a tag", key, nonce, Bytes(15), aad},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Is(ChaCha20Poly1305Open(c.key, c.nonce, c.sealed, c.aad).error(), ErrDecrypt)) << c.name;
  }
  EXPECT_TRUE(Is(ChaCha20Poly1305Seal(Bytes(16), nonce, {}, {}).error(), ErrKeySize));
  EXPECT_TRUE(Is(ChaCha20Poly1305Seal(key, Bytes(8), {}, {}).error(), ErrNonceSize));
  EXPECT_TRUE(Is(ChaCha20Poly1305Open(key, Bytes(24), *sealed, aad).error(), ErrNonceSize));

  // An empty message still carries a tag that authenticates the AAD.
  auto empty = ChaCha20Poly1305Seal(key, nonce, {}, aad);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), Poly1305TagSize);
  auto back = ChaCha20Poly1305Open(key, nonce, *empty, aad);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(Random, FillsAndDiffers) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto h = RandomHex(6);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 12u);
  EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(RandomBytes(0));
}

TEST(ConstantTimeEqual, Cases) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(SecretBytes, NeverPrintsAndWipes) {
  std::string source = "hunter2";
  SecretBytes s(std::move(source));
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(s.Reveal(), "hunter2");
  EXPECT_EQ(fmt::format("{}", s), "[secret 7 bytes]");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[secret 7 bytes]");

  SecretBytes moved = std::move(s);
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
  EXPECT_EQ(moved.Reveal(), "hunter2");
  SecretBytes copy = moved.Clone();
  EXPECT_TRUE(copy == moved);
  moved.Wipe();
  EXPECT_TRUE(moved.empty());
  EXPECT_FALSE(copy == moved);

  // SecureWipe clears the whole capacity, also bytes beyond the current size.
  Bytes raw = {1, 2, 3, 4};
  const uint8_t* p = raw.data();
  raw.resize(2);
  SecureWipe(raw);
  EXPECT_TRUE(raw.empty());
  ASSERT_EQ(raw.data(), p);  // clear keeps the buffer, so it can be inspected
  EXPECT_EQ(Bytes(p, p + 4), Bytes(4, 0));
}

}  // namespace
}  // namespace base::crypto
