#include "testsupport/code_signer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

namespace {

namespace fsys = std::filesystem;
namespace crypto = base::crypto;

std::string certificate(const std::string& team, const crypto::Ed25519PublicKey& key) {
  return "ostrel-leaf-certificate 1\nteam " + team + "\nkey " + base::HexEncode(base::ByteSpan(key)) + "\n";
}

std::string hexDigest(std::string_view data) {
  auto d = crypto::Sha256(data);
  return base::HexEncode(base::ByteSpan(d));
}

base::Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  TRY(base::fs::WriteFileAtomic(path, data, {.Mode = mode, .Sync = false}));
  return {};
}

}  // namespace

CodeSigner CodeSigner::Make(std::string team) {
  CodeSigner s;
  s.team_ = std::move(team);
  s.anchor_ = *crypto::Ed25519Generate();
  s.leaf_ = *crypto::Ed25519Generate();
  s.certification_ = *crypto::Ed25519Sign(s.anchor_.Seed.bytes(), crypto::AsBytes(certificate(s.team_, s.leaf_.PublicKey)));
  return s;
}

CodeSigner CodeSigner::Uncertified() const {
  CodeSigner s;
  s.team_ = team_;
  s.anchor_ = {.Seed = anchor_.Seed.Clone(), .PublicKey = anchor_.PublicKey};
  s.leaf_ = {.Seed = leaf_.Seed.Clone(), .PublicKey = leaf_.PublicKey};
  auto other = *crypto::Ed25519Generate();
  s.certification_ = *crypto::Ed25519Sign(other.Seed.bytes(), crypto::AsBytes(certificate(team_, leaf_.PublicKey)));
  return s;
}

base::Error CodeSigner::Sign(const std::string& bundle, const std::string& identifier,
                             const std::string& executable) const {
  struct Item {
    std::string rel, line;
  };
  std::vector<Item> items;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(bundle, ec); !ec && it != fsys::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(bundle).string();
    if (rel == "Contents/_CodeSignature" || rel.starts_with("Contents/_CodeSignature/")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return base::LastErrno();
    std::string type, sha = "-";
    if (S_ISDIR(st.st_mode)) {
      type = "dir";
    } else if (S_ISREG(st.st_mode)) {
      type = "file";
      sha = hexDigest(TRY(base::fs::ReadFileNoFollow(it->path(), 1 << 30)));
    } else if (S_ISLNK(st.st_mode)) {
      type = "link";
      sha = hexDigest(fsys::read_symlink(it->path()).string());
    } else {
      return base::New("code signer: unsupported file type at " + rel);
    }
    items.push_back({rel, fmt::format("entry {} {:o} {} {}\n", type, st.st_mode & 07777, sha, rel)});
  }
  if (ec) return base::New("code signer: " + ec.message());
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.rel < b.rel; });
  std::string manifest = "ostrel-code-manifest 1\nidentifier " + identifier + "\nteam " + team_ + "\nexecutable " +
                         executable + "\n";
  for (const auto& i : items) manifest += i.line;
  auto sig = TRY(crypto::Ed25519Sign(leaf_.Seed.bytes(), crypto::AsBytes(manifest)));
  std::string signature = "ostrel-code-signature 1\nleaf-team " + team_ + "\nleaf-key " +
                          base::HexEncode(base::ByteSpan(leaf_.PublicKey)) + "\nleaf-certification " +
                          base::HexEncode(base::ByteSpan(certification_)) + "\nsignature " +
                          base::HexEncode(base::ByteSpan(sig)) + "\n";
  const std::string dir = bundle + "/Contents/_CodeSignature";
  TRY(base::fs::MkdirAll(dir, 0755));
  TRY(writeFile(dir + "/manifest", manifest, 0644));
  TRY(writeFile(dir + "/signature", signature, 0644));
  return {};
}

base::Error MakeHelperBundle(const std::string& path, const CodeSigner& signer, const HelperBundleOptions& opts) {
  TRY(base::fs::MkdirAll(path + "/Contents/MacOS", 0755));
  TRY(base::fs::MkdirAll(path + "/Contents/Resources", 0755));
  TRY(writeFile(path + "/Contents/Info.plist",
                fmt::format("<plist><dict><key>CFBundleIdentifier</key><string>{}</string>"
                            "<key>CFBundleShortVersionString</key><string>{}</string></dict></plist>\n",
                            opts.Identifier, opts.Version),
                0644));
  // A small launcher keeps bundles cheap to copy and hash; it hands its own
  // path on as argument 0, so the program reports the installed path.
  const std::string exe = "#!/bin/bash\nexec -a \"$0\" '" + FakeProgram("helper_app") + "' \"$@\"\n";
  TRY(writeFile(path + "/Contents/MacOS/OstrelComputerUse", exe, 0755));
  for (int i = 0; i < opts.Resources; ++i) {
    const std::string dir = fmt::format("{}/Contents/Resources/d{:03}", path, i / 100);
    if (i % 100 == 0) TRY(base::fs::MkdirAll(dir, 0755));
    TRY(writeFile(fmt::format("{}/r{:05}.txt", dir, i), fmt::format("resource {} of {}\n", i, opts.Version), 0644));
  }
  std::error_code ec;
  fsys::create_symlink("d000", path + "/Contents/Resources/current", ec);
  if (ec) return base::New("helper bundle: " + ec.message());
  if (opts.Sign) TRY(signer.Sign(path, opts.Identifier));
  return {};
}

}  // namespace testsupport
