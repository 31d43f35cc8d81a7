#include "qev-executor-sdk/core/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/text.h"

namespace qevexecutor {

bool validSessionID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  if (!base::IsAlnumASCII(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!base::IsAlnumASCII(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

std::string workspaceName(std::string_view id) {
  if (validSessionID(id)) return std::string(id);
  static constexpr char digits[] = "0123456789abcdef";
  // "_" starts no valid id, so an encoded name never equals another session's id.
  std::string out = "_";
  out.reserve(1 + id.size() * 2);
  for (unsigned char c : id) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string workspaceFolder(std::string_view workRoot, std::string_view brain, std::string_view id) {
  return base::fs::CleanPath(std::string(workRoot) + "/" + std::string(brain) + "/" + workspaceName(id));
}

bool pathWithin(std::string_view root, std::string_view target) {
  if (root == "/") return !target.empty() && target.front() == '/';
  if (target == root) return true;
  return target.size() > root.size() && target.substr(0, root.size()) == root && target[root.size()] == '/';
}

base::Result<std::string> followLinks(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return base::PathError("lstat", path, base::LastErrno());
  std::string out(real);
  ::free(real);
  return out;
}

namespace {

base::Error lchownRetrying(const std::string& path, const RunAs& who) {
  for (;;) {
    if (::lchown(path.c_str(), who.UID, who.GID) == 0) return {};
    if (errno != EINTR) return base::PathError("lchown", path, base::LastErrno());
  }
}

base::Error mkdirCounting(const std::string& path, mode_t mode, bool& created) {
  created = false;
  if (::mkdir(path.c_str(), mode) == 0) {
    created = true;
    return {};
  }
  if (errno == EEXIST) return {};  // another task made it: counts as created
  return base::PathError("mkdir", path, base::LastErrno());
}

}  // namespace

base::Error createWorkspace(const std::string& folder, const std::optional<RunAs>& runAs, bool sessionRunAs) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return {};
  // Walk up to the first path that exists, without following links.
  std::vector<std::string> missing;
  for (std::string p = base::fs::CleanPath(folder);;) {
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return base::PathError("lstat", p, base::LastErrno());
    missing.push_back(p);
    if (p == "/" || p == ".") break;
    auto slash = p.rfind('/');
    if (slash == std::string::npos) break;
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  for (size_t i = missing.size(); i-- > 0;) {
    const std::string& dir = missing[i];
    const bool last = i == 0;
    bool created = false;
    if (!last && sessionRunAs) {
      TRY(mkdirCounting(dir, 0711, created));
      // Explicitly, past the umask: the account must pass through.
      if (::chmod(dir.c_str(), 0711) != 0) return base::PathError("chmod", dir, base::LastErrno());
      continue;
    }
    TRY(mkdirCounting(dir, 0700, created));
    if (runAs) TRY(lchownRetrying(dir, *runAs));
  }
  return {};
}

base::Result<std::string> resolveInWorkspace(const std::string& workspace, std::string_view path) {
  if (path.empty()) return workspace;
  std::string target = path.front() == '/' ? base::fs::CleanPath(path) : base::fs::CleanPath(workspace + "/" + std::string(path));
  if (!pathWithin(base::fs::CleanPath(workspace), target))
    return base::Errorf("path {} is outside the session workspace", base::Quote(path));
  return target;
}

bool isWorkRoot(const std::vector<std::string>& workRoots, const std::string& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return false;
  for (const auto& root : workRoots) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) continue;
    if (st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
  }
  return false;
}

base::Result<std::string> resolveCwd(const std::string& workspace, const std::vector<std::string>& workRoots,
                                     std::string_view cwd) {
  std::string dir(cwd);
  if (!dir.empty() && dir.front() == '/' && isWorkRoot(workRoots, dir)) dir.clear();
  auto root = followLinks(workspace);
  if (!root) return base::Wrap(root.error(), "work root");
  std::string target = dir.empty()           ? *root
                       : dir.front() == '/' ? base::fs::CleanPath(dir)
                                            : base::fs::CleanPath(*root + "/" + dir);
  auto followed = followLinks(target);
  if (!followed) return base::Wrap(followed.error(), "cwd");
  if (!pathWithin(*root, *followed)) return base::New("cwd must be under the executor work root");
  return *followed;
}

}  // namespace qevexecutor
