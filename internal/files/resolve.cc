#include "internal/files/resolve.h"

#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "internal/files/errors.h"
#include "internal/sandbox/seatbelt/seatbelt.h"

namespace ostrel::files {

namespace {

using base::fs::CleanPath;

constexpr std::string_view msgNoSession = "The session folder is not available for this transfer.";
constexpr std::string_view msgEmpty = "The path is empty or not valid.";
constexpr std::string_view msgTilde = "Only ~/ is supported for the home folder; ~user and a bare ~ are not.";
constexpr std::string_view msgDirectory = "The path is a directory.";
constexpr std::string_view msgBroken = "The path cannot be resolved (a link in it is broken).";

base::Error invalid(std::string_view msg) { return failText(CodeInvalidPath, msg); }

std::string join(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// The parent and last element of a clean path ("/a" -> "/", "a").
std::pair<std::string, std::string> split(const std::string& p) {
  size_t i = p.rfind('/');
  if (i == std::string::npos) return {".", p};
  if (i == 0) return {"/", p.substr(1)};
  return {p.substr(0, i), p.substr(i + 1)};
}

}  // namespace

std::string_view ZoneText(int z) {
  switch (z) {
    case ZoneRoot:
      return "root";
    case ZoneOutputs:
      return "outputs";
    case ZoneUploads:
      return "uploads";
    default:
      return "outside";
  }
}

bool within(std::string_view parent, std::string_view child) {
  if (child == parent) return true;
  if (parent == "/") return child.starts_with("/");
  return child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '/';
}

Realized realize(std::string_view path) {
  std::string cur = CleanPath(path);
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(cur.c_str(), buf)) return {buf, rest, true};
    struct stat st;
    // It exists, yet cannot be resolved: a broken or looping link.
    if (::lstat(cur.c_str(), &st) == 0) return {};
    auto [parent, last] = split(cur);
    if (parent == cur || last.empty()) return {};
    rest = join(last, rest);
    cur = parent;
  }
}

std::string realBase(std::string_view folder) {
  if (!folder.starts_with("/")) return "";
  char buf[PATH_MAX];
  std::string f(folder);
  if (!::realpath(f.c_str(), buf)) return "";
  return buf;
}

base::Result<Target> Resolve(const admission::Session* s, std::string_view uploads, std::string_view outputs,
                             std::string_view home, std::string_view raw) {
  if (!s || !s->Folder.Root.starts_with("/") || !home.starts_with("/")) return invalid(msgNoSession);
  if (raw.empty() || raw.find('\0') != std::string_view::npos) return invalid(msgEmpty);
  if (raw == "~" || (raw.starts_with("~") && !raw.starts_with("~/"))) return invalid(msgTilde);
  if (raw.starts_with("~/") && CleanPath(raw) == "~") return invalid(msgDirectory);

  Target t;
  std::string candidate;
  if (raw.starts_with("~/")) {
    candidate = CleanPath(join(home, raw.substr(2)));
    t.Kind = "home";
  } else if (raw.starts_with("/")) {
    candidate = CleanPath(raw);
    t.Kind = "absolute";
  } else {
    candidate = CleanPath(join(s->Folder.Root, raw));
    t.Kind = "relative";
  }
  if (candidate == "/") return invalid(msgDirectory);

  auto [parent, last] = split(candidate);
  Realized r = realize(parent);
  if (!r.ok) return invalid(msgBroken);
  t.Abs = join(join(r.existing, r.rest), last);

  struct zoneFolder {
    Zone z;
    std::string folder;
  };
  const zoneFolder zones[] = {{ZoneUploads, realBase(uploads)},
                              {ZoneOutputs, realBase(outputs)},
                              {ZoneRoot, s->Folder.Root}};
  for (const auto& [z, folder] : zones) {
    if (folder.empty() || !within(folder, t.Abs)) continue;
    if (t.Abs == folder) return invalid(msgDirectory);
    t.Zone = z;
    t.Base = folder;
    t.Rel = t.Abs.substr(folder == "/" ? 1 : folder.size() + 1);
    t.Protected = z == ZoneRoot && ProtectedRel(t.Rel);
    return t;
  }
  t.Zone = ZoneOutside;
  t.Base = r.existing;
  t.Rel = join(r.rest, last);
  t.Protected = false;
  return t;
}

bool ProtectedRel(std::string_view rel) {
  if (rel.empty()) return false;
  std::string low = base::ToLowerASCII(rel);
  // Every start of a component: the whole path and each text after a "/".
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < low.size(); ++i)
    if (low[i] == '/') starts.push_back(i + 1);
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& n : sandbox::seatbelt::ProtectedNames()) out.push_back(base::ToLowerASCII(n));
    return out;
  }();
  for (const auto& name : names) {
    for (size_t st : starts) {
      std::string_view suffix = std::string_view(low).substr(st);
      if (suffix == name || (suffix.starts_with(name) && suffix.size() > name.size() && suffix[name.size()] == '/'))
        return true;
    }
  }
  return false;
}

bool ProtectedInFolder(std::string_view root, std::string_view rel) {
  if (ProtectedRel(rel)) return true;
  Realized r = realize(join(root, rel));
  if (!r.ok) return true;
  std::string real = join(r.existing, r.rest);
  if (real == root || !within(root, real)) return false;
  return ProtectedRel(std::string_view(real).substr(root == "/" ? 1 : root.size() + 1));
}

}  // namespace ostrel::files
