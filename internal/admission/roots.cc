// Folder roots: whether a path may be a session folder, the root of a
// registered folder (found again through its bookmark after a move), the
// root cache, and a command's working folder inside the root.
#include <sys/stat.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/rpc_codes.h"
#include "base/text.h"
#include "internal/admission/admitter.h"
#include "internal/admission/bookmark.h"
#include "internal/admission/refusals.h"
#include "internal/config/paths.h"
#include "internal/keychain/bridge.h"
#include "internal/obs/redact.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::admission {

namespace {

using base::fs::CleanPath;
using config::detail::Join;

constexpr std::string_view exactOnly[] = {"/private", "/Volumes"};
// "/etc" is its own folder on Linux, not a link to "/private/etc".
constexpr std::string_view systemDirs[] = {"/System", "/usr", "/bin", "/sbin", "/private/etc", "/private/var/db",
                                           "/Library", "/Applications",
#ifdef __linux__
                                           "/etc", "/proc", "/sys", "/dev", "/run", "/boot",
#endif
};

#ifdef __linux__
// Kernel and pseudo file systems hold the service's own process state and
// device nodes, wherever they are mounted; judged by the file system's type.
constexpr unsigned long pseudoFsTypes[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x6165676c,  // pstore
    0xcafe4a11,  // bpf
    0x62656570,  // configfs
    0x1cd1,      // devpts
    0x19800202,  // mqueue
    0x42494e4d,  // binfmt_misc
    0xde5e81e4,  // efivarfs
    0x65735543,  // fusectl
    0x6e736673,  // nsfs
    0xf97cff8c,  // selinuxfs
};

// Whether path lies on a pseudo file system, or on the very file system
// mounted at /dev (devtmpfs reports itself as tmpfs, so its type alone
// cannot tell it apart from the tmpfs folders projects may live in).
bool onPseudoFs(const std::string& path) {
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  for (auto t : pseudoFsTypes)
    if (static_cast<unsigned long>(fs.f_type) == t) return true;
  // Only when /dev is a mount of its own, not a folder of the system disk.
  struct stat st{}, dev{}, top{};
  return ::stat(path.c_str(), &st) == 0 && ::stat("/dev", &dev) == 0 && ::stat("/", &top) == 0 &&
         dev.st_dev != top.st_dev && st.st_dev == dev.st_dev;
}
#endif

bool within(std::string_view parent, std::string_view child, bool fold) {
  std::string p = fold ? base::ToLowerASCII(parent) : std::string(parent);
  std::string c = fold ? base::ToLowerASCII(child) : std::string(child);
  if (p == c) return true;
  if (p == "/") return c.starts_with("/");
  return c.size() > p.size() && c.starts_with(p) && c[p.size()] == '/';
}

// The cleaned form and, when different, the resolved one.
std::vector<std::string> forms(std::string_view path) {
  std::vector<std::string> out{CleanPath(path)};
  bool ok = false;
  std::string r = resolveExisting(out[0], ok);
  if (ok && r != out[0]) out.push_back(std::move(r));
  return out;
}

bool anyWithin(const std::vector<std::string>& parents, const std::vector<std::string>& children, bool fold) {
  for (const auto& p : parents)
    for (const auto& c : children)
      if (within(p, c, fold)) return true;
  return false;
}

std::string homeOf(const PrivateDirs& priv) {
  if (!priv.Home.empty()) return CleanPath(priv.Home);
  const char* h = std::getenv("HOME");
  if (h && h[0] == '/') return CleanPath(h);
  return {};
}

// realpath(3) of the whole path.
bool realPath(const std::string& p, std::string& out) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return false;
  out = buf;
  return true;
}

}  // namespace

bool foldCaseFor(std::string_view platform) {
  if (platform.empty()) {
#ifdef __APPLE__
    return true;
#else
    return false;
#endif
  }
  return platform == "darwin";
}

std::string resolveExisting(std::string_view path, bool& ok) {
  std::string cur = CleanPath(path);
  std::string rest;
  ok = false;
  for (;;) {
    std::string r;
    if (realPath(cur, r)) {
      ok = true;
      return rest.empty() ? r : Join(r, rest);
    }
    struct stat st{};
    if (::lstat(cur.c_str(), &st) == 0) break;  // exists yet cannot be resolved
    if (cur == "/" || cur == "." || cur.empty()) break;
    auto slash = cur.rfind('/');
    std::string last = slash == std::string::npos ? cur : cur.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    cur = slash == std::string::npos ? "." : (slash == 0 ? "/" : cur.substr(0, slash));
  }
  return CleanPath(path);
}

base::Error CheckRoot(std::string_view real, const PrivateDirs& priv, bool foldCase) {
  if (real.empty() || real[0] != '/' || CleanPath(real) != real) return errRootRefused;
  std::string home = homeOf(priv);
  std::vector<std::string> apart;
  for (const auto* d : {&priv.Data, &priv.Logs, &priv.SessionFiles})
    if (!d->empty()) apart.push_back(CleanPath(*d));
  if (!home.empty()) {
    apart.push_back(Join(home, "Library/Keychains"));
    apart.push_back(Join(home, ".ssh"));
  }
  // The keychain emulation's item files hold the device key.
  if (std::string kc = keychain::DefaultKeychainDir(); !kc.empty() && kc[0] == '/') apart.push_back(CleanPath(kc));
  std::vector<std::string> out = apart;
  if (!home.empty())
    for (const char* rel : {".Trash", "Library", ".aws", ".gnupg", ".config"}) out.push_back(Join(home, rel));
  for (auto d : systemDirs) out.emplace_back(d);

  if (real == "/") return errRootRefused;
  auto rf = forms(real);
  for (auto x : exactOnly) {
    for (const auto& f : forms(x))
      for (const auto& r : rf)
        if (within(f, r, foldCase) && within(r, f, foldCase)) return errRootRefused;
  }
  for (const auto& a : apart)
    if (anyWithin(rf, forms(a), foldCase)) return errRootRefused;
  for (const auto& o : out)
    if (anyWithin(forms(o), rf, foldCase)) return errRootRefused;
#ifdef __linux__
  for (const auto& r : rf)
    if (onPseudoFs(r)) return errRootRefused;
#endif
  return {};
}

bool inTrash(std::string_view real, const PrivateDirs& priv, bool foldCase) {
  std::string home = homeOf(priv);
  if (!home.empty()) {
    for (const auto& f : forms(Join(home, ".Trash")))
      if (within(f, real, foldCase)) return true;
  }
  size_t i = 0;
  while (i <= real.size()) {
    size_t j = real.find('/', i);
    if (j == std::string_view::npos) j = real.size();
    if (real.substr(i, j - i) == ".Trashes") return true;
    i = j + 1;
  }
  return false;
}

std::string resolveRoot(std::string_view path, const PrivateDirs& priv, bool foldCase, std::string& cause) {
  cause.clear();
  if (path.empty() || path[0] != '/') {
    cause = "folder_unavailable";
    return {};
  }
  std::string real;
  if (!realPath(std::string(path), real)) {
    cause = "folder_unavailable";
    return {};
  }
  struct stat st{};
  if (::lstat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    cause = "folder_unavailable";
    return {};
  }
  if (inTrash(real, priv, foldCase)) {
    cause = "folder_trashed";
    return {};
  }
  if (CheckRoot(real, priv, foldCase)) {
    cause = "folder_root_refused";
    return {};
  }
  return real;
}

// ---- The root cache ----

std::optional<std::string> Admitter::cachedRoot(const store::Folder& row) const {
  FolderLoc loc;
  {
    std::shared_lock lk(flocMu_);
    auto it = floc_.find(row.Ref);
    if (it == floc_.end()) return std::nullopt;
    loc = it->second;
  }
  if (row.Path != loc.stored && row.Path != loc.root) return std::nullopt;
  auto fi = base::fs::Lstat(loc.root);
  if (!fi || !fi->IsDir() || !fi->SameFile(loc.info)) return std::nullopt;
  return loc.root;
}

void Admitter::rememberRoot(std::string_view root, const store::Folder& row) {
  auto fi = base::fs::Lstat(std::string(root));
  if (!fi) {
    forgetRoot(row.Ref);
    return;
  }
  std::lock_guard lk(flocMu_);
  floc_[row.Ref] = FolderLoc{row.Path, std::string(root), *fi};
}

void Admitter::forgetRoot(std::string_view ref) {
  std::lock_guard lk(flocMu_);
  floc_.erase(std::string(ref));
}

std::string Admitter::locateFolder(const base::Context& ctx, Record& rec, const store::Folder& row) {
  if (auto hit = cachedRoot(row)) return *hit;
  std::string cause;
  std::string root = resolveRoot(row.Path, o_.Private, foldCase_, cause);
  if (cause.empty() && root == row.Path) {
    rememberRoot(root, row);
    return root;
  }
  forgetRoot(row.Ref);
  // Missing, or now leading elsewhere: a link put at (or above) the recorded
  // path must not carry the registration, with its mode and trust, to
  // another folder. Only the bookmark's identity proves where it went.
  if (cause.empty()) cause = "folder_unavailable";
  if (cause != "folder_unavailable" || !row.Bookmark || row.Bookmark->empty()) return cause;
  auto found = resolveBookmark(*row.Bookmark);
  if (!found) return "folder_bookmark";
  root = resolveRoot(found->Path, o_.Private, foldCase_, cause);
  if (!cause.empty()) return cause;
  rememberRoot(root, row);
  relocate(ctx, root, rec, row);
  return root;
}

void Admitter::relocate(const base::Context& ctx, std::string_view root, Record& rec, const store::Folder& row) {
  rec.folderMoved = true;
  std::optional<std::vector<uint8_t>> bm = row.Bookmark;
  if (auto made = createBookmark(root)) {
    bm = std::move(*made);
  } else {
    log_.Warn("folder bookmark not rebuilt", {{"event", "folder_bookmark"}, {"ref", row.Ref}, {"cause", "create_failed"}});
  }
  auto [sctx, cancel] = base::WithTimeout(ctx, storeTimeout, *clock_);
  base::Error err = o_.Store->UpdateFolderLocation(sctx, row.Ref, root, bm);
  cancel();
  if (err)
    log_.Warn("folder location not stored",
              {{"event", "folder_bookmark"}, {"ref", row.Ref}, {"cause", "store_" + std::string(obs::ErrKind(err))}});
}

base::Result<std::string> Admitter::LaunchDir(const Session& s, std::string_view cwd) const {
  const std::string& root = s.Folder.Root;
  std::string target;
  if (cwd.empty()) target = root;
  else if (cwd[0] != '/') target = Join(root, cwd);
  else target = std::string(cwd);
  bool ok = false;
  std::string resolved = resolveExisting(CleanPath(target), ok);
  bool inside = ok && (resolved == root || (root == "/" && resolved.starts_with("/")) ||
                       (resolved.size() > root.size() && resolved.starts_with(root) && resolved[root.size()] == '/'));
  if (!inside) return workspaceBoundary("The command directory is outside the session folder");
  struct stat st{};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(resolved.c_str(), R_OK | X_OK) != 0)
    return qevexecutor::NewRPCError(
        base::rpc::InvalidParams,
        "The command working directory does not exist, is not a directory, or cannot be accessed. Use an existing "
        "directory inside the task folder, or omit cwd to use the task folder.",
        qevexecutor::JSONRPCErrorData{.Reason = "spawn_failed"});
  return resolved;
}

}  // namespace ostrel::admission
