// Pinned releases of the outside coding-agent programs: per version, the
// SHA-256 of each platform's binary. The production tables are
// StartupTables().ClaudeCLIPins and .CodexPins (tables.h); the adapters take
// a table as an option, so tests pin the fakes they run.
//
//   Pin p{.Version = "2.1.318", .SHA256 = {{"linux/amd64", digest}}};
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace qevexecutor {

// The digest a pin carries when the build gives none: not a hex digest, so
// no computed digest ever equals it and every check against it fails.
inline constexpr std::string_view UnknownPinDigest = "unknown";

// One pinned release: its version and, per platform ("darwin/arm64", ...),
// the expected SHA-256 of its binary in lower-case hex.
struct Pin {
  std::string Version;
  std::map<std::string, std::string, std::less<>> SHA256;
};

}  // namespace qevexecutor
