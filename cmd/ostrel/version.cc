// `ostrel version`.
#include <CLI/CLI.hpp>

#include "cmd/ostrel/build_info.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/tree.h"
#include "internal/config/config.h"
#include "internal/version/version.h"

namespace ostrel::cmd {

namespace {

base::Error runVersion(const base::Context&, Env& e, const Args&) {
  if (e.JSON) {
    base::json::Value v = base::json::Value::object();
    v["version"] = std::string(version::Version);
    v["commit"] = std::string(version::Commit);
    v["date"] = std::string(version::Date);
    v["api_env"] = std::string(config::APIEnv);
    v["os"] = std::string(config::HostPlatform());
    v["arch"] = std::string(BuildArch());
    return PrintJSON(*e.Out, v);
  }
  // Not run inside RunAction: the failure is reported as it is.
  if (e.Out->Write(fmt::format("{} {} {} {}\n", version::Version, version::Commit, version::Date, config::APIEnv)))
    return base::New("write version");
  return {};
}

}  // namespace

void AddVersionCommand(Tree& t) {
  t.Command(t.Root(), "version", "Print version, commit, build date and the environment this build connects to",
            NoArgs, runVersion, /*wrapped=*/false);
}

}  // namespace ostrel::cmd
