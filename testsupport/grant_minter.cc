#include "testsupport/grant_minter.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"

namespace testsupport {

namespace {

[[noreturn]] void minterFail(const char* what) {
  std::fprintf(stderr, "grant minter: %s\n", what);
  std::abort();
}

}  // namespace

struct SigningKey::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

SigningKey SigningKey::Generate(std::string kid) {
  SigningKey k;
  k.impl_ = std::make_shared<Impl>();
  k.impl_->pkey = EVP_EC_gen("P-256");
  if (!k.impl_->pkey) minterFail("key generation failed");
  unsigned char buf[128];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(k.impl_->pkey, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &n) != 1 || n != 65 ||
      buf[0] != 4) {
    minterFail("public key export failed");
  }
  k.point_.assign(reinterpret_cast<const char*>(buf), n);
  k.kid_ = std::move(kid);
  return k;
}

std::string SigningKey::X() const { return B64URL(std::string_view(point_).substr(1, 32)); }
std::string SigningKey::Y() const { return B64URL(std::string_view(point_).substr(33, 32)); }

base::json::Value SigningKey::JWK() const {
  base::json::Value v = base::json::Value::object();
  v["kty"] = "EC";
  v["crv"] = "P-256";
  v["kid"] = kid_;
  v["use"] = "sig";
  v["alg"] = "ES256";
  v["x"] = X();
  v["y"] = Y();
  return v;
}

std::string SigningKey::SignDER(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md || EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, impl_->pkey) != 1) minterFail("sign init failed");
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  if (EVP_DigestSign(md, nullptr, &len, data, message.size()) != 1) minterFail("sign failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, data, message.size()) != 1) {
    minterFail("sign failed");
  }
  EVP_MD_CTX_free(md);
  sig.resize(len);
  return sig;
}

std::string SigningKey::SignRaw(std::string_view message) const {
  std::string der = SignDER(message);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) minterFail("signature decode failed");
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, 32) != 32 || BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + 32, 32) != 32) {
    minterFail("signature encode failed");
  }
  ECDSA_SIG_free(sig);
  return raw;
}

std::string B64URL(std::string_view bytes) { return base::Base64Encode(bytes, base::Base64Encoding::RawURL); }

std::string JWKSOf(const std::vector<base::json::Value>& entries) {
  base::json::Value doc = base::json::Value::object();
  doc["keys"] = base::json::Value::array();
  for (const auto& e : entries) doc["keys"].push_back(e);
  return base::json::Encode(doc).value();
}

std::string JWKSDocument(const std::vector<const SigningKey*>& keys) {
  std::vector<base::json::Value> entries;
  for (const SigningKey* k : keys) entries.push_back(k->JWK());
  return JWKSOf(entries);
}

std::string MintES256Text(const SigningKey& key, std::string_view header, std::string_view claims) {
  std::string signing = B64URL(header) + "." + B64URL(claims);
  return signing + "." + B64URL(key.SignRaw(signing));
}

std::string MintES256(const SigningKey& key, const base::json::Value& header, const base::json::Value& claims) {
  return MintES256Text(key, base::json::Encode(header).value(), base::json::Encode(claims).value());
}

base::json::Value GrantHeader(const SigningKey& key) {
  base::json::Value h = base::json::Value::object();
  h["alg"] = "ES256";
  h["typ"] = "ovsg+jwt";
  h["kid"] = key.Kid();
  return h;
}

std::string MCPStatement(std::string_view kid, std::string_view expiry, std::string_view owner,
                         std::string_view machine, std::string_view session, std::string_view task,
                         std::string_view run, std::string_view scope) {
  base::json::Value a = base::json::Value::array();
  for (std::string_view s : {std::string_view("ostrel.local-mcp.v1"), kid, expiry, owner, machine, session, task, run,
                             scope}) {
    a.push_back(std::string(s));
  }
  return base::json::Encode(a).value();
}

std::string MintMCPProof(const SigningKey& key, std::string_view kid, std::string_view expiry,
                         std::string_view statement) {
  return std::string(kid) + "." + std::string(expiry) + "." + B64URL(key.SignDER(statement));
}

base::json::Value MakeTokenSeal(base::crypto::ByteView tokenPublic, std::string_view pairingID,
                                std::string_view machineID, std::string_view token) {
  namespace crypto = base::crypto;
  auto eph = crypto::RandomBytes(crypto::X25519KeySize);
  if (!eph) minterFail("random failed");
  auto ephPublic = crypto::X25519PublicFromPrivate(*eph);
  auto shared = crypto::X25519SharedSecret(*eph, tokenPublic);
  if (!ephPublic || !shared) minterFail("key agreement failed");
  std::string info = "ostrel-machine-token-v1\n" + std::string(pairingID) + "\n" + std::string(machineID);
  auto key = crypto::HkdfSha256(shared->bytes(), {}, crypto::AsBytes(info), 32);
  if (!key) minterFail("key derivation failed");
  const std::array<uint8_t, crypto::ChaChaNonceSize> nonce{};
  std::string aad = std::string(pairingID) + "|" + std::string(machineID);
  auto ct = crypto::ChaCha20Poly1305Seal(key->bytes(), nonce, crypto::AsBytes(token), crypto::AsBytes(aad));
  if (!ct) minterFail("seal failed");
  base::json::Value v = base::json::Value::object();
  v["v"] = 1;
  v["suite"] = "X25519-HKDF-SHA256-CHACHA20POLY1305-v1";
  v["enc"] = base::Base64Encode(crypto::ByteView(*ephPublic), base::Base64Encoding::Std);
  v["ct"] = base::Base64Encode(crypto::ByteView(*ct), base::Base64Encoding::Std);
  return v;
}

}  // namespace testsupport
