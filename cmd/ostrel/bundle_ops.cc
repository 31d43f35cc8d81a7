// The connection of BundleOps to the bundle module.
#include "cmd/ostrel/bundle_ops.h"

#include "cmd/ostrel/pair.h"
#include "cmd/ostrel/service_control.h"

namespace ostrel::cmd {

BundleOps DefaultBundleOps(Env& e) {
  BundleOps ops;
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
  ops.Stop = [](const base::Context& ctx, Env& env, const config::Config& cfg, int64_t pid) {
    return StopService(ctx, env, cfg, pid);
  };
  ops.UnpairOffline = [](const base::Context& ctx, Env& env, const config::Config& cfg) {
    return UnpairOfflineCmd(ctx, env, cfg);
  };
  return ops;
}

}  // namespace ostrel::cmd
