#include "cmd/ostrel/service_run.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "base/http.h"
#include "base/signals.h"
#include "internal/config/config.h"
#include "internal/keychain/keychain.h"
#include "internal/obs/daily.h"
#include "internal/obs/log.h"
#include "internal/service/service.h"
#include "internal/sysproxy/sysproxy.h"
#include "internal/version/version.h"

namespace ostrel::cmd {

std::string ExitPhrase(int status, const base::Error& err) {
  switch (status) {
    case service::StatusFailed:
      return "service failed";
    case service::StatusNotPaired:
      return "not paired";
    case service::StatusLocked:
      return service::LockedPhrase(err);
    case service::StatusCredentialLocked:
      return "credential locked";
    case service::StatusRestart:
      return "restarting";
    default:
      return "";
  }
}

int RunService(const std::vector<std::string>& args) {
  if (!args.empty()) {
    fmt::print(stderr, "error: service run takes no arguments\n");
    return 2;
  }
  const char* sup = std::getenv("OSTREL_SUPERVISOR");
  const bool launchd = sup && std::string_view(sup) == "launchd";
  auto phrase = [launchd](int status, const base::Error& err) {
    auto p = ExitPhrase(status, err);
    if (!launchd && !p.empty()) fmt::print(stderr, "{}\n", p);
    return status;
  };
#if defined(__GLIBC__)
  // glibc gives threads that allocate at once arenas of their own, up to
  // eight per core, each keeping its freed memory; the service's threads
  // mostly wait, so two shared arenas serve them with less held memory.
  // Set before any thread of the service exists.
  (void)::mallopt(M_ARENA_MAX, 2);
#endif
  {
    // libcurl's rtmp and LDAP support bring gnutls, whose library
    // constructor starts it up in full (priority files, PKCS#11 modules),
    // although both start it themselves when used and the service uses
    // neither. So the service opens libcurl here, while it has no other
    // thread to read the environment, with that implicit start switched off,
    // and leaves the environment as it found it.
    constexpr const char* noImplicitInit = "GNUTLS_NO_IMPLICIT_INIT";
    const bool had = std::getenv(noImplicitInit) != nullptr;
    if (!had) ::setenv(noImplicitInit, "1", 1);
    (void)base::http::LoadCurl();
    if (!had) ::unsetenv(noImplicitInit);
  }
  // The stop signals are read by the signal task; this runs before any
  // thread of the service exists.
  if (auto err = base::InitSignals()) return phrase(service::StatusFailed, err);

  auto cfg = config::Load();
  if (!cfg) return phrase(service::StatusFailed, cfg.error());
  if (auto err = config::EnsureDirs(*cfg)) return phrase(service::StatusFailed, err);
  auto daily = obs::OpenDaily(cfg->LogDir, {.BufferBytes = obs::DefaultBufferBytes});
  if (!daily) return phrase(service::StatusFailed, daily.error());
  std::shared_ptr<obs::Writer> out = *daily;
  if (!launchd) out = std::make_shared<obs::TeeWriter>(std::vector<std::shared_ptr<obs::Writer>>{*daily, obs::Stderr()});
  obs::Logger log = obs::New(out, obs::Level::Info);

  (void)sysproxy::Apply(base::Context::Background(), {.Log = &log});

  service::Options o{.DataDir = cfg->DataDir,
                     .WorkRoot = cfg->WorkRoot,
                     .SessionFilesRoot = cfg->SessionFilesRoot,
                     .RunDir = cfg->RunDir,
                     .TaskRoot = cfg->TaskRoot,
                     .OrgRoot = cfg->OrgRoot,
                     .LogDir = cfg->LogDir,
                     .SocketPath = cfg->SocketPath(),
                     .ProductAPI = cfg->ProductAPI,
                     .APIEnv = std::string(config::APIEnv),
                     .BaseURL = cfg->QEVBaseURL,
                     .ExecutorWSURL = cfg->ExecutorWSURL,
                     .Version = std::string(version::Version),
                     .TrustedDesktopExecutables = cfg->TrustedDesktopExecutables,
                     .LocalConfirmation = cfg->LocalConfirmation,
                     .MachineScopedToken = cfg->MachineScopedToken,
                     .SrtWinPath = cfg->SrtWinPath,
                     .LocalBrain = cfg->LocalBrain,
                     .BrainRuntimeDir = cfg->BrainRuntimeDir,
                     .BrainMaxTurns = cfg->BrainMaxTurns,
                     .CuaDriverPath = cfg->CuaDriverPath,
                     .MediaOrigins = cfg->MediaOrigins,
                     .Secrets = keychain::Open(keychain::ServiceName(), cfg->CredentialStore, cfg->DataDir),
                     .IsolatedDesktopData = cfg->IsolatedDesktopData,
                     .Log = &log};
  auto r = service::Run(base::Context::Background(), o);
  (void)(*daily)->Close();
  return phrase(r.Status, r.Err);
}

}  // namespace ostrel::cmd
