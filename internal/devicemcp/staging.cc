#include "internal/devicemcp/staging.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/confined_dir.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/devicemcp/registry.h"

namespace ostrel::devicemcp {

namespace {

namespace fs = base::fs;

constexpr std::array systemProgramFolders = {"/usr", "/opt", "/System", "/nix"};

std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::string resolvedOrClean(const std::string& p) { return realPath(p).value_or(fs::CleanPath(p)); }

std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string baseName(std::string_view p) {
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The path of p relative to the folder it lies within.
std::string relativeTo(const std::string& p, const std::string& folder) {
  if (folder == "/") return p.substr(1);
  return p.substr(folder.size() + 1);
}

std::vector<std::string> stopFolders() {
  std::vector<std::string> out;
  const char* home = std::getenv("HOME");
  if (home && *home) {
    const std::string h = home;
    for (std::string sub : {"", "/Documents", "/Desktop", "/Downloads", "/Library"})
      out.push_back(fs::CleanPath(resolvedOrClean(h + sub)));
  }
  const char* tmp = std::getenv("TMPDIR");
  out.push_back(fs::CleanPath(resolvedOrClean(tmp && *tmp ? tmp : "/tmp")));
  return out;
}

std::optional<std::string> selfExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !p.is_absolute()) return std::nullopt;
  return p.lexically_normal().string();
}

// Does the candidate's package.json declare rel as its main or a bin entry?
bool declaredNodeEntry(const fs::ConfinedDir& root, const std::string& rel) {
  auto f = root.OpenFile("package.json", O_RDONLY | O_NONBLOCK);
  if (!f) return false;
  auto info = f->Stat();
  if (!info || !info->IsRegular()) return false;
  std::string text(MaxPackageJSONBytes, '\0');
  size_t got = 0;
  while (got < text.size()) {
    auto n = f->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()) + got, text.size() - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  text.resize(got);
  auto members = base::json::SplitObject(text);
  if (!members) return false;
  const auto* name = base::json::FindMember(*members, "name");
  if (!name) return false;
  auto nameValue = name->Parse();
  if (!nameValue || !nameValue->is_string() || nameValue->get<std::string>().empty()) return false;
  const std::string want = fs::CleanPath(rel);
  if (const auto* main = base::json::FindMember(*members, "main")) {
    auto v = main->Parse();
    if (!v || !(v->is_string() || v->is_null())) return false;
    if (v->is_string() && !v->get<std::string>().empty() && fs::CleanPath(v->get<std::string>()) == want) return true;
  }
  const auto* bin = base::json::FindMember(*members, "bin");
  if (!bin) return false;
  auto v = bin->Parse();
  if (!v) return false;
  if (v->is_string()) return !v->get<std::string>().empty() && fs::CleanPath(v->get<std::string>()) == want;
  if (v->is_object()) {
    for (const auto& [k, x] : v->items()) {
      if (!x.is_string()) return false;
    }
    for (const auto& [k, x] : v->items()) {
      if (!x.get<std::string>().empty() && fs::CleanPath(x.get<std::string>()) == want) return true;
    }
  }
  return false;
}

struct Source {
  std::string Folder;
  std::string Rel;  // the entry relative to Folder
  bool Package = false;
};

Source nodeSource(const std::string& entry, const std::vector<std::string>& protectedPaths) {
  const auto stops = stopFolders();
  std::string candidate = parentOf(entry);
  for (int looked = 0; candidate != "/" && looked < MaxPackageSearch; ++looked) {
    const std::string clean = fs::CleanPath(candidate);
    bool stop = false;
    for (const auto& s : stops) stop = stop || s == clean;
    for (const auto& p : protectedPaths) stop = stop || detail::withinPath(p, clean);
    if (stop) break;
    if (fs::Stat(clean + "/package.json")) {
      auto root = fs::ConfinedDir::Open(clean);
      if (root && declaredNodeEntry(*root, relativeTo(entry, clean)))
        return {.Folder = clean, .Rel = relativeTo(entry, clean), .Package = true};
      break;
    }
    candidate = parentOf(clean);
  }
  return {.Folder = parentOf(entry), .Rel = baseName(entry)};
}

struct ProgramCopy {
  const base::Context& ctx;
  const fs::ConfinedDir& source;
  const fs::ConfinedDir& dest;
  size_t files = 0;
  int64_t bytes = 0;

  base::Error copy(const std::string& rel) {
    // Never blocks and never follows a link: a FIFO named like an entry is
    // refused below instead of holding the launch.
    auto in = TRY(source.OpenFile(rel, O_RDONLY | O_NONBLOCK));
    auto info = in.Stat();
    if (!info || !info->IsRegular() || info->Size > MaxStagedFileBytes) return ErrConfig;
    if (bytes + info->Size > MaxStagedBytes) return ErrConfig;
    if (const auto& hook = detail::copyHookForTest()) hook(rel);
    if (auto parent = parentOf(rel); parent != ".") TRY(dest.MkdirAll(parent, 0700));
    auto out = TRY(dest.OpenFile(rel, O_WRONLY | O_CREAT | O_EXCL, 0600));
    const int64_t limit = info->Size + 1;
    int64_t copied = 0;
    base::Error writeErr;
    std::array<uint8_t, 64 << 10> buf;
    while (copied < limit) {
      if (ctx.Done()) {
        writeErr = ctx.Err();
        break;
      }
      size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), limit - copied));
      auto n = in.Read(std::span<uint8_t>(buf.data(), want));
      if (!n || *n == 0) break;
      if (auto err = out.WriteAll(std::span<const uint8_t>(buf.data(), *n))) {
        writeErr = err;
        break;
      }
      copied += static_cast<int64_t>(*n);
    }
    base::Error closeErr = out.Close();
    if (writeErr && closeErr) return base::MaskBoth(writeErr, closeErr, writeErr.message() + "; " + closeErr.message());
    if (writeErr) return writeErr;
    if (copied != info->Size) return ErrConfig;
    bytes += copied;
    return closeErr;
  }

  base::Error visit(const std::string& rel, const fs::ConfinedDir::DirEntry* entry) {
    if (ctx.Done()) return ctx.Err();
    if (++files > MaxStagedEntries) return ErrConfig;
    if (!entry) return walk(".");  // the package folder itself
    mode_t type = entry->Type;
    if (type == 0) {
      auto info = TRY(source.Lstat(rel));
      type = info.Mode & S_IFMT;
    }
    if (entry->Name.starts_with('.') || S_ISLNK(type)) return {};
    if (S_ISDIR(type)) return walk(rel);
    const std::string& name = entry->Name;
    if (detail::isJSEntry(rel) || name == "package.json" || rel.ends_with(".wasm") || rel.ends_with(".node"))
      return copy(rel);
    return {};
  }

  base::Error walk(const std::string& rel) {
    auto entries = TRY(source.ReadDirSorted(rel));
    for (const auto& e : entries) TRY(visit(rel == "." ? e.Name : rel + "/" + e.Name, &e));
    return {};
  }
};

}  // namespace

namespace detail {

std::function<void(const std::string& rel)>& copyHookForTest() {
  static std::function<void(const std::string& rel)> hook;
  return hook;
}

bool isJSEntry(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  const std::string ext = base::ToLowerASCII(path.substr(dot));
  return ext == ".js" || ext == ".cjs" || ext == ".mjs";
}

bool withinPath(std::string_view path, std::string_view folder) {
  const std::string p = fs::CleanPath(path), f = fs::CleanPath(folder);
  if (p == f) return true;
  if (p.starts_with('/') != f.starts_with('/')) return false;
  if (f == "/") return true;
  if (f == ".") return !p.starts_with("../") && p != ".." && !p.starts_with('/');
  return p.starts_with(f + "/");
}

}  // namespace detail

base::Result<StagedProgram> StageNodeEntry(const base::Context& ctx, const std::vector<std::string>& argv,
                                           const std::string& stagingBase,
                                           const std::vector<std::string>& protectedPaths) {
  StagedProgram unchanged{.Argv = argv, .Cleanup = [] {}};
  size_t nodePos = 0;
  if (argv.size() >= 4 && argv[1] == "--internal-mcp-stdio-env") {
    auto self = selfExecutable();
    if (!self || argv[0] != *self) return ErrConfig;
    nodePos = 2;
  }
  if (argv.size() < nodePos + 2) return unchanged;
  const std::string node = base::ToLowerASCII(baseName(argv[nodePos]));
  if (node != "node" && node != "node.exe") return unchanged;
  size_t entryPos = nodePos + 1;
  if (argv[entryPos] == "--") ++entryPos;
  if (entryPos >= argv.size() || !argv[entryPos].starts_with('/') || !detail::isJSEntry(argv[entryPos]))
    return unchanged;
  auto resolved = realPath(argv[entryPos]);
  if (!resolved || !detail::isJSEntry(*resolved)) return ErrConfig;
  for (std::string_view sys : systemProgramFolders) {
    if (detail::withinPath(*resolved, sys)) return unchanged;
  }
  std::vector<std::string> guarded;
  for (const auto& p : protectedPaths) {
    if (p.empty()) continue;
    guarded.push_back(resolvedOrClean(p));
    if (detail::withinPath(*resolved, guarded.back())) return ErrDenied;
  }
  const Source src = nodeSource(*resolved, guarded);
  auto source = fs::ConfinedDir::OpenNoSymlinks(src.Folder);
  if (!source) return ErrConfig;

  if (fs::MkdirAll(stagingBase, 0700)) return ErrConfig;
  std::string pattern = fs::CleanPath(stagingBase) + "/mcp-program-XXXXXX";
  if (!::mkdtemp(pattern.data())) return ErrConfig;
  const std::string staging = pattern;
  const std::string baseFolder = parentOf(staging), name = baseName(staging);
  auto cleanup = [baseFolder, name] {
    if (auto root = fs::ConfinedDir::Open(baseFolder)) (void)root->RemoveAll(name);
  };
  auto dest = fs::ConfinedDir::OpenNoSymlinks(staging);
  if (!dest) {
    cleanup();
    return ErrConfig;
  }
  ProgramCopy run{.ctx = ctx, .source = *source, .dest = *dest};
  base::Error err = src.Package ? run.visit(".", nullptr) : run.copy(src.Rel);
  if (err) {
    cleanup();
    return ErrConfig;
  }
  StagedProgram out{.Argv = argv, .Cleanup = cleanup};
  out.Argv[entryPos] = staging + "/" + src.Rel;
  return out;
}

}  // namespace ostrel::devicemcp
