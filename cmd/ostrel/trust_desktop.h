// Trusting the desktop app by the program that started a command (builds
// where the desktop cannot be recognised by its code signature), and the
// source of the service's registered process groups that decides whether
// that program may be one of the service's own tasks.
//
//   if (auto err = TrustDesktop(ctx, e, conn.Client.get(), cfg)) return err;
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cmd/ostrel/cli.h"
#include "internal/ipc/peer.h"

namespace ostrel::cmd {

// The operating system this program was built for; `service enable`
// refuses --trust-desktop on "darwin".
std::string_view TrustDesktopGOOS();

// The process groups of running tasks recorded in the machine's database and
// in every account database below <data folder>/accounts.
class StoreGroups final : public ipc::PgidSource {
 public:
  explicit StoreGroups(std::string dataDir) : dataDir_(std::move(dataDir)) {}
  base::Result<std::set<pid_t>> RegisteredPgids(const base::Context& ctx) override;

 private:
  std::string dataDir_;
};

// The executable of this process's parent, unless it may be a task of the
// service whose pid is servicePID (0: none running).
base::Result<std::string> ParentDesktop(const base::Context& ctx, const config::Config& cfg, pid_t servicePID);

// Records the program that started this command as a trusted desktop in
// config.json. client is the connection when the service runs (its pid is
// asked), else nullptr.
base::Error TrustDesktop(const base::Context& ctx, Env& e, RPCClient* client, const config::Config& cfg);

}  // namespace ostrel::cmd
