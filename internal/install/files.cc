#include "internal/install/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/confined_dir.h"
#include "base/fs.h"

namespace ostrel::install {

bool Present(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

namespace fs = std::filesystem;

namespace {

// The state database's files: the database, its write-ahead log and its
// shared memory.
constexpr std::string_view StateFiles[] = {"", "-wal", "-shm"};


// Removes one entry and everything below it, links never followed.
bool removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

}  // namespace

bool Removable(const std::string& folder, const std::string& home) {
  std::string f = base::fs::CleanPath(folder), h = base::fs::CleanPath(home);
  if (f.empty() || f[0] != '/' || f == h) return false;
  if (base::fs::SplitPath(f).first == h) return false;
  std::error_code ec;
  fs::path rel = fs::path(h).lexically_relative(f);
  if (!rel.empty() && !rel.string().starts_with("..")) return false;
  int elements = 0;
  for (const auto& el : fs::path(f))
    if (el != "/" && !el.empty()) ++elements;
  return elements >= 3;
}

bool RemoveDir(const std::string& folder, const std::string& home, const std::string& keep) {
  if (!Present(folder)) return true;
  if (!Removable(folder, home)) return false;
  if (keep.empty()) return removeAll(folder);
  std::error_code ec;
  bool ok = true, kept = false;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const auto& ent : it) {
    if (ent.path().filename() == keep) {
      kept = true;
      continue;
    }
    if (!removeAll(ent.path().string())) ok = false;
  }
  if (kept) return ok;
  return ok && ::rmdir(folder.c_str()) == 0;
}

bool RemoveSessionFiles(const std::string& folder, const std::string& home) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT;
  if (!Removable(folder, home)) return false;
  if (S_ISDIR(st.st_mode)) {
    // Tasks may leave folders without write or search rights; they are
    // opened to the owner so that the removal can enter them. The walk
    // stays beneath the root whatever the links inside say.
    auto root = base::fs::ConfinedDir::OpenNoSymlinks(folder);
    if (!root) return false;
    std::vector<std::string> pending{"."};
    while (!pending.empty()) {
      std::string rel = std::move(pending.back());
      pending.pop_back();
      if (root->Chmod(rel, 0700)) return false;
      auto entries = root->ReadDirSorted(rel);
      if (!entries) return false;
      for (const auto& ent : *entries)
        if (ent.IsDir()) pending.push_back(rel == "." ? ent.Name : rel + "/" + ent.Name);
    }
  }
  return RemoveDir(folder, home);
}

base::Error CopyState(const std::string& dataDir, std::string_view from, std::string_view to) {
  for (std::string_view suffix : StateFiles) {
    std::string src = dataDir + "/" + std::string(from) + std::string(suffix);
    std::string dst = dataDir + "/" + std::string(to) + std::string(suffix);
    if (!Present(src)) {
      if (::unlink(dst.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", dst, base::Errno(errno));
      continue;
    }
    auto data = TRY(base::fs::ReadFileNoFollow(src, size_t(1) << 40));
    TRY(base::fs::WriteFileAtomic(dst, data, {.Mode = 0600}));
  }
  return {};
}

}  // namespace ostrel::install
