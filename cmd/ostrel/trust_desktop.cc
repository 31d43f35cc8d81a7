#include "cmd/ostrel/trust_desktop.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/rpc_codes.h"
#include "internal/store/db.h"
#include "internal/store/processes.h"

namespace ostrel::cmd {

std::string_view TrustDesktopGOOS() { return config::HostPlatform(); }

namespace {

base::Result<std::set<pid_t>> groupsOf(const base::Context& ctx, const std::string& dir) {
  auto db = TRY(store::DB::OpenRead(ctx, {.DataDir = dir}));
  auto groups = store::RegisteredPgids(*db, ctx);
  (void)db->Close();
  return groups;
}

}  // namespace

base::Result<std::set<pid_t>> StoreGroups::RegisteredPgids(const base::Context& ctx) {
  std::vector<std::string> dirs{dataDir_};
  const std::string accounts = dataDir_ + "/accounts";
  if (DIR* d = ::opendir(accounts.c_str())) {
    while (struct dirent* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      // A symbolic link is not an account folder.
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        dirs.push_back(accounts + "/" + name);
    }
    ::closedir(d);
  } else if (errno != ENOENT) {
    return std::unexpected(base::PathError("open", accounts, base::Errno(errno)));
  }
  std::set<pid_t> all;
  for (const auto& dir : dirs) {
    auto g = TRY(groupsOf(ctx, dir));
    all.insert(g.begin(), g.end());
  }
  return all;
}

base::Result<std::string> ParentDesktop(const base::Context& ctx, const config::Config& cfg, pid_t servicePID) {
  StoreGroups groups(cfg.DataDir);
  auto checker = TRY(ipc::NewPeerChecker({.ServicePID = servicePID, .Pgids = &groups}));
  return checker->ParentDesktop(ctx, ::getpid());
}

base::Error TrustDesktop(const base::Context& ctx, Env& e, RPCClient* client, const config::Config& cfg) {
  pid_t servicePID = 0;
  if (client) {
    auto st = client->Call(ctx, "service.status");
    if (!st) return st.error();
    if (st->is_object()) {
      auto it = st->find("pid");
      if (it != st->end() && it->is_number_integer()) servicePID = it->get<pid_t>();
    }
  }
  auto path = e.App.ParentDesktop(ctx, cfg, servicePID);
  if (!path)
    return CodeErr(base::rpc::ipc::Forbidden, kind::DesktopUntrusted,
                   "the program that started this command cannot be trusted as the desktop");
  if (auto added = config::AddTrustedDesktop(cfg.DataDir, *path); !added)
    return GeneralErr(kind::ConfigWriteFailed, "cannot update config.json; check its JSON syntax and file ownership");
  return {};
}

}  // namespace ostrel::cmd
