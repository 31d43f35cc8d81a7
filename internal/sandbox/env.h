// The environment of a sandboxed command: the caller's environment without
// proxy settings and without the driver's own variables, the system program
// folders on macOS, the developer tools in front, and the session overlay
// (temporary folder, tool caches and configuration inside it, session id,
// network state and hint, proxy variables for the loopback proxy).
//
//   auto env = sandbox::OverlayEnv(callerEnv, tempResolved, session, devDir);
//
// None of these steps fails; each returns a new list.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/sandbox/session.h"

namespace ostrel::sandbox {

using Env = std::vector<std::string>;

// The overlay of the session's variables on the caller's environment, for
// the session's temporary folder t (links evaluated) and developer folder
// dev (empty for none).
Env OverlayEnv(const Env& env, std::string_view t, const Session& s, std::string_view dev);

// PATH completed with the folders listed in <root>/etc/paths and the files
// of <root>/etc/paths.d.
Env SystemPath(const Env& env, std::string_view root);

// The hint that tells a command with the network off how to ask for it.
std::string NetHintFor(std::string_view exe);

// The absolute form of path (against the working folder) when it may appear
// in a profile rule; else "".
std::string SafeExe(std::string_view path);

// The Xcode developer folder, looked up once for the life of the object. The
// runner gives the trimmed or untrimmed standard output of
// "xcode-select -p", or an error when it failed.
class DeveloperDir {
 public:
  using Runner = std::function<base::Result<std::string>(const base::Context&)>;
  // runner empty: run "/usr/bin/xcode-select" "-p" with a 2 s limit.
  explicit DeveloperDir(Runner runner = {});
  // The first caller runs the lookup without its cancellation; the others
  // wait for it. "" when there is none.
  std::string Get(const base::Context& ctx);

  // The process-wide lookup the driver uses by default.
  static DeveloperDir& Default();

 private:
  Runner runner_;
  std::once_flag once_;
  std::string dir_;
};

// The last "PATH=" value of env, or nullopt.
std::optional<std::string> LastPath(const Env& env);

}  // namespace ostrel::sandbox
