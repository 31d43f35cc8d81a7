#include "internal/install/bundle.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "internal/brand/brand.h"
#include "internal/config/config.h"
#include "native/bundle/plist.h"

extern char** environ;

namespace ostrel::install {

namespace fs = std::filesystem;

const base::Error& ErrNotBundle() {
  static const base::Error err = base::New("not a " + brand::LocalName() + " app");
  return err;
}

namespace {

constexpr size_t maxInfoPlist = 1 << 20;
constexpr size_t maxToolOutput = 1 << 20;

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(base::TrimSpaceASCII(s.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::string baseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string dirName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : s.substr(0, slash);
}

bool isDarwin(const BundleEnv& env) {
  std::string_view p = env.Platform.empty() ? config::HostPlatform() : std::string_view(env.Platform);
  return p == config::PlatformDarwin;
}

base::Result<ToolOutput> runWith(const base::Context& ctx, const BundleEnv& env, base::Duration limit,
                                 const std::string& program, const std::vector<std::string>& args) {
  auto [tctx, cancel] = base::WithTimeout(ctx, limit);
  auto r = env.Run ? env.Run(tctx, program, args) : RunTool(tctx, program, args);
  cancel();
  return r;
}

uid_t userID(const BundleEnv& env) { return env.UID == static_cast<uid_t>(-1) ? ::getuid() : env.UID; }

std::string launchdTarget(const BundleEnv& env) {
  return "gui/" + std::to_string(userID(env)) + "/" + brand::LaunchdLabel();
}

std::string unitName() { return brand::LaunchdLabel() + ".service"; }

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

bool AppBundle::Embedded() const {
  std::string holder = dirName(Root);
  return baseName(holder) == "Helpers" && baseName(dirName(holder)) == "Contents";
}

std::string AppBundle::DisplayName() const {
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    auto it = Info.find(key);
    if (it != Info.end() && !it->second.empty()) return it->second;
  }
  std::string name = baseName(Root);
  if (name.ends_with(".app")) name.resize(name.size() - 4);
  return name;
}

BundleEnv DefaultBundleEnv() { return BundleEnv(); }

base::Result<ToolOutput> RunTool(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args) {
  base::SpawnOptions opts{.Path = program};
  opts.Args.push_back(program);
  opts.Args.insert(opts.Args.end(), args.begin(), args.end());
  for (char** e = environ; e && *e; ++e) opts.Env.emplace_back(*e);
  auto r = base::RunCapture(ctx, std::move(opts), {.MaxStdout = maxToolOutput, .MaxStderr = maxToolOutput});
  if (!r) {
    // Ended by its limit or the caller: the group was killed.
    if (ctx.Done()) return ToolOutput{.Code = -1};
    return std::unexpected(r.error());
  }
  return ToolOutput{.Out = std::move(r->Stdout.Data),
                    .Err = std::move(r->Stderr.Data),
                    .Code = r->Status.Exited() ? r->Status.Code : -1};
}

namespace {

// The XML reader's answer, a root without a dictionary being no bundle's.
base::Result<std::map<std::string, std::string>> xmlInfoStrings(std::string_view xml) {
  auto m = bundle::PlistStrings(xml);
  if (!m && base::Is(m.error(), bundle::ErrPlistNotDict)) return std::unexpected(ErrNotBundle());
  return m;
}

}  // namespace

base::Result<std::map<std::string, std::string>> ReadInfoPlist(const std::string& path, const BundleEnv& env) {
  std::string bytes = TRY(base::fs::ReadFile(path, maxInfoPlist));
  if (!bytes.starts_with("bplist")) return xmlInfoStrings(bytes);
  if (isDarwin(env)) {
    auto r = runWith(base::Context::Background(), env, env.PlutilLimit, env.Plutil,
                     {"-convert", "xml1", "-o", "-", path});
    if (!r || r->Code != 0) return std::unexpected(ErrNotBundle());
    return xmlInfoStrings(r->Out);
  }
  // Here the binary form is read in-process.
  auto v = bundle::ParsePlist(bytes);
  if (!v || v->Type != bundle::PlistValue::Kind::Dict) return std::unexpected(ErrNotBundle());
  return bundle::TopLevelStrings(*v);
}

base::Result<AppBundle> ReadBundle(const std::string& root, const BundleEnv& env) {
  auto info = TRY(ReadInfoPlist(root + "/Contents/Info.plist", env));
  std::string exe = info.count("CFBundleExecutable") ? info["CFBundleExecutable"] : "";
  if (exe.empty() || exe == "ostrel" || exe == "." || exe == ".." || exe.find('/') != std::string::npos)
    return std::unexpected(ErrNotBundle());
  AppBundle b{.Root = root,
              .Main = root + "/Contents/MacOS/" + exe,
              .CLI = root + "/Contents/MacOS/ostrel",
              .Info = std::move(info)};
  if (!executableFile(b.Main) || !executableFile(b.CLI)) return std::unexpected(ErrNotBundle());
  return b;
}

std::optional<AppBundle> BundleOf(const std::string& executable, const BundleEnv& env) {
  if (executable.empty()) return std::nullopt;
  std::string path = executable;
  if (!path.starts_with("/")) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    std::string_view rel = path;
    if (rel.starts_with("./")) rel.remove_prefix(2);
    path = (cwd / rel).string();
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  fs::path macos = resolved.parent_path(), contents = macos.parent_path(), root = contents.parent_path();
  if (resolved.filename() != "ostrel" || macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      !root.filename().string().ends_with(".app"))
    return std::nullopt;
  auto b = ReadBundle(root.string(), env);
  if (!b) return std::nullopt;
  return std::move(*b);
}

std::optional<AppBundle> CurrentBundle(const BundleEnv& env) {
  std::string exe = env.Executable;
  if (exe.empty()) {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return std::nullopt;
    exe.assign(buf, static_cast<size_t>(n));
  }
  return BundleOf(exe, env);
}

std::string BackgroundItem(const base::Context& ctx, const AppBundle& b, std::string_view flag,
                           const BundleEnv& env) {
  static const std::map<std::string_view, std::string_view> states = {
      {"enabled", BackgroundEnabled},
      {"requiresApproval", BackgroundRequiresApproval},
      {"notRegistered", BackgroundNotRegistered},
      {"notFound", BackgroundNotFound},
  };
  auto r = runWith(ctx, env, env.ToolLimit, b.Main, {std::string(flag)});
  if (!r) return std::string(BackgroundFailed);
  for (std::string_view line : lines(r->Out)) {
    if (!line.starts_with("status=")) continue;
    auto it = states.find(line.substr(7));
    if (it != states.end()) return std::string(it->second);
  }
  return std::string(r->Code == 3 ? BackgroundNotInstalled : BackgroundFailed);
}

bool StartBackground(const base::Context& ctx, const BundleEnv& env) {
  auto r = isDarwin(env) ? runWith(ctx, env, env.ToolLimit, env.Launchctl, {"kickstart", launchdTarget(env)})
                         : runWith(ctx, env, env.ToolLimit, env.Systemctl, {"--user", "start", unitName()});
  return r && r->Code == 0;
}

bool LaunchdRunning(const ToolOutput& r) {
  if (r.Code != 0) return false;
  for (std::string_view line : lines(r.Out)) {
    if (line == "state = running") return true;
  }
  return false;
}

bool StandaloneManaged(const base::Context& ctx, const BundleEnv& env) {
  if (isDarwin(env)) {
    auto r = runWith(ctx, env, env.ToolLimit, env.Launchctl, {"print", launchdTarget(env)});
    return r && LaunchdRunning(*r);
  }
  auto r = runWith(ctx, env, env.ToolLimit, env.Systemctl, {"--user", "is-active", unitName()});
  if (!r || r->Code != 0) return false;
  for (std::string_view line : lines(r->Out)) {
    if (line == "active") return true;
  }
  return false;
}

base::Result<std::string> CLILinkPath(const BundleEnv& env) {
  std::string home = env.Home;
  if (home.empty()) {
    const char* h = std::getenv("HOME");
    if (h) home = h;
  }
  if (home.empty()) return std::unexpected(base::New("no home directory"));
  return (fs::path(home) / ".local/bin/ostrel").string();
}

bool LinksTo(const std::string& path, const std::string& target) {
  std::error_code ec;
  fs::path text = fs::read_symlink(path, ec);
  if (ec) return false;
  fs::path joined = text.is_absolute() ? text : fs::path(dirName(path)) / text;
  fs::path clean = joined.lexically_normal();
  if (clean.string() == target) return true;
  fs::path resolved = fs::canonical(clean, ec);
  return !ec && resolved.string() == target;
}

std::string EnsureCLILink(const AppBundle& b, const BundleEnv& env) {
  auto path = CLILinkPath(env);
  if (!path) return std::string(LinkFailed);
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) return std::string(LinksTo(*path, b.CLI) ? LinkExists : LinkConflict);
  if (errno != ENOENT) return std::string(LinkFailed);
  if (auto err = base::fs::MkdirAll(dirName(*path), 0755)) return std::string(LinkFailed);
  int rc;
  do {
    rc = ::symlink(b.CLI.c_str(), path->c_str());
  } while (rc != 0 && errno == EINTR);
  return std::string(rc == 0 ? LinkCreated : LinkFailed);
}

SwapResult SwapDirs(const std::string& a, const std::string& b, const SwapOptions& opts) {
  if (!opts.NoExchange && ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
    return {.State = SwapState::Exchanged};
  auto rename = [&](const std::string& from, const std::string& to) -> base::Error {
    if (opts.Rename) return opts.Rename(from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) return base::LinkError("rename", from, to, base::Errno(errno));
    return {};
  };
  const std::string swap = b + ".swap";
  std::error_code ec;
  fs::remove_all(swap, ec);
  if (ec) return {.State = SwapState::Unchanged, .Err = base::PathError("remove", swap, base::Errno(ec.value()))};
  if (auto err = rename(b, swap)) return {.State = SwapState::Unchanged, .Err = err};
  if (auto err = rename(a, b)) {
    if (rename(swap, b)) return {.State = SwapState::Stranded, .Err = err};
    return {.State = SwapState::Unchanged, .Err = err};
  }
  if (auto err = rename(swap, a)) return {.State = SwapState::NewAtB, .Err = err};
  return {.State = SwapState::Exchanged};
}

}  // namespace ostrel::install
