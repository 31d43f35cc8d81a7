// The bundle module's operations as one record.
#include "internal/install/host.h"

namespace ostrel::install {

BundleOps DefaultBundleOps(const BundleEnv& env) {
  BundleOps ops;
  ops.Current = [env] { return CurrentBundle(env); };
  ops.Read = [env](const std::string& root) { return ReadBundle(root, env); };
  ops.Background = [env](const base::Context& ctx, const AppBundle& b, std::string_view flag) {
    return BackgroundItem(ctx, b, flag, env);
  };
  ops.StartJob = [env](const base::Context& ctx) { return StartBackground(ctx, env); };
  ops.Swap = [](const std::string& a, const std::string& b) { return SwapDirs(a, b); };
  ops.LinkPath = [env] { return CLILinkPath(env); };
  ops.LinksTo = [](const std::string& path, const std::string& target) { return LinksTo(path, target); };
  return ops;
}

}  // namespace ostrel::install
