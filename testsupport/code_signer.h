// A stand-in for the platform's code signer: an anchor key, a leaf key
// certified by it for a team, and the signature files a bundle carries
// (Contents/_CodeSignature/manifest and signature; internal/spawn/codesign.h
// describes the format), plus a fake helper app bundle to sign.
//
//   auto signer = testsupport::CodeSigner::Make("TESTTEAM01");
//   ASSERT_FALSE(testsupport::MakeHelperBundle(dir.Join("X.app"), signer, {.Identifier = "ai.x.computer-use"}));
//   ov_set_anchor(signer.Anchor().data(), 32);
#pragma once

#include <string>

#include "base/crypto.h"
#include "base/error.h"

namespace testsupport {

class CodeSigner {
 public:
  // A fresh anchor and a leaf for team certified by it.
  static CodeSigner Make(std::string team = "TESTTEAM01");
  // The same team and keys, but the leaf certified by another anchor.
  CodeSigner Uncertified() const;

  const base::crypto::Ed25519PublicKey& Anchor() const { return anchor_.PublicKey; }
  const std::string& Team() const { return team_; }

  // Writes the signature of the bundle as it is now: every entry below it
  // (the signature folder aside) goes into the manifest.
  base::Error Sign(const std::string& bundle, const std::string& identifier,
                   const std::string& executable = "Contents/MacOS/OstrelComputerUse") const;

 private:
  std::string team_;
  base::crypto::Ed25519KeyPair anchor_;
  base::crypto::Ed25519KeyPair leaf_;
  base::crypto::Ed25519Signature certification_{};
};

struct HelperBundleOptions {
  std::string Identifier;
  std::string Version = "1.0";     // in Info.plist, so versions differ in code hash
  int Resources = 3;               // files under Contents/Resources (spread over folders of 100)
  bool Sign = true;
};

// Builds a helper app bundle at path: Contents/Info.plist, the fake helper
// program (testbin/helper_app, which prints its arguments and environment as
// JSON), started by a small script at Contents/MacOS/OstrelComputerUse, resource files, a link
// Contents/Resources/current -> data, and signs it.
base::Error MakeHelperBundle(const std::string& path, const CodeSigner& signer, const HelperBundleOptions& opts);

}  // namespace testsupport
