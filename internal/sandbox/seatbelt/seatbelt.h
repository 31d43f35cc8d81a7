// Seatbelt profiles: the text of a macOS sandbox profile for one confined
// command, the "-D" definitions it reads its paths from, and the path
// predicates the sandbox driver and the file service share.
//
//   auto prof = TRY(seatbelt::Generate({.Home = h, .Root = r, ...}));
//   auto argv = prof.Argv({"/bin/ls", "-l"});
//   // "/usr/bin/sandbox-exec" -D HOME=... ... -p <text> /bin/ls -l
//
// The profile allows everything, denies reads of the user's folders, all
// writes, the network, terminals and service lookups, then re-allows what a
// task needs. Paths reach it as parameters, except the ancestor literals and
// the protected-name patterns that embed the path text; every path passes
// SafePath first so that none can leave a quoted profile string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::sandbox::seatbelt {

inline const base::Error ErrUnsafePath = base::New("seatbelt: unsafe path");
inline const base::Error ErrNoProxyPort = base::New("seatbelt: network enabled without a proxy port");

// The Seatbelt launcher every "ro" and "rw" command line begins with.
inline constexpr std::string_view Launcher = "/usr/bin/sandbox-exec";

struct Params {
  std::string Home;
  std::string Root;
  std::string Files;
  std::string Out;
  std::string Tmp;
  std::string State;
  std::string IPC;
  std::vector<std::string> Keychain;
  bool ReadOnly = false;
  bool ReadOutside = false;
  std::string WritePath;  // may be empty
  bool NetEnabled = false;
  uint16_t ProxyPort = 0;
  bool NetOpen = false;
  std::string Exe;  // may be empty
  std::vector<std::string> Skills;
  bool ScreenCapture = false;
};

struct Profile {
  std::string Text;
  std::vector<std::string> Defs;  // "NAME=value", in the launcher's order
  int RuleCount = 0;

  // Launcher, "-D" and each definition, "-p", Text, then cmd unchanged.
  std::vector<std::string> Argv(const std::vector<std::string>& cmd) const;
};

// Builds the profile; ErrUnsafePath or ErrNoProxyPort. No side effects.
base::Result<Profile> Generate(const Params& p);

// A fresh copy of the 16 names protected inside a working folder.
std::vector<std::string> ProtectedNames();
// Whether the name is written as a subpath (a folder) in the protected rules.
bool ProtectedIsSubpath(std::string_view name);

// Absolute, clean (base::fs::CleanPath), and free of controls, DEL, double quote and backslash.
bool SafePath(std::string_view p);
// Both clean and absolute, and child equals parent, parent is "/", or child
// begins with parent + "/".
bool Within(std::string_view parent, std::string_view child);
// Either is within the other.
bool Overlap(std::string_view a, std::string_view b);
// Every proper ancestor of a clean absolute path, from "/" down; empty for
// "/" and for unclean or relative paths.
std::vector<std::string> Ancestors(std::string_view p);

}  // namespace ostrel::sandbox::seatbelt
