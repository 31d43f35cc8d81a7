// Whether the process that started the helper is the signed command-line
// program of this helper's own team. The signatures are those of the
// bundles on disk (internal/spawn/codesign.h); the parent's program is the
// file its process runs, opened once through /proc and hashed, so a file
// swapped after the check or a process that changed its parent meanwhile
// does not pass.
//
//   cuhelper::ParentCheck pc{.BundlePath = app.Path, .BundleID = app.Identifier,
//                            .CLIIdentifier = app.InfoString("OstrelLocalCLIIdentifier")};
//   if (cuhelper::SignedTeam(pc)) { ... a signed build: the parent must pass ... }
//   bool ok = cuhelper::BrowserRelayParentIsLocal(pc);
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cuhelper {

struct ParentCheck {
  std::string BundlePath;     // the helper's ".app" folder; "" outside a bundle
  std::string BundleID;       // the helper's bundle identifier
  std::string CLIIdentifier;  // the Info.plist value of OstrelLocalCLIIdentifier, unchecked
  std::function<pid_t()> ParentPID;  // getppid when unset
};

// The permitted parent's signing identifier: value when it is non-empty and
// only ASCII letters, digits, "-" and ".".
std::optional<std::string> LocalCLIIdentifier(std::string_view value);

// The anchored requirement of a bundle with this identifier and team.
std::string AnchoredRequirement(std::string_view identifier, std::string_view team);

// The helper's team, when its own bundle passes the anchored requirement for
// its identifier (a signed build); nullopt otherwise.
std::optional<std::string> SignedTeam(const ParentCheck& pc);

// The bundle that holds the program at path: the nearest enclosing folder
// whose name ends in ".app", and the program's path inside it.
std::optional<std::pair<std::string, std::string>> EnclosingApp(std::string_view path);

// SHA-256 (hex) of the whole open file, read by offset; nullopt when a read fails.
std::optional<std::string> FileDigest(int fd);

// The parent check: the identifier from Info.plist, a parent pid above 1,
// the helper's team, the parent's program (opened once) in a bundle that
// passes the anchored requirement with the identifier and the helper's
// team, its content that bundle's manifest entry, and the same parent pid
// afterwards. team: the helper's team when the caller has it already.
bool BrowserRelayParentIsLocal(const ParentCheck& pc, std::optional<std::string> team = std::nullopt);

}  // namespace cuhelper
