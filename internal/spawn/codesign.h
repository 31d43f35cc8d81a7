// Static code-signature checks of an app bundle on disk, and its code hash.
//
// This platform has no code signatures of its own, so a bundle carries a
// signature of ours in "Contents/_CodeSignature":
//
//   manifest   the signed text, one field per line:
//                ostrel-code-manifest 1
//                identifier <bundle identifier>
//                team <ten upper-case letters or digits>
//                executable <path of the main executable in the bundle>
//                entry <file|dir|link> <mode, octal> <sha256 hex, or -> <path>
//                ...
//              one entry for every file, folder and link below the bundle
//              folder (the _CodeSignature folder and its two files aside),
//              sorted by path bytes; a file's digest is of its content, a
//              link's of its target text, a folder has "-"; the mode is the
//              permission bits (st_mode & 07777).
//   signature  ostrel-code-signature 1
//              leaf-team <team>
//              leaf-key <Ed25519 public key, hex>
//              leaf-certification <anchor's Ed25519 signature of the leaf certificate, hex>
//              signature <leaf's Ed25519 signature of the manifest's bytes, hex>
//
// The leaf certificate is the text "ostrel-leaf-certificate 1\nteam <team>\nkey <hex>\n".
// The anchor key is the build's (OSTREL_CODESIGN_ANCHOR, hex) or the one a
// test sets; a build without one accepts no anchored requirement.
//
// Requirements understood (the two forms the helper installer builds):
//   identifier "<id>"
//   anchor apple generic and identifier "<id>" and certificate leaf[subject.OU] = "<team>"
// The anchored form needs the leaf to be certified by the anchor and to name
// the team; the plain form needs only a valid signature with that identifier.
//
// A full check also re-hashes every entry and refuses any entry that is not
// in the manifest; a quick check verifies the manifest's signature and the
// main executable only. The code hash is the first 20 bytes of the SHA-256
// of the manifest's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/error.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of ov_check: 0 valid, -1 the bundle or the requirement cannot be
// read, else one of these.
#define OV_CS_UNSIGNED 1        // no manifest or no signature
#define OV_CS_MALFORMED 2       // manifest or signature not in the format
#define OV_CS_BAD_SIGNATURE 3   // the leaf's signature does not verify
#define OV_CS_IDENTIFIER 4      // another identifier
#define OV_CS_ANCHOR 5          // no anchor, or the leaf is not certified by it
#define OV_CS_TEAM 6            // another team
#define OV_CS_MODIFIED 7        // an entry's type, mode or content changed
#define OV_CS_MISSING 8         // an entry of the manifest is gone
#define OV_CS_ADDED 9           // an entry that the manifest does not list
#define OV_CS_MAIN_EXECUTABLE 10  // the main executable is missing or changed

// Checks the bundle folder at path (never followed when it is a link)
// against the requirement text; full non-zero re-hashes every entry.
int ov_check(const char* path, const char* requirement, int full);
// The 20-byte code hash of the bundle's signed manifest: 0, or -1 when the
// bundle carries no readable signature.
int ov_cdhash(const char* path, unsigned char out[20]);
// Sets the anchor key (32 bytes); NULL or a wrong length clears it.
void ov_set_anchor(const unsigned char* key, size_t len);

#ifdef __cplusplus
}
#endif

namespace ostrel::spawn::codesign {

inline constexpr std::string_view ManifestPath = "Contents/_CodeSignature/manifest";
inline constexpr std::string_view SignaturePath = "Contents/_CodeSignature/signature";

// One entry met by WalkTree: its path relative to the root ("" for the
// root itself), the folder descriptor holding it, its name there and its
// status (not followed).
struct TreeEntry {
  std::string_view Rel;
  int DirFd = -1;
  const char* Name = nullptr;
  const struct stat* St = nullptr;
};

// Walks the folder at root in lexical order, the folder itself first,
// without following links (the root included). fn returning an error stops
// the walk with it.
base::Error WalkTree(const std::string& root, const std::function<base::Error(const TreeEntry&)>& fn);

// What a signature vouches for, as read by the check that accepted it.
struct SignedManifest {
  std::string Identifier, Team, Executable;
  // Path in the bundle to the SHA-256 (hex) of a file's content.
  std::map<std::string, std::string, std::less<>> FileDigests;
};
// Checks the bundle as ov_check does and, when it passes (0), fills out
// with the manifest that same check verified, so a caller comparing a file
// against it never reads a second, unchecked copy.
int CheckManifest(const std::string& path, std::string_view requirement, bool full, SignedManifest& out);

// Opens rel beneath the folder descriptor, following no link on the way.
int OpenBeneath(int rootFd, std::string_view rel, int flags);

// The key that signs bundles for a team, with an anchor's certification of
// its certificate ("ostrel-leaf-certificate 1\nteam <team>\nkey <hex>\n").
struct Leaf {
  std::string Team;
  base::crypto::Ed25519KeyPair Key;
  base::crypto::Ed25519Signature Certification{};
};
// A fresh leaf for team (ten upper-case letters or digits) certified by the
// anchor whose 32-byte seed is given.
base::Result<Leaf> MakeLeaf(std::string team, base::crypto::ByteView anchorSeed);
// The anchor's certification of a leaf key for team.
base::crypto::Ed25519Signature Certify(base::crypto::ByteView anchorSeed, std::string_view team,
                                       const base::crypto::Ed25519PublicKey& key);

// Writes the signature of the bundle as it is now: every entry below it (the
// signature folder aside) goes into the manifest, which names identifier
// and the main executable (a path inside the bundle).
base::Error Sign(const std::string& bundle, const Leaf& leaf, const std::string& identifier,
                 const std::string& executable);

}  // namespace ostrel::spawn::codesign
