// A stand-in for the platform's code signer in tests: an anchor key, a leaf
// key certified by it for a team, and codesign::Sign with that leaf, plus a
// fake helper app bundle to sign.
//
//   auto signer = spawn::CodeSigner::Make("TESTTEAM01");
//   ASSERT_FALSE(spawn::MakeHelperBundle(dir.Join("X.app"), signer, {.Identifier = "ai.x.computer-use"}));
//   ov_set_anchor(signer.Anchor().data(), 32);
#pragma once

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "internal/spawn/codesign.h"
#include "testsupport/temp_dir.h"

namespace ostrel::spawn {

class CodeSigner {
 public:
  // A fresh anchor and a leaf for team certified by it.
  static CodeSigner Make(std::string team = "TESTTEAM01") {
    CodeSigner s;
    s.anchor_ = *base::crypto::Ed25519Generate();
    s.leaf_ = *codesign::MakeLeaf(std::move(team), s.anchor_.Seed.bytes());
    return s;
  }
  // The same team and keys, but the leaf certified by another anchor.
  CodeSigner Uncertified() const {
    CodeSigner s;
    s.anchor_ = {.Seed = anchor_.Seed.Clone(), .PublicKey = anchor_.PublicKey};
    auto other = *base::crypto::Ed25519Generate();
    s.leaf_ = {.Team = leaf_.Team,
               .Key = {.Seed = leaf_.Key.Seed.Clone(), .PublicKey = leaf_.Key.PublicKey},
               .Certification = codesign::Certify(other.Seed.bytes(), leaf_.Team, leaf_.Key.PublicKey)};
    return s;
  }

  const base::crypto::Ed25519PublicKey& Anchor() const { return anchor_.PublicKey; }
  const std::string& Team() const { return leaf_.Team; }

  // Writes the signature of the bundle as it is now.
  base::Error Sign(const std::string& bundle, const std::string& identifier,
                   const std::string& executable = "Contents/MacOS/OstrelComputerUse") const {
    return codesign::Sign(bundle, leaf_, identifier, executable);
  }

 private:
  base::crypto::Ed25519KeyPair anchor_;
  codesign::Leaf leaf_;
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
inline base::Error MakeHelperBundle(const std::string& path, const CodeSigner& signer, const HelperBundleOptions& opts) {
  auto write = [](const std::string& file, std::string_view data, mode_t mode) -> base::Error {
    TRY(base::fs::WriteFileAtomic(file, data, {.Mode = mode, .Sync = false}));
    return {};
  };
  TRY(base::fs::MkdirAll(path + "/Contents/MacOS", 0755));
  TRY(base::fs::MkdirAll(path + "/Contents/Resources", 0755));
  TRY(write(path + "/Contents/Info.plist",
            fmt::format("<plist><dict><key>CFBundleIdentifier</key><string>{}</string>"
                        "<key>CFBundleShortVersionString</key><string>{}</string></dict></plist>\n",
                        opts.Identifier, opts.Version),
            0644));
  // A small launcher keeps bundles cheap to copy and hash; it hands its own
  // path on as argument 0, so the program reports the installed path.
  const std::string exe = "#!/bin/bash\nexec -a \"$0\" '" + testsupport::FakeProgram("helper_app") + "' \"$@\"\n";
  TRY(write(path + "/Contents/MacOS/OstrelComputerUse", exe, 0755));
  for (int i = 0; i < opts.Resources; ++i) {
    const std::string dir = fmt::format("{}/Contents/Resources/d{:03}", path, i / 100);
    if (i % 100 == 0) TRY(base::fs::MkdirAll(dir, 0755));
    TRY(write(fmt::format("{}/r{:05}.txt", dir, i), fmt::format("resource {} of {}\n", i, opts.Version), 0644));
  }
  std::error_code ec;
  std::filesystem::create_symlink("d000", path + "/Contents/Resources/current", ec);
  if (ec) return base::New("helper bundle: " + ec.message());
  if (opts.Sign) TRY(signer.Sign(path, opts.Identifier));
  return {};
}

}  // namespace ostrel::spawn
