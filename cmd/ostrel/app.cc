// The built-in operations of AppEnv.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "internal/install/bundle.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/trust_desktop.h"
#include "internal/ipc/client.h"
#include "internal/service/service.h"
#include "internal/identity/pairing.h"
#include "internal/service/account/legacy_pairing.h"
#include "internal/service/account/unpair.h"
#include "internal/sysproxy/sysproxy.h"

namespace ostrel::cmd {

namespace {

class ipcClient final : public RPCClient {
 public:
  explicit ipcClient(std::unique_ptr<ipc::Client> c) : c_(std::move(c)) {}
  base::Result<base::json::Value> Call(const base::Context& ctx, std::string_view method,
                                       const std::optional<base::json::Value>& params) override {
    return c_->Call(ctx, method, params);
  }
  const std::string& Class() const override { return c_->Class(); }
  base::Error Close() override { return c_->Close(); }

 private:
  std::unique_ptr<ipc::Client> c_;
};

base::Result<std::string> homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw{}, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return std::string(res->pw_dir);
  return std::unexpected(config::ErrHomeUnavailable);
}

}  // namespace

AppEnv DefaultApp() {
  AppEnv a;
  a.LoadConfig = [] { return config::Load(); };
  a.Dial = [](const base::Context& ctx, const std::string& path) -> base::Result<std::unique_ptr<RPCClient>> {
    auto c = TRY(ipc::Client::Dial(ctx, path, ipc::ClientCLI));
    return std::make_unique<ipcClient>(std::move(c));
  };
  a.OpenTTY = []() -> base::Result<base::fs::File> {
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(base::PathError("open", "/dev/tty", base::Errno(errno)));
    return base::fs::File(fd, "/dev/tty");
  };
  a.Secrets = [](const config::Config& cfg) {
    return keychain::Open(keychain::ServiceName(), cfg.CredentialStore, cfg.DataDir);
  };
  a.Kill = [](pid_t pid) -> base::Error {
    if (pid <= 0) return base::New("no process to stop");
    if (::kill(pid, SIGTERM) != 0) return base::Errno(errno);
    return {};
  };
  a.Alive = [](pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
  };
  a.IsTerminal = [](int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
  };
  a.Home = homeDir;
  // Output captured with caps; the group is killed when ctx ends.
  a.RunTool = install::RunTool;
  a.FollowProxy = [](const base::Context& ctx) { (void)sysproxy::Apply(ctx); };
  a.ParentDesktop = ParentDesktop;
  a.RunService = [](const base::Context& ctx, const service::Options& o) {
    auto r = service::Run(ctx, o);
    return ServiceOutcome{.Status = r.Status, .Err = r.Err};
  };
  a.RunDesktop = [](const base::Context& ctx, const service::Options& o) {
    auto r = service::RunDesktop(ctx, o);
    return ServiceOutcome{.Status = r.Status, .Err = r.Err};
  };
  a.UnpairOffline = [](const base::Context& ctx, store::DB& db, keychain::Secrets& secrets, const std::string& dataDir,
                       ostrelapi::Client* devices) -> base::Result<std::string> {
    identity::Local local(dataDir);
    std::unique_ptr<service::ClientDeviceDeleter> deleter;
    if (devices) deleter = std::make_unique<service::ClientDeviceDeleter>(devices);
    auto [word, err] = service::UnpairOffline(
        ctx, {.Store = &db, .Secrets = &secrets, .Local = &local, .DataDir = dataDir, .Devices = deleter.get()});
    if (err) return err;
    return word;
  };
  a.LegacyPairing = [](const std::string& dataDir, std::string_view productAPI) {
    return service::LegacyPairing(dataDir, productAPI).second;
  };
  return a;
}

}  // namespace ostrel::cmd
