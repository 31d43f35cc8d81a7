// The connection of BundleOps to the bundle module.
#include "cmd/ostrel/bundle_ops.h"

#include "cmd/ostrel/pair.h"
#include "cmd/ostrel/service_control.h"

namespace ostrel::cmd {

install::BundleEnv BundleEnvOf(Env& e) {
  install::BundleEnv env = install::DefaultBundleEnv();
  env.Run = e.App.RunTool;
  if (e.App.Home) {
    if (auto h = e.App.Home()) env.Home = *h;
  }
  env.Platform = e.App.Platform;
  env.Executable = e.App.Executable;
  return env;
}

BundleOps DefaultBundleOps(Env& e) {
  BundleOps ops;
  install::BundleEnv env = BundleEnvOf(e);
  ops.Current = [env] { return install::CurrentBundle(env); };
  ops.Read = [env](const std::string& root) { return install::ReadBundle(root, env); };
  ops.Background = [env](const base::Context& ctx, const install::AppBundle& b, std::string_view flag) {
    return install::BackgroundItem(ctx, b, flag, env);
  };
  ops.StartJob = [env](const base::Context& ctx) { return install::StartBackground(ctx, env); };
  ops.Swap = [](const std::string& a, const std::string& b) { return install::SwapDirs(a, b); };
  ops.LinkPath = [env] { return install::CLILinkPath(env); };
  ops.LinksTo = [](const std::string& path, const std::string& target) { return install::LinksTo(path, target); };
  ops.Stop = [](const base::Context& ctx, Env& env, const config::Config& cfg, int64_t pid) {
    return StopService(ctx, env, cfg, pid);
  };
  ops.UnpairOffline = [](const base::Context& ctx, Env& env, const config::Config& cfg) {
    return UnpairOfflineCmd(ctx, env, cfg);
  };
  return ops;
}

}  // namespace ostrel::cmd
