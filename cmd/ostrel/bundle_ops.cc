// The connection of BundleOps to the bundle module.
#include "cmd/ostrel/bundle_ops.h"

#include <filesystem>

#ifdef OSTREL_HAVE_BUNDLE_MODULE
#if __has_include("cmd/ostrel/service_control.h")
#include "cmd/ostrel/service_control.h"
#define OSTREL_HAVE_SERVICE_CONTROL 1
#endif
#if __has_include("cmd/ostrel/pair.h")
#include "cmd/ostrel/pair.h"
#define OSTREL_HAVE_PAIR_COMMANDS 1
#endif
#endif

namespace ostrel::cmd {

#ifndef OSTREL_HAVE_BUNDLE_MODULE
bool AppBundle::Embedded() const {
  std::filesystem::path p(Root);
  auto parent = p.parent_path();
  return parent.filename() == "Helpers" && parent.parent_path().filename() == "Contents";
}

std::string AppBundle::DisplayName() const {
  for (const char* k : {"CFBundleDisplayName", "CFBundleName"})
    if (auto it = Info.find(k); it != Info.end() && !it->second.empty()) return it->second;
  std::string name = std::filesystem::path(Root).filename().string();
  if (name.ends_with(".app")) name.resize(name.size() - 4);
  return name;
}
#endif

BundleOps DefaultBundleOps(Env& e) {
  BundleOps ops;
#ifdef OSTREL_HAVE_BUNDLE_MODULE
  BundleEnv env = BundleEnvOf(e);
  ops.Current = [env] { return CurrentBundle(env); };
  ops.Read = [env](const std::string& root) { return ReadBundle(root, env); };
  ops.Background = [env](const base::Context& ctx, const AppBundle& b, std::string_view flag) {
    return BackgroundItem(ctx, b, flag, env);
  };
  ops.StartJob = [env](const base::Context& ctx) { return StartBackground(ctx, env); };
  ops.Swap = [](const std::string& a, const std::string& b) { return SwapDirs(a, b); };
  ops.LinkPath = [env] { return CLILinkPath(env); };
  ops.LinksTo = [](const std::string& path, const std::string& target) { return LinksTo(path, target); };
#else
  (void)e;
  ops.Current = [] { return std::optional<AppBundle>(); };
  ops.Read = [](const std::string&) -> base::Result<AppBundle> { return std::unexpected(base::New("no bundle module")); };
  ops.Background = [](const base::Context&, const AppBundle&, std::string_view) {
    return std::string(BackgroundFailed);
  };
  ops.StartJob = [](const base::Context&) { return false; };
  ops.Swap = [](const std::string&, const std::string&) {
    return SwapResult{.State = SwapState::Unchanged, .Err = base::New("no folder swap")};
  };
  ops.LinkPath = []() -> base::Result<std::string> { return std::unexpected(base::New("no home directory")); };
  ops.LinksTo = [](const std::string&, const std::string&) { return false; };
#endif
#ifdef OSTREL_HAVE_SERVICE_CONTROL
  ops.Stop = [](const base::Context& ctx, Env& env, const config::Config& cfg, int64_t pid) {
    return StopService(ctx, env, cfg, pid);
  };
#else
  ops.Stop = [](const base::Context&, Env&, const config::Config&, int64_t) -> base::Error {
    return GeneralErr(kind::Internal, "the service cannot be stopped by this build");
  };
#endif
#ifdef OSTREL_HAVE_PAIR_COMMANDS
  ops.UnpairOffline = [](const base::Context& ctx, Env& env, const config::Config& cfg) {
    return UnpairOfflineCmd(ctx, env, cfg);
  };
#else
  ops.UnpairOffline = [](const base::Context&, Env&, const config::Config&) -> base::Result<std::string> {
    return std::unexpected(GeneralErr(kind::CredentialStoreFailed, "this computer cannot be unpaired offline"));
  };
#endif
  return ops;
}

}  // namespace ostrel::cmd
