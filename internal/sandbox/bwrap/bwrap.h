// Bubblewrap command lines for confined Linux commands, and the system-call
// filters they carry.
//
//   auto argv = TRY(bwrap::Argv({"/bin/ls"}, {.Bwrap = "/usr/bin/bwrap", .Root = r, ...}));
//   // later, in the process about to exec argv[0]:
//   TRY(bwrap::ResolveFilters(argv));   // "@seccomp" -> a descriptor number
//
// The vector mounts the whole system read-only, hides folders under empty
// tmpfs mounts, binds the session's folders, shows a few files again and
// runs the command in its launch folder with a filter named by a word ("@seccomp" or
// "@seccomp-net") that ResolveFilters turns into a descriptor.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::sandbox::bwrap {

inline const base::Error ErrLauncher = base::New("bwrap: launcher is not a fixed path");
inline const base::Error ErrEmptyCommand = base::New("bwrap: empty command");
inline const base::Error ErrUnusablePath = base::New("bwrap: unusable path");
inline const base::Error ErrOutputs = base::New("bwrap: outputs is not inside the session files directory");
inline const base::Error ErrProtected = base::New("bwrap: protected path is not below root");
inline const base::Error ErrChdir = base::New("bwrap: launch folder is not inside root");

// The only accepted places of bubblewrap.
inline constexpr std::array<std::string_view, 2> Paths = {"/usr/bin/bwrap", "/bin/bwrap"};

// The filter words that stand after "--seccomp".
inline constexpr std::string_view FilterWord = "@seccomp";
inline constexpr std::string_view FilterWordNet = "@seccomp-net";

struct Params {
  std::string Bwrap;
  std::string Root;
  std::string Files;
  std::string Out;
  std::string Tmp;
  bool ReadOnly = false;
  std::vector<std::string> Hide;
  std::vector<std::string> Protect;
  // Folders inside Root bound writable onto themselves (not with ReadOnly):
  // a mount point cannot be renamed, removed or replaced, so what is bound
  // read-only inside it stays where the person's tools look for it.
  std::vector<std::string> Pin;
  std::vector<std::string> Show;
  std::vector<std::string> Skills;
  bool Net = false;
  // The folder the command starts in: Root or a folder inside it; empty:
  // Root.
  std::string Chdir;
};

// Whether path is one of Paths.
bool IsPath(std::string_view path);

// The bubblewrap command line running cmd under p.
base::Result<std::vector<std::string>> Argv(const std::vector<std::string>& cmd, const Params& p);

// Ordering helpers (exposed for tests): byte order without repeats, and a
// stable order by the number of "/" (fewer first), byte order within.
std::vector<std::string> Dedupe(std::vector<std::string> v);
std::vector<std::string> SortByDepth(std::vector<std::string> v);

}  // namespace ostrel::sandbox::bwrap
