// ostrel-helper-bundle: lays out the computer-use helper app where this
// build's program looks for it, <folder>/<helper app>, and signs it.
//
//   ostrel-helper-bundle <helper executable> <folder> <team> [<anchor seed file>]
//
// The app gets Contents/Info.plist (the helper's bundle identifier and the
// command-line program's identifier), the executable and Contents/Resources.
// The signing leaf is made fresh for every run; it is certified by the
// anchor whose seed (64 hex digits) the file holds, or, without one, by a
// throwaway key, which only an unanchored requirement accepts.
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "internal/brand/brand.h"
#include "internal/spawn/codesign.h"
#include "internal/spawn/helper.h"

namespace {

namespace fsys = std::filesystem;
using namespace ostrel;

std::string xmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

base::Error layOut(const std::string& exe, const std::string& folder, const std::string& team,
                   const std::string& seedFile) {
  const std::string app = folder + "/" + spawn::HelperApp();
  const std::string staging = app + ".new";
  std::error_code ec;
  fsys::remove_all(staging, ec);
  TRY(base::fs::MkdirAll(staging + "/Contents/MacOS", 0755));
  TRY(base::fs::MkdirAll(staging + "/Contents/Resources", 0755));
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleExecutable</key>\n\t<string>" + std::string(spawn::HelperExecutable) + "</string>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>" + xmlText(spawn::HelperBundleID()) + "</string>\n"
      "\t<key>CFBundleName</key>\n\t<string>" + xmlText(brand::ComputerUseName()) + "</string>\n"
      "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
      "\t<key>OstrelLocalCLIIdentifier</key>\n\t<string>" + xmlText(brand::CLIIdentifier()) + "</string>\n"
      "</dict>\n</plist>\n";
  TRY(base::fs::WriteFileAtomic(staging + "/Contents/Info.plist", plist, {.Mode = 0644, .Sync = false}));
  const std::string dst = staging + "/Contents/MacOS/" + std::string(spawn::HelperExecutable);
  fsys::copy_file(exe, dst, fsys::copy_options::overwrite_existing, ec);
  if (ec) return base::New("copy " + exe + ": " + ec.message());
  fsys::permissions(dst, fsys::perms(0755), ec);
  if (ec) return base::New("chmod " + dst + ": " + ec.message());

  base::crypto::Ed25519KeyPair anchor;
  if (!seedFile.empty()) {
    std::string hex = TRY(base::fs::ReadFile(seedFile, 4096));
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
    auto seed = base::HexDecode(hex);
    if (!seed) return base::New("anchor seed: not hex");
    anchor = TRY(base::crypto::Ed25519FromSeed(base::crypto::AsBytes(*seed)));
  } else {
    anchor = TRY(base::crypto::Ed25519Generate());
  }
  auto leaf = TRY(spawn::codesign::MakeLeaf(team, anchor.Seed.bytes()));
  TRY(spawn::codesign::Sign(staging, leaf, spawn::HelperBundleID(),
                            "Contents/MacOS/" + std::string(spawn::HelperExecutable)));
  fsys::remove_all(app, ec);
  fsys::rename(staging, app, ec);
  if (ec) return base::New("rename " + staging + ": " + ec.message());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: ostrel-helper-bundle <helper executable> <folder> <team> [<anchor seed file>]\n");
    return 2;
  }
  if (base::Error err = layOut(argv[1], argv[2], argv[3], argc == 5 ? argv[4] : "")) {
    std::fprintf(stderr, "ostrel-helper-bundle: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
