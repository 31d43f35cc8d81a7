#include "qev-executor-sdk/core/mounts.h"

#include <algorithm>
#include <array>

#include "base/fs.h"
#include "base/text.h"
#include "qev-executor-sdk/core/memory_marker.h"
#include "qev-executor-sdk/core/workspace.h"

namespace qevexecutor {

namespace fs = base::fs;

bool isLocalPath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::string c = base::fs::CleanPath(rel);
  return c != ".." && !c.starts_with("../");
}

std::vector<std::string> dirAndReal(const std::string& dir) {
  std::vector<std::string> out{dir};
  if (auto real = followLinks(dir); real && *real != dir) out.push_back(std::move(*real));
  return out;
}

std::pair<std::string, bool> relUnder(std::string_view p, const std::vector<std::string>& roots) {
  const std::string clean = base::fs::CleanPath(p);
  for (const auto& r : roots) {
    const std::string root = base::fs::CleanPath(r);
    if (!pathWithin(root, clean)) continue;
    if (clean == root) return {".", true};
    return {clean.substr(root == "/" ? 1 : root.size() + 1), true};
  }
  return {"", false};
}

base::Result<fs::ConfinedDir> openRootDir(const std::string& dir) {
  // The root's own path is the host's choice, so its links are followed;
  // only what lies beneath it is confined.
  auto real = followLinks(dir);
  return fs::ConfinedDir::Open(real ? *real : dir);
}

std::pair<std::string, bool> LocalSessionMount::rel(std::string_view p) const { return relUnder(p, dirAndReal(dir)); }

bool LocalSessionMount::writableAt(std::string_view relPath) const {
  if (name != "memory") return false;
  auto d = open();
  if (!d) return false;
  return memoryWritable(*d, relPath);
}

base::Result<fs::ConfinedDir> LocalSessionMount::open() const {
  // The intermediate handles close when they leave scope, on every way out.
  auto top = TRY(openRootDir(root));
  auto sess = TRY(openChildRoot(top, session));
  return openChildRoot(sess, name);
}

base::Result<std::vector<LocalSessionMount>> sessionMountsFor(std::string_view root, std::string_view sessionID,
                                                         const std::optional<std::vector<std::string>>& names) {
  if (root.empty() || root.front() != '/')
    return base::Errorf("session files root {} is not an absolute path", base::Quote(root));
  if (!validSessionID(sessionID))
    return base::Errorf("session id {} is not a safe directory name", base::Quote(sessionID));
  const std::string clean = base::fs::CleanPath(root);
  static constexpr std::array<std::string_view, 4> all = {"uploads", "skills", "outputs", "memory"};
  std::vector<LocalSessionMount> out;
  for (std::string_view n : all) {
    if (names && std::ranges::find(*names, n) == names->end()) continue;
    out.push_back(LocalSessionMount{
        .name = std::string(n),
        .root = clean,
        .session = std::string(sessionID),
        .dir = base::fs::CleanPath(clean + "/" + std::string(sessionID) + "/" + std::string(n)),
        .writable = n == "outputs",
    });
  }
  return out;
}

base::Result<fs::ConfinedDir> openChildRoot(const fs::ConfinedDir& parent, std::string_view name) {
  const fs::FileInfo before = TRY(parent.Lstat(name));
  if (!before.IsDir())
    return base::Mask(fs::ErrNotDir, fmt::format("{} is not a directory (links are not followed)", name));
  auto child = TRY(parent.OpenDir(name));
  auto now = child.Lstat(".");
  if (!now || !now->SameFile(before)) return base::Mask(fs::ErrChanged, fmt::format("{} changed while it was opened", name));
  return child;
}

}  // namespace qevexecutor
