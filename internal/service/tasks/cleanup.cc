#include "internal/service/tasks/cleanup.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/confined_dir.h"
#include "base/fs.h"
#include "internal/store/db.h"
#include "internal/store/processes.h"
#include "internal/store/sweep.h"
#include "internal/store/sweep_os.h"

namespace ostrel::service {

namespace {

// Opens every folder of the tree to its owner (before reading it, so a
// read-only copy can be walked and emptied). Links and files are left.
base::Error openUpTree(const base::fs::ConfinedDir& root, const std::string& rel) {
  if (auto err = root.Chmod(rel, 0700)) return err;
  auto entries = root.ReadDirSorted(rel);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    if (!e.IsDir()) continue;
    if (auto err = openUpTree(root, rel + "/" + e.Name)) return err;
  }
  return {};
}

bool localName(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

base::Error removeOldSkillCopy(const std::string& root, std::string_view id) {
  if (!localName(id)) return ErrSessionName;
  auto dir = base::fs::ConfinedDir::OpenNoSymlinks(root);
  if (!dir) return dir.error();
  const std::string rel = std::string(id) + "/skills";
  auto info = dir->Lstat(rel);
  if (!info) {
    if (base::ErrnoOf(info.error()) == ENOENT) return {};
    return info.error();
  }
  if (info->IsDir()) {
    if (auto err = openUpTree(*dir, rel)) return err;
  }
  return dir->RemoveAll(rel);
}

int RunningIndex::Running(std::string_view agentSessionID) {
  auto n = store::RunningCount(*db_, base::Context::Background(), agentSessionID);
  return n ? static_cast<int>(*n) : 1;
}

base::Error SessionCleaner::CleanSession(const base::Context& ctx, std::string_view agentSessionID) {
  auto [res, err] = store::SweepSession(ctx, db_.get(), agentSessionID, store::SignalGroup, store::ProcessGroupGone);
  (void)res;
  if (err) return err;
  if (auto e = removeOldSkillCopy(root_, agentSessionID)) return e;
  if (sandboxCleanup_) return sandboxCleanup_(agentSessionID);
  return {};
}

}  // namespace ostrel::service
