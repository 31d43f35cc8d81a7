// Turning the local path of a transfer (relative to the session's folder,
// absolute, or "~/...") into a zone and a folder-anchored target, and the
// protected-path rule shared with the workspace tools and admission.
//
//   auto t = TRY(files::Resolve(&session, uploads, outputs, home, "src/main.c"));
//   // t.Zone == files::ZoneRoot, t.Base == session root, t.Rel == "src/main.c"
//   if (files::ProtectedRel(".git/hooks/pre-commit")) ...
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/admission/admitter.h"

namespace ostrel::files {

enum Zone : int { ZoneRoot = 0, ZoneOutputs = 1, ZoneUploads = 2, ZoneOutside = 3 };
// "root", "outputs", "uploads"; any other value is "outside".
std::string_view ZoneText(int z);

struct Target {
  std::string Abs;   // links in the existing folder part resolved, last element as written
  std::string Base;  // the folder operations are anchored to
  std::string Rel;   // Abs below Base, never empty
  ::ostrel::files::Zone Zone = ZoneOutside;
  bool Protected = false;
  std::string Kind;  // "home", "absolute" or "relative"
};

// The error is always an invalid_path files error.
base::Result<Target> Resolve(const admission::Session* s, std::string_view uploads, std::string_view outputs,
                             std::string_view home, std::string_view raw);

// Whether a folder-relative path names a protected place, at any depth and
// in any letter case.
bool ProtectedRel(std::string_view rel);
// ProtectedRel, also through links resolved below root; a path that cannot
// be resolved counts as protected. root is expected resolved.
bool ProtectedInFolder(std::string_view root, std::string_view rel);

struct Realized {
  std::string existing;  // the longest existing leading part, links resolved
  std::string rest;      // what follows it, "/"-separated (may be empty)
  bool ok = false;
};
Realized realize(std::string_view path);
// folder with links resolved; "" when not absolute or not resolvable.
std::string realBase(std::string_view folder);
// child equals parent, or parent is "/" and child begins with "/", or child
// begins with parent + "/"; by bytes.
bool within(std::string_view parent, std::string_view child);

}  // namespace ostrel::files
