// Test-side makers for what the product signs and seals: P-256 signing keys
// made per test with their JWKS document, ES256 grant tokens built from any
// header and claims (so malformed ones can be made too), DER-signed MCP
// grant proofs, and machine-token seals for a given token key.
//
//   auto key = testsupport::SigningKey::Generate("k1");
//   jwks->SetBody(testsupport::JWKSDocument({&key}));
//   std::string token = testsupport::MintES256(key, header, claims);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"

namespace testsupport {

class SigningKey {
 public:
  // A fresh P-256 key; aborts the test program when OpenSSL cannot make one.
  static SigningKey Generate(std::string kid);

  const std::string& Kid() const { return kid_; }
  // The coordinates as unpadded base64url.
  std::string X() const;
  std::string Y() const;
  // The 65-byte uncompressed point.
  const std::string& Point() const { return point_; }
  // {"kty":"EC","crv":"P-256","kid":…,"use":"sig","alg":"ES256","x":…,"y":…}
  base::json::Value JWK() const;
  // ECDSA over SHA-256(message): r||s (64 bytes) or ASN.1 DER.
  std::string SignRaw(std::string_view message) const;
  std::string SignDER(std::string_view message) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::string kid_;
  std::string point_;
};

// {"keys":[<JWK of each key>]} in the given order.
std::string JWKSDocument(const std::vector<const SigningKey*>& keys);
// {"keys":[<each value>]}: for entries of any shape.
std::string JWKSOf(const std::vector<base::json::Value>& entries);

// The unpadded base64url of bytes.
std::string B64URL(std::string_view bytes);

// header "." claims "." signature, each unpadded base64url; the header and
// claims are encoded compactly as given, and the signature is r||s over the
// first two segments.
std::string MintES256(const SigningKey& key, const base::json::Value& header, const base::json::Value& claims);
// The same from the exact texts of header and claims.
std::string MintES256Text(const SigningKey& key, std::string_view header, std::string_view claims);
// The usual header: {"alg":"ES256","typ":"ovsg+jwt","kid":<kid>}.
base::json::Value GrantHeader(const SigningKey& key);

// The signed MCP statement: the compact JSON array of the nine texts.
std::string MCPStatement(std::string_view kid, std::string_view expiry, std::string_view owner,
                         std::string_view machine, std::string_view session, std::string_view task,
                         std::string_view run, std::string_view scope);
// kid "." expiry "." base64url(DER signature over statement).
std::string MintMCPProof(const SigningKey& key, std::string_view kid, std::string_view expiry,
                         std::string_view statement);

// A machine token sealed to the X25519 public key tokenPublic, as the
// product does it: {"v":1,"suite":…,"enc":…,"ct":…}.
base::json::Value MakeTokenSeal(base::crypto::ByteView tokenPublic, std::string_view pairingID,
                                std::string_view machineID, std::string_view token);

}  // namespace testsupport
