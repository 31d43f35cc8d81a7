// Task folders: made on this computer for one task of the platform, by date
// and time below the task root, or below an organisation's folder (found by
// its marker file) under the organisation root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/admission/admitter.h"
#include "internal/admission/refusals.h"
#include "internal/config/paths.h"
#include "internal/obs/redact.h"
#include "internal/store/db.h"
#include "internal/store/folders.h"
#include "internal/store/grants.h"

namespace ostrel::admission {

namespace {

using base::fs::CleanPath;

constexpr size_t maxMarker = 4096;
constexpr int maxCandidates = 20;

bool isExists(const base::Error& err) { return base::Is(err, base::Errno(EEXIST)); }

std::string joinPath(const std::string& dir, std::string_view part) {
  return dir == "/" ? "/" + std::string(part) : dir + "/" + std::string(part);
}

std::vector<std::string> splitPath(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool taskRealPath(const std::string& p, std::string& out) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return false;
  out = buf;
  return true;
}

// ^[A-Za-z0-9][A-Za-z0-9_-]{7,159}$
bool validTaskID(std::string_view s) {
  if (s.size() < 8 || s.size() > 160 || !base::IsAlnumASCII(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return base::IsAlnumASCII(c) || c == '_' || c == '-'; });
}

// The chain of parts below root, each made at 0700 when missing; on any
// failure the folders this call made are removed again, newest first.
base::Result<std::string> mkdirUnder(const std::string& root, const std::vector<std::string>& parts,
                                     bool exclusive) {
  std::vector<std::string> made;
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    return err;
  };
  std::string cur = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
      return fail(errTaskOutside);
    cur = joinPath(cur, part);
    struct stat st{};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(base::PathError("lstat", cur, base::Errno(errno)));
      if (::mkdir(cur.c_str(), 0700) != 0) return fail(base::PathError("mkdir", cur, base::Errno(errno)));
      made.push_back(cur);
      if (::chmod(cur.c_str(), 0700) != 0) return fail(base::PathError("chmod", cur, base::Errno(errno)));
      continue;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return fail(errTaskLink);
    if (i + 1 == parts.size() && exclusive) return fail(base::PathError("mkdir", cur, base::Errno(EEXIST)));
  }
  std::string real;
  if (!taskRealPath(cur, real) || real != cur) return fail(errTaskEscape);
  return cur;
}

base::Result<std::string> realTaskRoot(std::string_view root) {
  if (root.empty() || root[0] != '/') return errTaskOutside;
  std::string r(root);
  TRY(base::fs::MkdirAll(r, 0700));
  std::string real;
  if (!taskRealPath(r, real)) return base::PathError("realpath", r, base::Errno(errno));
  return real;
}

base::Result<std::string> existingTaskDir(std::string_view path, const PrivateDirs& priv, bool fold) {
  struct stat st{};
  if (::lstat(std::string(path).c_str(), &st) != 0 && errno == ENOENT) return errTaskOutside;
  std::string cause;
  std::string real = resolveRoot(path, priv, fold, cause);
  if (!cause.empty()) return errRootRefused;
  if (real != path) return errTaskEscape;
  return real;
}

// The marker's space id, or empty when the folder has no valid marker.
std::string readOrgMarker(const std::string& dir) {
  auto data = base::fs::ReadFileNoFollow(joinPath(dir, orgMarkerName), maxMarker);
  if (!data) return {};
  auto v = base::json::Parse(*data, maxMarker);
  if (!v || !v->is_object()) return {};
  const base::json::Value* id = base::json::Member(*v, "space_id");
  if (!id || !id->is_string()) return {};
  return id->get_ref<const std::string&>();
}

base::Result<std::string> findOrgDir(const std::string& root, std::string_view spaceID) {
  DIR* d = ::opendir(root.c_str());
  if (!d) return base::PathError("opendir", root, base::Errno(errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return base::PathError("readdir", root, base::Errno(readErr));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string dir = joinPath(root, n);
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string id = readOrgMarker(dir);
    if (!id.empty() && id == spaceID) return n;
  }
  return std::string();
}

// Creates path only when it does not exist, write-only, 0600.
base::Error writeNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("create", path, base::Errno(errno));
  base::fs::File f(fd, path);
  TRY(f.Chmod(0600));
  TRY(f.WriteAll(data));
  return f.Close();
}

std::string taskDirCause(const base::Error& err) {
  if (base::Is(err, errTaskLink)) return "link";
  if (base::Is(err, errTaskEscape)) return "escape";
  if (base::Is(err, errTaskOutside)) return "outside_root";
  return std::string(obs::ErrKind(err));
}

// Code points of a UTF-8 text, at most n kept.
std::string firstCodePoints(std::string_view s, size_t n) {
  size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return std::string(s.substr(0, i));
}

std::string trimSpace(std::string_view s) {
  static const RE2 ends(R"(^[\s\x{0B}\x{85}\p{Z}]+|[\s\x{0B}\x{85}\p{Z}]+$)");
  std::string out(s);
  RE2::GlobalReplace(&out, ends, "");
  return out;
}

base::Error refuseTaskFolder(Record& rec, const Grant& g, std::string_view cause) {
  rec.cause = std::string(cause);
  return workspaceUnavailable(g.Ref);
}

base::Error taskFolderTransient(Record& rec, std::string_view what, const base::Error& err, std::string_view prefix) {
  rec.cause = std::string(prefix) + std::string(obs::ErrKind(err));
  return NewTransient(what, err);
}

// The row of a task's folder at dir.
store::Folder taskFolderRow(const Grant& g, const Registration& reg, const std::string& dir,
                            const std::string& ownerUserID, base::TimePoint now) {
  store::Folder f;
  f.IdemKey = "task-" + g.Ref;
  f.Ref = g.Ref;
  auto slash = dir.rfind('/');
  f.Name = dir.substr(slash + 1);
  f.Path = dir;
  f.TaskID = reg.TaskID;
  f.Scope = std::string(store::ScopeTask);
  f.Mode = reg.Mode;
  f.Trust = std::string(store::FolderTrusted);
  f.State = std::string(store::FolderActive);
  f.OwnerUserID = ownerUserID;
  f.CreatedAt = now;
  f.SpaceID = g.Space.ID;
  return f;
}

}  // namespace

std::string OrgDirName(std::string_view displayName, std::string_view spaceID) {
  static const RE2 unsafe(R"([\p{Cc}\p{Cf}/\\:*?"<>|])");
  std::string name = trimSpace(displayName);
  RE2::GlobalReplace(&name, unsafe, "_");
  name = std::string(base::TrimBytes(name, " ."));
  // Its first byte is neither, so only the end of the cut can need a trim.
  name = firstCodePoints(name, 60);
  name = std::string(base::TrimBytes(name, " ."));
  std::string tail(spaceID.size() > 6 ? spaceID.substr(spaceID.size() - 6) : spaceID);
  if (name.empty()) return tail;
  return name + " (" + tail + ")";
}

base::Result<std::string> EnsureTaskDir(std::string_view taskRoot, std::string_view path, const PrivateDirs& priv,
                                        bool foldCase) {
  if (path.empty() || path[0] != '/' || CleanPath(path) != path) return errTaskOutside;
  std::string real = TRY(realTaskRoot(taskRoot));
  std::string_view rel;
  if (real == "/") {
    rel = path.substr(1);
  } else if (path.size() > real.size() + 1 && path.starts_with(real) && path[real.size()] == '/') {
    rel = path.substr(real.size() + 1);
  } else {
    return errTaskOutside;
  }
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../") || rel.starts_with("/"))
    return errTaskOutside;
  std::string made = TRY(mkdirUnder(real, splitPath(rel), false));
  std::string cause;
  resolveRoot(made, priv, foldCase, cause);
  if (!cause.empty()) return errRootRefused;
  return std::string(path);
}

base::Result<std::string> Admitter::reuseTaskDir(std::string_view spaceID, std::string_view path) {
  const std::string& root = spaceID.empty() ? o_.TaskRoot : o_.OrgRoot;
  auto r = EnsureTaskDir(root, path, o_.Private, foldCase_);
  if (!r && base::Is(r.error(), errTaskOutside)) return existingTaskDir(path, o_.Private, foldCase_);
  return r;
}

base::Result<std::string> Admitter::newOrgDir(std::string_view realOrgRoot, std::string_view spaceID) {
  std::string display = o_.SpaceName ? trimSpace(o_.SpaceName(spaceID)) : std::string();
  std::string device = o_.DeviceID ? o_.DeviceID() : std::string();
  std::string base = OrgDirName(display, spaceID);
  std::string root(realOrgRoot);
  for (int i = 1; i <= maxCandidates; ++i) {
    std::string cand = i == 1 ? base : base + "-" + std::to_string(i);
    auto made = mkdirUnder(root, {cand}, true);
    if (!made) {
      if (isExists(made.error())) continue;
      return std::unexpected(made.error());
    }
    base::json::Value m = base::json::Value::object();
    m["space_id"] = std::string(spaceID);
    m["name"] = display;
    m["created_at"] = base::FormatRFC3339Nano(clock_->Now());
    if (!device.empty()) m["device_id"] = device;
    auto enc = base::json::Encode(m);
    base::Error err = enc ? writeNewFile(joinPath(*made, orgMarkerName), *enc) : enc.error();
    if (err) {
      ::rmdir(made->c_str());
      return err;
    }
    return cand;
  }
  return base::PathError("mkdir", joinPath(root, base), base::Errno(EEXIST));
}

base::Result<std::string> Admitter::orgTaskRoot(std::string_view spaceID) {
  std::string real = TRY(realTaskRoot(o_.OrgRoot));
  std::string name = TRY(findOrgDir(real, spaceID));
  if (name.empty()) name = TRY(newOrgDir(real, spaceID));
  return mkdirUnder(real, {name, "Tasks"}, false);
}

base::Result<std::string> Admitter::newTaskDir(std::string_view spaceID, std::string_view taskID) {
  std::string base = spaceID.empty() ? TRY(realTaskRoot(o_.TaskRoot)) : TRY(orgTaskRoot(spaceID));
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock_->Now()));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char date[32], hms[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  std::strftime(hms, sizeof hms, "%H%M%S", &tm);
  std::string name = std::string(hms) + "-" + std::string(taskID.substr(taskID.size() - 8));
  for (int i = 1; i <= maxCandidates; ++i) {
    std::string cand = i == 1 ? name : name + "-" + std::to_string(i);
    auto made = mkdirUnder(base, {date, cand}, true);
    if (!made) {
      if (isExists(made.error())) continue;
      return std::unexpected(made.error());
    }
    std::string cause;
    resolveRoot(*made, o_.Private, foldCase_, cause);
    if (!cause.empty()) {
      ::rmdir(made->c_str());
      return errRootRefused;
    }
    return *made;
  }
  return base::PathError("mkdir", joinPath(joinPath(base, date), name), base::Errno(EEXIST));
}

base::Result<store::Folder> Admitter::taskFolder(const base::Context& ctx, Record& rec, const Grant& g) {
  auto refuse = [&](std::string_view cause) { return refuseTaskFolder(rec, g, cause); };
  auto transient = [&](std::string_view what, const base::Error& err, std::string_view prefix) {
    return taskFolderTransient(rec, what, err, prefix);
  };
  if (!o_.TaskFolders) return refuse("folder_missing");
  PairedIDs p = o_.Local->Paired();
  if (p.OwnerUserID.empty() || p.OwnerUserID != g.Subject) return refuse("folder_owner");

  std::lock_guard lk(taskMu_);
  {
    auto [sctx, cancel] = base::WithTimeout(ctx, storeTimeout, *clock_);
    auto row = o_.Store->FolderByRef(sctx, g.Ref);
    cancel();
    if (row) return row;
    if (!base::Is(row.error(), store::ErrNotFound)) return transient("state database", row.error(), "store_");
  }
  base::Result<Registration> reg = [&] {
    auto [rctx, cancel] = base::WithTimeout(ctx, contextTimeout, *clock_);
    auto r = o_.TaskFolders->FolderRegistration(rctx, g.Ref);
    cancel();
    return r;
  }();
  if (!reg) {
    if (base::Is(reg.error(), ErrRegistrationNotFound)) return refuse("task_folder_not_found");
    return transient("folder registration", reg.error(), "task_folder_");
  }
  if (reg->Ref != g.Ref || reg->Scope != store::ScopeTask || reg->State != store::FolderActive ||
      !validTaskID(reg->TaskID) || (reg->Mode != "rw" && reg->Mode != "ro"))
    return refuse("task_folder_not_task");
  const std::string& root = g.Space.ID.empty() ? o_.TaskRoot : o_.OrgRoot;
  if (root.empty() || root[0] != '/') return refuse("task_folder_no_root");

  return placeTaskFolder(ctx, rec, g, *reg, p.OwnerUserID);
}

// The folder of a registered task: its earlier folder reused where it still
// stands, else a new one; the row written and logged.
base::Result<store::Folder> Admitter::placeTaskFolder(const base::Context& ctx, Record& rec, const Grant& g,
                                                      const Registration& reg, const std::string& ownerUserID) {
  auto refuse = [&](std::string_view cause) { return refuseTaskFolder(rec, g, cause); };
  auto transient = [&](std::string_view what, const base::Error& err, std::string_view prefix) {
    return taskFolderTransient(rec, what, err, prefix);
  };

  std::optional<store::Folder> old;
  {
    auto [sctx, cancel] = base::WithTimeout(ctx, storeTimeout, *clock_);
    auto row = o_.Store->TaskFolderByTaskID(sctx, reg.TaskID);
    cancel();
    if (row) {
      old = std::move(*row);
    } else if (!base::Is(row.error(), store::ErrNotFound)) {
      return transient("state database", row.error(), "store_");
    }
  }
  if (old && old->SpaceID != g.Space.ID) return refuse("folder_space");

  bool reused = false;
  base::Result<std::string> dir = errTaskOutside;
  if (old && !old->Path.empty()) {
    dir = reuseTaskDir(g.Space.ID, old->Path);
    reused = dir || !base::Is(dir.error(), errTaskOutside);
  }
  if (!reused) dir = newTaskDir(g.Space.ID, reg.TaskID);
  if (!dir) {
    if (base::Is(dir.error(), errRootRefused)) return refuse("folder_root_refused");
    log_.Warn("task folder not made",
              {{"event", "task_folder"}, {"ref", g.Ref}, {"cause", taskDirCause(dir.error())}});
    return refuse("task_folder_dir");
  }
  if (reused && old->State != store::FolderRemoved && !old->Ref.empty() && old->Ref != g.Ref) {
    auto [sctx, cancel] = base::WithTimeout(ctx, storeTimeout, *clock_);
    base::Error err = o_.Store->DeleteFolder(sctx, old->Ref);
    cancel();
    if (err && !base::Is(err, store::ErrNotFound)) return transient("state database", err, "store_");
  }
  store::Folder f = taskFolderRow(g, reg, *dir, ownerUserID, clock_->Now());
  {
    auto [sctx, cancel] = base::WithTimeout(ctx, storeTimeout, *clock_);
    base::Error err = o_.Store->PutFolder(sctx, f);
    cancel();
    if (err) return transient("state database", err, "store_");
  }
  log_.Info("task folder", {{"event", "task_folder"},
                            {"ref", g.Ref},
                            {"task_id", reg.TaskID},
                            {"result", reused ? "reused" : "created"},
                            {"organization", !g.Space.ID.empty()}});
  if (o_.OnFolderAdded) o_.OnFolderAdded();
  return f;
}

std::string Admitter::openTaskDir(const store::Folder& row) {
  const std::string& root = row.SpaceID.empty() ? o_.TaskRoot : o_.OrgRoot;
  auto r = EnsureTaskDir(root, row.Path, o_.Private, foldCase_);
  if (!r && base::Is(r.error(), errTaskOutside)) r = existingTaskDir(row.Path, o_.Private, foldCase_);
  if (r && *r == row.Path) return *r;
  if (!r && base::Is(r.error(), errRootRefused)) return "folder_root_refused";
  if (!r && !base::Is(r.error(), errTaskLink) && !base::Is(r.error(), errTaskEscape)) return "folder_unavailable";
  log_.Warn("task folder refused", {{"event", "task_folder"}, {"ref", row.Ref}, {"cause", "escape"}});
  return "task_folder_dir";
}

}  // namespace ostrel::admission
